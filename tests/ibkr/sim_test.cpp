// The IBKR connector against the real twsim binary over loopback: connect with its client ids,
// hints, account choice and guard; the first state; orders through the order update stream;
// P&L metrics; the position poll after switch_account; disconnect and the thread endings; a
// gateway that disappears, refuses every request, or never confirms a cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/ibkr/connect.hpp"
#include "core/ibkr/handle.hpp"
#include "core/ibkr/types.hpp"
#include "tests/loopback_port.hpp"
#include "tests/twsim_run.hpp"

namespace ambrel::ibkr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPaper = "DU1234567";
constexpr const char* kLive = "U7654321";

ConnectOptions fast() {
    ConnectOptions o;
    o.client.connect_timeout = 5s;
    o.client.ready_timeout = 2s;
    o.client.request_timeout = 5s;
    o.timings.fetch_timeout = 5s;
    o.timings.cancel_wait = 1s;
    o.timings.poll_interval = 400ms;
    o.timings.poll_step = 100ms;
    return o;
}

// Joins a thread that should be ending; false (and the thread left running) after `bound`.
bool join_within(std::thread thread, std::chrono::milliseconds bound) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread waiter([t = std::move(thread), done]() mutable {
        if (t.joinable()) t.join();
        done->store(true);
    });
    const auto deadline = Clock::now() + bound;
    while (!done->load() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (done->load()) {
        waiter.join();
        return true;
    }
    waiter.detach();
    return false;
}

std::size_t count_of(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// The first event of kind E that `pred` accepts within `bound`; others are passed over.
template <class E>
std::optional<E> wait_for(EventReceiver& events, const std::function<bool(const E&)>& pred,
                          std::chrono::milliseconds bound = 5s) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        auto got = events.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!got) {
            if (got.error() == RecvError::Closed) return std::nullopt;
            continue;
        }
        if (auto* e = std::get_if<E>(&*got); e && pred(*e)) return std::move(*e);
    }
    return std::nullopt;
}

std::function<bool(const event::Orders&)> order_with(const std::string& id, const std::string& status) {
    return [id, status](const event::Orders& e) {
        return e.orders.size() == 1 && e.orders[0].orderId == id && e.orders[0].status == status;
    };
}

// "Order 12 submitted" -> "12".
std::string order_id_of(const std::string& answer) {
    const auto first = answer.find(' ') + 1;
    return answer.substr(first, answer.find(' ', first) - first);
}

// A started session; stop() disconnects and waits for every thread of the streamer.
struct Live {
    std::shared_ptr<BrokerHandle> handle;
    EventReceiver events;
    std::thread thread;
    std::shared_ptr<const StreamHealth> health;

    bool stop() {
        if (!handle) return true;
        handle->disconnect();
        events = EventReceiver();
        handle.reset();
        return join_within(std::move(thread), 5s);
    }
    ~Live() { EXPECT_TRUE(stop()); }
};

class IbkrSim : public ::testing::Test {
protected:
    void start(std::vector<std::string> extra = {}, std::string scenario = {}) {
        stop();
        if (!scenario.empty()) extra.insert(extra.begin(), {"--scenario", scenario});
        m_sim = std::make_unique<test::TwsimRun>(TWSIM_BINARY, "ibkr-sim", extra);
        ASSERT_GT(m_sim->port(), 0);
    }
    void stop() { m_sim.reset(); }
    void TearDown() override { stop(); }
    std::vector<std::string> log_lines() const { return m_sim->log_lines(); }
    std::string address() const { return m_sim->address(); }

    Config config(std::optional<std::string> account = std::nullopt, bool allow_live = false) const {
        Config c;
        c.broker.broker_type = BrokerType::Ibkr;
        c.broker.gateway_address = address();
        c.account.id = std::move(account);
        c.account.allow_live = allow_live;
        return c;
    }

    BrokerSession connected(const Config& c, const ConnectOptions& options = fast()) {
        auto session = connect(c, options);
        EXPECT_TRUE(session) << session.error().text();
        return session ? std::move(*session) : BrokerSession{};
    }

    static std::unique_ptr<Live> run(BrokerSession& session) {
        auto started = session.streamer->start();
        EXPECT_TRUE(started);
        auto live = std::make_unique<Live>();
        live->handle = session.handle;
        live->events = std::move(started->events);
        live->thread = std::move(started->thread);
        live->health = started->health;
        return live;
    }

