#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/domain/types.hpp"
#include "core/util/channel.hpp"

namespace ambrel::tui {

namespace log_event {
struct Orders {
    std::string account_id;
    std::vector<Order> orders;
};
struct Shutdown {};
}  // namespace log_event

using LogEvent = std::variant<log_event::Orders, log_event::Shutdown>;

// Front end of the order journal: a thread named "order-logger" that upserts every order
// snapshot into a SQLite file. Sending never blocks, so the main loop never waits on disk.
// Dropping the logger closes the queue and ends the thread.
class OrderLogger {
public:
    // Starts the journal thread (detached). The error is the spawn failure text.
    static std::expected<OrderLogger, std::string> start(const std::string& path);

    // Queues copies of the orders; an empty list sends nothing. A journal that has ended
    // (set-up failure, shutdown) silently ignores the call.
    void log_orders(const std::string& account_id, const std::vector<Order>& orders) const;
    void shutdown() const;

private:
    explicit OrderLogger(Sender<LogEvent> sender) : m_sender(std::move(sender)) {}
    Sender<LogEvent> m_sender;
};

// The journal thread's body, exposed for tests that need to run it to completion.
void run_order_journal(const std::string& path, Receiver<LogEvent> events);

}  // namespace ambrel::tui
