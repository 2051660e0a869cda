#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/util/wakeup.hpp"

namespace ambrel {

enum class RecvError { Empty, Closed, Timeout };

// How a channel bounds what waits in it. By default nothing is bounded.
template <class T>
struct ChannelPolicy {
    // The most values that may wait; a sender finding the queue full waits for room. 0: no limit.
    std::size_t capacity = 0;
    // Values with a key supersede: a new value whose key matches one still waiting is merged
    // into it (keeping its place in the queue) instead of queued behind it.
    std::function<std::optional<std::string>(const T&)> key;
    std::function<void(T& waiting, T&& newer)> merge;
};

// A queue between threads: copyable senders, one move-only receiver.
// send() fails once the receiver is gone, which is how producer threads learn to stop;
// the receiver sees Closed once every sender is gone and the queue is drained.
template <class T>
class Channel {
    struct Shared {
        std::mutex mutex;
        std::condition_variable ready;
        std::condition_variable room;
        std::deque<T> queue;
        std::size_t senders = 0;
        bool receiver_alive = true;
        ChannelPolicy<T> policy;
        // Where the waiting value of each key stands, counted from the first value ever queued.
        std::unordered_map<std::string, std::uint64_t> slots;
        std::uint64_t popped = 0;
        bool sender_waited = false;
        // Told of every value sent and of the last sender leaving, when the receiver asked.
        std::shared_ptr<const Wakeup> wake;
    };

public:
    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& other) : m_shared(other.m_shared) { add_ref(); }
        Sender(Sender&& other) noexcept : m_shared(std::exchange(other.m_shared, nullptr)) {}
        Sender& operator=(Sender other) noexcept {
            std::swap(m_shared, other.m_shared);
            return *this;
        }
        ~Sender() { release(); }

        // False when the receiver has been dropped; the value is then discarded. With a
        // capacity, waits while the queue is full (and the receiver still there).
        bool send(T value) const {
            if (!m_shared) return false;
            Shared& sh = *m_shared;
            const std::optional<std::string> key = sh.policy.key ? sh.policy.key(value) : std::nullopt;
            std::shared_ptr<const Wakeup> wake;
            bool merged = false;
            {
                std::unique_lock lock(sh.mutex);
                while (true) {
                    if (!sh.receiver_alive) return false;
                    if (key) {
                        if (auto it = sh.slots.find(*key); it != sh.slots.end()) {
                            sh.policy.merge(sh.queue[it->second - sh.popped], std::move(value));
                            merged = true;
                            break;
                        }
                    }
                    if (sh.policy.capacity == 0 || sh.queue.size() < sh.policy.capacity) {
                        sh.queue.push_back(std::move(value));
                        if (key) sh.slots.emplace(*key, sh.popped + sh.queue.size() - 1);
                        break;
                    }
                    sh.sender_waited = true;
                    sh.room.wait(lock);
                }
                wake = sh.wake;
            }
            if (!merged) sh.ready.notify_one();
            if (wake) wake->notify();
            return true;
        }

        bool receiver_alive() const {
            if (!m_shared) return false;
            std::lock_guard lock(m_shared->mutex);
            return m_shared->receiver_alive;
        }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) { add_ref(); }
        void add_ref() {
            if (!m_shared) return;
            std::lock_guard lock(m_shared->mutex);
            ++m_shared->senders;
        }
        void release() {
            if (!m_shared) return;
            bool last = false;
            std::shared_ptr<const Wakeup> wake;
            {
                std::lock_guard lock(m_shared->mutex);
                last = --m_shared->senders == 0;
                if (last) wake = m_shared->wake;
            }
            if (last) m_shared->ready.notify_all();
            // The receiver learns that the channel closed without waiting for its next look.
            if (wake) wake->notify();
            m_shared.reset();
        }
        std::shared_ptr<Shared> m_shared;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&& other) noexcept : m_shared(std::exchange(other.m_shared, nullptr)) {}
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                close();
                m_shared = std::exchange(other.m_shared, nullptr);
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { close(); }

        explicit operator bool() const { return m_shared != nullptr; }

        // Never blocks.
        std::expected<T, RecvError> try_recv() {
            if (!m_shared) return std::unexpected(RecvError::Closed);
            std::lock_guard lock(m_shared->mutex);
            return pop_locked();
        }

        // Waits up to `timeout` for a value.
        template <class Rep, class Period>
        std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
            if (!m_shared) return std::unexpected(RecvError::Closed);
            std::unique_lock lock(m_shared->mutex);
            m_shared->ready.wait_for(lock, timeout, [&] { return !m_shared->queue.empty() || m_shared->senders == 0; });
            auto r = pop_locked();
            if (!r && r.error() == RecvError::Empty) return std::unexpected(RecvError::Timeout);
            return r;
        }

        // From now on every value sent, and the last sender leaving, notify `wake` (after the
        // value is in the queue, so a receiver that drains the wakeup and then the queue misses
        // nothing). Notified at once when something is waiting already.
        void wake_on_send(const std::shared_ptr<const Wakeup>& wake) {
            if (!m_shared) return;
            bool ready = false;
            {
                std::lock_guard lock(m_shared->mutex);
                m_shared->wake = wake;
                ready = !m_shared->queue.empty() || m_shared->senders == 0;
            }
            if (ready && wake) wake->notify();
        }

        // Whether a sender had to wait for room since the last call: the receiver is not
        // keeping up.
        bool take_sender_waited() {
            if (!m_shared) return false;
            std::lock_guard lock(m_shared->mutex);
            return std::exchange(m_shared->sender_waited, false);
        }

        // Blocks until a value arrives or every sender is gone.
        std::expected<T, RecvError> recv() {
            if (!m_shared) return std::unexpected(RecvError::Closed);
            std::unique_lock lock(m_shared->mutex);
            m_shared->ready.wait(lock, [&] { return !m_shared->queue.empty() || m_shared->senders == 0; });
            return pop_locked();
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

        std::expected<T, RecvError> pop_locked() {
            Shared& sh = *m_shared;
            if (!sh.queue.empty()) {
                T value = std::move(sh.queue.front());
                sh.queue.pop_front();
                if (!sh.slots.empty()) {
                    if (auto key = sh.policy.key(value)) {
                        if (auto it = sh.slots.find(*key); it != sh.slots.end() && it->second == sh.popped) {
                            sh.slots.erase(it);
                        }
                    }
                }
                ++sh.popped;
                if (sh.policy.capacity != 0) sh.room.notify_one();
                return value;
            }
            return std::unexpected(m_shared->senders == 0 ? RecvError::Closed : RecvError::Empty);
        }

        void close() {
            if (!m_shared) return;
            std::deque<T> dropped;
            {
                std::lock_guard lock(m_shared->mutex);
                m_shared->receiver_alive = false;
                dropped.swap(m_shared->queue);
                m_shared->slots.clear();
            }
            // Senders waiting for room learn that nobody will make any.
            m_shared->room.notify_all();
            m_shared.reset();
        }

        std::shared_ptr<Shared> m_shared;
    };

    static std::pair<Sender, Receiver> create(ChannelPolicy<T> policy = {}) {
        auto shared = std::make_shared<Shared>();
        shared->policy = std::move(policy);
        return {Sender(shared), Receiver(shared)};
    }
};

template <class T>
using Sender = typename Channel<T>::Sender;
template <class T>
using Receiver = typename Channel<T>::Receiver;

}  // namespace ambrel
