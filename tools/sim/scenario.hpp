#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sim/locate_desk.hpp"
#include "tools/sim/types.hpp"

namespace ambrel::sim {

struct InitialPosition {
    std::string account;
    std::string symbol;
    double quantity = 0.0;  // signed
    double price = 0.0;
};

// A platform login and the accounts it may trade.
struct UserSpec {
    std::string username;
    std::string password;
    std::vector<std::string> accounts;
    std::string default_account;  // the first of `accounts` when not given
};

// Everything a simulator session starts from: the market, the accounts and the logins.
struct Scenario {
    std::int64_t tick_ms = 500;      // market step interval; 0 keeps the market still
    double trade_probability = 0.5;  // chance that a step prints a trade
    double max_fill_per_tick = 0.0;  // > 0: fills larger than this are spread over steps
    std::size_t max_orders_per_account = 20000;
    LocateSettings locates;
    std::vector<InstrumentSpec> instruments;
    std::vector<AccountSpec> accounts;
    std::vector<InitialPosition> positions;
    std::vector<UserSpec> users;
};

// Reads a scenario from TOML text; the error names the offending key and its place.
std::expected<Scenario, std::string> parse_scenario(std::string_view toml_text, std::string_view source_name);
std::expected<Scenario, std::string> load_scenario_file(const std::string& path);

}  // namespace ambrel::sim
