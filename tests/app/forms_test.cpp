// The order entry form, the account switcher and the configuration editor. Runs in a private
// user namespace: saving the editor writes credentials to that namespace's keyring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <keyutils.h>

#include <algorithm>
#include <filesystem>

#include "core/config/credentials.hpp"
#include "core/connectors.hpp"
#include "tests/app/fake_handle.hpp"
#include "tests/app/settle.hpp"
#include "tests/test_util.hpp"
#include "tests/userns_guard.hpp"
#include "tui/app/app.hpp"
#include "tui/app/config_fields.hpp"

namespace ambrel::tui {
namespace {

using term::Key;
using term::KeyCode;
using term::Modifiers;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

KeyCode ch(char32_t c) { return KeyCode::character(c); }

// An App with a fake broker attached and one AAPL quote. The test keeps its own pointer to the
// broker, to change its answers and read its calls.
struct Connected {
    App app{[] {
        Config c;
        c.broker.base_url = "https://dx.test";
        return c;
    }()};
    std::shared_ptr<test::FakeHandle> broker = std::make_shared<test::FakeHandle>();
    Connected() {
        test::attach_broker(app, broker);
        // Bid 190.00, ask 190.50, last 190.25: three different prices, so a test can tell which
        // one the form took.
        app.session.state.quotes["AAPL"] = PriceQuote{"AAPL", 190.0, 190.5, 190.25, std::nullopt};
    }
    // One working AAPL order, highlighted; the broker's calls so far forgotten.
    void select_aapl_order() {
        Order o;
        o.orderId = "1";
        o.instrument = "AAPL";
        app.session.state.orders = {o};
        app.focus = Focus::OrdersTable;
        app.orders_view.selected = 0;
        after_events(app);
        // Work started by after_events must be finished before the calls are cleared, or a late
        // line would turn up in the test's own expectations.
        test::settle(app);
        broker->calls.clear();
    }
    // A key of the form, and what the broker answered to it.
    void oe(KeyCode k, Modifiers m = Modifiers::None) {
        // Goes straight to the form's key handler, past the dispatch by mode, and waits so that an
        // answer is already applied when the test looks.
        order_entry_key(app, k, m);
        test::settle(app);
    }
    void type(const std::string& s) {
        // One key per byte, so this is for ASCII text. The cast keeps a negative char from turning
        // into a huge code point.
        for (char c : s) oe(ch(static_cast<unsigned char>(c)));
    }
};

// With an order highlighted the symbol is known, so the form opens on the quantity with the price
// filled in.
TEST(OrderEntryForm, OpensPrefilledFromTheSelectedOrder) {
    Connected f;
    f.select_aapl_order();
    open_order_entry(f.app, "BUY");
    test::settle(f.app);
    EXPECT_EQ(f.app.mode, InputMode::OrderEntry);
    EXPECT_EQ(f.app.order_entry.symbol, "AAPL");
    EXPECT_EQ(f.app.order_entry.field, OrderField::Qty);
    // A buy takes the ask, 190.50; the sell below takes the bid, 190.00.
    EXPECT_EQ(f.app.order_entry.price, "190.50");
    EXPECT_THAT(f.broker->calls, ElementsAre("subscribe AAPL"));
    // Opened again without closing it first: the side changes and the price is taken anew.
    open_order_entry(f.app, "SELL");
    test::settle(f.app);
    EXPECT_EQ(f.app.order_entry.price, "190.00");
}

// One form is carried through the whole test, so each step starts from the fields the step before
// it left.
TEST(OrderEntryForm, TypingValidatingAndSending) {
    Connected f;
    open_order_entry(f.app, "BUY");
    test::settle(f.app);
    // No order is selected and there is no active symbol, so there is nothing to fill in and
    // typing starts at the symbol.
    EXPECT_EQ(f.app.order_entry.field, OrderField::Symbol);
    f.type(" aapl ");
    // Letters are upper-cased as they are typed, while blanks stay until the order is sent.
    EXPECT_EQ(f.app.order_entry.symbol, " AAPL ");
    EXPECT_EQ(f.app.order_entry.price, "");  // " AAPL " has no quote
    f.oe(Key::Tab);
    f.type("x1");
    // The refused "x" does not block the "1" after it.
    EXPECT_EQ(f.app.order_entry.quantity, "1");
    // A character the field cannot take is refused with a word, not dropped in silence.
    EXPECT_EQ(f.app.order_entry.message, "Qty takes digits and one point — \"x\" not typed");
    f.type("e");
    EXPECT_EQ(f.app.order_entry.message, "Qty takes digits and one point — \"e\" not typed");
    // The first point is taken, the 5 follows, and the second point is refused: "1" becomes "1.5".
    f.type(".5.");
    EXPECT_EQ(f.app.order_entry.quantity, "1.5");
    EXPECT_EQ(f.app.order_entry.message, "Qty takes digits and one point — \".\" not typed");
    // Two Backspaces take "1.5" back to "1", the quantity in the order below.
    f.oe(Key::Backspace);
    f.oe(Key::Backspace);
    f.oe(Key::Tab);
    f.oe(Key::Enter);
    EXPECT_EQ(f.app.order_entry.message, "Enter valid price");
    // A zero is refused with the same words as an empty price.
    f.type("0");
    f.oe(Key::Enter);
    EXPECT_EQ(f.app.order_entry.message, "Enter valid price");
    // Removes the "0", so that the price reads 190.25 and not 0190.25.
    f.oe(Key::Backspace);
    f.type("190.25");
    f.oe(Key::Enter);
    EXPECT_EQ(f.app.order_entry.message, "Sent: ORD-1");
    // Tab off the symbol subscribed it as typed; the order goes out trimmed and upper-cased.
    EXPECT_THAT(f.broker->calls, ElementsAre("subscribe  AAPL ", "place AAPL BUY 1 LIMIT 190.25 DAY - -"));
    EXPECT_EQ(f.app.mode, InputMode::OrderEntry);  // stays open

    // MARKET ignores the price; GTC through the toggle.
    f.broker->calls.clear();
    // Type is two fields on from Price, and TIF is the one after it.
    f.oe(Key::Tab);
    f.oe(Key::Tab);
    f.oe(ch(U' '));  // Type: MARKET
    f.oe(Key::Tab);
    f.oe(Key::Right);  // TIF: GTC
    f.oe(Key::Enter);
    EXPECT_THAT(f.broker->calls, ElementsAre("place AAPL BUY 1 MARKET - GTC - -"));

    // Set directly, because the keys would refuse the second point. This reaches the check made on
    // sending.
    f.app.order_entry.quantity = "1.2.3";
    f.oe(Key::Enter);
    EXPECT_EQ(f.app.order_entry.message, "Enter valid quantity");
    // The quantity is still "1.2.3", yet the message is about the symbol: the symbol is checked
    // first.
    f.app.order_entry.symbol = "  ";
    f.oe(Key::Enter);
    EXPECT_EQ(f.app.order_entry.message, "Enter symbol");
    // The broker's refusal is shown in the form, and the text after "Error: " is the error's own.
    f.broker->place_result = std::unexpected(Error::http("nope"));
    f.app.order_entry.symbol = "aapl";
    f.app.order_entry.quantity = "2";
    f.oe(Key::Enter);
    EXPECT_EQ(f.app.order_entry.message, "Error: HTTP error: nope");
    f.oe(Key::Esc);
    EXPECT_EQ(f.app.mode, InputMode::Normal);
}

// Covers a price emptied by the trader, stepping back from the first field, and opening with no
// broker.
TEST(OrderEntryForm, EmptiedPriceStaysEmptyAndShiftTabGoesBack) {
    Connected f;
    // With no order selected, the form falls back on the active symbol.
    f.app.session.active_symbol = "AAPL";
    open_order_entry(f.app, "BUY");
    test::settle(f.app);
    f.app.order_entry.field = OrderField::Price;
    // "190.50" has six characters, so six presses empty it.
    for (int i = 0; i < 6; ++i) f.oe(Key::Backspace);
    EXPECT_EQ(f.app.order_entry.price, "");  // the trader's field now: not refilled
    // after_events is what puts a quote into an empty price, so it is run here to show that it
    // leaves this one alone.
    after_events(f.app);
    test::settle(f.app);
    EXPECT_EQ(f.app.order_entry.price, "");
    f.type("190");
    EXPECT_EQ(f.app.order_entry.price, "190");
    f.app.order_entry.field = OrderField::Symbol;
    // Stepping back from the first field wraps round to the last, TIF.
    f.oe(Key::BackTab, Modifiers::Shift);
    EXPECT_EQ(f.app.order_entry.field, OrderField::Tif);
    Connected off;
    // Without a handle the form does not open: the mode stays Normal and the status line says why.
    off.app.session.handle.reset();
    open_order_entry(off.app, "SELL");
    EXPECT_EQ(off.app.status_message, "Not connected — press c to connect");
    EXPECT_EQ(off.app.mode, InputMode::Normal);
}

// A new symbol never keeps the old symbol's price: it takes its own quote, or waits for one.
TEST(OrderEntryForm, NoPriceFromALostOrSilentStream) {
    // Each flag is tried alone, as either one must be enough to keep the price out.
    for (const bool lost : {true, false}) {
        Connected f;
        f.app.session.active_symbol = "AAPL";
        (lost ? f.app.session.stream_lost : f.app.session.stream_stale) = true;
        open_order_entry(f.app, "BUY");
        test::settle(f.app);
        EXPECT_EQ(f.app.order_entry.price, "") << lost;
        // Live again: the empty price takes the quote.
        f.app.session.stream_lost = f.app.session.stream_stale = false;
        // The price was left empty by the form and not by the trader, so the next pass may fill it
        // with the ask.
        after_events(f.app);
        test::settle(f.app);
        EXPECT_EQ(f.app.order_entry.price, "190.50") << lost;
    }
}

// A price typed for one symbol is dropped with that symbol, even though the trader typed it.
TEST(OrderEntryForm, ChangingTheSymbolReprices) {
    Connected f;
    f.app.session.active_symbol = "AAPL";
    open_order_entry(f.app, "BUY");
    test::settle(f.app);
    EXPECT_EQ(f.app.order_entry.price, "190.50");
    f.app.order_entry.field = OrderField::Price;
    // Takes the last digit off "190.50"; the "1" then makes it 190.51, a price no quote holds.
    f.oe(Key::Backspace);
    f.type("1");
    EXPECT_EQ(f.app.order_entry.price, "190.51");  // typed by the trader
    f.app.order_entry.field = OrderField::Symbol;
    // Four presses remove "AAPL".
    for (int i = 0; i < 4; ++i) f.oe(Key::Backspace);
    f.type("init");
    EXPECT_EQ(f.app.order_entry.symbol, "INIT");
    // INIT has no quote yet, so the price is empty and 190.51 is gone.
    EXPECT_EQ(f.app.order_entry.price, "");
    // Leaving the symbol field subscribes it and moves to the quantity.
    f.oe(Key::Tab);
    f.type("100");
    f.oe(Key::Enter);
    EXPECT_EQ(f.app.order_entry.message, "Enter valid price");
    // One line for INIT: the partly typed "I", "IN" and "INI" were not subscribed.
    EXPECT_THAT(f.broker->calls, ElementsAre("subscribe AAPL", "subscribe INIT"));

    // The quote arrives between two key presses: the empty price takes it.
    f.app.session.state.quotes["INIT"] = PriceQuote{"INIT", 4.10, 4.20, std::nullopt, std::nullopt};
    // Nobody has typed a price for INIT, so the empty field takes its ask, 4.20.
    after_events(f.app);
    test::settle(f.app);
    EXPECT_EQ(f.app.order_entry.price, "4.20");
    f.oe(Key::Enter);
    test::settle(f.app);
    // The form shows 4.20, but the broker gets a number, which the fake prints as 4.2.
    EXPECT_EQ(f.broker->calls.back(), "place INIT BUY 100 LIMIT 4.2 DAY - -");

    // Closing the form gives the dashboard's symbol its quotes back (a broker with one quote
    // line moved it to the form's symbol).
    f.oe(Key::Esc);
    test::settle(f.app);
    EXPECT_EQ(f.broker->calls.back(), "subscribe AAPL");
}

// Goes through moving the cursor, the block on live accounts, a switch that works and one the
// broker refuses.
TEST(AccountSwitcher, WrapsGuardsAndSwitches) {
    Connected f;
    Account paper, live;
    paper.id = "P";
    paper.paperMoney = true;
    live.id = "L";
    f.app.session.state.apply(event::Accounts{{paper, live}, paper});
    f.app.mode = InputMode::AccountSwitcher;
    // From row 0, Up wraps to the last row, 1, and j from there wraps back to 0.
    account_switcher_key(f.app, Key::Up, Modifiers::None);
    EXPECT_EQ(f.app.account_cursor, 1u);
    account_switcher_key(f.app, ch(U'j'), Modifiers::None);
    EXPECT_EQ(f.app.account_cursor, 0u);
    // Moves to the live account, while allow_live is still off.
    account_switcher_key(f.app, Key::Down, Modifiers::None);
    account_switcher_key(f.app, Key::Enter, Modifiers::None);
    test::settle(f.app);
    EXPECT_EQ(f.app.status_message, "Blocked: L is a live account (enable allow_live to trade live)");
    EXPECT_EQ(f.app.mode, InputMode::AccountSwitcher);
    // The block comes before the broker is asked, and the switcher stays open for another choice.
    EXPECT_TRUE(f.broker->calls.empty());

    // An order held for the old account, to show that a switch empties the session's list.
    Order held;
    held.orderId = "x";
    sync_session_orders(f.app.session.orders, {held});
    // From row 1, k moves up to the paper account.
    account_switcher_key(f.app, ch(U'k'), Modifiers::None);
    account_switcher_key(f.app, Key::Enter, Modifiers::None);
    test::settle(f.app);
    EXPECT_EQ(f.app.status_message, "Switching to P");
    // A switch that worked is followed by a request for the order history.
    EXPECT_THAT(f.broker->calls, ElementsAre("switch P", "history"));
    EXPECT_TRUE(f.app.session.orders.empty());
    EXPECT_EQ(f.app.mode, InputMode::Normal);

    // With live accounts allowed, the refusal now comes from the broker.
    f.app.config.account.allow_live = true;
    f.app.mode = InputMode::AccountSwitcher;
    f.app.account_cursor = 1;
    f.broker->switch_result = std::unexpected(Error::http("down"));
    account_switcher_key(f.app, Key::Enter, Modifiers::None);
    test::settle(f.app);
    EXPECT_EQ(f.app.status_message, "Switch error: HTTP error: down");
    // The switcher closes once the request has gone to the broker, even if the answer is an error;
    // only the block above keeps it open.
    EXPECT_EQ(f.app.mode, InputMode::Normal);
}

// With a [risk] section, a switch to a live account turns trading off until t; a switch to
// a paper account, or one the broker refuses, leaves it as it was.
TEST(AccountSwitcher, ASwitchToALiveAccountDisarms) {
    Connected f;
    // A section with no limit set is enough to bring in the arming of trading.
    f.app.config.risk = RiskConfig{};
    f.app.config.account.allow_live = true;
    Account paper, live;
    paper.id = "P";
    paper.paperMoney = true;
    live.id = "L";
    f.app.session.state.apply(event::Accounts{{paper, live}, paper});
    const auto switch_to = [&](std::size_t row) {
        f.app.mode = InputMode::AccountSwitcher;
        f.app.account_cursor = row;
        account_switcher_key(f.app, Key::Enter, Modifiers::None);
        test::settle(f.app);
    };
    // The refused switch and the one to paper come first, while trading is armed. After the live
    // switch it is off, and they could no longer show that they leave it on.
    f.broker->switch_result = std::unexpected(Error::http("down"));
    switch_to(1);
    EXPECT_TRUE(f.app.risk_gate.armed());
    // An empty Status is a success, so the broker accepts from here on.
    f.broker->switch_result = {};
    switch_to(0);
    EXPECT_TRUE(f.app.risk_gate.armed());
    EXPECT_EQ(f.app.status_message, "Switching to P");
    switch_to(1);
    EXPECT_FALSE(f.app.risk_gate.armed());
    EXPECT_EQ(f.app.status_message, "Switching to L — a live account: trading is off until t arms it");
}

// Below the dashboard's size only the size message is drawn: the popup under it is not on
// screen, and its keys do nothing, Enter least of all.
TEST(Popups, KeysOfAPopupNotOnScreenDoNothing) {
    // HOME points to an empty directory, so a save by the editor would show up as a file there.
    test::TempDir home;
    test::ScopedEnv env{"HOME", home.path().c_str()};
    Connected f;
    Account paper;
    paper.id = "P";
    paper.paperMoney = true;
    // Both accounts are paper, so the block on live accounts could not hide an Enter that got
    // through to the switcher.
    Account other = paper;
    other.id = "Q";
    f.app.session.state.apply(event::Accounts{{paper, other}, paper});
    ui::Buffer small(ui::Rect{0, 0, 40, 10});
    for (const InputMode mode : {InputMode::AccountSwitcher, InputMode::ConfigEditor, InputMode::OrderEntry}) {
        f.app.mode = mode;
        f.app.account_cursor = 1;
        f.app.config_editor = ConfigEditor::from_config(f.app.config);
        // The form opens without a symbol and so subscribes nothing, which keeps `calls` empty for
        // the check after the loop.
        if (mode == InputMode::OrderEntry) open_order_entry(f.app, "BUY");
        // Drawing is what sets `too_small`, so it has to come before the keys are handled.
        render(small, small.area(), f.app);
        ASSERT_TRUE(f.app.too_small);
        // Enter would act and Esc would close the popup; each handle_next call below takes one of
        // them.
        PendingKeys keys{{term::KeyEvent{Key::Enter, Modifiers::None}, term::KeyEvent{Key::Esc, Modifiers::None}}};
        EXPECT_FALSE(handle_next(f.app, keys));
        EXPECT_FALSE(handle_next(f.app, keys));
        test::settle(f.app);
        EXPECT_EQ(f.app.mode, mode) << "the popup took a key while not on screen";
        EXPECT_EQ(f.app.status_message, "Terminal too small — enlarge it; the key did nothing");
    }
    EXPECT_TRUE(f.broker->calls.empty()) << f.broker->calls.front();
    EXPECT_FALSE(std::filesystem::exists(home.file(".config/ambrel/config.toml")));
    // Drawn again, the switcher takes its Enter.
    f.app.mode = InputMode::AccountSwitcher;
    // The cursor is still on row 1 from the loop, so once the switcher is on screen its Enter
    // picks Q.
    ui::Buffer full(ui::Rect{0, 0, 120, 40});
    render(full, full.area(), f.app);
    PendingKeys enter{{term::KeyEvent{Key::Enter, Modifiers::None}}};
    handle_next(f.app, enter);
    test::settle(f.app);
    EXPECT_EQ(f.app.status_message, "Switching to Q");
}

// Gives each test its own HOME and an empty user keyring, the two places the editor saves to.
class ConfigEditorSave : public ::testing::Test {
protected:
    // The keyring outlasts a test, so logins saved by the one before would otherwise still be
    // found.
    void SetUp() override { keyctl_clear(KEY_SPEC_USER_KEYRING); }
    // Must stay above `env`, which takes its path while being built and is destroyed before it.
    test::TempDir home;
    test::ScopedEnv env{"HOME", home.path().c_str()};
};

// Starts from an IBKR configuration and saves DXtrade, so what belonged to the first broker must
// be gone from the file.
TEST_F(ConfigEditorSave, DxTradeSavesFileAndKeyring) {
    Connected f;
    f.app.config.broker.broker_type = BrokerType::Ibkr;
    f.app.config.broker.gateway_address = "1.2.3.4:4002";
    f.app.config.broker.client_id = 9;
    f.app.config_editor = ConfigEditor::from_config(f.app.config);
    EXPECT_EQ(f.app.config_editor.setting("client_id"), "9");
    f.app.mode = InputMode::ConfigEditor;
    // The editor opens on the broker field, where a space moves to the other broker.
    config_editor_key(f.app, ch(U' '), Modifiers::None);  // broker: DXtrade
    config_editor_key(f.app, Key::Tab, Modifiers::None);
    EXPECT_EQ(f.app.config_editor.field, ConfigField{"base_url"});
    f.app.config_editor.setting("base_url") = " https://x.test ";
    // Blanks are treated field by field: they are trimmed from the URL, kept in the user name, and
    // an account of nothing but blanks is saved as no account.
    f.app.config_editor.setting("username") = " me ";
    f.app.config_editor.setting("password") = "pw";
    f.app.config_editor.account = "  ";
    config_editor_key(f.app, Key::Enter, Modifiers::None);
    EXPECT_EQ(f.app.mode, InputMode::Normal);
    EXPECT_EQ(f.app.status_message, "Config saved — reconnect to apply");
    auto saved = Config::parse(test::read_file(home.file(".config/ambrel/config.toml")));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->broker.base_url, "https://x.test");
    // Settings of the broker that was not chosen are left out of the file.
    EXPECT_FALSE(saved->broker.gateway_address);
    EXPECT_FALSE(saved->broker.client_id);
    EXPECT_FALSE(saved->account.id);
    // The login is found under the trimmed URL, the same one the file holds.
    auto creds = load_credentials(credential_platform("https://x.test"));
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->first, " me ");
    EXPECT_EQ(creds->second, "pw");
}

