#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/domain/ticks.hpp"
#include "tests/app/fake_handle.hpp"
#include "tests/app/settle.hpp"
#include "tests/test_util.hpp"
#include "tui/app/app.hpp"

namespace ambrel::tui {
namespace {

using term::Key;
using term::KeyCode;
using term::Modifiers;
using test::FakeHandle;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The case of the letter is part of the key: ch(U'C') and ch(U'c') are bound and matched
// separately.
KeyCode ch(char32_t c) { return KeyCode::character(c); }

// The loop's steps after events, and the broker's answers to what they asked.
void frame(App& app) {
    // This step comes first because it can itself ask the broker for something, such as a
    // subscription when the active symbol changed; settling afterwards collects the answer.
    after_events(app);
    test::settle(app);
}

// An empty uid leaves the field unset, which makes a close fall back on the position code,
// "PC-TSLA" for TSLA. Two positions in one symbol would get the same code, so a test that needs
// them apart sets positionKey itself.
Position position(const std::string& symbol, double qty, const std::string& uid = "") {
    Position p;
    p.symbol = symbol;
    p.quantity = qty;
    if (!uid.empty()) p.uid = uid;
    p.positionKey = PositionKey{"1", "PC-" + symbol};
    return p;
}

// The time decides the row: the orders table is sorted newest first, so tests choose it to place
// an order above or below the others.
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
    // The lambda is called on the spot, because the App member needs a finished Config when it is
    // initialised.
    App app{[] {
        Config c;
        c.broker.base_url = "https://dx.test";
        return c;
    }()};
    // The test keeps its own reference to the handle the app uses, so it can script results before
    // a key and read the recorded calls after it.
    std::shared_ptr<FakeHandle> broker = std::make_shared<FakeHandle>();

    // Sets up a session without going through a connect. Nothing is selected at the end, so there
    // is no active symbol and no subscription yet, and a test starts with an empty call list.
    Fixture() {
        test::attach_broker(app, broker);
        Account a;
        a.id = "ACC";
        a.paperMoney = true;
        app.session.state.apply(event::Accounts{{a}, a});
        app.session.state.positions = {position("AAPL", 100, "u-1"), position("TSLA", -3)};
        // O2 is an hour newer than O1, so row 0 of the orders table is the filled MSFT order and
        // row 1 the working AAPL order, the reverse of their order here. MSFT gets no quote, which
        // the tests of missing prices rely on.
        app.session.state.orders = {order("O1", "AAPL", "WORKING", "2024-01-02T10:00:00Z"),
                                    order("O2", "MSFT", "FILLED", "2024-01-02T11:00:00Z")};
        app.session.state.quotes["AAPL"] = PriceQuote{"AAPL", 190.0, 190.5, 190.25, std::nullopt};
        // TSLA has a bid and an ask but no last price.
        app.session.state.quotes["TSLA"] = PriceQuote{"TSLA", 250.0, 250.75, std::nullopt, std::nullopt};
        frame(app);
    }
    // A key, and what the broker answered to it.
    bool key(KeyCode code, Modifiers mods = Modifiers::None) {
        // The quit answer is kept from the key itself, before the broker's replies are applied.
        // This helper does not call after_events, so a test that needs the active symbol to follow
        // a moved highlight calls frame next.
        const bool quit = normal_key(app, code, mods);
        test::settle(app);
        return quit;
    }
};

// Highlights the first row of `symbol`, as the trader would: a position, else an order
// (an order row is added when there is none).
void select_symbol(Fixture& f, const std::string& symbol) {
    // Positions are searched first, so a symbol that is both held and ordered, like AAPL in the
    // fixture, ends up highlighted in the positions table.
    for (std::size_t i = 0; i < f.app.session.state.positions.size(); ++i) {
        if (f.app.session.state.positions[i].symbol == symbol) {
            f.app.focus = Focus::PositionsTable;
            f.app.positions_view.selected = i;
            frame(f.app);
            return;
        }
    }
    if (std::none_of(f.app.session.state.orders.begin(), f.app.session.state.orders.end(),
                     [&](const Order& o) { return o.instrument == symbol; })) {
        // The time is a day before the fixture's orders, so the added row sorts below them and
        // moves none of their indexes.
        f.app.session.state.orders.push_back(order("O-" + symbol, symbol, "WORKING", "2024-01-01T09:00:00Z"));
    }
    // The order was added to session.state.orders, while the lookup below reads session.orders;
    // this frame has to carry it over first.
    frame(f.app);
    const auto rows = sorted_order_refs(f.app.session.orders);
    // The selection is an index into the sorted rows, not into the order in which the orders
    // arrived, so the search runs over the sorted list.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i]->instrument == symbol) {
            f.app.focus = Focus::OrdersTable;
            f.app.orders_view.selected = i;
            // Moving the highlight alone does not change the active symbol; this frame makes the
            // row's symbol the one hotkeys trade.
            frame(f.app);
            return;
        }
    }
}

// Holds `p` alone, highlights it and presses the close-half hotkey.
void press_close_half(Fixture& f, Position p) {
    // Copied out before p is moved from on the next line.
    const std::string symbol = p.symbol.value_or("");
    f.app.session.state.positions = {std::move(p)};
    f.app.set_hotkeys({{"Shift+C", "close_half", std::nullopt, std::nullopt}});
    select_symbol(f, symbol);
    // Highlighting the row may have recorded a subscription, and callers compare the whole list of
    // calls.
    f.broker->calls.clear();
    f.key(ch(U'C'), Modifiers::Shift);
}

TEST(NormalKeys, NavigationWrapsAndTabSelectsFirstRow) {
    Fixture f;
    f.key(Key::Down);  // no selection counts as row 0
    // With two positions the steps are 0 to 1 for Down, 1 to 0 for j, which wraps at the bottom,
    // and 0 to 1 for k, which wraps at the top.
    EXPECT_EQ(f.app.positions_view.selected, 1u);
    f.key(ch(U'j'));
    EXPECT_EQ(f.app.positions_view.selected, 0u);
    f.key(ch(U'k'));
    EXPECT_EQ(f.app.positions_view.selected, 1u);
    f.app.positions_view.selected.reset();
    f.key(Key::Up);  // without a selection Up goes to the last row
    EXPECT_EQ(f.app.positions_view.selected, 1u);

    // The orders table had no selection, so Tab picks its first row. Tabbing back finds row 1 of
    // the positions still selected: each table keeps its own highlight.
    f.key(Key::Tab);
    EXPECT_EQ(f.app.focus, Focus::OrdersTable);
    EXPECT_EQ(f.app.orders_view.selected, 0u);
    f.key(Key::Tab);
    EXPECT_EQ(f.app.focus, Focus::PositionsTable);
    EXPECT_EQ(f.app.positions_view.selected, 1u);

    // With no rows there is no index to wrap to, so both keys must leave the selection unset
    // instead of making it 0.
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
        // Ctrl and Alt make a letter another key: neither is the d command.
        {true, ch(U'd'), Modifiers::Ctrl, ""},
        {true, ch(U'x'), Modifiers::Alt, ""},
        // Only lower-case letters are commands: Shift+C is the default close-half hotkey.
        {true, ch(U'C'), Modifiers::Shift,
         "No active symbol — navigate to a position or order first, or type one after /"},
    };
    for (const auto& c : cases) {
        Fixture f;
        if (!c.connected) f.app.session.handle.reset();
        f.app.status_message.clear();
        EXPECT_FALSE(f.key(c.key, c.mods));
        EXPECT_EQ(f.app.status_message, c.status) << term::describe(c.key);
    }
    Fixture f;
    EXPECT_TRUE(f.key(ch(U'q')));
    EXPECT_TRUE(f.key(ch(U'c'), Modifiers::Ctrl));  // Ctrl+C quits like q
}

