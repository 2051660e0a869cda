/*
 * Derives an order's key, finality and sort time from its optional fields, and reads rows, copies
 * and realized results out of the session's order store, which is filled by merging. The range of
 * the trading day is worked out separately, from the clock alone.
 */
#include "tui/app/orders.hpp"

#include <date/tz.h>

namespace ambrel::tui {

std::optional<std::string> order_key(const Order& o) {
    // orderId counts only when the chain id is absent, not when it is empty.
    if (o.orderChainId) return o.orderChainId->empty() ? std::nullopt : o.orderChainId;
    if (o.orderId && !o.orderId->empty()) return o.orderId;
    return std::nullopt;
}

bool is_terminal_status(std::string_view s) {
    return s == "FILLED" || s == "COMPLETED" || s == "CANCELLED" || s == "CANCELED" || s == "REJECTED" ||
           s == "EXPIRED";
}

bool is_terminal(const Order& o) { return o.status && is_terminal_status(*o.status); }

const std::string& order_time_key(const Order& o) {
    // Static, so the returned reference outlives the call.
    static const std::string empty;
    if (o.transactionTime) return *o.transactionTime;
    if (o.issueTime) return *o.issueTime;
    return empty;
}

void sync_session_orders(SessionOrders& session, const std::vector<Order>& orders) { session.merge(orders); }

SessionOrders::Rows sorted_order_refs(const SessionOrders& session) { return SessionOrders::Rows(session); }

std::vector<Order> sorted_orders(const SessionOrders& session) {
    std::vector<Order> out;
    out.reserve(session.size());
    for (const Order* o : sorted_order_refs(session)) out.push_back(*o);
    return out;
}

std::unordered_map<std::string, double> realized_pnl(const SessionOrders& session) {
    std::unordered_map<std::string, double> pnl;
    for (const auto& [key, entry] : session.entries()) {
        // An order without a figure gets no entry, which keeps it apart from one that realized
        // zero.
        if (entry.realized_pnl) pnl.emplace(key, *entry.realized_pnl);
    }
    return pnl;
}

std::pair<std::int64_t, std::int64_t> today_order_range_ms(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const std::int64_t to_ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    try {
        const date::time_zone* ny = date::locate_zone("America/New_York");
        const auto local = ny->to_local(now);
        // Floored in local time: at 03:00 UTC in winter New York is at 22:00 the day before, so
        // the range starts 22 hours back.
        const auto midnight = date::floor<date::days>(local);
        const auto start = ny->to_sys(midnight);  // throws when midnight does not exist that day
        return {duration_cast<milliseconds>(start.time_since_epoch()).count(), to_ms};
    } catch (const std::exception&) {
        // Without zone data or a valid midnight, the range is the last 18 hours.
        return {to_ms - 64'800'000, to_ms};
    }
}

}  // namespace ambrel::tui