TEST_F(ConfigEditorSave, WritesTheFileItWasLoadedFrom) {
    Connected f;
    // A path set here replaces the default one under HOME, which must then not be written at all.
    f.app.config_path = home.file("elsewhere.toml");
    f.app.config_editor = ConfigEditor::from_config(f.app.config);
    f.app.config_editor.account = "ACC-7";
    config_editor_key(f.app, Key::Enter, Modifiers::None);
    EXPECT_EQ(f.app.status_message, "Config saved — reconnect to apply");
    auto saved = Config::parse(test::read_file(home.file("elsewhere.toml")));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->account.id, "ACC-7");
    EXPECT_FALSE(std::filesystem::exists(home.file(".config/ambrel/config.toml")));
}

// Settings the editor has no field for are written back as they were read.
TEST_F(ConfigEditorSave, KeepsTheGlyphsSetting) {
    // Two values, so that at least one differs from the default a lost setting would come back as.
    for (const GlyphsSetting glyphs : {GlyphsSetting::Console, GlyphsSetting::Unicode}) {
        Connected f;
        f.app.config.tui.glyphs = glyphs;
        f.app.config_path = home.file("glyphs.toml");
        f.app.config_editor = ConfigEditor::from_config(f.app.config);
        config_editor_key(f.app, Key::Enter, Modifiers::None);
        auto saved = Config::parse(test::read_file(home.file("glyphs.toml")));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->tui.glyphs, glyphs);
    }
}

