#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/app/fake_handle.hpp"
#include "tui/app/app.hpp"

namespace ambrel::tui {
namespace {

using term::Key;
using term::KeyCode;
using term::Modifiers;
using test::FakeHandle;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

KeyCode ch(char32_t c) { return KeyCode::character(c); }

Position position(const std::string& symbol, double qty, const std::string& uid = "") {
    Position p;
    p.symbol = symbol;
    p.quantity = qty;
    if (!uid.empty()) p.uid = uid;
    p.positionKey = PositionKey{"1", "PC-" + symbol};
    return p;
}

Order order(const std::string& id, const std::string& symbol, const std::string& status, const std::string& time) {
    Order o;
    o.orderId = id;
    o.instrument = symbol;
    o.status = status;
    o.transactionTime = time;
    return o;
}

// An app with a connected fake broker, one account, positions, orders and quotes.
struct Fixture {
    App app{[] {
        Config c;
        c.broker.base_url = "https://dx.test";
        return c;
    }()};
    std::shared_ptr<FakeHandle> broker = std::make_shared<FakeHandle>();

    Fixture() {
        app.handle = broker;
        Account a;
        a.id = "ACC";
        a.paperMoney = true;
        app.state.apply(event::Accounts{{a}, a});
        app.state.positions = {position("AAPL", 100, "u-1"), position("TSLA", -3)};
        app.state.orders = {order("O1", "AAPL", "WORKING", "2024-01-02T10:00:00Z"),
                            order("O2", "MSFT", "FILLED", "2024-01-02T11:00:00Z")};
        app.state.quotes["AAPL"] = PriceQuote{"AAPL", 190.0, 190.5, 190.25, std::nullopt};
        app.state.quotes["TSLA"] = PriceQuote{"TSLA", 250.0, 250.75, std::nullopt, std::nullopt};
        after_events(app);
    }
    bool key(KeyCode code, Modifiers mods = Modifiers::None) { return normal_key(app, code, mods); }
};

TEST(NormalKeys, NavigationWrapsAndTabSelectsFirstRow) {
    Fixture f;
    f.key(Key::Down);  // no selection counts as row 0
    EXPECT_EQ(f.app.positions_view.selected, 1u);
    f.key(ch(U'j'));
    EXPECT_EQ(f.app.positions_view.selected, 0u);
    f.key(ch(U'k'));
    EXPECT_EQ(f.app.positions_view.selected, 1u);
    f.app.positions_view.selected.reset();
    f.key(Key::Up);  // without a selection Up goes to the last row
    EXPECT_EQ(f.app.positions_view.selected, 1u);

    f.key(Key::Tab);
    EXPECT_EQ(f.app.focus, Focus::OrdersTable);
    EXPECT_EQ(f.app.orders_view.selected, 0u);
    f.key(Key::Tab);
    EXPECT_EQ(f.app.focus, Focus::PositionsTable);
    EXPECT_EQ(f.app.positions_view.selected, 1u);

    App empty(Config{});
    normal_key(empty, Key::Down, Modifiers::None);
    normal_key(empty, Key::Tab, Modifiers::None);
    EXPECT_FALSE(empty.positions_view.selected);
    EXPECT_FALSE(empty.orders_view.selected);
}

TEST(NormalKeys, CommandMessages) {
    struct Case {
        bool connected;
        KeyCode key;
        Modifiers mods;
        std::string status;
    };
    const Case cases[] = {
        {true, ch(U'c'), Modifiers::None, "Already connected — press d to disconnect"},
        {false, ch(U'd'), Modifiers::None, "Not connected"},
        {false, ch(U'r'), Modifiers::None, "Not connected"},
        {false, ch(U'x'), Modifiers::None, "Not connected"},
        {false, ch(U'a'), Modifiers::None, "Not connected"},
        {false, ch(U'b'), Modifiers::None, "Not connected — press c to connect"},
        {true, ch(U'd'), Modifiers::Ctrl, "Disconnected"},  // modifiers are not looked at
        // Only lower-case letters are commands: Shift+C is the default close-half hotkey.
        {true, ch(U'C'), Modifiers::Shift, "No active symbol — navigate to a position or order first"},
    };
    for (const auto& c : cases) {
        Fixture f;
        if (!c.connected) f.app.handle.reset();
        f.app.status_message.clear();
        EXPECT_FALSE(f.key(c.key, c.mods));
        EXPECT_EQ(f.app.status_message, c.status) << term::describe(c.key);
    }
    Fixture f;
    EXPECT_TRUE(f.key(ch(U'q')));
}

TEST(NormalKeys, ConnectStartsAThreadWithTheConfiguredConnector) {
    App app(Config{});
    std::atomic<int> called{0};
    app.connect_dxtrade = [&](const Config&) -> ConnectResult {
        ++called;
        return std::unexpected(Error::login("nope"));
    };
    normal_key(app, ch(U'c'), Modifiers::Ctrl);  // Ctrl+c connects too
    EXPECT_TRUE(app.connecting);
    EXPECT_EQ(app.status_message, "Connecting to dxTrade…");
    for (int i = 0; i < 500 && app.connecting; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        take_connect_result(app);
    }
    EXPECT_EQ(app.status_message, "Connection failed: login failed: nope");
    EXPECT_EQ(called.load(), 1);
}

TEST(NormalKeys, CloseAndCancel) {
    Fixture f;
    f.key(ch(U'x'));  // row 0 of the positions: AAPL, referenced by its uid
    EXPECT_EQ(f.app.status_message, "Closing AAPL");
    f.app.positions_view.selected = 1;  // TSLA has no uid: its position code stands in
    f.key(ch(U'x'));
    EXPECT_THAT(f.broker->calls, ElementsAre("close u-1 AAPL", "close PC-TSLA TSLA"));

    f.broker->calls.clear();
    f.app.focus = Focus::OrdersTable;
    f.app.orders_view.selected.reset();
    f.key(ch(U'x'));  // nothing selected: the newest order, which is FILLED
    EXPECT_EQ(f.app.status_message, "Order already FILLED");
    f.app.orders_view.selected = 1;
    f.key(ch(U'x'));
    EXPECT_EQ(f.app.status_message, "Cancelling O1");
    f.broker->cancel_result = std::unexpected(Error::http("HTTP 500 from u: boom"));
    f.key(ch(U'x'));
    EXPECT_EQ(f.app.status_message, "Cancel error: HTTP error: HTTP 500 from u: boom");
    EXPECT_THAT(f.broker->calls, ElementsAre("cancel ACC O1", "cancel ACC O1"));
    f.app.orders_view.selected = 5;
    f.key(ch(U'x'));
    EXPECT_EQ(f.app.status_message, "No order selected — use ↑↓ to select");

    Fixture g;
    g.app.state.positions = {Position{}};
    g.key(ch(U'x'));
    EXPECT_EQ(g.app.status_message, "No symbol for position");
    g.app.state.positions.clear();
    g.key(ch(U'x'));
    EXPECT_EQ(g.app.status_message, "No position selected — use ↑↓ to select");
}

TEST(NormalKeys, RefreshAppliesAndJournalsThenAsksForHistory) {
    Fixture f;
    f.broker->positions_result = std::vector<Position>{position("NVDA", 5)};
    f.broker->orders_result = std::vector<Order>{order("O9", "NVDA", "WORKING", "2024-01-02T12:00:00Z")};
    f.key(ch(U'r'));
    EXPECT_EQ(f.app.status_message, "Refreshed");
    EXPECT_THAT(f.broker->calls, ElementsAre("get_positions", "get_orders", "history"));
    ASSERT_EQ(f.app.state.positions.size(), 1u);
    EXPECT_TRUE(f.app.session_orders.contains("O9"));
    EXPECT_EQ(f.app.session_orders.size(), 3u);

    Fixture g;
    g.broker->positions_result = std::vector<Position>{position("NVDA", 5)};
    g.broker->orders_result = std::unexpected(Error::http("down"));
    g.key(ch(U'r'));
    EXPECT_EQ(g.app.status_message, "Refresh error: HTTP error: down");
    EXPECT_EQ(g.app.state.positions.size(), 1u);  // the positions stay applied
}

TEST(NormalKeys, AccountSwitcherOpensOnTheCurrentAccount) {
    Fixture f;
    Account a, b;
    a.id = "A";
    b.id = "B";
    f.app.state.apply(event::Accounts{{a, b}, b});
    f.key(ch(U'a'));
    EXPECT_EQ(f.app.mode, InputMode::AccountSwitcher);
    EXPECT_EQ(f.app.account_cursor, 1u);
    Fixture g;
    g.app.state.accounts.clear();
    g.key(ch(U'a'));
    EXPECT_EQ(g.app.status_message, "No accounts available");
}

TEST(Hotkeys, BindingsAgainstKeyPresses) {
    struct Case {
        std::string binding;
        KeyCode code;
        Modifiers mods;
        bool fires;
    };
    const Modifiers S = Modifiers::Shift, A = Modifiers::Alt, C = Modifiers::Ctrl, N = Modifiers::None;
    const Case cases[] = {
        {"Shift+!", ch(U'!'), N, true},       {"Shift+!", ch(U'!'), S, true},
        {"!", ch(U'!'), S, false},            {"!", ch(U'!'), N, true},
        {"Alt+1", ch(U'1'), A, true},         {"Alt+1", ch(U'1'), N, false},
        {"Alt+1", ch(U'1'), A | S, false},    {"Shift+C", ch(U'C'), S, true},
        {"Shift+b", ch(U'B'), S, false},      {"Shift+Alt+B", ch(U'B'), A | S, true},
        {"Shift+Alt+B", ch(U'B'), A, true},   {"Ctrl+Enter", Key::Enter, C, true},
        {"Space", ch(U' '), N, true},         {"Up", Key::Up, N, true},
        {"Esc", Key::Esc, N, true},           {"Tab", Key::Tab, N, true},
        {"Backspace", Key::Backspace, N, true}, {"Left", Key::Left, N, true},
        {"Right", Key::Right, N, true},       {"Down", Key::Down, N, true},
        {"shift+!", ch(U'!'), S, false},      {"Meta+1", ch(U'1'), N, true},
        {"Alt+", ch(U'+'), A, false},         {"", ch(U' '), N, false},
        {"Alt+é", ch(U'é'), A, false},        {"Alt+F1", Key::F1, A, false},
        {"Alt+1", ch(U'1'), C | A, false},    {"Shift+X", ch(U'x'), S, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hotkey_matches(c.binding, c.code, c.mods), c.fires) << c.binding << " vs " << term::describe(c.code);
    }
}

TEST(Hotkeys, ActionsSendTheRightOrders) {
    struct Case {
        HotkeyBinding binding;
        std::string active;
        std::vector<std::string> calls;
        std::string status;
    };
    const Case cases[] = {
        {{"Shift+!", "limit_buy", 1.0, std::nullopt}, "AAPL", {"place AAPL BUY 1 LIMIT 190.5 DAY - -"},
         "Buy AAPL ×1 @ 190.50 → ORD-1"},
        {{"Shift+!", "limit_sell", 2.5, -0.05}, "AAPL", {"place AAPL SELL 2.5 LIMIT 189.95 DAY - -"},
         "Sell AAPL ×2 @ 189.95 → ORD-1"},
        {{"Shift+!", "limit_buy", std::nullopt, std::nullopt}, "MSFT", {}, "No quote for MSFT — press r"},
        // half of a long 100 sells 50 at the bid; half of a short 3 buys 1.5 at the ask
        {{"Shift+!", "close_half", std::nullopt, std::nullopt}, "AAPL", {"place AAPL SELL 50 LIMIT 190 DAY - -"},
         "Close ½ AAPL ×50 @ 190.00 → ORD-1"},
        {{"Shift+!", "close_half", std::nullopt, std::nullopt}, "TSLA", {"place TSLA BUY 1.5 LIMIT 250.75 DAY - -"},
         "Close ½ TSLA ×1 @ 250.75 → ORD-1"},
        {{"Shift+!", "close_half", std::nullopt, std::nullopt}, "NVDA", {}, "No open position in NVDA"},
        {{"Shift+!", "close_position", std::nullopt, std::nullopt}, "AAPL", {"close u-1 AAPL"}, "Closing AAPL"},
        {{"Shift+!", "trail_stop", std::nullopt, std::nullopt}, "AAPL", {}, "Unknown hotkey action: trail_stop"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.app.config.hotkeys = {c.binding};
        f.app.active_symbol = c.active;
        f.broker->calls.clear();
        f.key(ch(U'!'));
        EXPECT_EQ(f.broker->calls, c.calls) << c.binding.action;
        EXPECT_EQ(f.app.status_message, c.status) << c.binding.action;
    }
}

TEST(Hotkeys, QuietWhileDisconnectedAndNeedAnActiveSymbol) {
    Fixture f;
    f.app.handle.reset();
    f.app.status_message.clear();
    f.key(ch(U'!'));
    EXPECT_EQ(f.app.status_message, "");
    Fixture g;
    g.app.active_symbol.reset();
    g.key(ch(U'!'));
    EXPECT_EQ(g.app.status_message, "No active symbol — navigate to a position or order first");
    // A close half of a position of 1 sends 1, not 0.5.
    Fixture h;
    h.app.state.positions = {position("AAPL", 1)};
    h.app.config.hotkeys = {{"Shift+C", "close_half", std::nullopt, std::nullopt}};
    h.app.active_symbol = "AAPL";
    h.key(ch(U'C'), Modifiers::Shift);
    EXPECT_THAT(h.broker->calls, ElementsAre("place AAPL SELL 1 LIMIT 190 DAY - -"));
    // Errors come back as the action's message.
    h.broker->place_result = std::unexpected(Error::http("rejected"));
    h.app.config.hotkeys = {{"Alt+1", "limit_sell", 1.0, std::nullopt}};
    h.key(ch(U'1'), Modifiers::Alt);
    EXPECT_EQ(h.app.status_message, "Sell error: HTTP error: rejected");
}

TEST(LimitPrice, SidesAndFallbacks) {
    Fixture f;
    f.app.state.quotes["L"] = PriceQuote{"L", std::nullopt, std::nullopt, 100.0, std::nullopt};
    EXPECT_EQ(get_limit_price(f.app, "AAPL", true, std::nullopt), 190.5);
    EXPECT_EQ(get_limit_price(f.app, "AAPL", false, 0.1), 190.1);
    EXPECT_DOUBLE_EQ(*get_limit_price(f.app, "L", false, -0.05), 99.95);
    EXPECT_EQ(get_limit_price(f.app, "aapl", true, std::nullopt), std::nullopt);
    f.app.state.quotes["E"] = PriceQuote{"E", {}, {}, {}, {}};
    EXPECT_EQ(get_limit_price(f.app, "E", true, 1.0), std::nullopt);
}

TEST(LoopSteps, SelectionClampsActiveSymbolAndSubscription) {
    Fixture f;
    f.app.positions_view.selected = 0;
    after_events(f.app);
    EXPECT_EQ(f.app.active_symbol, "AAPL");
    EXPECT_THAT(f.broker->calls, ElementsAre("subscribe AAPL"));
    after_events(f.app);  // unchanged symbol: no second subscription
    EXPECT_EQ(f.broker->calls.size(), 1u);

    f.app.focus = Focus::OrdersTable;
    f.app.orders_view.selected = 1;  // the older order: O1, AAPL again
    after_events(f.app);
    EXPECT_EQ(f.broker->calls.size(), 1u);

    f.app.state.positions.clear();
    f.app.positions_view.offset = 3;
    f.app.orders_view.selected = 9;
    after_events(f.app);
    EXPECT_FALSE(f.app.positions_view.selected);
    EXPECT_EQ(f.app.positions_view.offset, 0u);
    EXPECT_EQ(f.app.orders_view.selected, 1u);

    // A position without a symbol leaves the active symbol as it was.
    f.app.focus = Focus::PositionsTable;
    f.app.state.positions = {Position{}};
    f.app.positions_view.selected = 0;
    after_events(f.app);
    EXPECT_EQ(f.app.active_symbol, "AAPL");
}

}  // namespace
}  // namespace ambrel::tui
