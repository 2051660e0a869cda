#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace ambrel::tui {

// What the journal thread tells the rest of the program about itself. Shared by the thread
// and its front end; every member is safe to call from any thread.
class JournalStatus {
public:
    // Why the journal is not writing, or has lost orders this session; nothing while every
    // order so far is on disk. A problem that passes (a lock released, a directory made
    // writable) clears its reason, lost orders stay lost and keep the journal reported off.
    std::optional<std::string> off_reason() const;
    std::size_t lost() const;
    bool ended() const;

    // Order snapshots handed to the journal and not yet written (or counted lost).
    std::size_t queued() const { return m_queued.load(); }
    void add_queued(std::size_t count) { m_queued += count; }

    // ---- the journal thread's side ----
    void take_queued(std::size_t count) { m_queued -= count; }
    void set_problem(std::string reason);
    void clear_problem();
    void add_lost(std::size_t count, const std::string& reason);
    void mark_ended();

    // ---- the waiting side ----
    // True when the thread ended before the deadline.
    bool wait_ended(std::chrono::steady_clock::time_point deadline) const;
    // Asks the thread to stop waiting for locks: what it cannot write at once is counted
    // as lost and it ends at the end of its queue.
    void abandon() { m_abandoned = true; }
    bool abandoned() const { return m_abandoned; }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::optional<std::string> m_problem;
    std::size_t m_lost = 0;
    std::string m_loss_reason;
    bool m_ended = false;
    std::atomic<bool> m_abandoned{false};
    std::atomic<std::size_t> m_queued{0};
};

}  // namespace ambrel::tui