    std::unique_ptr<test::TwsimRun> m_sim;
};

TEST_F(IbkrSim, ClientIdsRiseWithEveryAttemptEvenAfterAFailure) {
    start();
    struct Case {
        std::optional<std::int32_t> configured;
        std::int32_t base;
    };
    for (const Case& c : {Case{std::nullopt, 2001}, Case{7, 7}}) {
        const std::int32_t offset = CLIENT_ID_OFFSET.load();
        Config refused = config();
        refused.broker.client_id = c.configured;
        refused.broker.gateway_address = fmt::format("127.0.0.1:{}", test::closed_loopback_port());
        auto failed = connect(refused, fast());
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().message().find(fmt::format("(client_id={})", c.base + offset)), std::string::npos)
            << failed.error().message();

        Config good = config();
        good.broker.client_id = c.configured;
        ::testing::internal::CaptureStderr();
        auto first = connect(good, fast());
        auto second = connect(good, fast());
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(
            count_of(err, fmt::format("[ibkr] connecting to {} with client_id={}\n", address(), c.base + offset + 1)),
            1u)
            << err;
        EXPECT_EQ(
            count_of(err, fmt::format("[ibkr] connecting to {} with client_id={}\n", address(), c.base + offset + 2)),
            1u)
            << err;
        EXPECT_EQ(count_of(err, "[ibkr] connected successfully (server_version=178)\n"), 2u) << err;
        first->handle->disconnect();
        second->handle->disconnect();
    }
}

TEST_F(IbkrSim, FailedConnectsNameTheLikelyCause) {
    const std::string not_running = " — is TWS/Gateway running and accepting API connections?";
    const std::string rejected =
        " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that TWS "
        "is running and API connections are enabled.";
    struct Case {
        const char* what;
        std::vector<std::string> options;  // empty with `refused`: nothing listens
        bool refused;
        std::string ends_with;
    };
    const std::vector<Case> cases = {
        {"nothing listening", {}, true, not_running},
        {"closed during the handshake", {"--close-after-version"}, false, rejected},
        {"stuck at start-up", {"--no-next-valid-id"}, false, "TWS did not send nextValidId within 2000 ms of startApi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.options);
        Config cfg = config();
        if (c.refused) cfg.broker.gateway_address = fmt::format("127.0.0.1:{}", test::closed_loopback_port());
        const std::int32_t id = 2001 + CLIENT_ID_OFFSET.load();
        auto failed = connect(cfg, fast());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), ErrorKind::Config);
        const std::string& text = failed.error().message();
        EXPECT_TRUE(text.starts_with(
            fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): ", *cfg.broker.gateway_address, id)))
            << text;
        EXPECT_TRUE(text.ends_with(c.ends_with)) << text;
    }

    // A client id already in use: TWS says so (326) and closes the socket.
    start();
    const std::int32_t taken = 2001 + CLIENT_ID_OFFSET.load();
    auto holder = tws::Client::connect(address(), taken, fast().client);
    ASSERT_TRUE(holder) << holder.error().message();
    auto failed = connect(config(), fast());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("326"), std::string::npos) << failed.error().message();
    EXPECT_TRUE(failed.error().message().ends_with(rejected)) << failed.error().message();
}

TEST_F(IbkrSim, GatewayWithoutAccountsIsRefused) {
    start({"--no-accounts"});
    auto failed = connect(config(), fast());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "config error: No managed accounts returned by TWS");
}

// P&L requests came with server version 127; an older gateway cannot feed the P&L thread.
TEST_F(IbkrSim, GatewayTooOldForPnl) {
    start({"--max-version", "126"});
    auto failed = connect(config(), fast());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("config error: Failed to start P&L stream: "))
        << failed.error().text();
}

