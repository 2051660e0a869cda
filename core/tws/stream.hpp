#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ambrel::tws {

// What a full stream does with one item more. TWS can send faster than anyone reads, so
// every stream holds at most `capacity` unread items.
enum class Overflow {
    // The reader thread waits until the consumer took one: TWS's messages then wait in the
    // socket, and TCP slows TWS down. Nothing is lost.
    Wait,
    // The oldest unread item goes: for figures where only the latest one matters.
    KeepLatest,
};

struct StreamBound {
    std::size_t capacity = 4096;
    Overflow overflow = Overflow::Wait;
};

// The shared half of a Stream: the client's reader thread pushes, the consumer pops.
template <class T>
class StreamState {
public:
    StreamState() = default;
    explicit StreamState(StreamBound bound) : m_bound(bound) {
        if (m_bound.capacity == 0) m_bound.capacity = 1;
    }

    // False once the consumer has dropped its Stream, so the client can forget the state.
    // On a full stream that waits, this returns once there is room, or the stream ended or
    // was dropped.
    bool push(T item) {
        {
            std::unique_lock lock(m_mutex);
            if (m_bound.overflow == Overflow::Wait) {
                m_room.wait(lock, [&] { return m_items.size() < m_bound.capacity || m_ended || m_abandoned; });
            }
            if (m_ended || m_abandoned) return !m_abandoned;
            if (m_items.size() >= m_bound.capacity) m_items.pop_front();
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
        m_room.notify_all();
    }

    void abandon() {
        {
            std::lock_guard lock(m_mutex);
            m_abandoned = true;
            m_items.clear();
        }
        m_room.notify_all();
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
        lock.unlock();
        m_room.notify_one();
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
    std::condition_variable m_room;
    StreamBound m_bound;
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
