#pragma once

// A session's broker calls, off the interface thread: the loop keeps drawing and reading keys
// whatever the broker does, and each call's reply comes back to the loop like pushed data.
// Only the executor (executor.cpp) hands it calls; scripts/check_layers.py keeps it so.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/broker.hpp"
#include "core/domain/types.hpp"
#include "core/util/wakeup.hpp"

namespace ambrel::tui {

// What one broker call came back with, for the executor that asked for it.
struct Reply {
    // The executor's number for the call.
    std::uint64_t request = 0;
    // The broker's answer (an order's id, "cancelled") or its error.
    Result<std::string> text = std::string();
    // A refresh's reads: the positions, and the orders once the positions came.
    std::optional<Result<std::vector<Position>>> positions;
    std::optional<Result<std::vector<Order>>> orders;
    // A symbol lookup's instrument.
    std::optional<Result<Instrument>> instrument;
    // The call threw instead of answering: what it said.
    std::optional<std::string> threw;
};
using BrokerCall = std::function<Reply(BrokerHandle&)>;

// Which of the worker's two threads runs a call. Each runs its calls one at a time, in the
// order given; the two run side by side, so an order never waits behind a slow read.
enum class Lane {
    // Orders, cancels, closes and account switches: everything that acts on the account,
    // kept in the order the keys asked for it (an order after a switch goes to the new one).
    Trading,
    // Reads that may take seconds: a refresh, the order history, a quote subscription.
    Data,
};

class BrokerWorker {
public:
    struct Job {
        std::uint64_t request = 0;
        // The order the call sends ("Buy ACME ×1 @ 10.00"), empty when it sends none: an
        // order dropped or abandoned by a stop is named in the debug log.
        std::string order;
        BrokerCall call;
        Lane lane = Lane::Trading;
    };

    // Starts the worker's threads, one per lane. They are detached: a call blocked on the wire
    // never holds up the interface, and a thread ends once its call returns after a stop.
    // Each reply notifies `wake`, when given, once it can be taken.
    static Result<std::unique_ptr<BrokerWorker>> start(std::shared_ptr<BrokerHandle> handle,
                                                       std::shared_ptr<const Wakeup> wake = nullptr);
    ~BrokerWorker();
    BrokerWorker(const BrokerWorker&) = delete;
    BrokerWorker& operator=(const BrokerWorker&) = delete;

    // Queues a call on its lane. False after a stop.
    bool submit(Job job);
    // The replies that arrived since the last take, in the order they arrived. Never waits.
    std::vector<Reply> take_replies();
    // Calls queued or on the wire, on both lanes.
    std::size_t busy() const;
    // An order call a stop left behind.
    struct Stopped {
        std::uint64_t request = 0;
        std::string order;
        // It was on the wire: the broker may have it. Otherwise it never left.
        bool possibly_sent = false;
    };
    // Returns at once. Queued calls are dropped, and the orders among them are named in the
    // debug log as not sent; the call on the wire is abandoned (its order named as possibly
    // sent), and its reply is never handed on. Returns those orders.
    std::vector<Stopped> stop();
    // Waits until every call queued so far has answered, at most `limit`; true when it did.
    bool wait_idle(std::chrono::milliseconds limit) const;

    struct Shared;

private:
    explicit BrokerWorker(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<Shared> m_shared;
};

}  // namespace ambrel::tui