TEST_F(IbkrSim, AccountChoiceAndTheLiveAccountGuard) {
    start({}, AMBREL_SOURCE_DIR "/tests/ibkr/two_accounts.toml");
    auto guarded = connect(config("U222"), fast());
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error().kind(), ErrorKind::LiveAccountGuard);
    EXPECT_EQ(guarded.error().text(),
              "live account guard: account U222 is not a paper account (paperMoney=Some(false)). Set allow_live = "
              "true to trade on live accounts.");
    // The guard comes before any further request: nothing but the handshake and the accounts.
    for (const auto& line : log_lines()) {
        if (line.find("\"kind\":\"in\"") == std::string::npos) continue;
        const bool allowed = line.find("\"fields\":[\"71\"") != std::string::npos ||
                             line.find("\"fields\":[\"17\"") != std::string::npos;
        EXPECT_TRUE(allowed) << line;
    }

    struct Case {
        std::optional<std::string> configured;
        bool allow_live;
        std::string chosen;
        std::size_t positions;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false, "DU111", 0},
        {"DU999", false, "DU111", 0},  // not managed: the first one
        {"U222", true, "U222", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured.value_or("none"));
        auto session = connected(config(c.configured, c.allow_live));
        ASSERT_TRUE(session.handle);
        ASSERT_TRUE(session.state.current_account);
        EXPECT_EQ(session.state.current_account->id, c.chosen);
        EXPECT_EQ(session.state.accounts,
                  (std::vector<Account>{account_from_ibkr("DU111"), account_from_ibkr("U222")}));
        EXPECT_EQ(session.state.positions.size(), c.positions);
        // Nothing open: no Orders event, and no Positions event for an account without any.
        EXPECT_TRUE(session.state.orders.empty());
        EXPECT_TRUE(session.state.pending_positions.empty() && session.state.pending_orders.empty());
        EXPECT_TRUE(session.state.metrics);
        session.handle->disconnect();
    }
}

TEST_F(IbkrSim, FirstStateHoldsPositionsAndMetrics) {
    start();
    auto session = connected(config());
    ASSERT_TRUE(session.handle);
    const AppState& s = session.state;
    ASSERT_TRUE(s.current_account);
    EXPECT_EQ(s.current_account->id, kPaper);
    EXPECT_EQ(s.current_account->paperMoney, true);
    ASSERT_EQ(s.positions.size(), 2u);
    std::vector<std::string> symbols;
    for (const auto& p : s.positions) {
        symbols.push_back(p.symbol.value_or("?"));
        EXPECT_EQ(p.accountId, kPaper);
        ASSERT_TRUE(p.quantity && p.costBasis && p.cost);
        EXPECT_DOUBLE_EQ(*p.cost, std::abs(*p.quantity) * *p.costBasis);
        EXPECT_EQ(p.uid, fmt::format("{}-{}", kPaper, *p.positionKey->instrumentId));
    }
    EXPECT_EQ(symbols, (std::vector<std::string>{"ACME", "GLBX"}));
    EXPECT_EQ(s.positions[1].quantity, -50.0);  // short

    ASSERT_TRUE(s.metrics);
    const AccountMetrics& m = *s.metrics;
    EXPECT_TRUE(m.netLiquidation && m.equity && m.stockBuyingPower && m.availableFunds && m.initialMargin &&
                m.maintenanceMargin && m.cashWithoutLoan && m.openPl && m.dayClosedPl);
    EXPECT_FALSE(m.settledFunds || m.dayNetPl || m.dayOpenPl);

    auto positions = session.handle->get_positions();
    ASSERT_TRUE(positions);
    EXPECT_EQ(*positions, s.positions);
    auto orders = session.handle->get_orders();
    ASSERT_TRUE(orders);
    EXPECT_TRUE(orders->empty());
    session.handle->disconnect();
}

