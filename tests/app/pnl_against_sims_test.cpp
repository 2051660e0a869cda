// The orders table's realized P&L against the broker's own, on both simulators: random market
// orders in symbols the account held nothing of at the start, and after every fill the P&L the
// table shows adds up to what the broker's Day RPL rose by. Runs in a private user namespace:
// the DXtrade credentials it stores live in that namespace's keyring only.
#include <gtest/gtest.h>
#include <keyutils.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/config/credentials.hpp"
#include "core/dxtrade/connect.hpp"
#include "core/ibkr/connect.hpp"
#include "tests/dxtrade/fast_connect.hpp"
#include "tests/sim_process.hpp"
#include "tests/twsim_run.hpp"
#include "tests/userns_guard.hpp"
#include "tui/app/orders.hpp"
#include "tui/app/session.hpp"

namespace ambrel::tui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kScenario = std::string(AMBREL_SOURCE_DIR) + "/tools/dxsim/scenarios/demo.toml";

double table_pnl(const SessionOrders& orders) {
    double sum = 0;
    for (const auto& [key, pnl] : realized_pnl(orders)) sum += pnl;
    return sum;
}

double broker_rpl(const Session& s) { return s.state.metrics ? s.state.metrics->dayClosedPl.value_or(NAN) : NAN; }

// Orders that are over: filled, or refused (a short sale the platform will not take, say).
std::size_t finished_orders(const SessionOrders& orders) {
    std::size_t n = 0;
    for (const Order* o : sorted_order_refs(orders)) n += is_terminal(*o);
    return n;
}

bool any_unknown(const SessionOrders& orders) {
    for (std::size_t r = 0; r < orders.size(); ++r) {
        if (orders.row_pnl_unknown(r)) return true;
    }
    return false;
}

// Takes the stream's events into the session until `done` holds, at most `bound`.
template <class Done>
bool pump(Session& s, Done done, std::chrono::milliseconds bound = 10s) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        auto e = s.event_queue->recv_for(50ms);
        if (!e && e.error() == RecvError::Closed) return false;
        if (e) s.take(std::move(*e));
    }
    return true;
}

// `orders` random market orders in `symbols`; after each fill the two figures agree.
void trade_and_compare(BrokerSession connected, const std::vector<std::string>& symbols, std::uint32_t seed,
                       int orders) {
    auto started = connected.streamer->start();
    ASSERT_TRUE(started) << started.error().text();
    started->thread.detach();
    Session s;
    s.handle = connected.handle;
    s.state = std::move(connected.state);
    s.event_queue = std::move(started->events);
    s.orders.merge(s.state.orders);
    s.orders.set_positions(s.state.positions);
    ASSERT_TRUE(s.handle->subscribe_quotes(symbols));
    // The broker's figure before the session's first fill.
    ASSERT_TRUE(pump(s, [&] { return std::isfinite(broker_rpl(s)); })) << "no Day RPL from the broker";
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(pump(s, [] { return true; }));
    const double base = broker_rpl(s);
    const std::size_t finished_before = finished_orders(s.orders);

    std::mt19937 rng(seed);
    for (int i = 0; i < orders; ++i) {
        const std::string& symbol = symbols[rng() % symbols.size()];
        const std::string side = rng() % 2 == 0 ? "BUY" : "SELL";
        const double quantity = static_cast<double>(1 + rng() % 30);
        SCOPED_TRACE(fmt::format("seed {} order {}: {} {} {}", seed, i, side, quantity, symbol));
        auto placed =
            s.handle->place_order(symbol, side, quantity, "MARKET", std::nullopt, "DAY", std::nullopt, std::nullopt);
        ASSERT_TRUE(placed) << placed.error().text();
        const std::size_t want = finished_before + static_cast<std::size_t>(i) + 1;
        ASSERT_TRUE(pump(s, [&] { return finished_orders(s.orders) >= want; })) << "the order never ended";
        // The broker books the fill, its position and its Day RPL in messages of their own: the
        // figures agree once all of them are in, and every row has one.
        const bool agree = pump(
            s, [&] { return std::fabs(table_pnl(s.orders) - (broker_rpl(s) - base)) < 0.01 && !any_unknown(s.orders); },
            5s);
        EXPECT_TRUE(agree) << "table " << table_pnl(s.orders) << ", broker " << broker_rpl(s) - base
                           << (any_unknown(s.orders) ? ", a row without a figure" : "");
        if (!agree) {
            for (const Position& p : s.state.positions)
                ADD_FAILURE() << "position " << p.symbol.value_or("?") << " " << p.quantity.value_or(0);
            for (const Order* o : sorted_order_refs(s.orders))
                ADD_FAILURE() << "order " << order_key(*o).value_or("?") << " " << o->instrument.value_or("?") << " "
                              << o->side.value_or("?") << " " << o->filledQuantity.value_or(-1) << " "
                              << o->status.value_or("?") << " avg " << o->averagePrice.value_or(-1) << " t "
                              << order_time_key(*o);
            break;
        }
    }
    s.handle->disconnect();
}

class PnlAgainstSims : public ::testing::Test {
protected:
    void SetUp() override { keyctl_clear(KEY_SPEC_USER_KEYRING); }
};

TEST_F(PnlAgainstSims, DxTrade) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        test::SimProcess sim({AMBREL_DXSIM, "--port", "0", "--scenario", kScenario, "--tick-ms", "50", "--seed",
                              std::to_string(seed), "--lifetime-s", "120"});
        ASSERT_GT(sim.port(), 0);
        Config c;
        c.broker.base_url = sim.http_base();
        ASSERT_TRUE(save_credentials(credential_platform(c.broker.base_url), "demo", "demo-pass"));
        auto connected = dxtrade::connect(c, test::fast_connect());
        ASSERT_TRUE(connected) << connected.error().text();
        trade_and_compare(std::move(*connected), {"INIT", "SOYL"}, seed, 12);
        if (HasFailure()) return;
    }
}

TEST_F(PnlAgainstSims, Ibkr) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        test::TwsimRun sim(TWSIM_BINARY, fmt::format("pnl-{}", seed),
                           {"--tick-ms", "50", "--seed", std::to_string(seed)});
        Config c;
        c.broker.broker_type = BrokerType::Ibkr;
        c.broker.gateway_address = sim.address();
        c.broker.client_id = static_cast<int>(100 + seed);
        auto connected = ibkr::connect(c);
        ASSERT_TRUE(connected) << connected.error().text();
        trade_and_compare(std::move(*connected), {"INIT", "SOYL"}, seed, 12);
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace ambrel::tui

int main(int argc, char** argv) { return ambrel::test::run_tests_in_private_user_namespace(argc, argv); }
