#include "tui/app/worker.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "tui/debug_log.hpp"

namespace ambrel::tui {

struct BrokerWorker::Shared {
    explicit Shared(std::shared_ptr<BrokerHandle> h) : handle(std::move(h)) {}

    const std::shared_ptr<BrokerHandle> handle;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Job> jobs;
    std::vector<Answer> answers;
    // The order of the call on the wire, while there is one.
    std::optional<std::string> running;
    bool stopping = false;

    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return stopping || !jobs.empty(); });
            if (stopping) return;
            Job job = std::move(jobs.front());
            jobs.pop_front();
            running = job.order;
            lock.unlock();
            Answer answer;
            try {
                answer = job.call(*handle);
            } catch (const std::exception& e) {
                debug_log("broker call failed: {}", e.what());
            }
            lock.lock();
            running.reset();
            if (stopping) return;
            if (answer) answers.push_back(std::move(answer));
            changed.notify_all();
        }
    }
};

Result<std::unique_ptr<BrokerWorker>> BrokerWorker::start(std::shared_ptr<BrokerHandle> handle) {
    auto shared = std::make_shared<Shared>(std::move(handle));
    try {
        std::thread([shared] { shared->run(); }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(Error::io(fmt::format("cannot start the broker worker: {}", e.what())));
    }
    return std::unique_ptr<BrokerWorker>(new BrokerWorker(std::move(shared)));
}

BrokerWorker::~BrokerWorker() { stop(); }

bool BrokerWorker::submit(Job job) {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->stopping) return false;
    m_shared->jobs.push_back(std::move(job));
    m_shared->changed.notify_all();
    return true;
}

std::vector<Answer> BrokerWorker::take_answers() {
    std::lock_guard lock(m_shared->mutex);
    return std::exchange(m_shared->answers, {});
}

std::size_t BrokerWorker::busy() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->jobs.size() + (m_shared->running ? 1 : 0);
}

void BrokerWorker::stop() {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->stopping) return;
    m_shared->stopping = true;
    if (m_shared->running && !m_shared->running->empty()) {
        debug_log("stopped while on the wire, possibly sent: {}", *m_shared->running);
    }
    for (const Job& job : m_shared->jobs) {
        if (!job.order.empty()) debug_log("stopped before sending, not sent: {}", job.order);
    }
    m_shared->jobs.clear();
    m_shared->answers.clear();
    m_shared->changed.notify_all();
}

bool BrokerWorker::wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_shared->mutex);
    return m_shared->changed.wait_for(
        lock, limit, [&] { return m_shared->stopping || (m_shared->jobs.empty() && !m_shared->running); });
}

}  // namespace ambrel::tui