// The focused value shows a typed trailing space before the cursor: a hidden space in a user
// name is a login failure nobody can see.
TEST_F(ConfigEditorSave, FocusedValueShowsTrailingSpaces) {
    Connected f;
    f.app.config_editor = ConfigEditor::from_config(f.app.config);
    f.app.mode = InputMode::ConfigEditor;
    f.app.config_editor.field = ConfigField{"username"};
    // Two blanks are typed, and the row must show both of them right before the cursor.
    for (char c : std::string("bob  ")) config_editor_key(f.app, ch(static_cast<unsigned char>(c)), Modifiers::None);
    ui::Buffer buf(ui::Rect{0, 0, 80, 24});
    render(buf, buf.area(), f.app);
    const auto rows = buf.to_strings();
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& r) {
        return r.find("Username  bob  ▌") != std::string::npos;
    })) << ::testing::PrintToString(rows);
}

// The chosen broker's required setting is checked on saving, and a broker without a password must
// not write a login.
TEST_F(ConfigEditorSave, IbkrNeedsAGatewayAndLeavesTheKeyringAlone) {
    Connected f;
    f.app.config_editor = ConfigEditor::from_config(f.app.config);
    f.app.config_editor.broker = BrokerType::Ibkr;
    config_editor_key(f.app, Key::Enter, Modifiers::None);
    EXPECT_EQ(f.app.config_editor.message, "Gateway address is required");
    f.app.config_editor.setting("gateway_address") = "127.0.0.1:4002";
    f.app.config_editor.field = ConfigField{"client_id"};
    config_editor_key(f.app, ch(U'7'), Modifiers::None);
    // The client id takes digits, so the "x" is dropped and "7" stays.
    config_editor_key(f.app, ch(U'x'), Modifiers::None);
    EXPECT_EQ(f.app.config_editor.setting("client_id"), "7");
    // A step back can arrive as Tab with Shift or as BackTab; this is the first form, and the
    // other tests use the second.
    config_editor_key(f.app, Key::Tab, Modifiers::Shift);
    EXPECT_EQ(f.app.config_editor.field, ConfigField{"gateway_address"});
    config_editor_key(f.app, Key::Enter, Modifiers::None);
    EXPECT_EQ(f.app.config.broker.client_id, 7);
    // The URL of the broker no longer chosen is cleared from the running configuration too.
    EXPECT_EQ(f.app.config.broker.base_url, "");
    // No login was stored under the old URL, nor under the empty one that replaced it.
    EXPECT_FALSE(load_credentials(credential_platform("https://dx.test")));
    EXPECT_FALSE(stored_user(credential_platform("")));

    // The same check from the other side: DXtrade without a URL is refused.
    f.app.config_editor.broker = BrokerType::DxTrade;
    f.app.config_editor.setting("base_url") = "";
    config_editor_key(f.app, Key::Enter, Modifiers::None);
    EXPECT_EQ(f.app.config_editor.message, "URL is required");
}

