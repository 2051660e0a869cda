// The `[risk]` gate between every order key and the broker: which orders it lets through,
// what it says about the others, and that nothing it holds back reaches the broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "tests/app/fake_handle.hpp"
#include "tests/app/settle.hpp"
#include "tests/test_util.hpp"
#include "tui/app/app.hpp"
#include "tui/debug_log.hpp"

namespace ambrel::tui {
namespace {

using namespace std::chrono_literals;
using term::Key;
using term::KeyCode;
using term::Modifiers;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

KeyCode ch(char32_t c) { return KeyCode::character(c); }

Position position(const std::string& symbol, double qty, const std::string& uid) {
    Position p;
    p.symbol = symbol;
    p.quantity = qty;
    p.uid = uid;
    return p;
}

// A connected app holding 100 AAPL (bid 190, ask 190.5) with the day's P&L at −550, on a
// clock and a calendar the test moves.
struct Gated {
    App app;
    std::shared_ptr<test::FakeHandle> broker = std::make_shared<test::FakeHandle>();
    std::chrono::steady_clock::time_point now{};
    std::chrono::sys_days today{std::chrono::year{2026} / 12 / 14};

    explicit Gated(std::optional<RiskConfig> risk) : app(config(std::move(risk))) {
        app.steady_now = [this] { return now; };
        app.local_today = [this] { return today; };
        test::attach_broker(app, broker);
        Account a;
        a.id = "ACC";
        a.paperMoney = true;
        app.session.state.apply(event::Accounts{{a}, a});
        app.session.state.positions = {position("AAPL", 100, "u-1"), position("TSLA", -3, "u-2")};
        app.session.state.quotes["AAPL"] = PriceQuote{"AAPL", 190.0, 190.5, 190.25, std::nullopt};
        set_pnl(-300, -250);
        app.set_hotkeys({{"Shift+!", "limit_buy", 12.0, std::nullopt},
                         {"Shift+@", "limit_buy", 1.0, 5.0},
                         {"Alt+1", "limit_sell", 50.0, std::nullopt},
                         {"Shift+C", "close_half", std::nullopt, std::nullopt},
                         {"Shift+X", "close_position", std::nullopt, std::nullopt}});
        app.focus = Focus::PositionsTable;
        app.positions_view.selected = 0;
        frame();
        broker->calls.clear();
    }

