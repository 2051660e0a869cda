#include "tui/app/orders.hpp"

#include <date/tz.h>

#include <algorithm>
#include <cmath>
#include <deque>

namespace ambrel::tui {

namespace {

const std::string& time_key(const Order& o) {
    static const std::string empty;
    if (o.transactionTime) return *o.transactionTime;
    if (o.issueTime) return *o.issueTime;
    return empty;
}


std::optional<std::string_view> first_leg_effect(const Order& o) {
    if (!o.legs || o.legs->empty() || !(*o.legs)[0].positionEffect) return std::nullopt;
    return *(*o.legs)[0].positionEffect;
}

}  // namespace

std::optional<std::string> order_key(const Order& o) {
    if (o.orderChainId) return o.orderChainId->empty() ? std::nullopt : o.orderChainId;
    if (o.orderId && !o.orderId->empty()) return o.orderId;
    return std::nullopt;
}

bool is_terminal_status(std::string_view s) {
    return s == "FILLED" || s == "COMPLETED" || s == "CANCELLED" || s == "CANCELED" || s == "REJECTED" ||
           s == "EXPIRED";
}

bool is_terminal(const Order& o) { return o.status && is_terminal_status(*o.status); }

void sync_session_orders(SessionOrders& session, const std::vector<Order>& orders) {
    for (const Order& o : orders) {
        if (auto key = order_key(o)) session.insert_or_assign(std::move(*key), o);
    }
}

std::vector<const Order*> sorted_order_refs(const SessionOrders& session, bool newest_first) {
    std::vector<const Order*> out;
    out.reserve(session.size());
    for (const auto& [key, order] : session) out.push_back(&order);
    std::stable_sort(out.begin(), out.end(), [newest_first](const Order* a, const Order* b) {
        return newest_first ? time_key(*a) > time_key(*b) : time_key(*a) < time_key(*b);
    });
    return out;
}

std::vector<Order> sorted_orders(const SessionOrders& session) {
    std::vector<Order> out;
    out.reserve(session.size());
    for (const Order* o : sorted_order_refs(session)) out.push_back(*o);
    return out;
}

std::unordered_map<std::string, double> realized_pnl(const SessionOrders& session) {
    struct Lot {
        double price;
        double quantity;
    };
    const std::vector<const Order*> oldest_first = sorted_order_refs(session, false);
    std::unordered_map<std::string, std::deque<Lot>> lots;
    for (const Order* op : oldest_first) {
        const Order& o = *op;
        if (first_leg_effect(o) != "OPENING" || !is_terminal(o) || !o.averagePrice || !o.filledQuantity ||
            *o.filledQuantity == 0 || !o.instrument || o.instrument->empty()) {
            continue;
        }
        lots[*o.instrument].push_back({*o.averagePrice, std::fabs(*o.filledQuantity)});
    }

    std::unordered_map<std::string, double> pnl;
    for (const Order* op : oldest_first) {
        const Order& o = *op;
        if (first_leg_effect(o) != "CLOSING" || !is_terminal(o) || !o.averagePrice) continue;
        double remaining = std::fabs(o.filledQuantity.value_or(0.0));
        if (!(remaining > 0)) continue;
        const auto key = order_key(o);
        if (!key || lots.empty() || !o.instrument) continue;
        auto it = lots.find(*o.instrument);
        if (it == lots.end()) continue;
        auto& queue = it->second;
        double total = 0;
        while (remaining > 0 && !queue.empty()) {
            Lot& lot = queue.front();
            const double matched = std::min(remaining, lot.quantity);
            // Buying back closes a short: the gain is the opening price over the closing one.
            total += (o.side == "BUY" ? lot.price - *o.averagePrice : *o.averagePrice - lot.price) * matched;
            lot.quantity -= matched;
            remaining -= matched;
            if (lot.quantity < 0.0001) queue.pop_front();
        }
        pnl[*key] = total;
    }
    return pnl;
}

std::pair<std::int64_t, std::int64_t> today_order_range_ms(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const std::int64_t to_ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    try {
        const date::time_zone* ny = date::locate_zone("America/New_York");
        const auto local = ny->to_local(now);
        const auto midnight = date::floor<date::days>(local);
        const auto start = ny->to_sys(midnight);  // throws when midnight does not exist that day
        return {duration_cast<milliseconds>(start.time_since_epoch()).count(), to_ms};
    } catch (const std::exception&) {
        return {to_ms - 64'800'000, to_ms};
    }
}

}  // namespace ambrel::tui