// A broker's own fields are its connector's settings, in their order and only for it: the editor
// names no broker of its own.
TEST(ConfigEditorFields, EachBrokersFieldsAreItsConnectorsSettings) {
    for (const ConnectorInfo& c : connectors()) {
        std::vector<std::string_view> shown;
        for (const ConfigFieldRow& row : config_fields()) {
            if (row.only_for == c.type) shown.push_back(row.field.key);
        }
        std::vector<std::string_view> settings;
        for (const ConnectorSetting& s : c.settings) settings.push_back(s.key);
        // Comparing the vectors checks the order as well as the names.
        EXPECT_EQ(shown, settings) << c.display_name;
    }
    // Stays 0 if there is no row for the broker, and the comparison below then fails.
    std::size_t choices = 0;
    for (const ConfigFieldRow& row : config_fields()) {
        if (row.field == ConfigField::Broker) choices = row.choices();
    }
    EXPECT_EQ(choices, connectors().size());
}

// Tab walks the fields shown for the chosen broker, in this order, and Shift+Tab walks back.
TEST(ConfigEditorFields, TabVisitsTheFieldsOfTheChosenBroker) {
    using F = ConfigField;
    const F url{"base_url"}, username{"username"}, password{"password"}, gateway{"gateway_address"},
        client_id{"client_id"};
    struct Case {
        BrokerType broker;
        std::vector<ConfigField> forward;
    };
    // Each list ends with Broker, where the walk starts, so it describes exactly one full round.
    const Case cases[] = {
        {BrokerType::DxTrade,
         {url, username, password, F::Account, F::AllowLive, F::DebugLog, F::MaxQuantity, F::MaxNotional, F::PriceBand,
          F::DuplicateWindow, F::LossLimit, F::StartDisarmed, F::Broker}},
        {BrokerType::Ibkr,
         {gateway, client_id, F::Account, F::AllowLive, F::DebugLog, F::MaxQuantity, F::MaxNotional, F::PriceBand,
          F::DuplicateWindow, F::LossLimit, F::StartDisarmed, F::Broker}},
    };
    for (const Case& c : cases) {
        Connected f;
        f.app.config_editor.broker = c.broker;
        std::vector<ConfigField> seen;
        // As many Tabs as there are fields bring the focus back to where it began.
        for (std::size_t i = 0; i < c.forward.size(); ++i) {
            config_editor_key(f.app, Key::Tab, Modifiers::None);
            seen.push_back(f.app.config_editor.field);
        }
        EXPECT_EQ(seen, c.forward);
        std::vector<ConfigField> back;
        for (std::size_t i = 0; i < c.forward.size(); ++i) {
            // Noted before the step here, and after it on the way forward. The walk back therefore
            // starts with Broker, and reversed it equals the forward list.
            back.push_back(f.app.config_editor.field);
            config_editor_key(f.app, Key::BackTab, Modifiers::Shift);
        }
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(back, c.forward);
        // Checks both directions: a field the walk reached must count as shown, and one it missed
        // must not.
        for (const ConfigFieldRow& entry : config_fields()) {
            EXPECT_EQ(entry.shown_for(c.broker), std::find(seen.begin(), seen.end(), entry.field) != seen.end())
                << entry.label;
        }
    }
}

