#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sim/engine.hpp"

// The platform's JSON forms of the engine's records: the bodies of push messages and answers.
namespace ambrel::dxsim::wire {

std::string envelope(std::string_view type, std::optional<std::string_view> account_id, std::string_view body);

std::string account(const sim::AccountSpec& account);
std::string accounts_body(const sim::AccountSpec* current, const std::vector<sim::AccountSpec>& available);
std::string metrics_body(const sim::Metrics& metrics);
std::string metrics(const sim::Metrics& metrics);  // the bare AccountMetrics object
std::string order(const sim::Order& order);
std::string position(const sim::Position& position, double margin_rate, std::string_view user_login);
std::string instrument(const sim::InstrumentSpec& instrument);
std::string quote(const sim::InstrumentSpec& instrument, const sim::Quote& quote);
std::string trade(std::string_view symbol, const sim::Quote& quote, double price, double size, std::int64_t time_ms);
std::string summary(std::string_view symbol, const sim::Quote& quote);
std::string locate(const sim::Locate& locate);
std::string locate_destinations_body(const std::vector<std::string>& codes);
// The push message type announcing a locate in its current state.
std::string_view locate_message_type(const sim::Locate& locate);

// A JSON array of already rendered elements.
std::string array(const std::vector<std::string>& elements);

}  // namespace ambrel::dxsim::wire