TEST(NormalKeys, ConnectStartsAThreadWithTheConfiguredConnector) {
    App app(Config{});
    // Atomic because the connector counts its calls on the connect thread while the test reads the
    // number here.
    std::atomic<int> called{0};
    app.connect = [&](const Config&) -> ConnectResult {
        ++called;
        return std::unexpected(Error::login("nope"));
    };
    normal_key(app, ch(U'c'), Modifiers::None);
    EXPECT_TRUE(app.connecting);
    EXPECT_EQ(app.status_message, "Connecting to dxTrade…");
    // The outcome arrives from another thread and is picked up by take_connect_result, as in the
    // program's loop. The wait is bounded at 500 rounds of 5 ms, about 2.5 seconds.
    for (int i = 0; i < 500 && app.connecting; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        take_connect_result(app);
    }
    // "login failed: " comes from the kind of error and "nope" from the connector, so the trader
    // sees both the stage and the cause.
    EXPECT_EQ(app.status_message, "Connection failed: login failed: nope");
    EXPECT_EQ(called.load(), 1);
}

TEST(NormalKeys, CloseAndCancel) {
    Fixture f;
    f.key(ch(U'x'));  // nothing highlighted: nothing to act on
    EXPECT_EQ(f.app.status_message, "No position selected — use ↑↓ to select");
    EXPECT_THAT(f.broker->calls, IsEmpty());
    // No frame follows, so the active symbol is not updated: x acts on the highlighted row itself.
    f.app.positions_view.selected = 0;
    f.key(ch(U'x'));  // AAPL, referenced by its uid
    EXPECT_EQ(f.app.status_message, "Closing AAPL");
    f.app.positions_view.selected = 1;  // TSLA has no uid: its position code stands in
    f.key(ch(U'x'));
    EXPECT_THAT(f.broker->calls, ElementsAre("close u-1 AAPL", "close PC-TSLA TSLA"));

    f.broker->calls.clear();
    f.app.focus = Focus::OrdersTable;
    f.app.orders_view.selected.reset();
    f.key(ch(U'x'));
    EXPECT_EQ(f.app.status_message, "No order selected — use ↑↓ to select");
    f.app.orders_view.selected = 0;  // the newest order, which is FILLED
    f.key(ch(U'x'));
    EXPECT_EQ(f.app.status_message, "Order already FILLED");
    f.app.orders_view.selected = 1;
    f.key(ch(U'x'));
    EXPECT_EQ(f.app.status_message, "Cancelling O1");
    // The request is made as before, but its failure replaces the "Cancelling" message once the
    // answer is in.
    f.broker->cancel_result = std::unexpected(Error::http("HTTP 500 from u: boom"));
    f.key(ch(U'x'));
    EXPECT_EQ(f.app.status_message, "Cancel error: HTTP error: HTTP 500 from u: boom");
    // A broker that waits for the outcome has the last word: a pending cancel is not a done one.
    f.broker->confirms = true;
    // With confirms set, the text the broker returns becomes the status. Without it the earlier
    // successful cancel left "Cancelling O1" standing.
    f.broker->cancel_result = std::string("Order 7: cancel requested");
    f.key(ch(U'x'));
    EXPECT_EQ(f.app.status_message, "Order 7: cancel requested");
    // Three requests: the accepted one, the failed one and the pending one. The filled order and
    // the empty selection left no call behind.
    EXPECT_THAT(f.broker->calls, ElementsAre("cancel ACC O1", "cancel ACC O1", "cancel ACC O1"));
    // Past the end of two rows, and no frame has run to clamp it; the key must treat the index as
    // no selection instead of reading beyond the rows.
    f.app.orders_view.selected = 5;
    f.key(ch(U'x'));
    EXPECT_EQ(f.app.status_message, "No order selected — use ↑↓ to select");
    // An order placed elsewhere (in TWS, by another program) can be cancelled only there.
    Order foreign = order("T1", "AAPL", "WORKING", "2030-01-01T00:00:00Z");
    foreign.placedBy = "TWS";
    // Merged straight into session.orders, so the row exists without a frame. Its 2030 time sorts
    // it to the top, which makes it row 0 below.
    f.app.session.orders.merge({foreign});
    f.app.orders_view.selected = 0;
    f.broker->calls.clear();
    f.key(ch(U'x'));
    EXPECT_EQ(f.app.status_message, "Not sent: this order was placed by TWS — cancel it there");
    EXPECT_THAT(f.broker->calls, IsEmpty());

    Fixture g;
    // A default Position has no symbol, so a row can be highlighted and still give the close
    // nothing to name.
    g.app.session.state.positions = {Position{}};
    g.app.positions_view.selected = 0;
    g.key(ch(U'x'));
    EXPECT_EQ(g.app.status_message, "No symbol for position");
    // The selection still says row 0 although the last row is gone; the key checks it against the
    // rows there are now.
    g.app.session.state.positions.clear();
    g.key(ch(U'x'));
    EXPECT_EQ(g.app.status_message, "No position selected — use ↑↓ to select");
}

TEST(NormalKeys, RefreshAppliesAndJournalsThenAsksForHistory) {
    Fixture f;
    f.broker->positions_result = std::vector<Position>{position("NVDA", 5)};
    f.broker->orders_result = std::vector<Order>{order("O9", "NVDA", "WORKING", "2024-01-02T12:00:00Z")};
    f.key(ch(U'r'));
    EXPECT_EQ(f.app.status_message, "Refreshed");
    // The history request goes out last, after both lists were fetched and applied.
    EXPECT_THAT(f.broker->calls, ElementsAre("get_positions", "get_orders", "history"));
    ASSERT_EQ(f.app.session.state.positions.size(), 1u);
    EXPECT_TRUE(f.app.session.orders.contains("O9"));
    // Orders are merged: O9 joins O1 and O2. Positions are replaced, which is why two became one
    // above.
    EXPECT_EQ(f.app.session.orders.size(), 3u);

    Fixture g;
    g.broker->positions_result = std::vector<Position>{position("NVDA", 5)};
    // The two lists are applied one by one. A failure of the second one is reported but does not
    // undo the first.
    g.broker->orders_result = std::unexpected(Error::http("down"));
    g.key(ch(U'r'));
    EXPECT_EQ(g.app.status_message, "Refresh error: HTTP error: down");
    EXPECT_EQ(g.app.session.state.positions.size(), 1u);  // the positions stay applied

    // A position list the broker did not finish empties nothing and is not called refreshed.
    Fixture h;
    const auto before = h.app.session.state.positions;
    // Guards the comparison at the end: if the fixture held no positions, an emptied list would
    // pass as an unchanged one.
    ASSERT_FALSE(before.empty());
    h.broker->positions_result = std::unexpected(Error::config("TWS did not finish the positions in time"));
    h.key(ch(U'r'));
    EXPECT_EQ(h.app.status_message,
              "Positions could not be refreshed: config error: TWS did not finish the positions in time");
    EXPECT_EQ(h.app.session.state.positions, before);
}

