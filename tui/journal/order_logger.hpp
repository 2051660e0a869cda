#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/domain/types.hpp"
#include "core/util/channel.hpp"
#include "tui/journal/journal_status.hpp"

namespace ambrel::tui {

namespace log_event {
struct Orders {
    std::string account_id;
    std::vector<Order> orders;
};
struct Shutdown {};
}  // namespace log_event

using LogEvent = std::variant<log_event::Orders, log_event::Shutdown>;

inline constexpr std::size_t kJournalBacklog = 4096;

// Front end of the order journal: a thread named "order-logger" that upserts every order
// snapshot into a SQLite file. Sending never blocks, so the main loop never waits on disk.
// Dropping the logger closes the queue; the thread writes what is queued and ends. The
// thread is not detached: finish_order_journals() waits for it.
class OrderLogger {
public:
    // Starts the journal thread. The error is the spawn failure text.
    static std::expected<OrderLogger, std::string> start(const std::string& path);

    // Queues copies of the orders; an empty list sends nothing. A journal that has ended
    // (shutdown) silently ignores the call.
    void log_orders(const std::string& account_id, const std::vector<Order>& orders) const;
    void shutdown() const;

    // How many order snapshots wait to be written. The loop stops taking broker events
    // while this is at kJournalBacklog, so a flood of order updates waits at the broker
    // instead of in memory, and what is queued at quit is written in well under a second.
    std::size_t backlog() const { return m_status->queued(); }

    // Why the journal cannot write (or lost orders), for the JOURNAL OFF badge.
    std::optional<std::string> off_reason() const { return m_status->off_reason(); }

private:
    OrderLogger(Sender<LogEvent> sender, std::shared_ptr<JournalStatus> status)
        : m_sender(std::move(sender)), m_status(std::move(status)) {}
    Sender<LogEvent> m_sender;
    std::shared_ptr<JournalStatus> m_status;
};

// Waits for every journal thread this process started to write what was queued before its
// shutdown and end, `limit` in all (a lock held by another program is waited out only that
// long). Returns one message per journal that lost order updates or could not finish.
std::vector<std::string> finish_order_journals(std::chrono::milliseconds limit);

// The journal thread's body, exposed for tests that need to run it to completion. It ends
// at Shutdown or when the queue closes, and reports through `status`.
void run_order_journal(const std::string& path, Receiver<LogEvent> events,
                       const std::shared_ptr<JournalStatus>& status = std::make_shared<JournalStatus>());

}  // namespace ambrel::tui
