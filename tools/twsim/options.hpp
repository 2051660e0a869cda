/*
 * Carries the parsed command line from parse_options to main, which passes the gateway settings
 * and the fault plan on to the gateway and the server.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tools/twsim/faults.hpp"
#include "tools/twsim/gateway.hpp"

namespace ambrel::twsim {

struct Options {
    bool help = false;
    std::uint16_t port = 0;
    std::string scenario_path;  // empty: the built-in demo scenario
    std::int64_t lifetime_s = 600;
    std::string log_path;
    std::optional<std::int64_t> tick_ms;  // overrides the scenario's
    GatewayOptions gateway;
    FaultPlan faults;
};

// The error is one line of text that main prints as it stands.
std::expected<Options, std::string> parse_options(const std::vector<std::string>& args);
std::string usage();

}  // namespace ambrel::twsim