// Each field drawn for a broker, and no field of the other broker.
TEST(ConfigEditorFields, DrawsTheLabelsOfTheChosenBroker) {
    for (const BrokerType broker : {BrokerType::DxTrade, BrokerType::Ibkr}) {
        Connected f;
        f.app.mode = InputMode::ConfigEditor;
        f.app.config_editor.broker = broker;
        ui::Buffer buf(ui::Rect{0, 0, 80, 24});
        render(buf, buf.area(), f.app);
        std::string screen;
        // The rows are joined so that one search covers the whole screen, for labels that must be
        // there and for those that must not.
        for (const std::string& row : buf.to_strings()) screen += row + "\n";
        for (const ConfigFieldRow& entry : config_fields()) {
            EXPECT_EQ(entry.shown_for(broker), screen.find(entry.label) != std::string::npos) << entry.label << screen;
        }
    }
}

// What is typed into each field is what the saved configuration gives back: no field's keys
// land in another field's value.
TEST_F(ConfigEditorSave, EveryFieldRoundTripsThroughTheFile) {
    struct Case {
        BrokerType broker;
        std::vector<std::pair<ConfigField, std::string>> typed;
    };
    // Lies inside the temporary home, so a log opened there stays out of the real one.
    const std::string log = home.file("debug.log");
    const Case cases[] = {
        {BrokerType::DxTrade,
         {{ConfigField{"base_url"}, "https://dx.example"},
          {ConfigField{"username"}, "alice"},
          {ConfigField{"password"}, "s3cret"},
          {ConfigField::Account, "ACC-1"},
          {ConfigField::DebugLog, log},
          {ConfigField::MaxQuantity, "1000"},
          {ConfigField::MaxNotional, "50000.5"},
          {ConfigField::PriceBand, "2.5"},
          {ConfigField::DuplicateWindow, "800"},
          {ConfigField::LossLimit, "2000"}}},
        {BrokerType::Ibkr,
         {{ConfigField{"gateway_address"}, "127.0.0.1:4002"},
          {ConfigField{"client_id"}, "42"},
          {ConfigField::Account, "U123"},
          {ConfigField::DebugLog, log}}},
    };
    for (const Case& c : cases) {
        Connected f;
        f.app.config_editor = ConfigEditor::from_config(f.app.config);
        ConfigEditor& e = f.app.config_editor;
        // The URL from the configuration is already filled in, and typing would add to it. Rows
        // without text, such as a toggle, give null and are passed over.
        for (const ConfigFieldRow& entry : config_fields()) {
            if (std::string* text = field_text(e, entry)) text->clear();
        }
        // There are two brokers, so one press is enough, and none is needed if the right one is
        // already chosen.
        if (e.broker != c.broker) config_editor_key(f.app, ch(U' '), Modifiers::None);
        // The arrows flip it too: twice is back where it was.
        config_editor_key(f.app, Key::Left, Modifiers::None);
        config_editor_key(f.app, Key::Right, Modifiers::None);
        ASSERT_EQ(e.broker, c.broker);
        // Each field in the list must be one shown for this broker, or the Tabs would go round
        // without end.
        for (const auto& [field, text] : c.typed) {
            while (e.field != field) config_editor_key(f.app, Key::Tab, Modifiers::None);
            for (char ch8 : text) config_editor_key(f.app, ch(static_cast<unsigned char>(ch8)), Modifiers::None);
        }
        while (e.field != ConfigField::AllowLive) config_editor_key(f.app, Key::Tab, Modifiers::None);
        // allow_live starts off, so one press turns it on.
        config_editor_key(f.app, ch(U' '), Modifiers::None);
        config_editor_key(f.app, Key::Enter, Modifiers::None);
        ASSERT_EQ(f.app.mode, InputMode::Normal) << e.message;

        auto saved = Config::parse(test::read_file(home.file(".config/ambrel/config.toml")));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->broker.broker_type, c.broker);
        EXPECT_TRUE(saved->account.allow_live);
        // from_config brings back the user name and password as well, which the editor keeps in
        // the keyring.
        const ConfigEditor reread = ConfigEditor::from_config(*saved);
        for (const auto& [field, text] : c.typed) {
            const ConfigFieldRow& entry = config_field(field);
            EXPECT_EQ(*field_text(reread, entry), text) << entry.label;
        }
    }
}

