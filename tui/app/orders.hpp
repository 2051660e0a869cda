#pragma once

// The session's order book as the dashboard sees it: every order seen since connecting,
// keyed by its chain, newest first, with the realized P&L of each closing fill.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/domain/types.hpp"
#include "tui/app/session_orders.hpp"

namespace ambrel::tui {

// The order's chain id, else its order id; nothing when both are absent or empty.
std::optional<std::string> order_key(const Order& order);

// FILLED, COMPLETED, CANCELLED, CANCELED, REJECTED, EXPIRED: the order can no longer change.
bool is_terminal_status(std::string_view status);
bool is_terminal(const Order& order);

// What orders sort by: the transaction time, else the issue time, else the empty text.
const std::string& order_time_key(const Order& order);

// Adds or replaces every keyed order of `orders`; never removes any.
void sync_session_orders(SessionOrders& session, const std::vector<Order>& orders);

// Copies of all orders, newest first by transaction time, else issue time; equal times by
// order key.
std::vector<Order> sorted_orders(const SessionOrders& session);
// The same rows without copying anything, valid until the session changes.
SessionOrders::Rows sorted_order_refs(const SessionOrders& session);

// Realized P&L per order key: each fill booked against the net position of its instrument at
// average cost, as the broker books it. The session keeps these up to date; this collects them.
std::unordered_map<std::string, double> realized_pnl(const SessionOrders& session);

// From New York midnight of today to now, in epoch milliseconds (18 hours back when the
// time zone cannot be resolved).
std::pair<std::int64_t, std::int64_t> today_order_range_ms(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace ambrel::tui