TEST_F(IbkrSim, OrdersReportedByTheStream) {
    start({"--first-order-id", "101"});
    auto session = connected(config());
    auto live = run(session);
    BrokerHandle& h = *live->handle;

    // Far below the market: it rests. Consecutive ids from nextValidId.
    auto resting = h.place_order("ACME", "BUY", 3, "LIMIT", 100.0, "GTC", std::nullopt, std::nullopt);
    ASSERT_TRUE(resting) << resting.error().text();
    EXPECT_EQ(*resting, "Order 101 submitted");
    auto working = wait_for<event::Orders>(live->events, order_with("101", "WORKING"));
    ASSERT_TRUE(working);
    EXPECT_EQ(working->account_id, kPaper);
    const Order& w = working->orders[0];
    EXPECT_EQ(w.type, "LIMIT");
    EXPECT_EQ(w.limitPrice, 100.0);
    EXPECT_EQ(w.tif, "GTC");
    EXPECT_EQ(w.side, "BUY");
    EXPECT_EQ(w.quantity, 3.0);
    EXPECT_EQ(w.remainingQuantity, 3.0);

    // A market order with a price: sent without one, and shown without one.
    auto market = h.place_order("ACME", "BUY", 2, "MARKET", 1.0, "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(market);
    EXPECT_EQ(*market, "Order 102 submitted");
    auto filled = wait_for<event::Orders>(live->events, order_with("102", "FILLED"));
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->orders[0].type, "MARKET");
    EXPECT_EQ(filled->orders[0].limitPrice, std::nullopt);
    EXPECT_GT(filled->orders[0].averagePrice.value_or(0), 0);
    EXPECT_EQ(filled->orders[0].filledQuantity, 2.0);

    // A lower-case side sells.
    auto sold = h.place_order("ACME", "buy", 1, "MARKET", std::nullopt, "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(sold);
    auto sell = wait_for<event::Orders>(live->events, order_with(order_id_of(*sold), "FILLED"));
    ASSERT_TRUE(sell);
    EXPECT_EQ(sell->orders[0].side, "SELL");

    auto cancelled = h.cancel_order(kPaper, "+101");
    ASSERT_TRUE(cancelled) << cancelled.error().text();
    EXPECT_EQ(*cancelled, "Order 101 cancelled");
    EXPECT_TRUE(wait_for<event::Orders>(live->events, order_with("101", "CANCELLED")));

    auto open = h.get_orders();
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->empty());
}

TEST_F(IbkrSim, TimeInForceTexts) {
    start();
    auto session = connected(config());
    auto live = run(session);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"DAY", "DAY"}, {"GTD", "DAY"}, {"FOK", "DAY"}, {"", "DAY"}, {"gtc", "DAY"}, {"GTC", "GTC"}, {"IOC", "IOC"},
    };
    for (const auto& [given, sent] : cases) {
        auto placed = live->handle->place_order("ACME", "BUY", 1, "LIMIT", 100.0, given, std::nullopt, std::nullopt);
        ASSERT_TRUE(placed);
        auto seen = wait_for<event::Orders>(live->events, [&](const event::Orders& e) {
            return e.orders.size() == 1 && e.orders[0].orderId == order_id_of(*placed);
        });
        ASSERT_TRUE(seen) << given;
        EXPECT_EQ(seen->orders[0].tif, sent) << "'" << given << "'";
    }
}

TEST_F(IbkrSim, StatusesOfRejectedAndEarlyStatusOrders) {
    struct Case {
        std::vector<std::string> options;
        std::string first_status;
        std::optional<double> first_filled;  // present only when a status came first
    };
    const std::vector<Case> cases = {
        {{}, "PENDING", std::nullopt},
        {{"--status-first"}, "PENDING", 0.0},
        {{"--reject-orders", "No trading permissions"}, "REJECTED", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.options, " ")));
        start(c.options);
        auto session = connected(config());
        auto live = run(session);
        auto placed = live->handle->place_order("ACME", "BUY", 4, "LIMIT", 100.0, "DAY", std::nullopt, std::nullopt);
        ASSERT_TRUE(placed);
        auto first = wait_for<event::Orders>(live->events, [](const event::Orders&) { return true; });
        ASSERT_TRUE(first);
        EXPECT_EQ(first->orders[0].orderId, order_id_of(*placed));
        EXPECT_EQ(first->orders[0].status, c.first_status);
        EXPECT_EQ(first->orders[0].filledQuantity, c.first_filled);
        if (c.first_filled) {
            EXPECT_EQ(first->orders[0].remainingQuantity, 4.0);
        }
    }
}

