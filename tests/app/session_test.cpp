// A session's life in the program: what a connect brings lives in one place, and a
// disconnect leaves nothing of it for the next session to show or act on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/connectors.hpp"
#include "tests/app/fake_handle.hpp"
#include "tests/app/hand_fed_streamer.hpp"
#include "tests/app/settle.hpp"
#include "tests/test_util.hpp"
#include "tui/app/app.hpp"

namespace ambrel::tui {
namespace {

using namespace std::chrono_literals;
using test::buy;
using test::FakeHandle;
using test::HandFedStreamer;

Order order(const std::string& id, const std::string& symbol) {
    Order o;
    o.orderId = id;
    o.instrument = symbol;
    o.status = "WORKING";
    o.issueTime = "2024-01-02T10:00:00Z";
    return o;
}

struct Connected {
    std::shared_ptr<FakeHandle> broker = std::make_shared<FakeHandle>();
    std::shared_ptr<std::optional<EventSender>> sender = std::make_shared<std::optional<EventSender>>();
};

// A connect that hands out the session of `with`, on the paper account `account`.
Connector connector(Connected& with, const std::string& account) {
    return [&with, account](const Config&) -> ConnectResult {
        Account a;
        a.id = account;
        a.paperMoney = true;
        AppState state;
        state.apply(event::Accounts{{a}, a});
        return BrokerSession{std::move(state), with.broker, std::make_unique<HandFedStreamer>(with.sender)};
    };
}

// Presses c and waits for the session `with` hands out, with account `account`.
void connect(App& app, Connected& with, const std::string& account) {
    app.connect = connector(with, account);
    normal_key(app, term::KeyCode::character(U'c'), term::Modifiers::None);
    for (int i = 0; i < 1000 && app.connecting; ++i) {
        std::this_thread::sleep_for(5ms);
        take_connect_result(app);
    }
    ASSERT_TRUE(app.session.handle) << app.status_message;
}

TEST(SessionLifecycle, DisconnectLeavesNothingForTheNextSession) {
    test::TempDir dir;
    Config config;
    config.broker.base_url = "https://dx.test";
    App app(config);
    app.journal_path = dir.file("orders.db");

    Connected first;
    connect(app, first, "OLD");
    ASSERT_TRUE((*first.sender)->send(event::Orders{"OLD", {order("O1", "ACME")}}));
    Position held;
    held.symbol = "ACME";
    held.quantity = 5;
    ASSERT_TRUE((*first.sender)->send(event::Positions{"OLD", {held}}));
    drain_events(app);
    app.focus = Focus::OrdersTable;
    app.orders_view.selected = 0;
    after_events(app);
    ASSERT_EQ(app.session.active_symbol, "ACME");
    ASSERT_TRUE(app.orders_anchor);
    app.chosen_symbol = "MSFT";
    app.session.stream_lost = true;
    app.session.journal_off = "disk full";
    test::settle(app);

    normal_key(app, term::KeyCode::character(U'd'), term::Modifiers::None);
    EXPECT_EQ(app.status_message, "Disconnected");
    EXPECT_THAT(first.broker->calls, ::testing::Contains("disconnect"));
    // The old stream's sender finds nobody: its reader thread ends.
    EXPECT_FALSE((*first.sender)->send(event::Heartbeat{}));
    auto is_empty = [](const Session& s) {
        EXPECT_FALSE(s.handle);
        EXPECT_FALSE(s.event_queue);
        EXPECT_FALSE(s.order_logger);
        EXPECT_TRUE(s.broker_label.empty());
        EXPECT_FALSE(s.state.current_account);
        EXPECT_TRUE(s.state.positions.empty());
        EXPECT_TRUE(s.orders.empty());
        EXPECT_FALSE(s.active_symbol);
        EXPECT_FALSE(s.stream_lost);
        EXPECT_FALSE(s.journal_off);
    };
    is_empty(app.session);
    // The selections' rows were the old session's.
    EXPECT_FALSE(app.orders_anchor);
    EXPECT_FALSE(app.chosen_symbol);

    Connected second;
    connect(app, second, "NEW");
    const Session& s = app.session;
    EXPECT_EQ(s.handle, second.broker);
    EXPECT_EQ(s.state.current_account->id, "NEW");
    EXPECT_TRUE(s.state.positions.empty());
    EXPECT_TRUE(s.orders.empty());
    EXPECT_FALSE(s.active_symbol);
    EXPECT_FALSE(app.orders_anchor);
    EXPECT_FALSE(app.positions_anchor);
    EXPECT_FALSE(s.stream_lost);
    EXPECT_FALSE(s.journal_off);
    EXPECT_TRUE(s.order_logger);
    EXPECT_EQ(app.status_message, "Connected to fake");
    // Nothing the old session had subscribed or sent reaches the new broker.
    EXPECT_TRUE(second.broker->calls.empty());
    do_disconnect(app);
    EXPECT_TRUE(finish_order_journals(10s).empty());
}

// A DXtrade configuration that no test connects to over the network.
Config dx_config() {
    Config c;
    c.broker.base_url = "https://dx.test";
    return c;
}

// A connected app whose events the test sends, one frame at a time.
struct FedSession {
    test::TempDir dir;
    App app{dx_config()};
    Connected with;