    static Config config(std::optional<RiskConfig> risk) {
        Config c;
        c.broker.base_url = "https://dx.test";
        c.risk = std::move(risk);
        return c;
    }
    // The day's closed and open P&L (no day net figure: the gate adds these two).
    void set_pnl(std::optional<double> realized, std::optional<double> open) {
        AccountMetrics m;
        m.dayClosedPl = realized;
        m.dayOpenPl = open;
        app.session.state.metrics = m;
    }
    void frame() {
        after_events(app);
        test::settle(app);
    }
    void key(KeyCode code, Modifiers mods = Modifiers::None) {
        normal_key(app, code, mods);
        test::settle(app);
    }
    // The order form: symbol AAPL, the side, quantity, type and price given, then Enter.
    void form(const std::string& side, const std::string& qty, const std::string& type, const std::string& price) {
        open_order_entry(app, side);
        app.order_entry.quantity = qty;
        app.order_entry.order_type = type;
        app.order_entry.price = price;
        app.order_entry.price_from_quote = false;
        order_entry_key(app, Key::Enter, Modifiers::None);
        test::settle(app);
        app.mode = InputMode::Normal;
    }
    // What the trader was told: the form's line after a form order, else the footer.
    std::string told() const { return app.order_entry.message.empty() ? app.status_message : app.order_entry.message; }
    // The broker calls that send or close an order.
    std::vector<std::string> orders() const {
        std::vector<std::string> out;
        for (const std::string& c : broker->calls) {
            if (c.starts_with("place") || c.starts_with("close") || c.starts_with("cancel")) out.push_back(c);
        }
        return out;
    }
};

enum class Path { HotkeyBuy, HotkeyBuyOffset, HotkeySellReduces, FormLimit, FormMarket, CloseHalf, XClose, CloseKey };

void act(Gated& g, Path path, const std::string& side = "BUY", const std::string& qty = "",
         const std::string& price = "") {
    switch (path) {
        case Path::HotkeyBuy:
            g.key(ch(U'!'), Modifiers::Shift);
            break;
        case Path::HotkeyBuyOffset:
            g.key(ch(U'@'), Modifiers::Shift);
            break;
        case Path::HotkeySellReduces:
            g.key(ch(U'1'), Modifiers::Alt);
            break;
        case Path::FormLimit:
            g.form(side, qty, "LIMIT", price);
            break;
        case Path::FormMarket:
            g.form(side, qty, "MARKET", "");
            break;
        case Path::CloseHalf:
            g.key(ch(U'C'), Modifiers::Shift);
            break;
        case Path::XClose:
            g.key(ch(U'x'));
            break;
        case Path::CloseKey:
            g.key(ch(U'X'), Modifiers::Shift);
            break;
    }
}

RiskConfig limits(void (*set)(RiskConfig&)) {
    RiskConfig r;
    set(r);
    return r;
}

// Rule × order kind × opening or closing × quote present or not: what goes out, and what the
// trader reads when nothing does.
TEST(RiskGate, EachRuleOnEveryKindOfOrder) {
    const RiskConfig quantity = limits([](RiskConfig& r) { r.max_order_quantity = 10; });
    const RiskConfig thousand = limits([](RiskConfig& r) { r.max_order_quantity = 1000; });
    const RiskConfig notional = limits([](RiskConfig& r) { r.max_order_notional = 1000; });
    const RiskConfig band = limits([](RiskConfig& r) { r.price_band_percent = 1; });
    const RiskConfig loss = limits([](RiskConfig& r) { r.daily_loss_limit = 500; });
    const RiskConfig roomy_loss = limits([](RiskConfig& r) { r.daily_loss_limit = 600; });
    struct Case {
        const char* name;
        RiskConfig risk;
        Path path;
        std::string side, qty, price;
        bool quote;
        // The broker call it makes, or empty when it sends nothing; then `told` is the text.
        std::string sent;
        std::string told;
    };
    const Case cases[] = {
        {"quantity: hotkey above", quantity, Path::HotkeyBuy, "", "", "", true, "",
         "Refused: 12 shares above max_order_quantity 10"},
        {"quantity: form above, figures grouped", thousand, Path::FormLimit, "BUY", "1200", "190.5", true, "",
         "Refused: 1,200 shares above max_order_quantity 1,000"},
        {"quantity: form at the limit", thousand, Path::FormLimit, "BUY", "1000", "190.5", true,
         "place AAPL BUY 1000 LIMIT 190.5 DAY - -", ""},
        {"quantity: a sell that reduces the long", quantity, Path::HotkeySellReduces, "", "", "", true,
         "place AAPL SELL 50 LIMIT 190 DAY - -", ""},
        {"quantity: a sell that turns it short opens", quantity, Path::FormLimit, "SELL", "150", "190", true, "",
         "Refused: 150 shares above max_order_quantity 10"},
        {"quantity: half close", quantity, Path::CloseHalf, "", "", "", true, "place AAPL SELL 50 LIMIT 190 DAY - -",
         ""},
        {"quantity: x closes", quantity, Path::XClose, "", "", "", true, "close u-1 AAPL", ""},
        {"quantity: close key", quantity, Path::CloseKey, "", "", "", false, "close u-1 AAPL", ""},

        {"notional: limit above", notional, Path::FormLimit, "BUY", "6", "190.5", true, "",
         "Refused: notional 1,143.00 above max_order_notional 1,000"},
        {"notional: limit below", notional, Path::FormLimit, "BUY", "5", "190.5", true,
         "place AAPL BUY 5 LIMIT 190.5 DAY - -", ""},
        {"notional: limit without quote is priced by itself", notional, Path::FormLimit, "BUY", "5", "190.5", false,
         "place AAPL BUY 5 LIMIT 190.5 DAY - -", ""},
        {"notional: market at the ask", notional, Path::FormMarket, "BUY", "6", "", true, "",
         "Refused: notional 1,143.00 above max_order_notional 1,000"},
        {"notional: market sell at the bid", notional, Path::FormMarket, "SELL", "106", "", true, "",
         "Refused: notional 20,140.00 above max_order_notional 1,000"},
        {"notional: market without quote", notional, Path::FormMarket, "BUY", "1", "", false, "",
         "Refused: no live quote for AAPL to value the order against max_order_notional 1,000"},
        {"notional: x closes without quote", notional, Path::XClose, "", "", "", false, "close u-1 AAPL", ""},

        {"band: limit outside", band, Path::FormLimit, "BUY", "1", "193", true, "",
         "Refused: price 193 is 1.45% from the mid 190.25, outside price_band_percent 1"},
        {"band: limit inside", band, Path::FormLimit, "BUY", "1", "191", true, "place AAPL BUY 1 LIMIT 191 DAY - -",
         ""},
        {"band: limit without quote", band, Path::FormLimit, "BUY", "1", "191", false, "",
         "Refused: no live quote for AAPL to check price_band_percent 1"},
        {"band: market has no price to check", band, Path::FormMarket, "BUY", "1", "", false,
         "place AAPL BUY 1 MARKET - DAY - -", ""},
        {"band: hotkey offset outside", band, Path::HotkeyBuyOffset, "", "", "", true, "",
         "Refused: price 195.5 is 2.76% from the mid 190.25, outside price_band_percent 1"},
        {"band: a reducing sell far off goes", band, Path::FormLimit, "SELL", "50", "150", true,
         "place AAPL SELL 50 LIMIT 150 DAY - -", ""},

        {"loss: opening hotkey", loss, Path::HotkeyBuy, "", "", "", true, "",
         "Refused: day's P&L -550.00 reached daily_loss_limit 500 — only closing orders until tomorrow"},
        {"loss: opening market order", loss, Path::FormMarket, "BUY", "1", "", false, "",
         "Refused: day's P&L -550.00 reached daily_loss_limit 500 — only closing orders until tomorrow"},
        {"loss: reducing sell", loss, Path::HotkeySellReduces, "", "", "", true, "place AAPL SELL 50 LIMIT 190 DAY - -",
         ""},
        {"loss: half close", loss, Path::CloseHalf, "", "", "", true, "place AAPL SELL 50 LIMIT 190 DAY - -", ""},
        {"loss: x closes", loss, Path::XClose, "", "", "", true, "close u-1 AAPL", ""},
        {"loss: above the limit", roomy_loss, Path::HotkeyBuy, "", "", "", true,
         "place AAPL BUY 12 LIMIT 190.5 DAY - -", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gated g(c.risk);
        if (!c.quote) g.app.session.state.quotes.erase("AAPL");
        act(g, c.path, c.side, c.qty, c.price);
        if (c.sent.empty()) {
            EXPECT_THAT(g.orders(), IsEmpty());
            EXPECT_EQ(g.told(), c.told);
        } else {
            EXPECT_THAT(g.orders(), ElementsAre(c.sent)) << g.told();
        }
    }
}

// Without a [risk] section nothing is checked and the arm key changes nothing.
TEST(RiskGate, WithoutTheSectionEveryOrderGoesOut) {
    Gated g(std::nullopt);
    g.app.config.hotkeys[0].quantity = 1e6;
    g.app.set_hotkeys(g.app.config.hotkeys);
    g.key(ch(U't'));
    EXPECT_EQ(g.app.status_message, "Trading is always on — a [risk] section in the configuration adds arming");
    EXPECT_TRUE(g.app.risk_gate.armed());
    for (int i = 0; i < 2; ++i) g.key(ch(U'!'), Modifiers::Shift);
    g.form("BUY", "5", "MARKET", "");
    EXPECT_THAT(g.orders(),
                ElementsAre("place AAPL BUY 1000000 LIMIT 190.5 DAY - -", "place AAPL BUY 1000000 LIMIT 190.5 DAY - -",
                            "place AAPL BUY 5 MARKET - DAY - -"));
    EXPECT_THAT(footer_help(g.app), Not(HasSubstr("t:arm")));
}

// Disarmed, no order key sends anything — every hotkey action, x on a position and the form —
// while a cancel still goes; t arms and the same key then sends.
TEST(RiskGate, DisarmedEveryOrderKeyAnswersAndArmingSends) {
    RiskConfig risk;
    risk.start_disarmed = true;
    Gated g(risk);
    EXPECT_FALSE(g.app.risk_gate.armed());
    EXPECT_THAT(footer_help(g.app), HasSubstr("t:arm/disarm"));
    const std::string off = "trading is off — press t to arm";
    for (const Hotkey& h : g.app.hotkeys) {
        SCOPED_TRACE(h.binding.key);
        g.app.status_message.clear();
        const auto parsed = parse_hotkey_key(h.binding.key);
        g.key(ch(static_cast<unsigned char>(parsed->name[0])),
              parsed->alt ? Modifiers::Alt : (parsed->shift ? Modifiers::Shift : Modifiers::None));
        EXPECT_EQ(g.app.status_message, off);
    }
    std::vector<HotkeyAction> tried;
    for (const Hotkey& h : g.app.hotkeys) tried.push_back(h.action->action);
    // The flatten and cancel actions ask first; disarmed, their y sends no close (BulkKeys).
    const HotkeyAction asking[] = {HotkeyAction::CancelSymbol, HotkeyAction::FlattenSymbol, HotkeyAction::CancelAll,
                                   HotkeyAction::FlattenAll};
    for (const HotkeyActionRow& row : hotkey_actions()) {
        if (std::find(std::begin(asking), std::end(asking), row.action) != std::end(asking)) continue;
        EXPECT_NE(std::find(tried.begin(), tried.end(), row.action), tried.end()) << row.name << " not tried";
    }
    g.key(ch(U'x'));
    EXPECT_EQ(g.app.status_message, off);
    g.form("BUY", "1", "LIMIT", "190.5");
    EXPECT_EQ(g.app.order_entry.message, off);
    EXPECT_THAT(g.orders(), IsEmpty());

    Order working;
    working.orderId = "O1";
    working.instrument = "AAPL";
    working.status = "WORKING";
    g.app.session.state.orders = {working};
    g.app.focus = Focus::OrdersTable;
    g.app.orders_view.selected = 0;
    g.frame();
    g.key(ch(U'x'));
    EXPECT_THAT(g.orders(), ElementsAre("cancel ACC O1"));

    g.app.focus = Focus::PositionsTable;
    g.frame();
    g.key(ch(U't'));
    EXPECT_TRUE(g.app.risk_gate.armed());
    EXPECT_EQ(g.app.status_message, "Trading armed — order keys send");
    g.key(ch(U'!'), Modifiers::Shift);
    EXPECT_THAT(g.orders(), ElementsAre("cancel ACC O1", "place AAPL BUY 12 LIMIT 190.5 DAY - -"));
    g.key(ch(U't'));
    EXPECT_FALSE(g.app.risk_gate.armed());
}

// The debug log tells the hotkey's order only when it went out; what the gate held back is
// logged as held back, never as a hotkey order.
TEST(RiskGate, TheHotkeyLineIsLoggedOnlyForAnOrderThatWentOut) {
    test::TempDir dir;
    const std::string log = dir.file("debug.log");
    init_debug_log(log);
    RiskConfig risk;
    risk.start_disarmed = true;
    Gated g(risk);
    g.key(ch(U'!'), Modifiers::Shift);  // limit_buy, held back
    g.key(ch(U'C'), Modifiers::Shift);  // close_half, held back
    EXPECT_THAT(test::read_file(log), Not(HasSubstr("hotkey ")));
    EXPECT_THAT(test::read_file(log), HasSubstr("risk gate held back Buy AAPL ×12"));
    g.key(ch(U't'));
    g.key(ch(U'!'), Modifiers::Shift);
    g.key(ch(U'C'), Modifiers::Shift);
    EXPECT_THAT(test::read_file(log), HasSubstr("hotkey limit_buy AAPL x12 @ 190.50"));
    EXPECT_THAT(test::read_file(log), HasSubstr("hotkey close_half AAPL x50"));
}

// The same order again inside the window waits for one more press; every repeat asks again,
// and a different order or one after the window goes at once.
TEST(RiskGate, RepeatWithinTheWindowNeedsOneMorePress) {
    RiskConfig risk;
    risk.duplicate_window_ms = 800;
    Gated g(risk);
    const std::string buy = "place AAPL BUY 12 LIMIT 190.5 DAY - -";
    g.key(ch(U'!'), Modifiers::Shift);
    g.now += 100ms;
    g.key(ch(U'!'), Modifiers::Shift);
    EXPECT_EQ(g.app.status_message, "again within 800 ms: press once more to send");
    EXPECT_THAT(g.orders(), ElementsAre(buy));
    g.now += 100ms;
    g.key(ch(U'!'), Modifiers::Shift);
    EXPECT_THAT(g.orders(), ElementsAre(buy, buy));
    g.now += 100ms;
    g.key(ch(U'!'), Modifiers::Shift);
    EXPECT_THAT(g.orders(), ElementsAre(buy, buy));
    // Something else in between: the held-back repeat is forgotten.
    g.key(ch(U'@'), Modifiers::Shift);
    g.key(ch(U'!'), Modifiers::Shift);
    EXPECT_THAT(g.orders(), ElementsAre(buy, buy, "place AAPL BUY 1 LIMIT 195.5 DAY - -", buy));
    g.now += 799ms;
    g.key(ch(U'!'), Modifiers::Shift);
    EXPECT_EQ(g.orders().size(), 4u);
    g.now += 1ms;
    g.key(ch(U'!'), Modifiers::Shift);
    EXPECT_EQ(g.orders().size(), 5u);
    // A moved quote changes the price, not what the order does: still a repeat.
    g.app.session.state.quotes["AAPL"].ask = 190.6;
    g.key(ch(U'!'), Modifiers::Shift);
    EXPECT_EQ(g.app.status_message, "again within 800 ms: press once more to send");
    g.key(ch(U'!'), Modifiers::Shift);
    EXPECT_EQ(g.orders().back(), "place AAPL BUY 12 LIMIT 190.6 DAY - -");
    // The same order from the form, at market, is a repeat of the hotkey's too.
    g.form("BUY", "12", "MARKET", "");
    EXPECT_EQ(g.app.order_entry.message.empty() ? g.app.status_message : g.app.order_entry.message,
              "again within 800 ms: press once more to send");
    EXPECT_EQ(g.orders().size(), 6u);
    g.now += 800ms;
    // A close repeated asks too: a second press is all it takes.
    g.key(ch(U'x'));
    g.key(ch(U'x'));
    EXPECT_EQ(g.app.status_message, "again within 800 ms: press once more to send");
    g.key(ch(U'x'));
    EXPECT_EQ(g.orders().back(), "close u-1 AAPL");
    EXPECT_EQ(g.orders().size(), 8u);
}

// A loss limit touched between two orders holds for the rest of the day, even after the P&L
// recovers; the next day opening orders go again. Without the P&L the limit cannot be kept.
TEST(RiskGate, LossLimitHoldsUntilTheDateChanges) {
    RiskConfig risk;
    risk.daily_loss_limit = 1000;
    Gated g(risk);
    g.set_pnl(std::nullopt, std::nullopt);
    g.key(ch(U'!'), Modifiers::Shift);
    EXPECT_EQ(g.app.status_message,
              "Refused: the day's P&L is not known yet, so daily_loss_limit 1,000 cannot be checked");
    g.set_pnl(-900, 0);
    g.key(ch(U'!'), Modifiers::Shift);
    EXPECT_EQ(g.orders().size(), 1u);
    g.set_pnl(-900, -150);
    g.frame();
    EXPECT_TRUE(g.app.risk_gate.loss_limit_hit("ACC", g.today));
    g.set_pnl(-900, 400);
    g.frame();
    g.key(ch(U'!'), Modifiers::Shift);
    EXPECT_EQ(g.app.status_message,
              "Refused: daily_loss_limit 1,000 was reached today — only closing orders until tomorrow");
    ui::Buffer buf(ui::Rect{0, 0, 120, 40});
    render(buf, buf.area(), g.app);
    EXPECT_THAT(buf.to_strings()[0], HasSubstr(" ARMED    LOSS LIMIT "));
    g.key(ch(U'C'), Modifiers::Shift);
    EXPECT_EQ(g.orders().size(), 2u);
    EXPECT_EQ(g.orders().back(), "place AAPL SELL 50 LIMIT 190 DAY - -");
    // Another account has a limit of its own.
    EXPECT_FALSE(g.app.risk_gate.loss_limit_hit("OTHER", g.today));
    g.today += std::chrono::days(1);
    g.set_pnl(0, 0);
    g.key(ch(U'!'), Modifiers::Shift);
    EXPECT_EQ(g.orders().size(), 3u);
}

// At the loss limit the way out of a whole position is still open: a sell of exactly the
// long and a buy of exactly the short close it, while one share more opens the other way.
TEST(RiskGate, AtTheLossLimitAnExitOfTheWholePositionGoesOut) {
    RiskConfig risk;
    risk.daily_loss_limit = 500;
    struct Case {
        std::string symbol, side, qty, price;
        std::string sent;
    };
    const std::string refused =
        "Refused: day's P&L -550.00 reached daily_loss_limit 500 — only closing orders until tomorrow";
    const Case cases[] = {
        {"AAPL", "SELL", "100", "190", "place AAPL SELL 100 LIMIT 190 DAY - -"},
        {"TSLA", "BUY", "3", "250", "place TSLA BUY 3 LIMIT 250 DAY - -"},
        {"AAPL", "SELL", "101", "190", ""},
        {"TSLA", "BUY", "4", "250", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol + " " + c.side + " " + c.qty);
        Gated g(risk);
        open_order_entry(g.app, c.side);
        g.app.order_entry.symbol = c.symbol;
        g.app.order_entry.quantity = c.qty;
        g.app.order_entry.order_type = "LIMIT";
        g.app.order_entry.price = c.price;
        g.app.order_entry.price_from_quote = false;
        order_entry_key(g.app, Key::Enter, Modifiers::None);
        test::settle(g.app);
        if (c.sent.empty()) {
            EXPECT_THAT(g.orders(), IsEmpty());
            EXPECT_EQ(g.app.order_entry.message, refused);
        } else {
            EXPECT_THAT(g.orders(), ElementsAre(c.sent)) << g.told();
        }
    }
    // The limit-sell hotkey for exactly the long is an exit too.
    Gated g(risk);
    g.app.set_hotkeys({{"Alt+1", "limit_sell", 100.0, std::nullopt}});
    g.key(ch(U'1'), Modifiers::Alt);
    EXPECT_THAT(g.orders(), ElementsAre("place AAPL SELL 100 LIMIT 190 DAY - -")) << g.told();
}

// Whether an order only takes a position off is judged net of the orders of the same side
// already working at the broker or on their way to it: a close that is still going out, then
// a sell of the same shares, would leave the position short.
TEST(RiskGate, AnExitCountsWhatIsAlreadyOnItsWayOrWorking) {
    RiskConfig risk;
    risk.max_order_quantity = 50;
    const std::string too_big = "Refused: 100 shares above max_order_quantity 50";
    {
        SCOPED_TRACE("a close on its way");
        Gated g(risk);
        normal_key(g.app, ch(U'x'), Modifiers::None);  // close AAPL +100; its answer not taken yet
        g.form("SELL", "100", "MARKET", "");
        EXPECT_THAT(g.orders(), ElementsAre("close u-1 AAPL")) << g.told();
        EXPECT_EQ(g.told(), too_big);
        // Once the broker answered, the position on screen is what counts again.
        g.form("SELL", "100", "MARKET", "");
        EXPECT_EQ(g.orders().size(), 2u) << g.told();
    }
    struct Working {
        std::string side;
        double quantity, filled;
        std::string status;
        std::string sell;  // the form's sell quantity
        bool sent;
    };
    for (const Working& w :
         {Working{"SELL", 100, 0, "WORKING", "100", false}, Working{"SELL", 100, 60, "PARTIALLY_FILLED", "100", false},
          Working{"SELL", 100, 60, "PARTIALLY_FILLED", "60", true}, Working{"SELL", 100, 0, "CANCELLED", "100", true},
          Working{"BUY", 100, 0, "WORKING", "150", false}}) {
        SCOPED_TRACE(w.side + " " + w.status + " then a sell of " + w.sell);
        Gated g(risk);
        Order o;
        o.orderId = "W1";
        o.instrument = "AAPL";
        o.side = w.side;
        o.type = "LIMIT";
        o.status = w.status;
        o.quantity = w.quantity;
        o.filledQuantity = w.filled;
        g.app.session.orders.merge({o});
        g.form("SELL", w.sell, "MARKET", "");
        EXPECT_EQ(g.orders().size(), w.sent ? 1u : 0u) << g.told();
    }
}

// A quote still stored from a stream that has ended or gone silent values nothing: a market
// order well under the notional limit is refused for want of a live price.
TEST(RiskGate, OnlyALiveQuoteValuesAnOrder) {
    RiskConfig risk;
    risk.max_order_notional = 100000;
    for (const bool lost : {true, false}) {
        SCOPED_TRACE(lost ? "stream lost" : "stream silent");
        Gated g(risk);
        (lost ? g.app.session.stream_lost : g.app.session.stream_stale) = true;
        ASSERT_TRUE(g.app.session.state.quotes.contains("AAPL"));
        g.form("BUY", "1", "MARKET", "");
        EXPECT_THAT(g.orders(), IsEmpty());
        EXPECT_EQ(g.told(), "Refused: no live quote for AAPL to value the order against max_order_notional 100,000");
    }
    // Delayed or frozen data is no live quote either.
    for (const bool delayed : {true, false}) {
        SCOPED_TRACE(delayed ? "delayed" : "frozen");
        Gated g(risk);
        PriceQuote& q = g.app.session.state.quotes.at("AAPL");
        (delayed ? q.delayed : q.frozen) = true;
        g.form("BUY", "1", "MARKET", "");
        EXPECT_THAT(g.orders(), IsEmpty());
        EXPECT_EQ(g.told(), "Refused: no live quote for AAPL to value the order against max_order_notional 100,000");
    }
    // The same order with the stream live goes out.
    Gated g(risk);
    g.form("BUY", "1", "MARKET", "");
    EXPECT_THAT(g.orders(), ElementsAre("place AAPL BUY 1 MARKET - DAY - -"));
}

// A day P&L that touches exactly the limit latches it: recovering afterwards opens nothing.
TEST(RiskGate, TheLossLimitLatchesAtExactlyTheLimit) {
    RiskConfig risk;
    risk.daily_loss_limit = 1000;
    Gated g(risk);
    g.set_pnl(-1000, 0);
    g.frame();
    g.set_pnl(-900, 0);
    g.frame();
    g.key(ch(U'!'), Modifiers::Shift);
    EXPECT_THAT(g.orders(), IsEmpty());
    EXPECT_EQ(g.app.status_message,
              "Refused: daily_loss_limit 1,000 was reached today — only closing orders until tomorrow");
}

// The duplicate window is a half-open interval: the same order exactly at its end goes at once,
// one millisecond inside it asks for the key again.
TEST(RiskGate, TheDuplicateWindowEndsWhenItSays) {
    RiskConfig risk;
    risk.duplicate_window_ms = 800;
    const std::string buy = "place AAPL BUY 12 LIMIT 190.5 DAY - -";
    const struct {
        std::chrono::milliseconds after;
        bool asks;
    } cases[] = {{799ms, true}, {800ms, false}, {801ms, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after.count());
        Gated g(risk);
        g.key(ch(U'!'), Modifiers::Shift);
        g.now += c.after;
        g.app.status_message.clear();
        g.key(ch(U'!'), Modifiers::Shift);
        if (c.asks) {
            EXPECT_THAT(g.orders(), ElementsAre(buy));
            EXPECT_EQ(g.app.status_message, "again within 800 ms: press once more to send");
        } else {
            EXPECT_THAT(g.orders(), ElementsAre(buy, buy));
            EXPECT_NE(g.app.status_message, "again within 800 ms: press once more to send");
        }
    }
}

// The notional limit and the price band hold "more than": an order exactly at either goes,
// one cent past it is refused.
TEST(RiskGate, LimitsRefuseMoreThanNotAtLeast) {
    const RiskConfig notional = limits([](RiskConfig& r) { r.max_order_notional = 1000; });
    const RiskConfig band = limits([](RiskConfig& r) { r.price_band_percent = 25; });
    struct Case {
        const char* name;
        RiskConfig risk;
        std::string side, qty, price;
        std::string sent;
        std::string told;
    };
    // The quote is bid 199, ask 201: the mid is 200, and 25% of it is 50.
    const Case cases[] = {
        {"notional exactly", notional, "BUY", "5", "200", "place AAPL BUY 5 LIMIT 200 DAY - -", ""},
        {"notional a cent past", notional, "BUY", "5", "200.01", "",
         "Refused: notional 1,000.05 above max_order_notional 1,000"},
        {"band exactly above", band, "BUY", "1", "250", "place AAPL BUY 1 LIMIT 250 DAY - -", ""},
        {"band a cent above", band, "BUY", "1", "250.01", "",
         "Refused: price 250.01 is 25.00% from the mid 200.00, outside price_band_percent 25"},
        {"band exactly below", band, "BUY", "1", "150", "place AAPL BUY 1 LIMIT 150 DAY - -", ""},
        {"band a cent below", band, "BUY", "1", "149.99", "",
         "Refused: price 149.99 is 25.00% from the mid 200.00, outside price_band_percent 25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gated g(c.risk);
        g.app.session.state.quotes["AAPL"] = PriceQuote{"AAPL", 199.0, 201.0, 200.0, std::nullopt};
        g.form(c.side, c.qty, "LIMIT", c.price);
        if (c.sent.empty()) {
            EXPECT_THAT(g.orders(), IsEmpty());
            EXPECT_EQ(g.told(), c.told);
        } else {
            EXPECT_THAT(g.orders(), ElementsAre(c.sent)) << g.told();
        }
    }
}

// The loss limit's day is the trader's calendar day, not UTC's: twelve hours behind and
// fourteen ahead of UTC, at least one of them is on another date than UTC at any moment.
TEST(RiskGate, TheLossLimitsDayIsTheLocalDate) {
    const char* saved = std::getenv("TZ");
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    const auto date_at = [](std::chrono::hours offset) {
        return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() + offset);
    };
    const struct {
        const char* tz;
        std::chrono::hours offset;
    } zones[] = {{"Etc/GMT+12", std::chrono::hours(-12)}, {"Etc/GMT-14", std::chrono::hours(14)}, {"UTC", {}}};
    for (const auto& z : zones) {
        SCOPED_TRACE(z.tz);
        ::setenv("TZ", z.tz, 1);
        ::tzset();
        const auto first = date_at(z.offset);
        const auto local = local_date();
        const auto last = date_at(z.offset);
        EXPECT_TRUE(local == first || local == last) << (local - first).count() << " days from the expected date";
    }
    if (before) {
        ::setenv("TZ", before->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// The loss limit counts the day's P&L as the broker reports it: its day net figure where it
// sends one, never the open P&L of positions carried from earlier days, and a figure that is
// absent, unset, not finite or beyond any account is no figure: opening orders wait for one.
TEST(RiskGate, TheLossLimitCountsOnlyAUsableDayFigure) {
    RiskConfig risk;
    risk.daily_loss_limit = 600;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string unknown = "Refused: the day's P&L is not known yet, so daily_loss_limit 600 cannot be checked";
    const auto unusable = [](const std::string& figure) {
        return "Refused: the broker's day P&L (" + figure +
               ") is not a usable figure, so daily_loss_limit 600 cannot be checked";
    };
    const std::string reached =
        "Refused: day's P&L -700.00 reached daily_loss_limit 600 — only closing orders until "
        "tomorrow";
    struct Case {
        const char* name;
        AccountMetrics metrics;
        std::string told;  // empty: the buy goes out
    };
    const auto net = [](std::optional<double> day_net, std::optional<double> closed = std::nullopt,
                        std::optional<double> open = std::nullopt, std::optional<double> carried = std::nullopt) {
        AccountMetrics m;
        m.dayNetPl = day_net;
        m.dayClosedPl = closed;
        m.dayOpenPl = open;
        m.openPl = carried;
        return m;
    };
    const Case cases[] = {
        {"no figures", net(std::nullopt), unknown},
        {"only the open P&L of positions carried over", net(std::nullopt, std::nullopt, std::nullopt, -5000.0),
         unknown},
        {"NaN", net(nan), unusable("nan")},
        {"+Infinity", net(inf), unusable("inf")},
        {"-Infinity", net(-inf), unusable("-inf")},
        {"+1e308", net(1e308), unusable("1e+308")},
        {"-1e308", net(-1e308), unusable("-1e+308")},
        {"a day closed P&L of NaN", net(std::nullopt, nan, 0.0), unusable("nan")},
        {"day net within the limit", net(-400.0), ""},
        {"day net past the limit", net(-700.0), reached},
        {"day net past the limit, the rest 0", net(-700.0, 0.0, 0.0, 0.0), reached},
        {"an overnight open loss is not the day's", net(-100.0, std::nullopt, std::nullopt, -5000.0), ""},
        {"closed and open of the day, without a net figure", net(std::nullopt, -350.0, -350.0), reached},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gated g(risk);
        g.app.session.state.metrics = c.metrics;
        g.app.status_message.clear();
        g.key(ch(U'!'), Modifiers::Shift);
        if (c.told.empty()) {
            EXPECT_THAT(g.orders(), ElementsAre("place AAPL BUY 12 LIMIT 190.5 DAY - -")) << g.told();
        } else {
            EXPECT_THAT(g.orders(), IsEmpty());
            EXPECT_EQ(g.app.status_message, c.told);
        }
        // A way out still goes.
        g.key(ch(U'x'));
        EXPECT_EQ(g.orders().back(), "close u-1 AAPL");
    }
}

// The pure gate: a refusal forgets a repeat waiting for its second press.
TEST(RiskGate, ARefusalInBetweenStartsTheRepeatOver) {
    RiskConfig risk;
    risk.duplicate_window_ms = 1000;
    risk.max_order_quantity = 5;
    RiskGate gate;
    RiskFacts facts;
    const OrderTicket small{"AAPL", "BUY", 1, OrderKind::Limit, 10.0, false};
    const OrderTicket big{"AAPL", "BUY", 6, OrderKind::Limit, 10.0, false};
    EXPECT_TRUE(gate.admit(risk, small, facts).sends());
    EXPECT_EQ(gate.admit(risk, small, facts).kind, RiskVerdict::Kind::ConfirmAgain);
    EXPECT_EQ(gate.admit(risk, big, facts).kind, RiskVerdict::Kind::Refuse);
    EXPECT_EQ(gate.admit(risk, small, facts).kind, RiskVerdict::Kind::ConfirmAgain);
    EXPECT_TRUE(gate.admit(risk, small, facts).sends());
}

TEST(RiskGate, GroupedFigures) {
    EXPECT_EQ(grouped(1200), "1,200");
    EXPECT_EQ(grouped(1000), "1,000");
    EXPECT_EQ(grouped(999), "999");
    EXPECT_EQ(grouped(1234567.5), "1,234,567.5");
    EXPECT_EQ(grouped(-550, 2), "-550.00");
    EXPECT_EQ(grouped(-1234.5, 2), "-1,234.50");
    EXPECT_EQ(grouped(0.25), "0.25");
}

}  // namespace
}  // namespace ambrel::tui