// The risk limits typed into the editor: only numbers go in, a value that cannot stand is
// refused naming its key with nothing saved, and a saved limit holds from the next order on.
TEST_F(ConfigEditorSave, RiskLimitsAreCheckedSavedAndApplyToTheNextOrder) {
    Connected f;
    f.app.session.state.positions = {};
    f.app.config.broker.broker_type = BrokerType::Ibkr;
    // The gateway is set so that saving gets past the broker's own required setting and reaches
    // the limits.
    f.app.config.broker.gateway_address = "127.0.0.1:4002";
    // A limit buy of 5 shares on Shift+!, which gives the test an order of known size.
    f.app.set_hotkeys({{"Shift+!", "limit_buy", 5.0, std::nullopt}});
    f.select_aapl_order();

    // Opens the editor with Esc, goes to the field, empties it, types the text and presses Enter.
    // If the value is refused, the editor stays open and the caller has to close it.
    auto edit = [&](ConfigField field, const std::string& text) {
        normal_key(f.app, Key::Esc, Modifiers::None);
        ConfigEditor& e = f.app.config_editor;
        while (e.field != field) config_editor_key(f.app, Key::Tab, Modifiers::None);
        while (!(e.*config_field(field).text).empty()) config_editor_key(f.app, Key::Backspace, Modifiers::None);
        for (char c : text) config_editor_key(f.app, ch(static_cast<unsigned char>(c)), Modifiers::None);
        config_editor_key(f.app, Key::Enter, Modifiers::None);
    };
    struct Bad {
        ConfigField field;
        std::string typed;
        std::string message;
    };
    // Each value can be typed, as the keys check single characters: "1.2.3" is made of allowed
    // ones. The value as a whole is judged on saving.
    const Bad bad[] = {
        {ConfigField::MaxQuantity, "0", "invalid value for `risk.max_order_quantity`: 0, expected a positive number"},
        {ConfigField::PriceBand, "150", "invalid value for `risk.price_band_percent`: 150, expected at most 100"},
        {ConfigField::LossLimit, "1.2.3", "invalid value for `risk.daily_loss_limit`: 1.2.3 is not a number"},
        {ConfigField::DuplicateWindow, "0",
         "invalid value for `risk.duplicate_window_ms`: 0, expected a positive number"},
    };
    for (const Bad& b : bad) {
        edit(b.field, b.typed);
        EXPECT_EQ(f.app.mode, InputMode::ConfigEditor);
        EXPECT_EQ(f.app.config_editor.message, b.message);
        // A refused value changes neither the running configuration nor the file.
        EXPECT_FALSE(f.app.config.risk);
        EXPECT_FALSE(std::filesystem::exists(home.file(".config/ambrel/config.toml")));
        // Closes the editor, because the next edit opens it from Normal mode.
        config_editor_key(f.app, Key::Esc, Modifiers::None);
    }

    // Letters do not go into a number; the window takes no decimal point.
    edit(ConfigField::MaxQuantity, "1x0");
    ASSERT_EQ(f.app.mode, InputMode::Normal) << f.app.config_editor.message;
    ASSERT_TRUE(f.app.config.risk);
    // The "x" is dropped, so "1x0" reads 10.
    EXPECT_EQ(f.app.config.risk->max_order_quantity, 10.0);
    edit(ConfigField::DuplicateWindow, "8.5");
    // The point is dropped, so "8.5" becomes 85 and not 8 or 9.
    EXPECT_EQ(f.app.config.risk->duplicate_window_ms, 85u);
    auto saved = Config::parse(test::read_file(home.file(".config/ambrel/config.toml")));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->risk, f.app.config.risk);

    // 5 is within 10: it goes. Lowered to 4, the next order is refused.
    normal_key(f.app, ch(U'!'), Modifiers::Shift);
    // The first order has to be with the broker before the limit is lowered, or it could be judged
    // by the new one.
    test::settle(f.app);
    edit(ConfigField::MaxQuantity, "4");
    normal_key(f.app, ch(U'!'), Modifiers::Shift);
    test::settle(f.app);
    EXPECT_EQ(f.app.status_message, "Refused: 5 shares above max_order_quantity 4");
    // Only the first order is there: the refused one never reached the broker.
    EXPECT_THAT(f.broker->calls, ElementsAre("place AAPL BUY 5 LIMIT 190.5 DAY - -"));

    // The start toggle; every limit emptied keeps the section, and with it the arm key.
    normal_key(f.app, Key::Esc, Modifiers::None);
    // Still refers to the editor after it is closed and opened again, since `config_editor` is a
    // member of the App.
    ConfigEditor& e = f.app.config_editor;
    while (e.field != ConfigField::StartDisarmed) config_editor_key(f.app, Key::Tab, Modifiers::None);
    config_editor_key(f.app, ch(U' '), Modifiers::None);
    EXPECT_TRUE(e.start_disarmed);
    config_editor_key(f.app, Key::Enter, Modifiers::None);
    EXPECT_TRUE(f.app.config.risk->start_disarmed);
    for (ConfigField field : {ConfigField::MaxQuantity, ConfigField::DuplicateWindow}) edit(field, "");
    normal_key(f.app, Key::Esc, Modifiers::None);
    while (e.field != ConfigField::StartDisarmed) config_editor_key(f.app, Key::Tab, Modifiers::None);
    // Right flips the toggle as a space does, which puts it back to off.
    config_editor_key(f.app, Key::Right, Modifiers::None);
    config_editor_key(f.app, Key::Enter, Modifiers::None);
    // The section is present with nothing set, which is not the same as having no section.
    EXPECT_EQ(f.app.config.risk, RiskConfig{});
}

