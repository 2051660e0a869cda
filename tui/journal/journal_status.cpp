/*
 * Keeps the journal thread's problem, losses and end under one mutex, so other threads can read
 * them or wait for the end.
 */
#include "tui/journal/journal_status.hpp"

#include <fmt/format.h>

namespace ambrel::tui {

std::optional<std::string> JournalStatus::off_reason() const {
    std::lock_guard lock(m_mutex);
    // A current problem hides the loss count, which shows again once the problem clears.
    if (m_problem) return m_problem;
    if (m_lost > 0) {
        return fmt::format("{} order {} not written: {}", m_lost, m_lost == 1 ? "update" : "updates", m_loss_reason);
    }
    return std::nullopt;
}

std::size_t JournalStatus::lost() const {
    std::lock_guard lock(m_mutex);
    return m_lost;
}

bool JournalStatus::ended() const {
    std::lock_guard lock(m_mutex);
    return m_ended;
}

void JournalStatus::set_problem(std::string reason) {
    std::lock_guard lock(m_mutex);
    m_problem = std::move(reason);
}

void JournalStatus::clear_problem() {
    std::lock_guard lock(m_mutex);
    m_problem.reset();
}

// Counts add up but only the latest reason is kept: losses of 3 and then 2 read as 5 updates with
// the second reason.
void JournalStatus::add_lost(std::size_t count, const std::string& reason) {
    if (count == 0) return;
    std::lock_guard lock(m_mutex);
    m_lost += count;
    m_loss_reason = reason;
}

void JournalStatus::mark_ended() {
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_cv.notify_all();
}

// Returns at once if the thread has already ended.
bool JournalStatus::wait_ended(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_until(lock, deadline, [&] { return m_ended; });
}

}  // namespace ambrel::tui
