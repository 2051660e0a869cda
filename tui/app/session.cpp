#include "tui/app/session.hpp"

#include "tui/app/executor.hpp"

#include <string_view>
#include <utility>
#include <variant>

namespace ambrel::tui {

namespace {

bool has_status(const Order& o, std::string_view status) { return o.status && *o.status == status; }

}  // namespace

void Session::note_alerts(const std::vector<Order>& update) {
    for (const Order& o : update) {
        const auto key = order_key(o);
        if (!key || !orders.contains(*key)) continue;
        const Order& before = orders.at(*key);
        const bool more_filled = o.filledQuantity.value_or(0.0) > before.filledQuantity.value_or(0.0) + 1e-9;
        if (more_filled || (has_status(o, "FILLED") && !has_status(before, "FILLED"))) ++new_fills;
        if (has_status(o, "REJECTED") && !has_status(before, "REJECTED")) ++new_refusals;
    }
}

void Session::take(BrokerEvent&& event) {
    const std::optional<std::string> account_before = state.current_account_id();
    const bool orders_event = std::holds_alternative<event::Orders>(event);
    const bool positions_event = std::holds_alternative<event::Positions>(event);
    if (const auto* o = std::get_if<event::Orders>(&event); o && order_logger) {
        order_logger->log_orders(o->account_id, o->orders);
    }
    if (const auto* o = std::get_if<event::Orders>(&event); o && account_before == o->account_id) {
        note_alerts(o->orders);
    }
    state.apply(std::move(event));
    // The state keeps only the latest update of the current account; the table keeps every
    // order of it. Each update is merged as it is taken, so updates that arrive together
    // between two frames all reach the table, and another account's rows never stay in it.
    const bool account_changed = state.current_account_id() != account_before;
    if (account_changed) orders.clear();
    if (orders_event || account_changed) orders.merge(state.orders);
    // What the positions hold from before the session decides which P&L can be shown.
    if (positions_event || account_changed) orders.set_positions(state.positions);
}

std::vector<StoppedOrder> Session::close() {
    // The worker stops first: nothing queued goes out on a handle that is going away.
    std::vector<StoppedOrder> left = stop_broker_calls(*this);
    if (auto h = std::exchange(handle, nullptr)) h->disconnect();
    if (auto logger = std::exchange(order_logger, std::nullopt)) logger->shutdown();
    event_queue.reset();
    orders_in_flight.clear();
    return left;
}

}  // namespace ambrel::tui
