// A gateway that sends without end, against the TWS client and the IBKR connector: memory
// stays bounded (measured as the peak resident set of a forked child), nothing that must not
// be lost is lost, and a list that never ends is refused with a reason.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ibkr/fetch.hpp"
#include "core/ibkr/handle.hpp"
#include "core/ibkr/streamer.hpp"
#include "tests/net/child_rss.hpp"
#include "tests/tws/order_fields.hpp"
#include "tests/tws/scripted_peer.hpp"

namespace ambrel::ibkr {
namespace {

using namespace std::chrono_literals;
using tws::test::PeerConn;
using tws::test::ScriptedPeer;

tws::ConnectOptions quick() {
    tws::ConnectOptions o;
    o.connect_timeout = 3s;
    o.ready_timeout = 3s;
    o.request_timeout = 3s;
    return o;
}

// Where memory is measured, enough messages to fill hundreds of megabytes if they were all
// held; the sanitizer legs, which are slow and do not measure, send fewer.
constexpr int kFloodMessages = test::kRssMeaningful ? 100000 : 10000;
constexpr long kRssLimitKib = 48 * 1024;

void expect_bounded(const test::ChildRun& run) {
    EXPECT_EQ(run.exit_code, 0);
    if (test::kRssMeaningful) {
        EXPECT_LT(run.max_rss_kib, kRssLimitKib) << "peak RSS " << run.max_rss_kib << " KiB";
    }
}

// The order messages wait at the socket while the terminal is slow: every one arrives, in
// order, and the ones not yet read never pile up in memory.
TEST(IbkrFlood, OrderMessagesWaitForASlowReaderAndNoneIsLost) {
    const auto run = test::run_in_child(
        [] {
            ScriptedPeer peer([](PeerConn& c) {
                if (!c.greet()) return;
                // One order whose quantity counts up, so the last update tells that all came.
                for (int i = 1; i <= kFloodMessages; ++i) {
                    auto fields = tws::test::open_order_fields("7", "Submitted");
                    fields[14] = std::to_string(i);
                    if (!c.send(fields)) return;
                }
                c.sees_close(30s);
            });
            auto client = tws::Client::connect(peer.address(), 5, quick());
            if (!client) return 10;
            auto updates = (*client)->order_updates();
            Timings timings;
            timings.order_poll = 5ms;
            IbkrHandle handle(std::make_shared<std::atomic<bool>>(false), *client, "DU111", timings);
            auto [tx, rx] = make_event_queue();
            std::atomic<bool> shutdown{false};
            std::thread reader([&, tx = tx] { stream_order_updates(updates, handle, tx, shutdown); });
            // A terminal far slower than the gateway for two seconds, then one that keeps up.
            int taken = 0;
            double last_quantity = 0;
            const auto slow_until = std::chrono::steady_clock::now() + 2s;
            const auto give_up = std::chrono::steady_clock::now() + 60s;
            int code = 0;
            while (last_quantity < kFloodMessages) {
                if (std::chrono::steady_clock::now() > give_up) {
                    code = 11;
                    break;
                }
                if (std::chrono::steady_clock::now() < slow_until) std::this_thread::sleep_for(50ms);
                auto e = rx.recv_for(1s);
                if (!e) continue;
                const auto* orders = std::get_if<event::Orders>(&*e);
                if (orders == nullptr || orders->orders.size() != 1) continue;
                const double quantity = orders->orders[0].quantity.value_or(0);
                // In order and without a gap.
                if (quantity != last_quantity + 1) {
                    code = 12;
                    break;
                }
                last_quantity = quantity;
                ++taken;
            }
            shutdown = true;
            { const EventReceiver gone = std::move(rx); }  // a reader waiting on a full queue returns
            reader.join();
            if (code == 0 && taken != kFloodMessages) code = 13;
            return code;
        },
        120s);
    expect_bounded(run);
}

// Every order of a session is kept, so an endless run of new ones ends the connection, and
// the screen says why, instead of filling memory.
TEST(IbkrFlood, EndlessNewOrdersEndTheConnectionWithAReason) {
    const auto run = test::run_in_child(
        [] {
            ScriptedPeer peer([](PeerConn& c) {
                if (!c.greet()) return;
                for (int i = 1; i <= 20001; ++i) {
                    auto fields = tws::test::open_order_fields(std::to_string(i), "Submitted");
                    fields[25] = std::to_string(100000 + i);  // permId: a new order each time
                    if (!c.send(fields)) return;
                }
                c.sees_close(30s);
            });
            auto client = tws::Client::connect(peer.address(), 5, quick());
            if (!client) return 10;
            auto updates = (*client)->order_updates();
            IbkrHandle handle(std::make_shared<std::atomic<bool>>(false), *client, "DU111");
            auto [tx, rx] = make_event_queue();
            std::atomic<bool> shutdown{false};
            // The queue closes when the reader returns.
            std::thread reader([&, tx = std::move(tx)] { stream_order_updates(updates, handle, tx, shutdown); });
            std::optional<std::string> told;
            int orders = 0;
            while (auto e = rx.recv_for(30s)) {
                if (const auto* notice = std::get_if<event::Notice>(&*e)) told = notice->text;
                if (std::holds_alternative<event::Orders>(*e)) ++orders;
            }
            reader.join();
            if (orders != 20000) return 11;
            if (told != "TWS sent more than 20000 orders in one session; the connection was closed") return 12;
            return (*client)->connected() || handle.link_up() ? 13 : 0;
        },
        120s);
    expect_bounded(run);
}

// P&L updates each carry the whole figure: a reader that is behind gets the latest one, not
// every one it missed.
TEST(IbkrFlood, PnlUpdatesThatAreNotReadGiveWayToTheLatest) {
    const auto run = test::run_in_child(
        [] {
            ScriptedPeer peer([](PeerConn& c) {
                if (!c.greet()) return;
                auto pnl = c.read_frame();
                auto summary = c.read_frame();
                if (!pnl || pnl->size() < 2 || !summary || summary->size() < 3) return;
                for (int i = 1; i <= kFloodMessages; ++i) {
                    if (!c.send({"94", (*pnl)[1], std::to_string(i), "-5.5", "1.5"})) return;
                }
                // Messages are read in order: once this arrived, every P&L update had.
                if (!c.send({"64", "1", (*summary)[2]})) return;
                c.sees_close(30s);
            });
            auto client = tws::Client::connect(peer.address(), 5, quick());
            if (!client) return 10;
            auto pnl = (*client)->req_pnl("DU111");
            auto summary = (*client)->req_account_summary("All", "NetLiquidation");
            if (!pnl || !summary) return 11;
            while (summary->next_for(30s)) {
            }
            if (!summary->ended()) return 12;
            auto update = pnl->try_next();
            const bool only_the_latest =
                update && update->dailyPnL == kFloodMessages && !pnl->try_next() && !pnl->ended();
            client->reset();
            return only_the_latest ? 0 : 13;
        },
        120s);
    expect_bounded(run);
}

// A positions list that never reaches its end marker is refused once it is longer than any
// account's, instead of being gathered until memory runs out.
TEST(IbkrFlood, APositionsListThatNeverEndsIsRefused) {
    const auto run = test::run_in_child(
        [] {
            ScriptedPeer peer([](PeerConn& c) {
                if (!c.greet()) return;
                if (!c.read_frame()) return;  // reqPositions
                for (int i = 0; i < 60000; ++i) {
                    if (!c.send({"61", "3", "DU111", std::to_string(1000 + i), "S" + std::to_string(i), "STK", "",
                                 "0.0", "", "", "NASDAQ", "USD", "S" + std::to_string(i), "NMS", "10", "20.5"})) {
                        return;
                    }
                }
                c.sees_close(30s);
            });
            auto client = tws::Client::connect(peer.address(), 5, quick());
            if (!client) return 10;
            const PositionsFetch fetched = fetch_positions_checked(**client, "DU111", 60s);
            client->reset();
            if (fetched.complete || !fetched.positions.empty()) return 11;
            return fetched.why == "TWS sent more than 50000 positions without an end" ? 0 : 12;
        },
        120s);
    expect_bounded(run);
}

}  // namespace
}  // namespace ambrel::ibkr
