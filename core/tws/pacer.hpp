#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace ambrel::tws {

// TWS allows 50 messages per second from all API clients together and disconnects a client
// that goes faster. A window over the last second (rather than a token bucket, whose refill
// lets a full bucket plus a second's refill through in one second) keeps every one-second
// span at or under `per_second`.
class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit Pacer(std::size_t per_second = 40) : m_limit(per_second) {}

    // How long a message about to be sent at `now` must wait.
    Clock::duration delay(Clock::time_point now);
    // Records a message sent at `now`.
    void record(Clock::time_point now);

private:
    std::size_t m_limit;
    std::deque<Clock::time_point> m_sent;
};

}  // namespace ambrel::tws
