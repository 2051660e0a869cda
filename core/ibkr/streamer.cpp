#include "core/ibkr/streamer.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/ibkr/fetch.hpp"
#include "core/ibkr/types.hpp"
#include "core/util/diag.hpp"

namespace ambrel::ibkr {

namespace {

struct Feeds {
    EventSender events;
    std::shared_ptr<IbkrHandle> handle;
    ShutdownFlag shutdown;
    std::shared_ptr<StreamHealth> health;
};

void run_order_updates(tws::Stream<tws::OrderEvent> updates, Feeds feeds) {
    stream_order_updates(updates, *feeds.handle, feeds.events, *feeds.shutdown, feeds.health.get());
    write_stderr_line("[ibkr] order stream thread exited");
}

void run_pnl(tws::Stream<tws::Pnl> updates, Feeds feeds) {
    // The account of the subscription: it was opened for this account at connect, and a later
    // switch_account does not move it.
    const std::string account = feeds.handle->account_id();
    const Timings& timings = feeds.handle->timings();
    for (;;) {
        auto update = updates.next_for(timings.poll_step);
        if (!update) {
            // Quiet: the subscription ends with the client, but a client still held elsewhere
            // (a cancel wait) must not keep this thread after disconnect or a dropped queue.
            if (updates.ended() || !feeds.events.receiver_alive() || !feeds.handle->client()) break;
            continue;
        }
        feeds.health->frame_arrived();
        std::optional<AccountMetrics> summary;
        {
            auto client = feeds.handle->client();
            if (!client) break;
            summary = fetch_account_summary(**client, account, timings.fetch_timeout);
        }
        if (!feeds.events.send(event::Metrics{account, metrics_from_pnl(summary, *update)})) break;
    }
    write_stderr_line("[ibkr] P&L stream thread exited");
}

// Starts a reader thread; one that cannot be started leaves its feed off for the session.
std::thread start_thread(const char* what, auto body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error& e) {
        write_stderr_line(fmt::format("[ibkr] could not start the {} thread: {}", what, e.what()));
        return {};
    }
}

void run_position_poll(tws::Stream<tws::OrderEvent> order_updates, tws::Stream<tws::Pnl> pnl_updates, Feeds feeds) {
    std::thread orders = start_thread("order stream", [updates = std::move(order_updates), feeds]() mutable {
        run_order_updates(std::move(updates), std::move(feeds));
    });
    std::thread pnl = start_thread("P&L stream", [updates = std::move(pnl_updates), feeds]() mutable {
        run_pnl(std::move(updates), std::move(feeds));
    });

    const Timings& timings = feeds.handle->timings();
    const auto steps =
        std::max<std::int64_t>(1, timings.poll_interval / std::max(timings.poll_step, std::chrono::milliseconds(1)));
    for (;;) {
        bool stop = false;
        for (std::int64_t i = 0; i < steps && !stop; ++i) {
            stop = feeds.shutdown->load();
            if (!stop) std::this_thread::sleep_for(timings.poll_step);
        }
        if (stop) break;
        const std::string account = feeds.handle->account_id();
        PositionsFetch fetched;
        {
            auto client = feeds.handle->client();
            if (!client) break;
            fetched = fetch_positions_checked(**client, account, timings.fetch_timeout);
        }
        // TWS sends no heartbeat: a completed positions round trip is the sign of life.
        if (fetched.complete) feeds.health->frame_arrived();
        if (!feeds.events.send(event::Positions{account, std::move(fetched.positions)})) break;
    }
    write_stderr_line("[ibkr] position polling thread exited");
    if (orders.joinable()) orders.join();
    if (pnl.joinable()) pnl.join();
}

}  // namespace

AccountMetrics metrics_from_pnl(const std::optional<AccountMetrics>& summary, const tws::Pnl& pnl) {
    AccountMetrics m = summary.value_or(AccountMetrics{});
    m.openPl = pnl.unrealizedPnL;
    // Without TWS's figure the realized P&L is unknown, not zero.
    m.dayClosedPl = pnl.realizedPnL;
    m.dayNetPl = pnl.dailyPnL;
    m.settledFunds.reset();
    m.dayOpenPl.reset();
    return m;
}

void stream_order_updates(tws::Stream<tws::OrderEvent>& updates, const IbkrHandle& handle, const EventSender& events,
                          const std::atomic<bool>& shutdown, StreamHealth* health) {
    std::unordered_map<int, tws::OpenOrder> open_orders;
    std::unordered_map<int, tws::OrderStatus> order_statuses;
    while (!shutdown.load()) {
        auto event = updates.try_next();
        if (!event) {
            if (!events.receiver_alive()) return;
            std::this_thread::sleep_for(handle.timings().order_poll);
            continue;
        }
        if (health) health->frame_arrived();
        const std::string account = handle.account_id();
        std::optional<Order> changed;
        if (auto* status = std::get_if<tws::OrderStatus>(&*event)) {
            order_statuses[status->orderId] = *status;
            if (auto it = open_orders.find(status->orderId); it != open_orders.end()) {
                changed = order_from_ibkr(it->second, *status);
            }
        } else if (auto* record = std::get_if<tws::OpenOrder>(&*event)) {
            open_orders[record->orderId] = *record;
            auto it = order_statuses.find(record->orderId);
            changed = order_from_ibkr(
                *record, it == order_statuses.end() ? std::nullopt : std::optional<tws::OrderStatus>(it->second));
        }
        if (changed && !events.send(event::Orders{account, {std::move(*changed)}})) return;
    }
}

Result<StreamStart> IbkrStreamer::start() {
    if (m_started) return std::unexpected(Error::config("the IBKR streams were already started"));
    auto [tx, rx] = make_event_queue();
    auto health = std::make_shared<StreamHealth>(m_handle->timings().poll_interval);
    Feeds feeds{std::move(tx), m_handle, m_shutdown, health};
    std::thread poll;
    try {
        poll = std::thread(run_position_poll, std::move(m_order_updates), std::move(m_pnl_updates), std::move(feeds));
    } catch (const std::system_error& e) {
        return std::unexpected(Error::config(fmt::format("Could not start the IBKR reader threads: {}", e.what())));
    }
    m_started = true;
    return StreamStart{std::move(rx), std::move(poll), std::move(health)};
}

}  // namespace ambrel::ibkr
