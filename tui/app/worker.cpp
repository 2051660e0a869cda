/*
 * Runs broker calls on two detached threads, one per lane, and collects their replies for the
 * interface thread. A submitted job waits in its lane's queue until that lane's thread takes it,
 * calls the broker without the lock and appends the reply to one list shared by both lanes. One
 * mutex guards the queues, the running marks, the replies and the stop flag, and one condition
 * variable announces changes to them. Stopping is final: later submits are refused and a call
 * still out has its reply discarded.
 */
#include "tui/app/worker.hpp"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "tui/debug_log.hpp"

namespace ambrel::tui {

// Owned jointly by the worker and both threads, so a thread whose call returns after the worker is
// destroyed still finds its mutex and queues alive.
struct BrokerWorker::Shared {
    Shared(std::shared_ptr<BrokerHandle> h, std::shared_ptr<const Wakeup> w)
        : handle(std::move(h)), wake(std::move(w)) {}

    const std::shared_ptr<BrokerHandle> handle;
    const std::shared_ptr<const Wakeup> wake;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    struct Queue {
        std::deque<Job> jobs;
        // The number and order of the call on the wire, while there is one.
        std::optional<std::pair<std::uint64_t, std::string>> running;
    };
    // Indexed by the value of Lane: Trading is 0, Data is 1.
    std::array<Queue, 2> lanes;
    std::vector<Reply> replies;
    bool stopping = false;

    // The caller must hold the mutex. One call on the wire with two queued behind it counts 3;
    // replies not yet taken count nothing.
    std::size_t busy() const {
        std::size_t n = 0;
        for (const Queue& q : lanes) n += q.jobs.size() + (q.running ? 1 : 0);
        return n;
    }

    void run(Lane lane) {
        Queue& queue = lanes[static_cast<std::size_t>(lane)];
        auto& jobs = queue.jobs;
        auto& running = queue.running;
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return stopping || !jobs.empty(); });
            if (stopping) return;
            Job job = std::move(jobs.front());
            jobs.pop_front();
            // Set under the same lock as the pop, so busy() never misses a job between the queue
            // and the wire.
            running.emplace(job.request, job.order);
            lock.unlock();
            Reply reply;
            try {
                reply = job.call(*handle);
            } catch (const std::exception& e) {
                debug_log("broker call failed: {}", e.what());
                // The footer's "… sending" ends, and says what became of the call.
                reply = Reply{};
                reply.threw = e.what();
            }
            // Set after the call, so a thrown call's reply carries its number too.
            reply.request = job.request;
            lock.lock();
            running.reset();
            // A stop came during the call, and stop() has already reported its order.
            if (stopping) return;
            replies.push_back(std::move(reply));
            // Wakes all waiters because both lanes and wait_idle share this condition variable.
            changed.notify_all();
            if (wake) wake->notify();
        }
    }
};

Result<std::unique_ptr<BrokerWorker>> BrokerWorker::start(std::shared_ptr<BrokerHandle> handle,
                                                          std::shared_ptr<const Wakeup> wake) {
    auto shared = std::make_shared<Shared>(std::move(handle), std::move(wake));
    try {
        std::thread([shared] { shared->run(Lane::Trading); }).detach();
        std::thread([shared] { shared->run(Lane::Data); }).detach();
    } catch (const std::system_error& e) {
        // A trading thread already started ends at the stop.
        std::lock_guard lock(shared->mutex);
        shared->stopping = true;
        shared->changed.notify_all();
        return std::unexpected(Error::io(fmt::format("cannot start the broker worker: {}", e.what())));
    }
    return std::unique_ptr<BrokerWorker>(new BrokerWorker(std::move(shared)));
}

BrokerWorker::~BrokerWorker() { (void)stop(); }

bool BrokerWorker::submit(Job job) {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->stopping) return false;
    m_shared->lanes[static_cast<std::size_t>(job.lane)].jobs.push_back(std::move(job));
    m_shared->changed.notify_all();
    return true;
}

std::vector<Reply> BrokerWorker::take_replies() {
    std::lock_guard lock(m_shared->mutex);
    return std::exchange(m_shared->replies, {});
}

std::size_t BrokerWorker::busy() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->busy();
}

std::vector<BrokerWorker::Stopped> BrokerWorker::stop() {
    std::vector<Stopped> left;
    std::lock_guard lock(m_shared->mutex);
    // A second stop, such as the destructor's after an explicit one, returns an empty list.
    if (m_shared->stopping) return left;
    m_shared->stopping = true;
    for (Shared::Queue& lane : m_shared->lanes) {
        if (lane.running && !lane.running->second.empty()) {
            debug_log("stopped while on the wire, possibly sent: {}", lane.running->second);
            left.push_back({lane.running->first, lane.running->second, true});
        }
        for (const Job& job : lane.jobs) {
            if (job.order.empty()) continue;
            debug_log("stopped before sending, not sent: {}", job.order);
            left.push_back({job.request, job.order, false});
        }
        lane.jobs.clear();
    }
    m_shared->replies.clear();
    m_shared->changed.notify_all();
    return left;
}

bool BrokerWorker::wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_shared->mutex);
    // A stop also ends the wait with true, even while an abandoned call is out.
    return m_shared->changed.wait_for(lock, limit, [&] { return m_shared->stopping || m_shared->busy() == 0; });
}

}  // namespace ambrel::tui
