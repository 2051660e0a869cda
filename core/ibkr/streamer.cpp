#include "core/ibkr/streamer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/ibkr/fetch.hpp"
#include "core/ibkr/order_ids.hpp"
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

void run_order_updates(tws::Stream<tws::OrderEvent> updates, const Feeds& feeds) {
    stream_order_updates(updates, *feeds.handle, feeds.events, *feeds.shutdown, feeds.health.get());
    write_stderr_line("[ibkr] order stream thread exited");
}

void run_pnl(tws::Stream<tws::Pnl> updates, const Feeds& feeds) {
    // The subscription follows the account on screen: after a switch the old one is cancelled
    // and one for the new account requested.
    std::string account = feeds.handle->account_id();
    const Timings& timings = feeds.handle->timings();
    for (;;) {
        if (const std::string now = feeds.handle->account_id(); now != account) {
            auto client = feeds.handle->client();
            if (!client) break;
            if (!updates.ended()) (void)(*client)->cancel_pnl(updates.id());
            auto next = (*client)->req_pnl(now, "");
            if (!next) {
                write_stderr_line(
                    fmt::format("[ibkr] P&L for {} could not be requested: {}", now, next.error().message()));
                break;
            }
            updates = std::move(*next);
            account = now;
        }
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

// The most positions with a P&L line of their own: each is a subscription TWS keeps for the
// client, and a list of thousands (a broken or hostile gateway) must not open thousands.
constexpr std::size_t kMaxPositionPnlLines = 100;

// One P&L line per position of the account on screen, following the contracts the positions
// lists bring: a line for each new position, a cancel for each line no position needs (another
// account's after a switch included). At most one of each goes out a round, so that a long list
// never holds an order up behind TWS's message pacing. What the lines heard in a round reaches
// the screen as one update.
void run_position_pnl(const Feeds& feeds) {
    struct Line {
        std::string account;
        tws::Contract contract;
        tws::Stream<tws::PnlSingle> stream;
    };
    std::map<int, Line> lines;  // by conId
    std::string account;
    std::vector<tws::Contract> wanted;
    std::set<int> refused;  // lines TWS or the client would not open, until the list changes
    std::size_t generation = 0;
    const Timings& timings = feeds.handle->timings();
    for (;;) {
        if (feeds.shutdown->load() || !feeds.events.receiver_alive() || !feeds.handle->link_up()) break;
        if (auto next = feeds.handle->position_contracts_after(generation)) {
            generation = next->generation;
            account = std::move(next->account);
            wanted = std::move(next->contracts);
            if (wanted.size() > kMaxPositionPnlLines) wanted.resize(kMaxPositionPnlLines);
            // A new list asks again for what was turned down.
            refused.clear();
            std::erase_if(lines, [](const auto& line) { return line.second.stream.ended(); });
        }
        const auto needed = [&](int con_id, const std::string& of) {
            return of == account &&
                   std::any_of(wanted.begin(), wanted.end(), [&](const tws::Contract& c) { return c.conId == con_id; });
        };
        auto client = feeds.handle->client();
        if (!client) break;
        if (auto gone = std::find_if(lines.begin(), lines.end(),
                                     [&](const auto& line) { return !needed(line.first, line.second.account); });
            gone != lines.end()) {
            if (!gone->second.stream.ended()) (void)(*client)->cancel_pnl_single(gone->second.stream.id());
            lines.erase(gone);
        }
        if (auto missing = std::find_if(
                wanted.begin(), wanted.end(),
                [&](const tws::Contract& c) { return !lines.contains(c.conId) && !refused.contains(c.conId); });
            missing != wanted.end()) {
            if (auto opened = (*client)->req_pnl_single(account, "", missing->conId)) {
                lines.emplace(missing->conId, Line{account, *missing, std::move(*opened)});
            } else {
                write_stderr_line(fmt::format("[ibkr] P&L of {} could not be requested: {}", missing->symbol,
                                              opened.error().message()));
                refused.insert(missing->conId);
            }
        }
        client->reset();
        std::vector<PositionPnl> figures;
        for (auto& [con_id, line] : lines) {
            if (line.account != account) continue;
            if (auto update = line.stream.try_next()) {
                figures.push_back(position_pnl_from_ibkr(line.contract, *update));
            } else if (line.stream.ended() && !refused.contains(con_id)) {
                // TWS ended the line: said once, not asked again for this list, and the
                // figures it gave stop standing for the position.
                write_stderr_line(fmt::format("[ibkr] P&L of {}: {}", line.contract.symbol, line.stream.end_reason()));
                refused.insert(con_id);
                figures.push_back(PositionPnl{std::to_string(con_id)});
            }
        }
        if (!figures.empty()) {
            feeds.health->frame_arrived();
            if (!feeds.events.send(event::PositionPnls{account, std::move(figures)})) break;
        }
        // Every round waits: with at most one request and one cancel a round, the lines never
        // take more than a small part of what TWS lets the client send.
        std::this_thread::sleep_for(timings.order_poll);
    }
    // Lines left open would keep TWS sending for a session nobody reads.
    if (auto client = feeds.handle->client()) {
        for (auto& [con_id, line] : lines) {
            if (!line.stream.ended()) (void)(*client)->cancel_pnl_single(line.stream.id());
        }
    }
    write_stderr_line("[ibkr] position P&L thread exited");
}

// The active symbol's market-data line, as subscribe_quotes opens it: each tick becomes a quote
// update, and what TWS says of the line (no subscription, delayed data) reaches the quote line
// and the footer. A line that ends waits for the next subscription.
void run_quotes(const Feeds& feeds) {
    const Timings& timings = feeds.handle->timings();
    std::optional<IbkrHandle::QuoteLine> line;
    for (;;) {
        if (feeds.shutdown->load() || !feeds.events.receiver_alive() || !feeds.handle->link_up()) break;
        if (auto next = feeds.handle->take_quote_line(line ? std::chrono::milliseconds(0) : timings.poll_step)) {
            line = std::move(next);
        }
        if (!line) continue;
        auto event = line->stream.next_for(timings.poll_step);
        if (!event) {
            if (line->stream.ended()) line.reset();
            continue;
        }
        if (const auto* notice = std::get_if<tws::Notice>(&*event)) {
            const std::string text = fmt::format("{}: {} ({})", line->symbol, notice->message, notice->code);
            write_stderr_line("[ibkr] market data " + text);
            if (!feeds.events.send(event::Notice{text})) break;
        }
        if (auto quote = quote_from_tick(line->symbol, *event)) {
            if (!feeds.events.send(event::PriceUpdate{std::move(*quote)})) break;
        }
    }
    write_stderr_line("[ibkr] quote thread exited");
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

// TWS's word on its own link to IB: while it is lost (1100) what TWS sends is not the market's,
// and the stream counts as stale; back with the subscriptions lost (1101), the quote line is
// asked for again; back with them kept (1102), nothing more. False when nobody receives.
bool follow_link(const Feeds& feeds) {
    auto client = feeds.handle->client();
    if (!client) return true;
    const std::optional<tws::Notice> notice = (*client)->take_link_notice();
    if (!notice) return true;
    const std::string text = fmt::format("TWS: {} ({})", notice->message, notice->code);
    write_stderr_line("[ibkr] " + text);
    if (notice->code == 1100) {
        feeds.health->set_link_lost(text);
    } else {
        feeds.health->set_link_lost(std::nullopt);
        if (notice->code == 1101) {
            if (auto renewed = feeds.handle->renew_quote_line(); !renewed) {
                write_stderr_line("[ibkr] quotes could not be asked for again: " + renewed.error().text());
            }
        }
    }
    return feeds.events.send(event::Notice{text});
}

void run_position_poll(tws::Stream<tws::OrderEvent> order_updates, tws::Stream<tws::Pnl> pnl_updates,
                       const Feeds& feeds) {
    std::thread orders = start_thread("order stream", [updates = std::move(order_updates), feeds]() mutable {
        run_order_updates(std::move(updates), feeds);
    });
    std::thread pnl = start_thread(
        "P&L stream", [updates = std::move(pnl_updates), feeds]() mutable { run_pnl(std::move(updates), feeds); });
    std::thread quotes = start_thread("quote", [feeds] { run_quotes(feeds); });
    std::thread position_pnl = start_thread("position P&L", [feeds] { run_position_pnl(feeds); });

    feeds.handle->attach_events(feeds.events);
    const Timings& timings = feeds.handle->timings();
    const auto steps =
        std::max<std::int64_t>(1, timings.poll_interval / std::max(timings.poll_step, std::chrono::milliseconds(1)));
    bool failing = false;
    for (;;) {
        bool stop = false;
        for (std::int64_t i = 0; i < steps && !stop; ++i) {
            // A connection TWS closed (or reset, or a frame the client refused) ends the
            // session's threads, and with them the event queue: the screen says STREAM LOST.
            stop = feeds.shutdown->load() || !feeds.handle->link_up() || !follow_link(feeds);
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
        if (!fetched.complete) {
            // A list TWS did not finish is no news of the account: the last one stays on
            // screen, and the trader is told once until a poll succeeds again.
            if (!feeds.handle->link_up()) break;
            if (!failing &&
                !feeds.events.send(event::Notice{fmt::format("Positions could not be refreshed: {}", fetched.why)})) {
                break;
            }
            failing = true;
            continue;
        }
        failing = false;
        // TWS sends no heartbeat: a completed positions round trip is the sign of life.
        feeds.health->frame_arrived();
        if (!feeds.events.send(event::Positions{account, std::move(fetched.positions)})) break;
        feeds.handle->set_position_contracts(account, std::move(fetched.contracts));
    }
    feeds.handle->detach_events();
    write_stderr_line("[ibkr] position polling thread exited");
    if (orders.joinable()) orders.join();
    if (pnl.joinable()) pnl.join();
    if (quotes.joinable()) quotes.join();
    if (position_pnl.joinable()) position_pnl.join();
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

namespace {

// More orders than a trading day at a terminal brings; see stream_order_updates.
constexpr std::size_t kMaxSessionOrders = 20000;

// The words of a notice for the trader: TWS's text and code, or the code alone.
std::string notice_words(const tws::Notice& notice) {
    if (notice.message.empty()) return fmt::format("TWS error {}", notice.code);
    return fmt::format("{} (TWS error {})", notice.message, notice.code);
}

}  // namespace

void stream_order_updates(tws::Stream<tws::OrderEvent>& updates, const IbkrHandle& handle, const EventSender& events,
                          const std::atomic<bool>& shutdown, StreamHealth* health) {
    OrderIdentities& ids = handle.identities();
    // By order key: client 7's order 1 and client 9's order 1 are two orders.
    std::unordered_map<std::string, tws::OpenOrder> open_orders;
    std::unordered_map<std::string, tws::OrderStatus> order_statuses;
    std::unordered_map<std::string, Order> shown;
    while (!shutdown.load()) {
        auto event = updates.try_next();
        if (!event) {
            if (!events.receiver_alive() || updates.ended()) return;
            std::this_thread::sleep_for(handle.timings().order_poll);
            continue;
        }
        if (health) health->frame_arrived();
        std::optional<Order> changed;
        std::optional<std::string> told;
        if (auto* status = std::get_if<tws::OrderStatus>(&*event)) {
            const std::string key = ids.key_of(status->clientId, status->orderId, status->permId);
            order_statuses[key] = *status;
            if (auto it = open_orders.find(key); it != open_orders.end()) {
                changed = order_from_ibkr(it->second, *status, key);
                mark_placed_by(*changed, it->second, handle.client_id());
            }
        } else if (auto* record = std::get_if<tws::OpenOrder>(&*event)) {
            const std::string key = ids.key_of(record->clientId, record->orderId, record->permId);
            ids.set_account(key, record->account);
            open_orders[key] = *record;
            auto it = order_statuses.find(key);
            changed = order_from_ibkr(
                *record, it == order_statuses.end() ? std::nullopt : std::optional<tws::OrderStatus>(it->second), key);
            mark_placed_by(*changed, *record, handle.client_id());
        } else if (auto* notice = std::get_if<tws::Notice>(&*event); notice && notice->id > 0) {
            // TWS names an order of this client by its order id alone.
            const int client = handle.client_id();
            const OrderNoticeKind kind = order_notice_kind(notice->code);
            if (kind == OrderNoticeKind::Rejected) {
                const std::string key = ids.key_of(client, notice->id, 0);
                std::optional<Order> base;
                if (auto it = shown.find(key); it != shown.end()) {
                    base = it->second;
                } else if (auto placed = ids.placed(client, notice->id)) {
                    base = std::move(*placed);
                    base->orderId = key;
                    base->orderChainId = key;
                }
                const std::string why = notice_words(*notice);
                if (base) changed = rejected_order(std::move(*base), why);
                const std::string symbol = changed ? changed->instrument.value_or("") : "";
                told = fmt::format("Order {}{}{} rejected: {}", notice->id, symbol.empty() ? "" : " ", symbol, why);
            } else if (kind == OrderNoticeKind::Information) {
                told = fmt::format("Order {}: {}", notice->id, notice_words(*notice));
            }
        }
        if (open_orders.size() > kMaxSessionOrders || order_statuses.size() > kMaxSessionOrders) {
            // Orders are never forgotten within a session, so an endless run of new ones
            // would fill memory: the connection ends, and the screen says why.
            const std::string why = fmt::format(
                "TWS sent more than {} orders in one session; the connection was closed", kMaxSessionOrders);
            write_stderr_line(fmt::format("[ibkr] {}", why));
            (void)events.send(event::Notice{why});
            if (auto client = handle.client()) (*client)->abort(why);
            return;
        }
        if (told && !events.send(event::Notice{*told})) return;
        if (!changed) continue;
        const std::string key = *changed->orderId;
        // TWS follows a refusal with the order as Inactive: the reason stays with it.
        if (auto it = shown.find(key); it != shown.end() && changed->status == "REJECTED" && !changed->rejectReason) {
            changed->rejectReason = it->second.rejectReason;
        }
        shown[key] = *changed;
        const std::string account =
            changed->account && !changed->account->empty() ? *changed->account : handle.account_id();
        if (!events.send(event::Orders{account, {std::move(*changed)}})) return;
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