// Without a [risk] section, saving an editor with no limit set adds none.
TEST_F(ConfigEditorSave, NoLimitsAddNoSection) {
    Connected f;
    f.app.config_editor = ConfigEditor::from_config(f.app.config);
    f.app.mode = InputMode::ConfigEditor;
    config_editor_key(f.app, Key::Enter, Modifiers::None);
    ASSERT_EQ(f.app.mode, InputMode::Normal) << f.app.config_editor.message;
    // Checked in memory and then in the file, where even an empty [risk] heading would count as a
    // section.
    EXPECT_FALSE(f.app.config.risk);
    EXPECT_THAT(test::read_file(home.file(".config/ambrel/config.toml")), Not(HasSubstr("[risk]")));
}

// The editor shows and saves the login of this process, whatever user another instance
// saved for the same platform since.
TEST_F(ConfigEditorSave, OpensWithThisProcesssUserAndRemembersTheOneItSaves) {
    Connected f;
    const std::string platform = credential_platform(f.app.config.broker.base_url);
    ASSERT_TRUE(save_credentials(platform, "me", "secret"));
    // Names the login this process uses. The save after it makes another user the latest for the
    // platform, so the editor has to go by this name.
    f.app.config.broker.login_user = "me";
    ASSERT_TRUE(save_credentials(platform, "someone-else", "theirs"));
    normal_key(f.app, Key::Esc, Modifiers::None);
    ASSERT_EQ(f.app.mode, InputMode::ConfigEditor);
    EXPECT_EQ(f.app.config_editor.setting("username"), "me");
    EXPECT_EQ(f.app.config_editor.setting("password"), "secret");
    // The password is left as loaded, so it is saved again under the new user name.
    f.app.config_editor.setting("username") = "me-too";
    config_editor_key(f.app, Key::Enter, Modifiers::None);
    ASSERT_EQ(f.app.mode, InputMode::Normal);
    EXPECT_EQ(f.app.config.broker.login_user, "me-too");
    // Asks for the user by name, as the platform now has several.
    EXPECT_EQ(load_credentials(platform, "me-too")->second, "secret");
}

