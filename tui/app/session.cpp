#include "tui/app/session.hpp"

#include <utility>
#include <variant>

namespace ambrel::tui {

void Session::take(BrokerEvent&& event) {
    if (const auto* o = std::get_if<event::Orders>(&event); o && order_logger) {
        order_logger->log_orders(o->account_id, o->orders);
    }
    state.apply(std::move(event));
}

void Session::close() {
    if (worker) worker->stop();
    worker.reset();
    if (auto h = std::exchange(handle, nullptr)) h->disconnect();
    if (auto logger = std::exchange(order_logger, std::nullopt)) logger->shutdown();
    event_queue.reset();
}

}  // namespace ambrel::tui