    explicit FedSession(const std::string& account) {
        app.journal_path = dir.file("orders.db");
        connect(app, with, account);
    }
    ~FedSession() {
        do_disconnect(app);
        EXPECT_TRUE(finish_order_journals(10s).empty());
    }
    void send(BrokerEvent e) { ASSERT_TRUE((*with.sender)->send(std::move(e))); }
    void frame() {
        drain_events(app);
        after_events(app);
    }
};

// Updates that arrive together between two frames all reach the orders table: each event
// holds only the orders that changed, and a later one must not hide an earlier one.
TEST(SessionLifecycle, EveryOrderUpdateOfABurstReachesTheTable) {
    FedSession f("ACC");
    App& app = f.app;
    Order aaa = order("A1", "AAA");
    Order bbb = order("B1", "BBB");
    f.send(event::Orders{"ACC", {aaa, bbb}});
    f.frame();
    ASSERT_EQ(app.session.orders.size(), 2u);

    aaa.status = "FILLED";
    bbb.status = "CANCELED";
    f.send(event::Orders{"ACC", {aaa}});
    f.send(event::Orders{"ACC", {bbb}});
    f.send(event::Orders{"ACC", {order("C1", "CCC")}});
    // Another account's update changes nothing here.
    f.send(event::Orders{"OTHER", {order("X1", "XXX")}});
    f.frame();
    ASSERT_EQ(app.session.orders.size(), 3u);
    EXPECT_EQ(app.session.orders.at("A1").status, "FILLED");
    EXPECT_EQ(app.session.orders.at("B1").status, "CANCELED");
    EXPECT_EQ(app.session.orders.at("C1").status, "WORKING");
}

// After the platform says the account switched, no row of the account left behind stays in
// the table, and its late updates do not bring any back.
TEST(SessionLifecycle, AnAccountSwitchLeavesNoRowOfTheOldAccount) {
    FedSession f("PAPER");
    App& app = f.app;
    Account paper = *app.session.state.current_account;
    Account live;
    live.id = "LIVE";
    live.paperMoney = false;
    f.send(event::Accounts{{paper, live}, paper});
    f.send(event::Orders{"PAPER", {order("P1", "ACME")}});
    f.frame();
    ASSERT_EQ(app.session.orders.size(), 1u);

    // The old account's push, the switch and a late push of the old account, in one frame.
    f.send(event::Orders{"PAPER", {order("P2", "GLBX")}});
    f.send(event::AccountSwitched{"LIVE"});
    f.send(event::Orders{"PAPER", {order("P3", "GLBX")}});
    f.send(event::Orders{"LIVE", {order("L1", "SOYL")}});
    f.frame();
    EXPECT_EQ(app.session.state.current_account_id(), "LIVE");
    ASSERT_EQ(app.session.orders.size(), 1u);
    EXPECT_TRUE(app.session.orders.contains("L1"));
}

// Every broker type has a connector of its own, and the names the screen shows before a
// session names itself.
TEST(Connectors, EveryBrokerTypeHasItsRow) {
    const struct {
        BrokerType type;
        std::string_view name;
    } cases[] = {{BrokerType::DxTrade, "dxTrade"}, {BrokerType::Ibkr, "IBKR"}};
    EXPECT_EQ(connectors().size(), std::size(cases));
    for (const auto& c : cases) {
        EXPECT_EQ(connector_for(c.type).type, c.type);
        EXPECT_EQ(connector_for(c.type).display_name, c.name);
        EXPECT_NE(connector_for(c.type).connect, nullptr);
    }
    Config ibkr;
    ibkr.broker.broker_type = BrokerType::Ibkr;
    App app(ibkr);
    app.connect = [](const Config&) -> ConnectResult { return std::unexpected(Error::login("no")); };
    normal_key(app, term::KeyCode::character(U'c'), term::Modifiers::None);
    EXPECT_EQ(app.status_message, "Connecting to IBKR…");
}

// The waits between reconnect attempts: doubling from the base up to 30 s, and up to a fifth
// less at random.
TEST(Reconnect, WaitsDoubleUpToThirtySeconds) {
    using std::chrono::milliseconds;
    const long long expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (int attempt = 1; attempt <= 7; ++attempt) {
        EXPECT_EQ(reconnect_delay(milliseconds(1000), attempt, 0).count(), expected[attempt - 1]) << attempt;
        const auto shortest = reconnect_delay(milliseconds(1000), attempt, expected[attempt - 1] / 5);
        EXPECT_EQ(shortest.count(), expected[attempt - 1] - expected[attempt - 1] / 5) << attempt;
        EXPECT_GE(reconnect_delay(milliseconds(1000), attempt, ~0ull).count(), expected[attempt - 1] * 4 / 5);
    }
    EXPECT_EQ(reconnect_delay(milliseconds(20), 1, 12345).count(), 20 - 12345 % 5);
}

// The stream ends and the program comes back by itself: a new session on the same screen (the
// highlight keeps its row), and with a [risk] section trading off until t.
TEST(Reconnect, ComesBackOnTheSameRowAndDisarmed) {
    test::TempDir dir;
    Config config;
    config.broker.base_url = "https://dx.test";
    config.risk = RiskConfig{};
    App app(config);
    app.journal_path = dir.file("orders.db");
    ASSERT_TRUE(app.risk_gate.armed());
    Connected first;
    connect(app, first, "ACC");
    ASSERT_TRUE((*first.sender)->send(event::Orders{"ACC", {order("O1", "ACME")}}));
    drain_events(app);
    app.focus = Focus::OrdersTable;
    app.orders_view.selected = 0;
    after_events(app);
    ASSERT_TRUE(app.orders_anchor);
    ASSERT_TRUE((*first.sender)->send(event::PriceUpdate{PriceQuote{"ACME", 10.0, 10.1, std::nullopt, std::nullopt}}));
    drain_events(app);
    ASSERT_FALSE(app.quote_refusal("ACME"));

    first.sender->reset();  // the reader thread is gone
    drain_events(app);
    ASSERT_TRUE(app.reconnect);
    EXPECT_THAT(app.status_message, ::testing::HasSubstr("reconnecting in"));
    app.reconnect->next_try = app.steady_now();
    follow_reconnect(app);
    EXPECT_TRUE(app.connecting);
    for (int i = 0; i < 1000 && app.connecting; ++i) {
        std::this_thread::sleep_for(5ms);
        take_connect_result(app);
    }
    EXPECT_FALSE(app.reconnect);
    EXPECT_EQ(app.status_message, "Reconnected to fake — trading is off until t arms it");
    EXPECT_FALSE(app.risk_gate.armed());
    EXPECT_TRUE(app.orders_anchor);
    // Nothing is priced from a quote of before the link went: the first new one is awaited.
    EXPECT_TRUE(app.quote_refusal("ACME"));
    do_disconnect(app);
    EXPECT_TRUE(finish_order_journals(10s).empty());
}

// The reader thread of `with`'s session ends, and the program reconnects by itself to a session
// with account `account` whose broker is `next`.
void lose_and_reconnect(App& app, Connected& with, Connected& next, const std::string& account) {
    with.sender->reset();
    drain_events(app);
    ASSERT_TRUE(app.reconnect);
    ASSERT_FALSE(app.session.handle) << "the lost session still takes calls";
    app.connect = connector(next, account);
    app.reconnect->next_try = app.steady_now();
    follow_reconnect(app);
    for (int i = 0; i < 1000 && app.connecting; ++i) {
        std::this_thread::sleep_for(5ms);
        take_connect_result(app);
    }
    ASSERT_TRUE(app.session.handle) << app.status_message;
}

std::vector<std::string> table(const App& app) {
    std::vector<std::string> rows;
    for (const Order* o : sorted_order_refs(app.session.orders)) rows.push_back(*o->orderId + " " + *o->status);
    return rows;
}

struct ReconnectingApp {
    test::TempDir dir;
    App app{dx_config()};
    ReconnectingApp() { app.journal_path = dir.file("orders.db"); }
    ~ReconnectingApp() {
        do_disconnect(app);
        EXPECT_TRUE(finish_order_journals(10s).empty());
    }
};

// Back on the same account, the table keeps every order it had and takes the broker's report
// of each over its old row; back on another account, nothing of the old one stays.
TEST(Reconnect, TheTableMergesWhatItHadWithWhatTheBrokerReports) {
    ReconnectingApp r;
    App& app = r.app;
    Connected first;
    connect(app, first, "ACC");
    Order filled = order("O1", "ACME");
    filled.status = "FILLED";
    ASSERT_TRUE((*first.sender)->send(event::Orders{"ACC", {filled, order("O2", "GLBX")}}));
    drain_events(app);
    after_events(app);
    ASSERT_THAT(table(app), ::testing::UnorderedElementsAre("O1 FILLED", "O2 WORKING"));

    Connected second;
    lose_and_reconnect(app, first, second, "ACC");
    Order cancelled = order("O2", "GLBX");
    cancelled.status = "CANCELLED";
    ASSERT_TRUE((*second.sender)->send(event::Orders{"ACC", {cancelled, order("O3", "INIT")}}));
    drain_events(app);
    after_events(app);
    EXPECT_THAT(table(app), ::testing::UnorderedElementsAre("O1 FILLED", "O2 CANCELLED", "O3 WORKING"));

    Connected third;
    lose_and_reconnect(app, second, third, "OTHER");
    after_events(app);
    EXPECT_THAT(table(app), ::testing::IsEmpty());
    EXPECT_EQ(app.status_message, "Reconnected to fake — on account OTHER now, not ACC: the orders table starts over");
}

// A link lost again soon after it came back goes on with longer waits; one that stayed up for
// half a minute starts them over. A platform that ends each new session at once gets them too.
TEST(Reconnect, ABrokerThatFlapsGetsLongerWaits) {
    ReconnectingApp r;
    App& app = r.app;
    auto now = std::chrono::steady_clock::now();
    app.steady_now = [&now] { return now; };
    Connected first, second, third, fourth;
    connect(app, first, "ACC");
    lose_and_reconnect(app, first, second, "ACC");
    second.sender->reset();
    drain_events(app);
    ASSERT_TRUE(app.reconnect);
    EXPECT_EQ(app.reconnect->attempt, 2);
    EXPECT_GE(app.reconnect->next_try - now, 1600ms);

    lose_and_reconnect(app, second, third, "ACC");  // the second attempt brought it back
    now += 31s;
    third.sender->reset();
    drain_events(app);
    ASSERT_TRUE(app.reconnect);
    EXPECT_EQ(app.reconnect->attempt, 1);

    lose_and_reconnect(app, third, fourth, "ACC");
    // A push-only broker's refresh asks for the history, which the platform answers 401.
    fourth.broker->snapshots = false;
    fourth.broker->history_result = std::unexpected(Error::http("expired").ending_session());
    execute(app, {intent::Refresh{}});
    test::settle(app);
    ASSERT_TRUE(app.reconnect);
    EXPECT_EQ(app.reconnect->attempt, 2);
    EXPECT_GT(app.reconnect->next_try, now) << "a session ended right after the login waits";
}

// An order on the wire when the link went may have reached the broker: it shows "outcome
// unknown" until the new session shows it, or shows it absent for five seconds. The one queued
// behind it never goes out.
TEST(Reconnect, AnOrderOnTheWireWhenTheLinkWentIsSettledByTheNewSession) {
    for (const bool reached : {true, false}) {
        SCOPED_TRACE(reached ? "it reached the broker" : "it did not");
        ReconnectingApp r;
        App& app = r.app;
        auto now = std::chrono::steady_clock::now();
        app.steady_now = [&now] { return now; };
        auto gated = std::make_shared<test::GatedHandle>();
        Connected first;
        first.broker = gated;
        connect(app, first, "ACC");
        execute(app, buy(1));
        for (int i = 0; i < 1000 && gated->entered == 0; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(gated->entered, 1);
        execute(app, buy(2));

        Connected second;
        lose_and_reconnect(app, first, second, "ACC");
        ASSERT_EQ(app.unknown_outcomes.size(), 1u);
        EXPECT_EQ(app.unknown_outcomes[0].order.what, "Buy ACME ×1 @ 10.00");
        EXPECT_THAT(app.status_message, ::testing::HasSubstr("Reconnected to fake"));
        EXPECT_THAT(app.status_message, ::testing::HasSubstr("Buy ACME ×1 @ 10.00: outcome unknown"));
        EXPECT_THAT(app.status_message, ::testing::HasSubstr("not sent: Buy ACME ×2 @ 10.00 — the link went"));

        if (reached) {
            Order o = order("NEW-1", "ACME");
            o.side = "BUY";
            o.quantity = 1;
            ASSERT_TRUE((*second.sender)->send(event::Orders{"ACC", {o}}));
            drain_events(app);
        }
        after_events(app);
        EXPECT_EQ(app.unknown_outcomes.size(), reached ? 0u : 1u);
        now += 6s;
        after_events(app);
        EXPECT_TRUE(app.unknown_outcomes.empty());
        EXPECT_EQ(app.status_message,
                  reached ? "Buy ACME ×1 @ 10.00: it reached the broker before the link went — see the orders table"
                          : "Buy ACME ×1 @ 10.00: the broker shows no such order after the reconnect — check "
                            "positions before sending it again");

        // The abandoned call ends; neither order goes out on the new session.
        gated->gate.set_value();
        for (int i = 0; i < 1000 && gated->placed == 0; ++i) std::this_thread::sleep_for(5ms);
        test::settle(app);
        EXPECT_EQ(gated->placed, 1);
        for (const std::string& call : second.broker->calls)
            EXPECT_THAT(call, ::testing::Not(::testing::StartsWith("place")));
    }
}

// A call the broker answers "session expired" did nothing: a new login at once, and the order
// is never sent again by itself.
TEST(Reconnect, AnOrderAnsweredSessionExpiredIsNotSentAgainAndTheSessionIsRenewed) {
    ReconnectingApp r;
    App& app = r.app;
    Connected first;
    first.broker->place_result =
        std::unexpected(Error::http_status(401, "https://dx.test/api/orders/single", "{}").ending_session());
    connect(app, first, "ACC");
    execute(app, buy(1));
    test::settle(app);
    ASSERT_FALSE(app.session.handle);
    ASSERT_TRUE(app.reconnect);
    EXPECT_LE(app.reconnect->next_try, app.steady_now()) << "a renewal waits for no back-off";
    EXPECT_EQ(app.status_message,
              "The broker ended the session — logging in again; Buy ACME ×1 @ 10.00: not sent — session renewed, press "
              "again");

    Connected second;
    app.connect = connector(second, "ACC");
    follow_reconnect(app);
    for (int i = 0; i < 1000 && app.connecting; ++i) {
        std::this_thread::sleep_for(5ms);
        take_connect_result(app);
    }
    ASSERT_TRUE(app.session.handle);
    EXPECT_EQ(app.status_message, "Reconnected to fake; Buy ACME ×1 @ 10.00: not sent — session renewed, press again");
    test::settle(app);
    EXPECT_THAT(first.broker->calls, ::testing::ElementsAre("place ACME BUY 1 LIMIT 10 DAY - -", "disconnect"));
    for (const std::string& call : second.broker->calls)
        EXPECT_THAT(call, ::testing::Not(::testing::StartsWith("place")));
}

}  // namespace
}  // namespace ambrel::tui