TEST(NormalKeys, AccountSwitcherOpensOnTheCurrentAccount) {
    Fixture f;
    Account a, b;
    a.id = "A";
    b.id = "B";
    // The second account is the current one, so a cursor of 1 shows that the switcher looks it up
    // and does not simply start at the top.
    f.app.session.state.apply(event::Accounts{{a, b}, b});
    f.key(ch(U'a'));
    EXPECT_EQ(f.app.mode, InputMode::AccountSwitcher);
    EXPECT_EQ(f.app.account_cursor, 1u);
    Fixture g;
    g.app.session.state.accounts.clear();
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
    // Modifiers must match exactly, except that a Shift named in the binding may be missing from
    // the key press, since a terminal can send ! without reporting Shift. The reverse does not
    // hold: "!" refuses a press with Shift. Letters keep their case, so "Shift+b" does not match
    // B. Modifier names are case-sensitive too, and an unknown one is dropped: "Meta+1" acts as
    // "1" and "shift+!" as "!". A binding that names no usable key, such as "" or "Alt+", never
    // fires in these cases.
    const Case cases[] = {
        {"Shift+!", ch(U'!'), N, true},
        {"Shift+!", ch(U'!'), S, true},
        {"!", ch(U'!'), S, false},
        {"!", ch(U'!'), N, true},
        {"Alt+1", ch(U'1'), A, true},
        {"Alt+1", ch(U'1'), N, false},
        {"Alt+1", ch(U'1'), A | S, false},
        {"Shift+C", ch(U'C'), S, true},
        {"Shift+b", ch(U'B'), S, false},
        {"Shift+Alt+B", ch(U'B'), A | S, true},
        {"Shift+Alt+B", ch(U'B'), A, true},
        {"Ctrl+Enter", Key::Enter, C, true},
        {"Space", ch(U' '), N, true},
        {"Up", Key::Up, N, true},
        {"Esc", Key::Esc, N, true},
        {"Tab", Key::Tab, N, true},
        {"Backspace", Key::Backspace, N, true},
        {"Left", Key::Left, N, true},
        {"Right", Key::Right, N, true},
        {"Down", Key::Down, N, true},
        {"shift+!", ch(U'!'), S, false},
        {"Meta+1", ch(U'1'), N, true},
        {"Alt+", ch(U'+'), A, false},
        {"", ch(U' '), N, false},
        {"Alt+é", ch(U'é'), A, false},
        {"Alt+F1", Key::F1, A, false},
        {"Alt+1", ch(U'1'), C | A, false},
        {"Shift+X", ch(U'x'), S, false},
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
    // Buys are priced at the ask and sells at the bid, plus the offset: the sell of AAPL goes out
    // at 190 - 0.05 = 189.95. The two dashes at the end of a recorded call stand for values that
    // were not set. An empty call list means the action had to stop before reaching the broker.
    const Case cases[] = {
        {{"Shift+!", "limit_buy", 1.0, std::nullopt},
         "AAPL",
         {"place AAPL BUY 1 LIMIT 190.5 DAY - -"},
         "Buy AAPL ×1 @ 190.50 → ORD-1"},
        // The footer shows the quantity exactly as sent.
        {{"Shift+!", "limit_sell", 2.5, -0.05},
         "AAPL",
         {"place AAPL SELL 2.5 LIMIT 189.95 DAY - -"},
         "Sell AAPL ×2.5 @ 189.95 → ORD-1"},
        {{"Shift+!", "limit_buy", std::nullopt, std::nullopt}, "MSFT", {}, "No quote for MSFT — press r"},
        // half of a long 100 sells 50 at the bid; half of a short 3 buys 1.5 at the ask
        {{"Shift+!", "close_half", std::nullopt, std::nullopt},
         "AAPL",
         {"place AAPL SELL 50 LIMIT 190 DAY - -"},
         "Close ½ AAPL ×50 @ 190.00 → ORD-1"},
        {{"Shift+!", "close_half", std::nullopt, std::nullopt},
         "TSLA",
         {"place TSLA BUY 1.5 LIMIT 250.75 DAY - -"},
         "Close ½ TSLA ×1.5 @ 250.75 → ORD-1"},
        {{"Shift+!", "close_half", std::nullopt, std::nullopt}, "NVDA", {}, "No open position in NVDA"},
        {{"Shift+!", "close_position", std::nullopt, std::nullopt}, "AAPL", {"close u-1 AAPL"}, "Closing AAPL"},
        {{"Shift+!", "trail_stop", std::nullopt, std::nullopt}, "AAPL", {}, "Unknown hotkey action: trail_stop"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.app.set_hotkeys({c.binding});
        // NVDA is in none of the fixture's tables, so this adds an order for it: a symbol can be
        // active without being held, and closing half of it must then refuse.
        select_symbol(f, c.active);
        f.broker->calls.clear();
        // Pressed without Shift, which still fires a binding of "Shift+!".
        f.key(ch(U'!'));
        EXPECT_EQ(f.broker->calls, c.calls) << c.binding.action;
        EXPECT_EQ(f.app.status_message, c.status) << c.binding.action;
    }
}

TEST(Hotkeys, QuietWhileDisconnectedAndNeedAnActiveSymbol) {
    Fixture f;
    f.app.session.handle.reset();
    f.app.status_message.clear();
    f.key(ch(U'!'));
    EXPECT_EQ(f.app.status_message, "");
    Fixture g;
    g.app.session.active_symbol.reset();
    g.key(ch(U'!'));
    EXPECT_EQ(g.app.status_message, "No active symbol — navigate to a position or order first, or type one after /");
    // A close half of a position of 1 sends 1, not 0.5.
    Fixture h;
    press_close_half(h, position("AAPL", 1));
    EXPECT_THAT(h.broker->calls, ElementsAre("place AAPL SELL 1 LIMIT 190 DAY - -"));
    // Errors come back as the action's message.
    h.broker->place_result = std::unexpected(Error::http("rejected"));
    h.app.set_hotkeys({{"Alt+1", "limit_sell", 1.0, std::nullopt}});
    h.key(ch(U'1'), Modifiers::Alt);
    EXPECT_EQ(h.app.status_message, "Sell error: HTTP error: rejected");
}

// While the program reconnects by itself, every key that would send says so and sends nothing,
// an order form left open included.
TEST(Hotkeys, OrderKeysWhileReconnectingSendNothingAndSayWhy) {
    Fixture f;
    select_symbol(f, "AAPL");
    f.key(ch(U'b'));
    ASSERT_EQ(f.app.mode, InputMode::OrderEntry);
    f.broker->calls.clear();
    lose_link(f.app, "Broker stream ended");
    ASSERT_TRUE(f.app.reconnect);
    order_entry_key(f.app, Key::Enter, Modifiers::None);
    EXPECT_EQ(f.app.order_entry.message, "Reconnecting to the broker — nothing sent");
    f.app.mode = InputMode::Normal;
    for (const char32_t c : {U'!', U'x', U'b', U's'}) {
        f.app.status_message.clear();
        f.key(ch(c));
        EXPECT_EQ(f.app.status_message, "Reconnecting to the broker — nothing sent") << static_cast<char>(c);
        EXPECT_EQ(f.app.mode, InputMode::Normal);
    }
    EXPECT_THAT(f.broker->calls, ElementsAre("disconnect"));
}

// The keys of one read of the terminal, as the loop takes them, and what the broker answered.
void read(Fixture& f, std::vector<term::KeyEvent> keys) {
    PendingKeys pending = take_read(f.app, std::move(keys));
    while (!pending.keys.empty()) handle_next(f.app, pending);
    test::settle(f.app);
}
void read(Fixture& f, char32_t c, Modifiers mods = Modifiers::None) { read(f, {term::KeyEvent{ch(c), mods}}); }

// F and W ask first and name what they will send; only a y in a later read sends it, cancels
// before closes, and the footer reports each outcome.
TEST(BulkKeys, FlattenAndCancelAllAskThenSendWhatTheyNamed) {
    struct Case {
        char32_t key;
        std::string question;
        std::vector<std::string> calls;
        std::string report;
    };
    const Case cases[] = {
        {U'F',
         "Flatten 2 positions and cancel 1 order in ACC? y/n",
         {"cancel ACC O1", "close u-1 AAPL", "close PC-TSLA TSLA"},
         "Flatten done — Cancelling O1; Closing AAPL; Closing TSLA"},
        {U'W', "Cancel 1 order in ACC? y/n", {"cancel ACC O1"}, "Cancel all done — Cancelling O1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        Fixture f;
        f.broker->calls.clear();
        read(f, c.key);
        EXPECT_EQ(f.app.status_message, c.question);
        EXPECT_THAT(f.broker->calls, IsEmpty());
        // The footer keeps the question whatever else it is told meanwhile.
        f.app.status_message = "Broker says hello";
        frame(f.app);
        ui::Buffer buf(ui::Rect{0, 0, 120, 40});
        render(buf, buf.area(), f.app);
        const auto rows = buf.to_strings();
        EXPECT_THAT(rows, ::testing::Contains(::testing::StartsWith(" " + c.question + " ")));
        EXPECT_THAT(rows, ::testing::Contains(::testing::HasSubstr("y: send, any other key: nothing")));
        EXPECT_THAT(rows, ::testing::Not(::testing::Contains(::testing::HasSubstr("Broker says hello"))));
        read(f, U'y');
        EXPECT_THAT(f.broker->calls, ::testing::ElementsAreArray(c.calls));
        EXPECT_EQ(f.app.status_message, c.report);
        EXPECT_FALSE(f.app.batch);
    }
}

TEST(BulkKeys, AnythingButAYLaterSendsNothing) {
    // Any other key answers no, and does not act as itself.
    Fixture f;
    f.broker->calls.clear();
    read(f, U'F');
    EXPECT_FALSE(normal_key(f.app, ch(U'q'), Modifiers::None));
    EXPECT_EQ(f.app.status_message, "Not confirmed — nothing sent");
    EXPECT_FALSE(f.app.confirmation);
    // A y that came in the same read as the question (typed ahead, or pasted) is no answer.
    read(f, {term::KeyEvent{ch(U'F')}, term::KeyEvent{ch(U'y')}});
    EXPECT_EQ(f.app.status_message, "Not confirmed — nothing sent");
    read(f, U'F');
    read(f, U'y', Modifiers::Ctrl);
    EXPECT_EQ(f.app.status_message, "Not confirmed — nothing sent");
    EXPECT_THAT(f.broker->calls, IsEmpty());

    // What changed since it was asked is asked again; the new answer sends what is there now.
    read(f, U'F');
    f.app.session.state.positions[1].quantity = 0;
    read(f, U'y');
    EXPECT_EQ(f.app.status_message, "Changed meanwhile — Flatten 1 position and cancel 1 order in ACC? y/n");
    EXPECT_THAT(f.broker->calls, IsEmpty());
    read(f, U'y');
    EXPECT_THAT(f.broker->calls, ElementsAre("cancel ACC O1", "close u-1 AAPL"));
}

TEST(BulkKeys, WhatCannotBeSentIsSaidAndNothingGoesOut) {
    {
        // Nothing there; orders only another program can cancel stay and are named.
        Fixture f;
        f.app.session.state.positions.clear();
        Order foreign = order("O3", "AAPL", "WORKING", "2024-01-02T12:00:00Z");
        foreign.placedBy = "TWS";
        f.app.session.state.orders = {order("O1", "AAPL", "FILLED", "2024-01-02T10:00:00Z"), foreign};
        frame(f.app);
        f.broker->calls.clear();
        read(f, U'F');
        EXPECT_EQ(f.app.status_message, "Nothing to flatten in ACC (1 order placed elsewhere stays)");
        read(f, U'W');
        EXPECT_EQ(f.app.status_message, "No working orders in ACC (1 order placed elsewhere stays)");
        EXPECT_FALSE(f.app.confirmation);
        EXPECT_THAT(f.broker->calls, IsEmpty());
    }
    {
        // A second flatten while the first is still answering.
        Fixture f;
        read(f, U'F');
        PendingKeys yes = take_read(f.app, {term::KeyEvent{ch(U'y')}});
        handle_next(f.app, yes);
        ASSERT_TRUE(f.app.batch);
        normal_key(f.app, ch(U'F'), Modifiers::None);
        EXPECT_EQ(f.app.status_message, "Flatten is still running — wait for its report; nothing sent");
        test::settle(f.app);
        EXPECT_FALSE(f.app.batch);
    }
    {
        // A close the broker refuses is reported with the rest.
        Fixture f;
        f.broker->close_result = std::unexpected(Error::http("position is locked").delivered(Delivery::Refused));
        read(f, U'F');
        read(f, U'y');
        EXPECT_EQ(f.app.status_message,
                  "Flatten done — Cancelling O1; Close error: HTTP error: position is locked; Close error: HTTP error: "
                  "position is locked");
    }
    {
        Fixture f;
        f.app.session.handle.reset();
        read(f, U'F');
        EXPECT_EQ(f.app.status_message, "Not connected");
    }
}

// Exits are never held back by a limit on new risk nor asked again by the duplicate window; a
// disarmed terminal sends no close, and says so for each (cancels take no risk and go out).
TEST(BulkKeys, ExitsPassTheRiskGateAsClosing) {
    Fixture f;
    RiskConfig risk;
    risk.max_order_quantity = 1;
    risk.duplicate_window_ms = 60'000;
    f.app.config.risk = risk;
    for (int i = 0; i < 2; ++i) {
        f.broker->calls.clear();
        read(f, U'F');
        read(f, U'y');
        EXPECT_THAT(f.broker->calls, ElementsAre("cancel ACC O1", "close u-1 AAPL", "close PC-TSLA TSLA")) << i;
    }
    f.app.risk_gate.set_armed(false);
    f.broker->calls.clear();
    read(f, U'F');
    read(f, U'y');
    EXPECT_THAT(f.broker->calls, ElementsAre("cancel ACC O1"));
    EXPECT_EQ(f.app.status_message,
              "Flatten done — Close AAPL: not sent — trading is off — press t to arm; Close TSLA: not sent — trading "
              "is off — press t to arm; Cancelling O1");
}

// The same as hotkey actions, for the account or for the highlighted row's symbol.
TEST(BulkKeys, HotkeyActionsForTheAccountAndTheSymbol) {
    Fixture f;
    f.app.set_hotkeys(
        {{"Alt+f", "flatten_symbol", std::nullopt, std::nullopt}, {"Alt+w", "cancel_all", std::nullopt, std::nullopt}});
    select_symbol(f, "AAPL");
    f.broker->calls.clear();
    read(f, U'f', Modifiers::Alt);
    EXPECT_EQ(f.app.status_message, "Flatten 1 position and cancel 1 order of AAPL in ACC? y/n");
    read(f, U'y');
    EXPECT_THAT(f.broker->calls, ElementsAre("cancel ACC O1", "close u-1 AAPL"));
    // An account-wide action needs no highlighted row.
    f.app.positions_view.selected.reset();
    f.app.focus = Focus::OrdersTable;
    f.app.orders_view.selected.reset();
    read(f, U'w', Modifiers::Alt);
    EXPECT_EQ(f.app.status_message, "Cancel 1 order in ACC? y/n");
}

// L opens the locates window on the row's symbol: digits and Enter ask for shares, a and x
// answer the highlighted quote, and the platform's pushes fill the list.
TEST(Locates, TheWindowAsksAcceptsAndDeclines) {
    Fixture f;
    f.broker->locates = true;
    select_symbol(f, "AAPL");
    f.broker->calls.clear();
    f.key(ch(U'L'));
    ASSERT_EQ(f.app.mode, InputMode::Locates);
    EXPECT_EQ(f.app.locates.symbol, "AAPL");
    const auto type = [&](std::u32string keys) {
        for (char32_t c : keys) {
            execute(f.app, decide(f.app, f.app, term::KeyEvent{ch(c), Modifiers::None}));
        }
        test::settle(f.app);
    };
    const auto press = [&](Key k) {
        execute(f.app, decide(f.app, f.app, term::KeyEvent{k, Modifiers::None}));
        test::settle(f.app);
    };
    press(Key::Enter);
    EXPECT_EQ(f.app.locates.message, "Type the number of shares to locate, then Enter");
    type(U"0q1x00");  // a leading zero and letters do nothing
    EXPECT_EQ(f.app.locates.quantity, "100");
    press(Key::Enter);
    EXPECT_THAT(f.broker->calls, ElementsAre("locate AAPL 100"));
    EXPECT_EQ(f.app.locates.message, "Locate AAPL ×100: sent — the platform answers in the list");

    // The platform's answers, newest first; only a quote can be answered.
    f.app.session.state.apply(event::ShortLocateUpdate{test::locate("L1", ShortLocateStatus::Quoted)});
    f.app.session.state.apply(event::ShortLocateUpdate{test::locate("L2", ShortLocateStatus::Failed)});
    type(U"a");
    EXPECT_EQ(f.app.locates.message, "The locate of AAPL is Failed: only a quoted one can be accepted");
    press(Key::Down);
    type(U"a");
    press(Key::Down);  // stays on the last row
    type(U"x");
    EXPECT_THAT(f.broker->calls, ElementsAre("locate AAPL 100", "accept locate L1", "decline locate L1"));

    ui::Buffer buf(ui::Rect{0, 0, 120, 40});
    render(buf, buf.area(), f.app);
    const auto rows = buf.to_strings();
    EXPECT_THAT(rows, ::testing::Contains(::testing::HasSubstr(
                          "│  AAPL         100  Quoted    LOCATE-A       0.0300      3.00  15:00:00")));
    EXPECT_THAT(
        rows, ::testing::Contains(::testing::HasSubstr("│  AAPL         100  Failed    LOCATE-A" +
                                                       std::string(11, ' ') + "--" + std::string(8, ' ') + "--  --")));

    f.broker->locate_result = std::unexpected(Error::http("Short locate issue failed: HTTP 400"));
    type(U"5");
    press(Key::Enter);
    EXPECT_EQ(f.app.locates.message, "Locate AAPL ×5: HTTP error: Short locate issue failed: HTTP 400");
    press(Key::Esc);
    EXPECT_EQ(f.app.mode, InputMode::Normal);

    // A broker without locates says so; nothing is asked of it.
    Fixture g;
    select_symbol(g, "AAPL");
    g.broker->calls.clear();
    g.key(ch(U'L'));
    EXPECT_EQ(g.app.mode, InputMode::Normal);
    EXPECT_EQ(g.app.status_message, "Short locates are not offered by this broker — nothing sent");
    EXPECT_THAT(g.broker->calls, IsEmpty());
}

// Each position's quote is subscribed once, for its P&L, where quotes of many symbols stream
// at once; a broker with one quote line keeps it on the active symbol.
TEST(LoopSteps, EveryPositionsQuoteIsSubscribedWhereManyStream) {
    for (const bool many : {true, false}) {
        SCOPED_TRACE(many ? "many quote streams" : "one quote line");
        Fixture f;
        f.broker->many_quotes = many;
        f.broker->calls.clear();
        frame(f.app);
        frame(f.app);
        if (many) {
            EXPECT_THAT(f.broker->calls, ElementsAre("subscribe AAPL", "subscribe TSLA"));
        } else {
            EXPECT_THAT(f.broker->calls, IsEmpty());
        }
    }
}

TEST(LimitPrice, SidesAndFallbacks) {
    Fixture f;
    // L has only a last price, 100. Neither side is quoted, so the last price is the base for
    // both, and a sell with an offset of -0.05 gives 99.95.
    f.app.session.state.quotes["L"] = PriceQuote{"L", std::nullopt, std::nullopt, 100.0, std::nullopt};
    EXPECT_EQ(get_limit_price(f.app, "AAPL", true, std::nullopt), 190.5);
    EXPECT_EQ(get_limit_price(f.app, "AAPL", false, 0.1), 190.1);
    EXPECT_DOUBLE_EQ(*get_limit_price(f.app, "L", false, -0.05), 99.95);
    // Symbols are looked up by exact case, so "aapl" finds no quote.
    EXPECT_EQ(get_limit_price(f.app, "aapl", true, std::nullopt), std::nullopt);
    // A quote without any price counts as none, even with an offset: 1.0 must not be taken as an
    // offset from zero.
    f.app.session.state.quotes["E"] = PriceQuote{"E", {}, {}, {}, {}};
    EXPECT_EQ(get_limit_price(f.app, "E", true, 1.0), std::nullopt);
}

TEST(LoopSteps, SelectionClampsActiveSymbolAndSubscription) {
    Fixture f;
    f.app.positions_view.selected = 0;
    frame(f.app);
    EXPECT_EQ(f.app.session.active_symbol, "AAPL");
    EXPECT_THAT(f.broker->calls, ElementsAre("subscribe AAPL"));
    // A subscription is sent when the active symbol changes, not on each frame, so the count stays
    // at one here and also below, where the highlight moves to an order in the same symbol.
    frame(f.app);  // unchanged symbol: no second subscription
    EXPECT_EQ(f.broker->calls.size(), 1u);

    f.app.focus = Focus::OrdersTable;
    f.app.orders_view.selected = 1;  // the older order: O1, AAPL again
    frame(f.app);
    EXPECT_EQ(f.broker->calls.size(), 1u);

    // The three leftovers are treated differently: with no positions left, the selection is
    // dropped and the scroll offset 3 returns to 0, while order row 9 is pulled back to the last
    // row, 1.
    f.app.session.state.positions.clear();
    f.app.positions_view.offset = 3;
    f.app.orders_view.selected = 9;
    frame(f.app);
    EXPECT_FALSE(f.app.positions_view.selected);
    EXPECT_EQ(f.app.positions_view.offset, 0u);
    EXPECT_EQ(f.app.orders_view.selected, 1u);

    // A position without a symbol leaves the active symbol as it was.
    f.app.focus = Focus::PositionsTable;
    f.app.session.state.positions = {Position{}};
    f.app.positions_view.selected = 0;
    frame(f.app);
    EXPECT_EQ(f.app.session.active_symbol, "AAPL");
}

// A pushed order lands at the top of the newest-first table: the highlight stays on the row
// the trader chose, and the hotkey trades that row's symbol every time.
TEST(Selection, FollowsTheRowThroughInsertsAndRemovals) {
    Fixture f;
    f.app.set_hotkeys({{"Shift+!", "limit_buy", 1.0, std::nullopt}});
    f.key(Key::Tab);   // orders, first row: O2 MSFT (newest)
    f.key(Key::Down);  // O1 AAPL
    frame(f.app);
    ASSERT_EQ(f.app.session.active_symbol, "AAPL");
    f.broker->calls.clear();
    f.key(ch(U'!'));
    // O3 is the newest and takes row 0, which pushes O1 from row 1 to row 2. Had the highlight
    // kept its index, the next press would have traded MSFT.
    f.app.session.state.orders.push_back(order("O3", "MSFT", "WORKING", "2024-01-02T12:00:00Z"));
    frame(f.app);
    EXPECT_EQ(f.app.orders_view.selected, 2u);
    f.key(ch(U'!'));
    EXPECT_THAT(f.broker->calls,
                ElementsAre("place AAPL BUY 1 LIMIT 190.5 DAY - -", "place AAPL BUY 1 LIMIT 190.5 DAY - -"));

    // A move made just before the rows changed keeps the row the trader saw.
    f.key(Key::Up);  // O2 MSFT at index 1
    // Up moved the highlight from row 2 to row 1, O2, and no frame has run since. O4 then arrives
    // on top, so O2 is found at row 2: the move has to be resolved against the old rows before the
    // new ones are sorted in.
    f.app.session.state.orders.push_back(order("O4", "NVDA", "WORKING", "2024-01-02T13:00:00Z"));
    frame(f.app);
    EXPECT_EQ(f.app.orders_view.selected, 2u);
    EXPECT_EQ(f.app.session.active_symbol, "MSFT");

    // The highlighted position is closed: nothing is highlighted, and nothing acts on the
    // row that slid into its place.
    f.key(Key::Tab);
    f.app.positions_view.selected = 0;
    frame(f.app);
    // AAPL is gone and TSLA now sits at row 0, the index that was highlighted.
    f.app.session.state.positions = {position("TSLA", -3)};
    frame(f.app);
    EXPECT_FALSE(f.app.positions_view.selected);
    f.broker->calls.clear();
    f.key(ch(U'x'));
    EXPECT_EQ(f.app.status_message, "No position selected — use ↑↓ to select");
    // The hotkey refuses with a message of its own: a symbol was active before, but the row it
    // came from no longer exists.
    f.key(ch(U'!'));
    EXPECT_EQ(f.app.status_message, "No row selected — select a row first (↑↓)");
    EXPECT_THAT(f.broker->calls, IsEmpty());
    // No selection counts as row 0, and one step down from there wraps to row 0 again, as TSLA is
    // the only row.
    f.key(ch(U'j'));
    frame(f.app);
    EXPECT_EQ(f.app.positions_view.selected, 0u);
    f.key(ch(U'x'));
    // The subscription comes from the frame after j, once TSLA became the active symbol; the close
    // follows from x.
    EXPECT_THAT(f.broker->calls, ElementsAre("subscribe TSLA", "close PC-TSLA TSLA"));
}

TEST(NormalKeys, ModifiedLettersAreNotCommands) {
    struct Case {
        KeyCode code;
        Modifiers mods;
        std::vector<std::string> calls;
        bool quits;
        Focus focus;
    };
    const Modifiers C = Modifiers::Ctrl, A = Modifiers::Alt, S = Modifiers::Shift, N = Modifiers::None;
    const Case cases[] = {
        {ch(U'x'), N, {"close u-1 AAPL"}, false, Focus::PositionsTable},
        {ch(U'x'), C, {}, false, Focus::PositionsTable},
        {ch(U'x'), A, {}, false, Focus::PositionsTable},
        {ch(U'd'), C, {}, false, Focus::PositionsTable},
        {ch(U'r'), C, {}, false, Focus::PositionsTable},
        {ch(U'c'), C, {}, true, Focus::PositionsTable},
        {ch(U'q'), A, {}, false, Focus::PositionsTable},
        {Key::BackTab, S, {}, false, Focus::OrdersTable},
        {Key::Tab, N, {}, false, Focus::OrdersTable},
    };
    for (const auto& c : cases) {
        Fixture f;
        // With AAPL highlighted, a modified x taken for the plain command would send a real close,
        // so an empty call list means something.
        f.app.positions_view.selected = 0;
        frame(f.app);
        f.broker->calls.clear();
        EXPECT_EQ(f.key(c.code, c.mods), c.quits) << term::describe(term::KeyEvent{c.code, c.mods});
        EXPECT_EQ(f.broker->calls, c.calls) << term::describe(term::KeyEvent{c.code, c.mods});
        EXPECT_EQ(f.app.focus, c.focus) << term::describe(term::KeyEvent{c.code, c.mods});
    }
    // A hotkey bound to Ctrl+x fires on Ctrl+x, which is no longer x.
    Fixture g;
    // With this binding set, the key that did nothing in the table above places an order, and the
    // plain close command still stays out of it.
    g.app.set_hotkeys({{"Ctrl+x", "limit_sell", 1.0, std::nullopt}});
    select_symbol(g, "AAPL");
    g.broker->calls.clear();
    g.key(ch(U'x'), Modifiers::Ctrl);
    EXPECT_THAT(g.broker->calls, ElementsAre("place AAPL SELL 1 LIMIT 190 DAY - -"));
}

// Any symbol: `/`, the symbol (upper-cased), Enter. One the broker knows becomes the active
// symbol, subscribed, and the hotkeys and the form act on it although no row holds it; moving
// the selection makes the row's symbol active again. One it does not know changes nothing.
TEST(SymbolPrompt, AChosenSymbolIsActiveUntilTheSelectionMoves) {
    Fixture f;
    f.app.session.state.quotes["MSFT"] = PriceQuote{"MSFT", 400.0, 400.5, 400.25, std::nullopt};
    f.app.set_hotkeys({{"Shift+!", "limit_buy", 1.0, std::nullopt}});
    select_symbol(f, "AAPL");
    f.broker->unknown_symbols = {"NOPE"};
    const auto type = [&](const std::u32string& text) {
        for (char32_t c : text) {
            PendingKeys pending{{term::KeyEvent{ch(c), Modifiers::None}}};
            handle_next(f.app, pending);
        }
    };
    const auto enter = [&] {
        PendingKeys pending{{term::KeyEvent{Key::Enter, Modifiers::None}}};
        handle_next(f.app, pending);
        test::settle(f.app);
        frame(f.app);
    };

    type(U"/nope");
    EXPECT_EQ(f.app.mode, InputMode::SymbolPrompt);
    EXPECT_EQ(f.app.symbol_prompt, "NOPE");
    enter();
    EXPECT_EQ(f.app.mode, InputMode::Normal);
    EXPECT_THAT(f.app.status_message, ::testing::StartsWith("Unknown symbol NOPE: "));
    EXPECT_EQ(f.app.session.active_symbol, "AAPL");

    f.broker->calls.clear();
    type(U"/msf+t");  // a character no symbol has is not typed
    enter();
    EXPECT_EQ(f.app.session.active_symbol, "MSFT");
    EXPECT_THAT(f.broker->calls, ::testing::Contains("subscribe MSFT"));
    f.broker->calls.clear();
    f.key(ch(U'!'));
    EXPECT_THAT(f.broker->calls, ElementsAre("place MSFT BUY 1 LIMIT 400.5 DAY - -"));
    open_order_entry(f.app, "SELL");
    EXPECT_EQ(f.app.order_entry.symbol, "MSFT");
    f.app.mode = InputMode::Normal;

    f.key(ch(U'j'));
    frame(f.app);
    EXPECT_NE(f.app.session.active_symbol, "MSFT");
    EXPECT_FALSE(f.app.chosen_symbol);

    // Esc leaves the prompt and changes nothing.
    type(U"/ab");
    PendingKeys esc{{term::KeyEvent{Key::Esc, Modifiers::None}}};
    handle_next(f.app, esc);
    EXPECT_EQ(f.app.mode, InputMode::Normal);
    EXPECT_FALSE(f.app.chosen_symbol);

    // Disconnected there is nobody to ask.
    App offline{Config{}};
    normal_key(offline, ch(U'/'), Modifiers::None);
    EXPECT_EQ(offline.mode, InputMode::Normal);
    EXPECT_EQ(offline.status_message, "Not connected");
}

// One read of the terminal holding several order keys is a paste, not typing.
// The keys of a read are tried on a copy of the screen by the handlers that will act on them,
// so what counts is what they would send from the screen they would meet.
TEST(KeyReads, ABurstOfOrderKeysSendsNothing) {
    const auto plain = [](char32_t c) { return term::KeyEvent{ch(c), Modifiers::None}; };
    const term::KeyEvent bang = plain(U'!'), jay = plain(U'j'), ex = plain(U'x'), b = plain(U'b'), a = plain(U'a'),
                         one = plain(U'1'), enter{Key::Enter, Modifiers::None};
    struct Case {
        std::vector<std::vector<term::KeyEvent>> reads;
        std::size_t orders;
        bool ignored;
        bool accounts = false;
    };
    const Case cases[] = {
        {{{bang, bang, bang}}, 0, true},       // a pasted "!!!"
        {{{bang}, {bang}, {bang}}, 3, false},  // auto-repeat: one key per read
        {{{jay, bang}}, 1, false},
        {{{ex, bang}}, 0, true},
        {{{ex, enter}}, 1, false},              // Enter sends nothing on the dashboard
        {{{b, one, enter, enter}}, 0, true},    // form opened and sent twice
        {{{b, one, enter, ex}}, 1, false},      // the form stays open: x after Enter is typed into it
        {{{b, enter, ex}}, 0, false},           // no quantity: the form's Enter sends nothing, x is no digit
        {{{a, ex, ex}}, 0, true},               // no accounts: a opens nothing
        {{{a, enter, ex, ex}}, 0, true, true},  // the switcher's Enter closes it: two closes follow
        {{{a, enter, ex}}, 1, false, true},
    };
    for (const auto& c : cases) {
        Fixture f;
        if (c.accounts) {
            Account other;
            other.id = "ACC2";
            other.paperMoney = true;
            f.app.session.state.accounts.push_back(other);
        } else {
            f.app.session.state.accounts.clear();
        }
        select_symbol(f, "TSLA");
        f.broker->calls.clear();
        for (const auto& read : c.reads) {
            PendingKeys pending = take_read(f.app, read);
            while (!pending.keys.empty()) {
                handle_next(f.app, pending);
                test::settle(f.app);
                frame(f.app);
            }
        }
        std::size_t sent = 0;
        for (const auto& call : f.broker->calls) sent += call.starts_with("place") || call.starts_with("close");
        EXPECT_EQ(sent, c.orders) << c.reads.size() << " reads, first of " << c.reads[0].size();
        EXPECT_EQ(f.app.status_message.starts_with("Ignored "), c.ignored)
            << f.app.status_message << " after " << c.reads[0].size() << " keys";
    }
}

TEST(KeyReads, PastingIntoTheEditorIsTyping) {
    Fixture f;
    f.app.mode = InputMode::ConfigEditor;
    f.app.config_editor.field = ConfigField{"password"};
    std::vector<term::KeyEvent> keys;
    for (char32_t c : std::u32string(U"p@ss!!x")) keys.push_back(term::KeyEvent{ch(c), Modifiers::None});
    PendingKeys pending = take_read(f.app, keys);
    while (!pending.keys.empty()) {
        handle_next(f.app, pending);
        test::settle(f.app);
    }
    EXPECT_EQ(f.app.config_editor.setting("password"), "p@ss!!x");
    EXPECT_THAT(f.broker->calls, IsEmpty());
}

TEST(NormalKeys, RefreshKeepsWhatOnlyThePushDelivers) {
    Fixture f;
    // This broker offers no lists to fetch, so r asks for the history alone. Treating the missing
    // lists as empty would wipe the two positions and two orders that the stream delivered.
    f.broker->snapshots = false;
    f.key(ch(U'r'));
    EXPECT_EQ(f.app.status_message, "Refreshed");
    EXPECT_THAT(f.broker->calls, ElementsAre("history"));
    EXPECT_EQ(f.app.session.state.positions.size(), 2u);
    EXPECT_EQ(f.app.session.state.orders.size(), 2u);
    f.app.set_hotkeys({{"Shift+X", "close_position", std::nullopt, std::nullopt}});
    // The kept position is still good enough to act on: the close hotkey finds it after the
    // refresh.
    select_symbol(f, "AAPL");
    f.key(ch(U'X'), Modifiers::Shift);
    EXPECT_EQ(f.app.status_message, "Closing AAPL");
}

// Quote-priced hotkeys need a live quote of the symbol: not from a stream that ended or went
// silent, and not before the symbol's first price.
TEST(Hotkeys, NothingPricedFromADeadOrMissingQuote) {
    struct Case {
        bool stream_lost;
        bool stream_stale;
        std::string symbol;
        std::string action;
        std::string status;
    };
    const std::string lost = "Stream lost — no live price for AAPL, nothing sent; it reconnects by itself";
    const std::string silent = "Stream silent — no live price for AAPL, nothing sent; wait for it or press d then c";
    const Case cases[] = {
        {true, false, "AAPL", "limit_buy", lost},
        {true, false, "AAPL", "limit_sell", lost},
        {true, false, "AAPL", "close_half", lost},
        {false, true, "AAPL", "limit_buy", silent},
        {false, true, "AAPL", "close_half", silent},
        {false, false, "NVDA", "limit_buy", "No quote for NVDA — press r"},
        {false, false, "EMPTY", "limit_sell", "No quote for EMPTY — press r"},
        // Delayed or frozen data is shown but never priced from.
        {false, false, "LATE", "limit_buy", "LATE: quote is delayed — no hotkey order"},
        {false, false, "LATE", "close_half", "LATE: quote is delayed — no hotkey order"},
        {false, false, "SHUT", "limit_sell", "SHUT: quote is frozen — no hotkey order"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.app.session.state.quotes["EMPTY"] = PriceQuote{"EMPTY", {}, {}, {}, {}};
        PriceQuote late{"LATE", 10.0, 10.1, 10.05, {}};
        late.delayed = true;
        f.app.session.state.quotes["LATE"] = late;
        PriceQuote shut{"SHUT", 20.0, 20.1, 20.05, {}};
        shut.frozen = true;
        f.app.session.state.quotes["SHUT"] = shut;
        f.app.session.state.positions.push_back(position("LATE", 10));
        f.app.set_hotkeys({{"Shift+!", c.action, 1.0, std::nullopt}});
        select_symbol(f, c.symbol);
        f.app.session.stream_lost = c.stream_lost;
        f.app.session.stream_stale = c.stream_stale;
        f.broker->calls.clear();
        f.key(ch(U'!'));
        EXPECT_THAT(f.broker->calls, IsEmpty()) << c.action;
        EXPECT_EQ(f.app.status_message, c.status) << c.action;
        EXPECT_EQ(f.app.quote_refusal(c.symbol), c.status);
    }
    Fixture f;
    EXPECT_EQ(f.app.quote_refusal("AAPL"), std::nullopt);
    // A broker that says its own link to the market is down (TWS's 1100): no live price.
    auto health = std::make_shared<StreamHealth>(std::chrono::milliseconds(0));
    health->set_link_lost("TWS: Connectivity between IB and Trader Workstation has been lost. (1100)");
    EXPECT_TRUE(health->stale());
    f.app.session.stream_health = health;
    f.app.session.stream_stale = true;
    EXPECT_EQ(f.app.quote_refusal("AAPL"),
              "The broker lost its link to the market — no live price for AAPL, nothing sent");
}

// Two positions in one instrument (a long and a short, told apart by their codes): the close
// hotkeys act on the highlighted one.
TEST(Hotkeys, ClosesActOnTheHighlightedPositionOfTwoInOneSymbol) {
    Position lng = position("AAPL", 100);
    // Both need codes of their own here, since the helper would give each of them "PC-AAPL".
    lng.positionKey = PositionKey{"1", "PC-LONG"};
    Position sht = position("AAPL", -40);
    sht.positionKey = PositionKey{"1", "PC-SHORT"};
    Fixture f;
    f.app.session.state.positions = {lng, sht};
    f.app.set_hotkeys({{"Shift+C", "close_half", std::nullopt, std::nullopt},
                       {"Shift+X", "close_position", std::nullopt, std::nullopt}});
    f.app.focus = Focus::PositionsTable;
    // Row 1 is the short of 40, so half of it is a buy of 20 at the ask, 190.5. Looking the
    // position up by symbol would find the long of 100 first and sell 50 instead.
    f.app.positions_view.selected = 1;
    frame(f.app);
    f.broker->calls.clear();
    f.key(ch(U'C'), Modifiers::Shift);
    f.key(ch(U'X'), Modifiers::Shift);
    EXPECT_THAT(f.broker->calls, ElementsAre("place AAPL BUY 20 LIMIT 190.5 DAY - -", "close PC-SHORT AAPL"));
}

// The quote plus the offset must still be a price: an offset that lands on zero or below it
// sends nothing (the bid is 190).
TEST(Hotkeys, NoOrderAtAPriceOfZeroOrLess) {
    // With the bid at 190 the offsets give 190 - 500 = -310 and 190 - 190 = 0. Zero is refused as
    // well, and the message names the computed price so that the trader can see which offset is
    // wrong.
    const struct {
        double offset;
        const char* told;
    } cases[] = {{-500.0, "No order: the price for AAPL would be -310"},
                 {-190.0, "No order: the price for AAPL would be 0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        Fixture f;
        f.app.set_hotkeys({{"Shift+!", "limit_sell", 1.0, c.offset}});
        select_symbol(f, "AAPL");
        f.broker->calls.clear();
        f.key(ch(U'!'));
        EXPECT_THAT(f.broker->calls, IsEmpty());
        EXPECT_EQ(f.app.status_message, c.told);
    }
}

// A broker whose closes are market orders (it sends no quotes): the half close needs no
// quote and sends half of the position, in whole shares, at market.
TEST(Hotkeys, HalfCloseAtMarketWhereTheBrokerHasNoQuotes) {
    Fixture f;
    f.broker->market_closes = true;
    // With the quotes gone, a half close that still looked for a price would refuse, so the order
    // below proves it does not.
    f.app.session.state.quotes.clear();
    f.app.set_hotkeys({{"Shift+C", "close_half", std::nullopt, std::nullopt}});
    f.app.focus = Focus::PositionsTable;
    f.app.positions_view.selected = 0;
    frame(f.app);
    f.broker->calls.clear();
    f.key(ch(U'C'), Modifiers::Shift);
    // The dash after MARKET is the missing price; half of the 100 held is 50.
    EXPECT_THAT(f.broker->calls, ElementsAre("place AAPL SELL 50 MARKET - DAY - -"));
    EXPECT_EQ(f.app.status_message, "Close ½ AAPL ×50 at market → ORD-1");
}

// The price a hotkey sends is the one the footer shows: on the instrument's tick where it is
// known, and never a sum's binary noise (182.35 + 0.1 went out as 182.45000000000002).
TEST(Hotkeys, APriceGoesOutAsItShows) {
    const struct {
        double price;
        std::optional<double> tick;
        double sent;
    } cases[] = {
        {182.35 + 0.1, std::nullopt, 182.45},
        {190.52, 0.05, 190.5},
        {190.53, 0.05, 190.55},
        {0.1 + 0.2, std::nullopt, 0.3},
        {101.3, 0.25, 101.25},
        {1234.0, 5.0, 1235.0},
        {3.14159, 0.0001, 3.1416},
        {7.0, std::nullopt, 7.0},
    };
    for (const auto& c : cases) {
        // Compared exactly, not within a tolerance, since the last binary digits are what is being
        // tested.
        EXPECT_EQ(on_tick(c.price, c.tick), c.sent) << c.price;
        EXPECT_EQ(fmt::format("{}", on_tick(c.price, c.tick)), fmt::format("{}", c.sent));
    }
    Fixture f;
    // The ask of 182.35 plus the offset of 0.1 runs the first case of the table through a real key
    // press.
    f.app.session.state.quotes["AAPL"] = PriceQuote{"AAPL", 182.25, 182.35, 182.3, std::nullopt};
    f.app.set_hotkeys({{"Shift+!", "limit_buy", 1.0, 0.1}});
    select_symbol(f, "AAPL");
    f.broker->calls.clear();
    f.key(ch(U'!'));
    EXPECT_THAT(f.broker->calls, ElementsAre("place AAPL BUY 1 LIMIT 182.45 DAY - -"));
}

TEST(Hotkeys, HalfCloseSendsWholeStepsAndSaysSo) {
    struct Case {
        double position;
        std::optional<double> increment;
        double half;
    };
    // The sign is dropped and the half is rounded down to whole steps: 193 gives 96.5, so 96 in
    // steps of 1, and 250 gives 125, so 100 in steps of 100. Without a known step the half is sent
    // as it is, unless the position is one share or less. Where rounding down would leave nothing,
    // as for 1 in steps of 1, the whole position is closed.
    const Case cases[] = {
        {193, 1.0, 96},
        {193, std::nullopt, 96.5},
        {1, 1.0, 1},
        {1, std::nullopt, 1},
        {-3, 1.0, 1},
        {-3, std::nullopt, 1.5},
        {0.6, 0.1, 0.3},
        {7, 0.01, 3.5},
        {0.001, 0.01, 0.001},
        {250, 100.0, 100},
        {3, 0.5, 1.5},
        // Never more than is held: under one share (or one step) the position closes whole.
        {0.3, std::nullopt, 0.3},
        {-0.3, std::nullopt, 0.3},
        {0.04, 0.1, 0.04},
    };
    for (const auto& c : cases) {
        // This comparison allows a few units in the last place, so the check of the text after the
        // loop is needed to catch a stray digit.
        EXPECT_DOUBLE_EQ(half_quantity(c.position, c.increment), c.half) << c.position;
    }
    // 0.6 / 2 in steps of 0.1 is exactly 0.3 as text, not 0.30000000000000004.
    EXPECT_EQ(fmt::format("{}", half_quantity(0.6, 0.1)), "0.3");

    Fixture f;
    Instrument i;
    i.symbol = "AAPL";
    // The step reaches the hotkey through the instrument's data; without it the same press would
    // send 96.5.
    i.quantityIncrement = 1.0;
    f.app.session.state.apply(event::Instruments{{i}});
    press_close_half(f, position("AAPL", 193));
    EXPECT_THAT(f.broker->calls, ElementsAre("place AAPL SELL 96 LIMIT 190 DAY - -"));
    EXPECT_EQ(f.app.status_message, "Close ½ AAPL ×96 @ 190.00 → ORD-1");
}

// A session whose stream starts at once.
struct ReadyStreamer : BrokerStreamer {
    // Hands back the receiving end of a new channel and a thread that has nothing to do. The
    // thread is a real one, so whoever takes the StreamStart has to join it like any other.
    Result<StreamStart> start() override {
        auto [tx, rx] = Channel<BrokerEvent>::create();
        return StreamStart{std::move(rx), std::thread([] {})};
    }
};

TEST(LoopSteps, ConnectOutcomesTheTraderMustSee) {
    struct Case {
        std::optional<std::string> configured;
        std::string current;
        ConnectResult result;
        std::string status;
        bool reconnecting = false;
    };
    auto session = [](const std::string& current) {
        AppState st;
        Account a, b;
        a.id = "A-1";
        a.paperMoney = true;
        b.id = "B-2";
        b.accountCode = "B2";
        b.paperMoney = true;
        st.apply(event::Accounts{{a, b}, current == "A-1" ? a : b});
        return ConnectResult(
            BrokerSession{std::move(st), std::make_shared<FakeHandle>(), std::make_unique<ReadyStreamer>()});
    };
    std::vector<Case> cases;
    cases.push_back({"A-1", "A-1", session("A-1"), "Connected to fake"});
    cases.push_back({std::nullopt, "B-2", session("B-2"), "Connected to fake"});
    cases.push_back({"A-1", "B-2", session("B-2"), "Connected to fake, but account A-1 was refused — orders go to B2"});
    cases.push_back({std::nullopt, "", std::unexpected(Error::config("Failed to load username from keyring: gone")),
                     "Connection failed: config error: Failed to load username from keyring: gone — press Esc and "
                     "enter user name and password (Enter saves them)"});
    cases.push_back({std::nullopt, "", std::unexpected(Error::login("nope")), "Connection failed: login failed: nope"});
    // A reconnect the keyring cannot serve is tried again, and the trader is told how to help.
    cases.push_back({std::nullopt, "", std::unexpected(Error::config("Failed to load username from keyring: gone")),
                     "Reconnect failed: config error: Failed to load username from keyring: gone — press d, then Esc "
                     "and enter user name and password (Enter saves them) — reconnecting in ",
                     true});
    for (auto& c : cases) {
        test::TempDir dir;
        App app{Config{}};
        app.journal_path = dir.file("orders.db");
        app.config.account.id = c.configured;
        auto [tx, rx] = Channel<ConnectResult>::create();
        ASSERT_TRUE(tx.send(std::move(c.result)));
        app.connect_result = std::move(rx);
        app.connecting = true;
        if (c.reconnecting) app.reconnect = App::Reconnect{1, app.steady_now(), ""};
        take_connect_result(app);
        if (c.reconnecting) {
            EXPECT_THAT(app.status_message, ::testing::StartsWith(c.status));  // then the random wait
        } else {
            EXPECT_EQ(app.status_message, c.status);
        }
        EXPECT_EQ(app.reconnect.has_value(), c.reconnecting);
        do_disconnect(app);
    }
    // The journal threads of the sessions write what they had and end.
    EXPECT_TRUE(finish_order_journals(std::chrono::seconds(10)).empty());
}

}  // namespace
}  // namespace ambrel::tui
