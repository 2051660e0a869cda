/*
 * Works out how long a send must wait from a queue of recent send times, which record() fills and
 * delay() prunes.
 */
#include "core/tws/pacer.hpp"

namespace ambrel::tws {

namespace {
constexpr auto window = std::chrono::seconds(1);
}

Pacer::Clock::duration Pacer::delay(Clock::time_point now) {
    while (!m_sent.empty() && now - m_sent.front() >= window) m_sent.pop_front();
    if (m_sent.size() < m_limit) return Clock::duration::zero();
    // With a limit of 2 and sends at 0 and 300 ms, a call at 400 ms waits 600 ms.
    return m_sent.front() + window - now;
}

void Pacer::record(Clock::time_point now) {
    m_sent.push_back(now);
    while (m_sent.size() > m_limit) m_sent.pop_front();
}

}  // namespace ambrel::tws
