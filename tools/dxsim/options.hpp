#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tools/dxsim/faults.hpp"

namespace ambrel::dxsim {

struct Options {
    bool help = false;
    std::uint16_t port = 0;
    std::optional<std::uint16_t> control_port;
    std::uint64_t seed = 1;
    std::string scenario_path;  // empty: the built-in demo scenario
    std::int64_t lifetime_s = 600;
    std::string log_path;
    std::optional<std::int64_t> tick_ms;  // overrides the scenario's
    std::int64_t heartbeat_ms = 30000;
    std::string base_path;
    std::string tls_cert;
    std::string tls_key;
    std::optional<std::size_t> gzip_min_bytes = 256;
    std::int64_t push_queue_limit = 8 * 1024 * 1024;
    bool strict_headers = false;
    FaultPlan faults;
};

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args);
std::string usage();

}  // namespace ambrel::dxsim