TEST_F(IbkrSim, PnlUpdatesBecomeMetrics) {
    struct Case {
        std::string max_version;
        bool unrealized;
        bool realized;
    };
    // Unrealized P&L comes from servers of version 129 on, realized from 135 on.
    for (const Case& c : {Case{"178", true, true}, Case{"130", true, false}, Case{"128", false, false}}) {
        SCOPED_TRACE(c.max_version);
        start({"--max-version", c.max_version});
        auto session = connected(config());
        auto live = run(session);
        auto metrics = wait_for<event::Metrics>(live->events, [](const event::Metrics&) { return true; });
        ASSERT_TRUE(metrics);
        EXPECT_EQ(metrics->account_id, kPaper);
        const AccountMetrics& m = metrics->metrics;
        EXPECT_EQ(m.openPl.has_value(), c.unrealized);
        // Below 135 TWS sends no realized P&L: unknown, never 0.
        EXPECT_EQ(m.dayClosedPl.has_value(), c.realized);
        EXPECT_TRUE(m.dayNetPl);
        EXPECT_TRUE(m.equity && m.netLiquidation);  // from the summary round trip
        EXPECT_FALSE(m.settledFunds || m.dayOpenPl);
    }
}

TEST_F(IbkrSim, PositionPollFollowsTheSwitchedAccountWhileMetricsKeepTheirs) {
    start();
    auto session = connected(config());
    auto live = run(session);
    auto first = wait_for<event::Positions>(live->events, [](const event::Positions&) { return true; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->account_id, kPaper);
    EXPECT_EQ(first->positions.size(), 2u);

    ASSERT_TRUE(live->handle->switch_account(kLive));
    auto switched =
        wait_for<event::Positions>(live->events, [](const event::Positions& e) { return e.account_id == kLive; });
    ASSERT_TRUE(switched);
    ASSERT_EQ(switched->positions.size(), 1u);
    EXPECT_EQ(switched->positions[0].symbol, "SOYL");
    EXPECT_EQ(switched->positions[0].accountId, kLive);

    // Every request makes twsim send P&L, so metrics follow soon; they stay with the first account.
    auto metrics = wait_for<event::Metrics>(live->events, [](const event::Metrics&) { return true; });
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->account_id, kPaper);
    EXPECT_FALSE(live->health->stale());
}

TEST_F(IbkrSim, ClosedPositionsAreLeftOut) {
    start();
    auto session = connected(config());
    auto sold = session.handle->place_order("ACME", "SELL", 100, "MARKET", std::nullopt, "DAY", {}, {});
    ASSERT_TRUE(sold);
    std::vector<Position> positions;
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        auto got = session.handle->get_positions();
        ASSERT_TRUE(got);
        positions = *got;
        if (positions.size() == 1) break;
    }
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].symbol, "GLBX");
    session.handle->disconnect();
}

TEST_F(IbkrSim, ContractLookups) {
    start();
    auto session = connected(config());
    BrokerHandle& h = *session.handle;
    auto found = h.search_symbol("ACM");
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_FALSE(found->empty());
    EXPECT_EQ((*found)[0].name, "ACME");
    EXPECT_EQ((*found)[0].id, "265598");
    EXPECT_EQ((*found)[0].type, "Stock");

    auto info = h.get_instrument_info("ACME");
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->id, "265598");
    EXPECT_EQ(info->symbol, "ACME");
    EXPECT_EQ(info->type, "Stock");
    EXPECT_EQ(info->currency, "USD");
    EXPECT_TRUE(info->description && !info->description->empty());
    EXPECT_TRUE(info->tradingHours);

    auto unknown = h.get_instrument_info("NOPE");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "config error: No contract found for NOPE");
    h.disconnect();
}

