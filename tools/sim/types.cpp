/*
 * Converts the order, position and locate enums to their upper-case text and numbers to compact
 * text. The parse functions reverse to_string for side, order type, time in force and position
 * effect, so a word changed in one direction must change in the other. The two status enums have
 * no parser here. Nothing keeps state, and the returned views point at string literals, so they
 * stay valid for the whole run.
 */
#include "tools/sim/types.hpp"

#include <array>
#include <charconv>

namespace ambrel::sim {

std::string_view to_string(Side side) { return side == Side::Buy ? "BUY" : "SELL"; }

// The switch has no default, so a compiler can warn when a new enumerator lacks a case. The return
// after it covers values outside the enum; the other switches here follow the same pattern.
std::string_view to_string(OrderType type) {
    switch (type) {
        case OrderType::Market:
            return "MARKET";
        case OrderType::Limit:
            return "LIMIT";
        case OrderType::Stop:
            return "STOP";
        case OrderType::StopLimit:
            return "STOP_LIMIT";
    }
    return "MARKET";
}

std::string_view to_string(TimeInForce tif) {
    switch (tif) {
        case TimeInForce::Day:
            return "DAY";
        case TimeInForce::Gtc:
            return "GTC";
        case TimeInForce::Ioc:
            return "IOC";
        case TimeInForce::Fok:
            return "FOK";
    }
    return "DAY";
}

std::string_view to_string(OrderStatus status) {
    switch (status) {
        case OrderStatus::Working:
            return "WORKING";
        case OrderStatus::Filled:
            return "FILLED";
        case OrderStatus::Cancelled:
            return "CANCELLED";
        case OrderStatus::Rejected:
            return "REJECTED";
        case OrderStatus::Expired:
            return "EXPIRED";
    }
    return "WORKING";
}

std::string_view to_string(PositionEffect effect) { return effect == PositionEffect::Opening ? "OPENING" : "CLOSING"; }

std::string_view to_string(LocateStatus status) {
    switch (status) {
        case LocateStatus::Pending:
            return "PENDING";
        case LocateStatus::Quoted:
            return "QUOTED";
        case LocateStatus::Accepted:
            return "ACCEPTED";
        case LocateStatus::Declined:
            return "DECLINED";
        case LocateStatus::Expired:
            return "EXPIRED";
        case LocateStatus::Failed:
            return "FAILED";
    }
    return "PENDING";
}

// Matches exactly and by case: "BUY" is accepted, while "buy" or "BUY " gives nullopt. The other
// parsers behave alike and leave the choice of default or error to the caller.
std::optional<Side> parse_side(std::string_view text) {
    if (text == "BUY") return Side::Buy;
    if (text == "SELL") return Side::Sell;
    return std::nullopt;
}

std::optional<OrderType> parse_order_type(std::string_view text) {
    if (text == "MARKET") return OrderType::Market;
    if (text == "LIMIT") return OrderType::Limit;
    if (text == "STOP") return OrderType::Stop;
    if (text == "STOP_LIMIT") return OrderType::StopLimit;
    return std::nullopt;
}

std::optional<TimeInForce> parse_time_in_force(std::string_view text) {
    if (text == "DAY") return TimeInForce::Day;
    if (text == "GTC") return TimeInForce::Gtc;
    if (text == "IOC") return TimeInForce::Ioc;
    if (text == "FOK") return TimeInForce::Fok;
    return std::nullopt;
}

std::optional<PositionEffect> parse_position_effect(std::string_view text) {
    if (text == "OPENING") return PositionEffect::Opening;
    if (text == "CLOSING") return PositionEffect::Closing;
    return std::nullopt;
}

// Writes the shortest text that reads back as the same double, whatever the locale: 100.0 becomes
// "100" and 0.1 stays "0.1". Very large or small values may come out with an exponent.
std::string format_number(double value) {
    std::array<char, 64> buf{};
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    if (ec != std::errc{}) return "?";
    // to_chars adds no terminating zero, so the length has to come from end.
    return std::string(buf.data(), end);
}

}  // namespace ambrel::sim
