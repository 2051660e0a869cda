#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ambrel::tws {

// The shared half of a Stream: the client's reader thread pushes, the consumer pops.
template <class T>
class StreamState {
public:
    // False once the consumer has dropped its Stream, so the client can forget the state.
    bool push(T item) {
        {
            std::lock_guard lock(m_mutex);
            if (m_ended || m_abandoned) return !m_abandoned;
            m_items.push_back(std::move(item));
        }
        m_ready.notify_all();
        return true;
    }

    // Ends the stream; items already queued are still delivered. An empty reason is a
    // normal end (an end marker, a finished cancel), a text is a failure.
    void end(std::string reason = {}) {
        {
            std::lock_guard lock(m_mutex);
            if (m_ended) return;
            m_ended = true;
            m_reason = std::move(reason);
        }
        m_ready.notify_all();
    }

    void abandon() {
        std::lock_guard lock(m_mutex);
        m_abandoned = true;
        m_items.clear();
    }

    bool abandoned() const {
        std::lock_guard lock(m_mutex);
        return m_abandoned;
    }

    template <class Pred>
    std::optional<T> pop(Pred wait) {
        std::unique_lock lock(m_mutex);
        wait(lock, [&] { return !m_items.empty() || m_ended; });
        if (m_items.empty()) return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }

    bool ended() const {
        std::lock_guard lock(m_mutex);
        return m_ended && m_items.empty();
    }

    std::string reason() const {
        std::lock_guard lock(m_mutex);
        return m_reason;
    }

    std::condition_variable& ready() { return m_ready; }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<T> m_items;
    bool m_ended = false;
    bool m_abandoned = false;
    std::string m_reason;
};

// What a request or subscription delivers, in arrival order. The stream ends at the
// request's end marker, on an error for its id, or when the connection closes or the client
// is released; whatever was queued before that is still read out.
template <class T>
class Stream {
public:
    using Clock = std::chrono::steady_clock;

    Stream() = default;
    explicit Stream(std::shared_ptr<StreamState<T>> state, int id = 0) : m_state(std::move(state)), m_id(id) {}
    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
            m_id = other.m_id;
        }
        return *this;
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() { release(); }

    // The next item, waiting as long as it takes; nothing once the stream has ended.
    std::optional<T> next() {
        if (!m_state) return std::nullopt;
        return m_state->pop([&](auto& lock, auto pred) { m_state->ready().wait(lock, pred); });
    }

    // The next item, or nothing when the stream ended or the deadline passed (ended() tells).
    std::optional<T> next_until(Clock::time_point deadline) {
        if (!m_state) return std::nullopt;
        return m_state->pop([&](auto& lock, auto pred) { m_state->ready().wait_until(lock, deadline, pred); });
    }

    template <class Rep, class Period>
    std::optional<T> next_for(std::chrono::duration<Rep, Period> timeout) {
        return next_until(Clock::now() + timeout);
    }

    // The next item if one is waiting; never blocks.
    std::optional<T> try_next() {
        if (!m_state) return std::nullopt;
        return m_state->pop([](auto&, auto) {});
    }

    // True once the stream has ended and every queued item has been read.
    bool ended() const { return !m_state || m_state->ended(); }
    // Why the stream ended: empty for a normal end, else the error text.
    std::string end_reason() const { return m_state ? m_state->reason() : std::string(); }
    // The request id (or order id) the stream belongs to.
    int id() const { return m_id; }

private:
    void release() {
        if (m_state) m_state->abandon();
        m_state.reset();
    }

    std::shared_ptr<StreamState<T>> m_state;
    int m_id = 0;
};

}  // namespace ambrel::tws