TEST_F(IbkrSim, DisconnectEndsEveryThreadOnceAndLaterCallsFail) {
    start();
    ::testing::internal::CaptureStderr();
    auto session = connected(config());
    auto live = run(session);
    std::shared_ptr<BrokerHandle> handle = live->handle;
    EXPECT_TRUE(wait_for<event::Positions>(live->events, [](const event::Positions&) { return true; }));
    handle->disconnect();
    handle->disconnect();
    const bool ended = join_within(std::move(live->thread), 5s);
    live->handle.reset();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_EQ(count_of(err, "[ibkr] disconnect: setting shutdown flag\n"), 2u) << err;
    EXPECT_EQ(count_of(err, "[ibkr] disconnect: client dropped, subscriptions will unblock\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "[ibkr] disconnect: client already gone\n"), 1u) << err;
    for (const char* line : {"[ibkr] position polling thread exited\n", "[ibkr] order stream thread exited\n",
                             "[ibkr] P&L stream thread exited\n"}) {
        EXPECT_EQ(count_of(err, line), 1u) << line << err;
    }

    const std::vector<Error> failures = {
        handle->place_order("ACME", "BUY", 1, "MARKET", std::nullopt, "DAY", {}, {}).error(),
        handle->cancel_order(kPaper, "5").error(),
        handle->get_positions().error(),
        handle->get_orders().error(),
        handle->search_symbol("AC").error(),
        handle->get_instrument_info("ACME").error(),
    };
    for (const auto& e : failures) EXPECT_EQ(e.text(), "config error: IBKR client disconnected");
    EXPECT_TRUE(handle->switch_account(kLive));
    EXPECT_EQ(handle->broker_name(), "ibkr");
}

TEST_F(IbkrSim, DroppedReceiverEndsTheThreadsWithoutDisconnect) {
    start();
    auto session = connected(config());
    auto live = run(session);
    live->events = EventReceiver();
    EXPECT_TRUE(join_within(std::move(live->thread), 5s));
}

TEST_F(IbkrSim, GatewayGoneMidSession) {
    start();
    ::testing::internal::CaptureStderr();
    auto session = connected(config());
    auto live = run(session);
    ASSERT_TRUE(wait_for<event::Positions>(live->events, [](const event::Positions&) { return true; }));
    stop();  // the gateway goes away
    auto empty =
        wait_for<event::Positions>(live->events, [](const event::Positions& e) { return e.positions.empty(); });
    EXPECT_TRUE(empty);
    // No heartbeat from TWS, and the polls fail: the stream turns stale.
    bool stale = false;
    for (auto deadline = Clock::now() + 5s; !stale && Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        stale = live->health->stale();
    }
    EXPECT_TRUE(stale);
    auto placed = live->handle->place_order("ACME", "BUY", 1, "MARKET", std::nullopt, "DAY", {}, {});
    ASSERT_FALSE(placed);
    EXPECT_TRUE(placed.error().message().starts_with("Failed to place order: Not connected")) << placed.error().text();
    auto cancel = live->handle->cancel_order(kPaper, "1");
    ASSERT_FALSE(cancel);
    EXPECT_TRUE(cancel.error().message().starts_with("Failed to cancel order: ")) << cancel.error().text();
    EXPECT_TRUE(live->stop());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ibkr] failed to fetch positions: Not connected"), std::string::npos) << err;
    EXPECT_EQ(count_of(err, "[ibkr] P&L stream thread exited\n"), 1u) << err;
}

TEST_F(IbkrSim, GatewayRefusingEveryRequest) {
    start({"--refuse-requests"});
    ConnectOptions options = fast();
    options.timings.fetch_timeout = 1s;
    // Positions and open orders never end (the refusal names no request): each waits its bound.
    const auto began = Clock::now();
    auto session = connected(config(), options);
    EXPECT_LT(Clock::now() - began, 8s);
    ASSERT_TRUE(session.handle);
    EXPECT_TRUE(session.state.positions.empty());
    EXPECT_FALSE(session.state.metrics);
    auto live = run(session);
    BrokerHandle& h = *live->handle;

    auto placed = h.place_order("ACME", "BUY", 1, "LIMIT", 100.0, "DAY", {}, {});
    ASSERT_TRUE(placed) << placed.error().text();  // no acknowledgement is awaited
    // The cancel is answered with a notice only: the wait ends at its bound, and says cancelled.
    const auto asked = Clock::now();
    auto cancelled = h.cancel_order(kPaper, order_id_of(*placed));
    const auto waited = Clock::now() - asked;
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, fmt::format("Order {} cancelled", order_id_of(*placed)));
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 4s);

    auto search = h.search_symbol("AC");
    ASSERT_FALSE(search);
    EXPECT_TRUE(search.error().message().starts_with("Symbol search failed: TWS error 322")) << search.error().text();
    auto details = h.get_instrument_info("ACME");
    ASSERT_FALSE(details);
    EXPECT_TRUE(details.error().message().starts_with("Contract details failed: TWS error 322"))
        << details.error().text();
    bool stale = false;
    for (auto deadline = Clock::now() + 5s; !stale && Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        stale = live->health->stale();
    }
    EXPECT_TRUE(stale);
}

}  // namespace
}  // namespace ambrel::ibkr