// The closed editor keeps no secret: user name and password come from the store when it
// opens and are wiped when it closes, by Esc or by saving.
TEST_F(ConfigEditorSave, HoldsTheCredentialsOnlyWhileOpen) {
    Connected f;
    const std::string platform = credential_platform(f.app.config.broker.base_url);
    ASSERT_TRUE(save_credentials(platform, "me", "secret"));
    // The login is already stored, but an editor that has not been opened must not hold it.
    EXPECT_EQ(f.app.config_editor.setting("username"), "");
    EXPECT_EQ(f.app.config_editor.setting("password"), "");
    normal_key(f.app, Key::Esc, Modifiers::None);
    ASSERT_EQ(f.app.mode, InputMode::ConfigEditor);
    EXPECT_EQ(f.app.config_editor.setting("username"), "me");
    EXPECT_EQ(f.app.config_editor.setting("password"), "secret");
    config_editor_key(f.app, Key::Esc, Modifiers::None);
    EXPECT_EQ(f.app.mode, InputMode::Normal);
    EXPECT_EQ(f.app.config_editor.setting("username"), "");
    EXPECT_EQ(f.app.config_editor.setting("password"), "");

    // Opened again, the editor has to read the store afresh, because closing it wiped both values.
    normal_key(f.app, Key::Esc, Modifiers::None);
    EXPECT_EQ(f.app.config_editor.setting("password"), "secret");
    config_editor_key(f.app, Key::Enter, Modifiers::None);
    EXPECT_EQ(f.app.mode, InputMode::Normal);
    EXPECT_EQ(f.app.config_editor.setting("password"), "");
    // Saving wipes the editor's copy, not the stored one: the password must be written before it
    // is cleared.
    EXPECT_EQ(load_credentials(platform)->second, "secret");
}

}  // namespace
}  // namespace ambrel::tui

// The whole run goes inside the private namespace, because the fixture clears the user keyring
// before each test; outside it, that would be the keyring of whoever runs the tests.
int main(int argc, char** argv) { return ambrel::test::run_tests_in_private_user_namespace(argc, argv); }
