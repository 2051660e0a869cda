#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace ambrel {

enum class RecvError { Empty, Closed, Timeout };

// An unbounded queue between threads: copyable senders, one move-only receiver.
// send() fails once the receiver is gone, which is how producer threads learn to stop;
// the receiver sees Closed once every sender is gone and the queue is drained.
template <class T>
class Channel {
    struct Shared {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> queue;
        std::size_t senders = 0;
        bool receiver_alive = true;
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

        // False when the receiver has been dropped; the value is then discarded.
        bool send(T value) const {
            if (!m_shared) return false;
            {
                std::lock_guard lock(m_shared->mutex);
                if (!m_shared->receiver_alive) return false;
                m_shared->queue.push_back(std::move(value));
            }
            m_shared->ready.notify_one();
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
            {
                std::lock_guard lock(m_shared->mutex);
                last = --m_shared->senders == 0;
            }
            if (last) m_shared->ready.notify_all();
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
            m_shared->ready.wait_for(lock, timeout,
                                     [&] { return !m_shared->queue.empty() || m_shared->senders == 0; });
            auto r = pop_locked();
            if (!r && r.error() == RecvError::Empty) return std::unexpected(RecvError::Timeout);
            return r;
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
            if (!m_shared->queue.empty()) {
                T value = std::move(m_shared->queue.front());
                m_shared->queue.pop_front();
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
            }
            m_shared.reset();
        }

        std::shared_ptr<Shared> m_shared;
    };

    static std::pair<Sender, Receiver> create() {
        auto shared = std::make_shared<Shared>();
        return {Sender(shared), Receiver(shared)};
    }
};

template <class T>
using Sender = typename Channel<T>::Sender;
template <class T>
using Receiver = typename Channel<T>::Receiver;

}  // namespace ambrel
