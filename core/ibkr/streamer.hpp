#pragma once

#include <memory>

#include "core/domain/broker.hpp"
#include "core/ibkr/handle.hpp"
#include "core/tws/client.hpp"

namespace ambrel::ibkr {

// The session's reader threads: the position poll (every 10 s), the order updates (callbacks
// looked for every 100 ms), the account's P&L (metrics per P&L update), the active symbol's
// quotes, and the P&L of each position (looked for every 100 ms).
//
// start() returns the position poll thread. It starts the others and, once its own loop has
// ended, waits for them, so the returned thread ends only when all have: whoever joins it
// knows the session's threads are gone. The health is fed by TWS answering: a completed
// position poll, a P&L update or an order callback. TWS has no heartbeat of its
// own, so the poll is the probe, and a gateway silent for two poll intervals reads as stale.
class IbkrStreamer : public BrokerStreamer {
public:
    IbkrStreamer(tws::Stream<tws::OrderEvent> order_updates, tws::Stream<tws::Pnl> pnl_updates,
                 std::shared_ptr<IbkrHandle> handle, ShutdownFlag shutdown)
        : m_order_updates(std::move(order_updates)),
          m_pnl_updates(std::move(pnl_updates)),
          m_handle(std::move(handle)),
          m_shutdown(std::move(shutdown)) {}

    Result<StreamStart> start() override;

private:
    tws::Stream<tws::OrderEvent> m_order_updates;
    tws::Stream<tws::Pnl> m_pnl_updates;
    std::shared_ptr<IbkrHandle> m_handle;
    ShutdownFlag m_shutdown;
    bool m_started = false;
};

// Reports every order change as an Orders event with that one order, until `shutdown` is set
// or nobody receives. A status that comes before its order's first openOrder waits for it.
void stream_order_updates(tws::Stream<tws::OrderEvent>& updates, const IbkrHandle& handle, const EventSender& events,
                          const std::atomic<bool>& shutdown, StreamHealth* health = nullptr);

// Metrics of one P&L update: the summary's, with the P&L fields from the update.
AccountMetrics metrics_from_pnl(const std::optional<AccountMetrics>& summary, const tws::Pnl& pnl);

}  // namespace ambrel::ibkr
