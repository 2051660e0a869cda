// The dashboard drawn into an in-memory buffer and compared with literal pictures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <limits>

#include "tests/app/dashboard_fixture.hpp"
#include "tui/app/app.hpp"

namespace ambrel::tui {
namespace {

using test_dashboard::config;
using test_dashboard::connected_app;
using test_dashboard::order;
using ui::Color;
using ui::Style;

// Returns one string per screen row, so `rows[y]` is terminal line y. `render` takes the app by
// non-const reference and drawing can leave state behind: further down, a key is refused because
// of the size of the last draw.
std::vector<std::string> draw(App& app, std::uint16_t w, std::uint16_t h) {
    ui::Buffer buf(ui::Rect{0, 0, w, h});
    render(buf, buf.area(), app);
    return buf.to_strings();
}

// Renders as `draw` does but keeps the cells, because colours and bold are lost in the strings.
// Tests that check both text and style therefore draw the same app twice.
ui::Buffer draw_buffer(App& app, std::uint16_t w, std::uint16_t h) {
    ui::Buffer buf(ui::Rect{0, 0, w, h});
    render(buf, buf.area(), app);
    return buf;
}

// Strips ASCII blanks from the end and nothing else. A row that ends in a border `│` keeps all its
// inner padding, so such literals must spell it out.
std::string rtrim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// The picture without trailing blanks, so literal pictures stay readable.
std::vector<std::string> trimmed(const std::vector<std::string>& rows) {
    // Blank rows become empty strings but are kept, so an index into the result is still the
    // screen row.
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(rtrim(r));
    return out;
}

// The table row that starts with `symbol`.
std::string table_row(const std::vector<std::string>& rows, const std::string& symbol) {
    // The blank after the symbol stops a short symbol from matching a longer one that begins with
    // it. The search runs from the top, so the positions table is seen before the orders table.
    for (const auto& r : rows) {
        if (r.starts_with("│" + symbol + " ")) return r;
    }
    // A readable text instead of an empty string: a failed substring check then prints what went
    // wrong.
    return "(no row)";
}

TEST(Screen, DisconnectedStart) {
    App app(config());
    const auto rows = trimmed(draw(app, 120, 40));
    ASSERT_EQ(rows.size(), 40u);
    EXPECT_EQ(rows[0], " dxTrade   press c to connect   DISCONNECTED");
    EXPECT_EQ(
        rows[1], "┌" + std::string() + [] {
            std::string s;
            for (int i = 0; i < 118; ++i) s += "─";
            return s;
        }() + "┐");
    EXPECT_EQ(rows[2], rtrim("│  Equity --     BP --     Open P&L --" + std::string(81, ' ') + "│"));
    EXPECT_EQ(rows[5], "  navigate to a position or order — that symbol becomes active for hotkeys");
    EXPECT_THAT(rows[6], ::testing::StartsWith("┌ Positions (0) — Tab:switch ─"));
    EXPECT_THAT(rows[7],
                ::testing::StartsWith("│Symbol                 Qty         Last         Mkt Value         Unreal P&L"));
    EXPECT_EQ(rows[39], " c:connect  Esc:config  q:quit" + std::string(71, ' ') + "v0.5.43 (6dfad086)");

    // Styles that carry meaning: the badge and the "--" of the P&L values.
    const ui::Buffer buf = draw_buffer(app, 120, 40);
    EXPECT_EQ(buf.cell(33, 0).style, Style::colors(Color::White, Color::Red).with_bold());
    EXPECT_EQ(buf.cell(1, 0).style, Style::colors(Color::Black, Color::Cyan).with_bold());
    EXPECT_EQ(buf.cell(10, 2).style, Style::fg_of(Color::White).with_bold());     // Equity "--"
    EXPECT_EQ(buf.cell(37, 2).style, Style::fg_of(Color::DarkGray).with_bold());  // Open P&L "--"
}

TEST(Screen, ConnectedDashboard) {
    App app = connected_app();
    const auto rows = trimmed(draw(app, 120, 40));
    EXPECT_EQ(rows[0], " dxtrade   PAPER1  PAPER  (2 accounts — a:switch)   CONNECTED");
    EXPECT_THAT(rows[2], ::testing::StartsWith("│  Equity 100250.00     BP 392000.00     Open P&L -120.25  "));
    EXPECT_THAT(rows[3], ::testing::StartsWith("│  Day RPL 125.00     Margin 5000.00  "));
    EXPECT_EQ(rows[5],
              "  XYZ  Bid 10.95  Ask 11.05  Last 11.00  │  S-!:buy×1  S-@:buy×2  M-1:sell×1  M-2:sell×2  S-C:½close  "
              "S-X:close");
    EXPECT_THAT(rows[6], ::testing::StartsWith("┌ Positions (2) — Tab:switch ─"));
    // Numbers end at their column's right edge; the columns share the whole width.
    // Last, market value and unrealized P&L from the quote; "--" where there is none.
    EXPECT_EQ(rows[7],
              "│Symbol                Qty         Last        Mkt Value        Unreal P&L         Cost       Cost Basis"
              "               │");
    EXPECT_EQ(rows[8],
              "│XYZ                  50.0        11.00           550.00            +25.00       525.00            10.50"
              "  x:close      │");
    EXPECT_EQ(rows[9],
              "│PC-9                 -3.0           --               --                --           --               --"
              "  x:close      │");
    EXPECT_THAT(rows[18], ::testing::StartsWith("┌ Orders (4) ─"));
    // Newest first by the time text; "14:03" sorts below every full ISO time.
    auto boxed = [](std::string inner) { return "│" + inner + std::string(118 - inner.size(), ' ') + "│"; };
    EXPECT_EQ(rows[19], boxed("Symbol       Side       Type                Qty       Limit        Fill          P&L  "
                              "Status       Time"));
    EXPECT_EQ(rows[20], boxed("XYZ          SELL       LIMIT             150.0       11.00       11.00      +112.50  "
                              "FILLED       14:02:00"));
    EXPECT_EQ(rows[21], boxed("XYZ          BUY        LIMIT             100.0       10.50       10.50               "
                              "FILLED       14:01:00"));
    EXPECT_EQ(rows[22], boxed("XYZ          BUY        LIMIT             100.0       10.00       10.00               "
                              "FILLED       14:00:00"));
    EXPECT_EQ(rows[23], boxed("ABC          BUY        LIMIT              10.0        5.25          --               "
                              "WORKING      14:03"));
    // Every key's help shows, on two lines where one has no room.
    EXPECT_EQ(rows[38],
              " ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  F:flatten  W:cancel all  L:locates  "
              "a:accounts  r:refresh");
    EXPECT_EQ(rows[39], " /:symbol  Esc:config  q:quit" + std::string(72, ' ') + "v0.5.43 (6dfad086)");

    const ui::Buffer buf = draw_buffer(app, 120, 40);
    EXPECT_EQ(buf.cell(52, 0).style, Style::colors(Color::Black, Color::Green).with_bold());  // CONNECTED
    EXPECT_EQ(buf.cell(1, 8).style, Style::colors(Color::White, Color::Blue).with_bold());    // selected row
    EXPECT_EQ(buf.cell(1, 23).style.fg, Color::White);                                        // working order
    EXPECT_EQ(buf.cell(14, 23).style, Style::fg_of(Color::Green).with_bold());                // BUY
    EXPECT_EQ(buf.cell(87, 23).style.fg, Color::Cyan);                                        // its status
    EXPECT_EQ(buf.cell(1, 20).style.fg, Color::Gray);                                         // finished order
    EXPECT_EQ(buf.cell(14, 20).style.fg, Color::Gray);
    EXPECT_EQ(buf.cell(78, 20).style.fg, Color::Green);                        // its P&L
    EXPECT_EQ(buf.cell(10, 2).style, Style::fg_of(Color::White).with_bold());  // equity value
    EXPECT_EQ(buf.cell(50, 2).style, Style::fg_of(Color::Red).with_bold());    // negative open P&L
}

// The stream ends: the data is no longer live, and the program reconnects by itself.
TEST(Screen, StreamLostBadgeReplacesConnected) {
    App app = connected_app();
    auto [tx, rx] = Channel<BrokerEvent>::create();
    app.session.event_queue = std::move(rx);
    { auto gone = std::move(tx); }  // the reader thread ended
    drain_events(app);
    EXPECT_TRUE(app.session.stream_lost);
    EXPECT_THAT(app.status_message,
                ::testing::MatchesRegex("Broker stream ended — data is no longer live — reconnecting in 0\\.[89] s "
                                        "\\(attempt 1; c: now, d: stop\\)|.*in 1\\.0 s.*"));
    const auto rows = trimmed(draw(app, 120, 40));
    EXPECT_EQ(rows[0], " dxtrade   PAPER1  PAPER  (2 accounts — a:switch)   RECONNECTING (attempt 1, next in 1 s)");
    const ui::Buffer buf = draw_buffer(app, 120, 40);
    EXPECT_EQ(buf.cell(52, 0).style, Style::colors(Color::Black, Color::Yellow).with_bold());
}

// An order the lost link left without an outcome heads the orders table; the highlight stays on
// the broker's row it was on.
TEST(Screen, AnOrderWithoutAnOutcomeHeadsTheOrdersTable) {
    App app = connected_app();
    app.focus = Focus::OrdersTable;
    app.orders_view.selected = 0;
    after_events(app);
    app.unknown_outcomes.push_back({StoppedOrder{"Sell GLBX ×5 @ 20.00", "GLBX", -5, true}, {}, std::nullopt});
    const auto rows = trimmed(draw(app, 120, 40));
    const auto unknown = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.starts_with("│GLBX "); });
    ASSERT_NE(unknown, rows.end());
    EXPECT_THAT(*unknown, ::testing::MatchesRegex("│GLBX +SELL +5\\.0 .*outcome unknown +sent as the link went +│"));
    // The broker's rows follow it, newest first (the highlighted close of XYZ at 14:02).
    EXPECT_THAT(*std::next(unknown), ::testing::MatchesRegex("│XYZ +SELL +LIMIT +150\\.0 .*FILLED +14:02:00 +│"));
    const ui::Buffer buf = draw_buffer(app, 120, 40);
    const auto line = static_cast<std::uint16_t>(std::distance(rows.begin(), unknown));
    EXPECT_EQ(buf.cell(1, line).style, app.theme.text);
    EXPECT_EQ(buf.cell(1, line + 1).style.bg, app.theme.selected_row.bg) << "the highlight stays on its order";
}

// The quote line says what it shows: sizes where the broker sends them, a mark on data that is
// not live, and what the broker said instead of prices.
TEST(Screen, TheQuoteLineSaysWhatItShows) {
    PriceQuote sized{"XYZ", 10.95, 11.05, 11.0, {}};
    sized.bidSize = 300;
    sized.askSize = 200;
    sized.lastSize = 100;
    PriceQuote delayed{"XYZ", 10.95, 11.05, 11.0, {}};
    delayed.delayed = true;
    PriceQuote frozen{"XYZ", 10.95, 11.05, {}, {}};
    frozen.frozen = true;
    PriceQuote refused{"XYZ", {}, {}, {}, {}};
    refused.note = "Requested market data is not subscribed. (354)";
    const struct {
        PriceQuote quote;
        std::string line;
    } cases[] = {
        {sized, "  XYZ  Bid 10.95 ×300  Ask 11.05 ×200  Last 11.00 ×100  │"},
        {delayed, "  XYZ  Bid 10.95  Ask 11.05  Last 11.00  DELAYED  │"},
        {frozen, "  XYZ  Bid 10.95  Ask 11.05  FROZEN  │"},
        {refused, "  XYZ  no quote  Requested market data is not subscribed. (354)  │"},
    };
    for (const auto& c : cases) {
        App app = connected_app();
        app.session.state.quotes["XYZ"] = c.quote;
        const auto rows = draw(app, 160, 40);
        EXPECT_TRUE(rows[5].starts_with(c.line)) << rows[5];
    }
}

// The symbol prompt over the dashboard: what is typed, with the cursor, and its keys.
TEST(Screen, TheSymbolPrompt) {
    App app = connected_app();
    app.mode = InputMode::SymbolPrompt;
    app.symbol_prompt = "BRK.B";
    const auto rows = draw(app, 120, 40);
    const auto has = [&](const std::string& text) {
        return std::any_of(rows.begin(), rows.end(),
                           [&](const std::string& r) { return r.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has(" Symbol "));
    EXPECT_TRUE(has("  / BRK.B▌"));
    EXPECT_TRUE(has("Enter:choose  Esc:cancel"));
}

// At the Linux console's 80×24 nothing a trader needs is cut: the legend that has no room on the
// quote line and every command's help go to the footer, packed key by key.
TEST(Screen, Dashboard80x24) {
    App app = connected_app();
    const std::vector<std::string> expected = {
        " dxtrade   PAPER1  PAPER  (2 accounts — a:switch)   CONNECTED",
        "┌──────────────────────────────────────────────────────────────────────────────┐",
        "│  Equity 100250.00     BP 392000.00     Open P&L -120.25                      │",
        "│  Day RPL 125.00     Margin 5000.00                                           │",
        "└──────────────────────────────────────────────────────────────────────────────┘",
        "  XYZ  Bid 10.95  Ask 11.05  Last 11.00",
        "┌ Positions (2) — Tab:switch ──────────────────────────────────────────────────┐",
        "│Symbol      Qty    Last   Mkt Value   Unreal P&L    Cost  Cost Basis          │",
        "│XYZ        50.0   11.00      550.00       +25.00  525.00       10.50  x:close │",
        "│PC-9       -3.0      --          --           --      --          --  x:close │",
        "│                                                                              │",
        "└──────────────────────────────────────────────────────────────────────────────┘",
        "┌ Orders (4) ──────────────────────────────────────────────────────────────────┐",
        "│Symbol   Side   Type        Qty   Limit    Fill      P&L  Status   Time       │",
        "│XYZ      SELL   LIMIT     150.0   11.00   11.00  +112.50  FILLED   14:02:00   │",
        "│XYZ      BUY    LIMIT     100.0   10.50   10.50           FILLED   14:01:00   │",
        "│XYZ      BUY    LIMIT     100.0   10.00   10.00           FILLED   14:00:00   │",
        "│ABC      BUY    LIMIT      10.0    5.25      --           WORKING  14:03      │",
        "│                                                                              │",
        "│                                                                              │",
        "└──────────────────────────────────────────────────────────────────────────────┘",
        " ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  F:flatten  W:cancel all",
        " L:locates  a:accounts  r:refresh  /:symbol  Esc:config  q:quit  S-!:buy×1",
        " S-@:buy×2  M-1:sell×1  M-2:sell×2  S-C:½close  S-X:close    v0.5.43 (6dfad086)",
    };
    EXPECT_EQ(trimmed(draw(app, 80, 24)), expected);

    // A long message shows whole, wrapped at spaces above the keys.
    app.status_message =
        "Reconnected to dxtrade — on account PAPER2 now, not PAPER1: the orders table starts over; Buy XYZ ×1 @ "
        "11.05: outcome unknown on PAPER1";
    const auto rows = trimmed(draw(app, 80, 24));
    EXPECT_EQ(rows[19], " Reconnected to dxtrade — on account PAPER2 now, not PAPER1: the orders table");
    EXPECT_EQ(rows[20], " starts over; Buy XYZ ×1 @ 11.05: outcome unknown on PAPER1");
    EXPECT_EQ(rows[21], expected[21]);
    EXPECT_EQ(rows[23], expected[23]);
}

// Where the broker computes each position's figures (IBKR), they are shown: a position without
// a quote is priced by them, and one with a quote keeps the quote's Last, which moves first.
TEST(Screen, PositionsPricedByTheBroker) {
    App app = connected_app();
    app.session.state.positions[0].positionKey = PositionKey{"5", "XYZ"};
    app.session.state.apply(event::PositionPnls{
        "D-1001",
        {PositionPnl{"5", 50.0, 30.0, 27.0, 3.0, 552.0, 11.04}, PositionPnl{"9", -3.0, -1.5, -1.5, 0.0, -60.0, 20.0}}});
    const auto rows = trimmed(draw(app, 80, 24));
    EXPECT_EQ(rows[8], "│XYZ        50.0   11.00      552.00       +27.00  525.00       10.50  x:close │");
    EXPECT_EQ(rows[9], "│PC-9       -3.0   20.00      -60.00        -1.50      --          --  x:close │");
    // Figures the broker could not compute leave the row to the quote, or to "--".
    app.session.state.apply(event::PositionPnls{"D-1001", {PositionPnl{"5", 50.0}, PositionPnl{"9", -3.0}}});
    const auto bare = trimmed(draw(app, 80, 24));
    EXPECT_EQ(bare[8], "│XYZ        50.0   11.00      550.00       +25.00  525.00       10.50  x:close │");
    EXPECT_EQ(bare[9], "│PC-9       -3.0      --          --           --      --          --  x:close │");

    // A quote of a symbol that is no longer active stopped when the one quote line moved on: it
    // prices nothing. Where every position's quote streams (DXtrade), it does.
    app.session.state.positions[1].symbol = "OLD";
    app.session.state.quotes["OLD"] = PriceQuote{"OLD", 29.9, 30.1, 30.0, std::nullopt};
    EXPECT_EQ(trimmed(draw(app, 80, 24))[9],
              "│OLD        -3.0      --          --           --      --          --  x:close │");
    std::static_pointer_cast<test::FakeHandle>(app.session.handle)->many_quotes = true;
    EXPECT_EQ(trimmed(draw(app, 80, 24))[9],
              "│OLD        -3.0   30.00      -90.00           --      --          --  x:close │");
}

// Long numbers on a narrow terminal: whole columns go, least important first; no number is
// ever cut.
TEST(Screen, NarrowTerminalsDropColumnsNotDigits) {
    App app = connected_app();
    Order big =
        order("b1", "LONGNAME", "SELL", "OPENING", "WORKING", 12345.5, 191.25, 191.25, "2024-03-05T15:00:00.000Z");
    app.session.state.orders.push_back(big);
    after_events(app);
    app.focus = Focus::OrdersTable;
    const auto rows = trimmed(draw(app, 60, 20));
    const auto header = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
        return r.starts_with("│Symbol") && r.find("Side") != std::string::npos;
    });
    ASSERT_NE(header, rows.end());
    // Time (and the x:cancel hint) went; every number is whole.
    EXPECT_EQ(*header, "│Symbol   Side Type      Qty  Limit   Fill     P&L  Status │");
    EXPECT_EQ(*(header + 1), "│LONGNAME SELL LIMIT 12345.5 191.25 191.25          WORKING│");
    // The positions table at the same width still has room for all its numbers.
    EXPECT_EQ(rows[8], "│XYZ    50.0 11.00    550.00     +25.00 525.00      10.50  │");
}

// A connected app whose stream announced a 50 ms heartbeat; `events` feeds its queue.
struct WatchedApp {
    App app = connected_app();
    EventSender events;
    std::shared_ptr<StreamHealth> health = std::make_shared<StreamHealth>(std::chrono::milliseconds(50));

    WatchedApp() {
        auto [tx, rx] = make_event_queue(1);
        events = std::move(tx);
        app.session.event_queue = std::move(rx);
        app.session.stream_health = health;
    }
};

// A stream silent for four heartbeat intervals is taken for gone: the program reconnects.
TEST(Screen, AStreamSilentTooLongIsTakenForGone) {
    WatchedApp w;
    App& app = w.app;
    w.health->frame_arrived(StreamHealth::Clock::now() - std::chrono::milliseconds(250));
    drain_events(app);
    EXPECT_TRUE(app.session.stream_lost);
    ASSERT_TRUE(app.reconnect);
    EXPECT_THAT(app.status_message, ::testing::StartsWith("Broker stream silent for over 0.2 s — taken for gone — "));
    EXPECT_THAT(trimmed(draw(app, 120, 40))[0], ::testing::HasSubstr("RECONNECTING (attempt 1"));
    // Not while the platform says its link to the market is down: it is there.
    WatchedApp said;
    App& other = said.app;
    said.health->set_link_lost("TWS: Connectivity between IB and Trader Workstation has been lost. (1100)");
    said.health->frame_arrived(StreamHealth::Clock::now() - std::chrono::milliseconds(250));
    drain_events(other);
    EXPECT_FALSE(other.session.stream_lost);
    EXPECT_TRUE(other.session.stream_stale);
}

TEST(Screen, StaleBadgeWhileTheStreamIsSilentAndBackWhenItSpeaks) {
    WatchedApp w;
    App& app = w.app;
    const auto& health = w.health;
    EventSender& tx = w.events;
    drain_events(app);
    EXPECT_TRUE(app.quote_stream_live());

    // Two heartbeat intervals without a frame.
    health->frame_arrived(StreamHealth::Clock::now() - std::chrono::milliseconds(150));
    drain_events(app);
    EXPECT_TRUE(app.session.stream_stale);
    EXPECT_FALSE(app.quote_stream_live());
    EXPECT_EQ(app.status_message,
              "Broker stream silent for over 0.1 s — quotes are stale (reconnects if it stays silent)");
    EXPECT_EQ(trimmed(draw(app, 120, 40))[0], " dxtrade   PAPER1  PAPER  (2 accounts — a:switch)   STREAM STALE");
    EXPECT_EQ(draw_buffer(app, 120, 40).cell(52, 0).style, Style::colors(Color::Black, Color::Yellow).with_bold());

    health->frame_arrived();
    drain_events(app);
    EXPECT_TRUE(app.quote_stream_live());
    EXPECT_EQ(app.status_message, "Broker stream live again");
    EXPECT_EQ(trimmed(draw(app, 120, 40))[0], " dxtrade   PAPER1  PAPER  (2 accounts — a:switch)   CONNECTED");

    // A reader held up by a full queue is reported once, not on every frame.
    ASSERT_TRUE(tx.send(event::Heartbeat{}));
    auto held = std::async(std::launch::async, [tx = tx] { return tx.send(event::Heartbeat{}); });
    while (held.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        app.status_message.clear();
        drain_events(app);
    }
    EXPECT_TRUE(held.get());
    drain_events(app);
    EXPECT_EQ(app.status_message, "Broker stream is arriving faster than the screen takes it — updates are delayed");
    app.status_message = "Bought";
    drain_events(app);
    EXPECT_EQ(app.status_message, "Bought");

    // A stream that ended is lost, not stale.
    { auto gone = std::move(tx); }
    health->frame_arrived(StreamHealth::Clock::now() - std::chrono::seconds(1));
    app.status_message.clear();
    drain_events(app);
    EXPECT_TRUE(app.session.stream_lost);
    EXPECT_FALSE(app.quote_stream_live());
}

TEST(Screen, NarrowAndTinyTerminals) {
    App app = connected_app();
    // 40×16 misses the minimum of 60×17 in both directions.
    const auto narrow = trimmed(draw(app, 40, 16));
    EXPECT_EQ(narrow[0], "Terminal too small: 40×16");
    EXPECT_EQ(narrow[1], "the dashboard needs at least 60×17");
    EXPECT_EQ(narrow.size(), 16u);
    // Nothing was drawn highlighted, so nothing acts on a row.
    app.positions_view.selected = 0;
    // A row is selected, so the refusal can come only from the size of the last draw. Without it,
    // `x` would act on a position the user cannot see.
    normal_key(app, term::KeyCode::character(U'x'), term::Modifiers::None);
    EXPECT_EQ(app.status_message, "Terminal too small — enlarge it; nothing sent");
    // Exactly the minimum size draws the dashboard. The badge starts at column 52, which leaves 8
    // of the 9 letters of CONNECTED.
    EXPECT_EQ(trimmed(draw(app, 60, 17))[0], " dxtrade   PAPER1  PAPER  (2 accounts — a:switch)   CONNECTE");
    // Sizes from an empty buffer to one far beyond the popups, with one that is tall but only 3
    // columns wide. Each is drawn with every popup; the draws without an expectation need only
    // return.
    for (auto size : {std::pair<std::uint16_t, std::uint16_t>{1, 1}, {20, 5}, {400, 120}, {0, 0}, {3, 30}}) {
        app.mode = InputMode::OrderEntry;
        const auto rows = draw(app, size.first, size.second);
        EXPECT_EQ(rows.size(), size.second);
        app.mode = InputMode::ConfigEditor;
        draw(app, size.first, size.second);
        app.mode = InputMode::AccountSwitcher;
        draw(app, size.first, size.second);
    }
}

TEST(Screen, PopupRectCentresAndClips) {
    const ui::Rect area{0, 0, 120, 40};
    // Half of the free space goes before the popup: (120 − 86) / 2 = 17 and (40 − 8) / 2 = 16.
    EXPECT_EQ(popup_rect(86, 8, area), (ui::Rect{17, 16, 86, 8}));
    // A popup larger than the area in both directions shrinks to the area and never starts outside
    // it.
    EXPECT_EQ(popup_rect(66, 16, ui::Rect{0, 0, 40, 10}), (ui::Rect{0, 0, 40, 10}));
    // The area's own origin is added and odd remainders round down: 10 + 1/2 = 10 across and 5 +
    // 15/2 = 12 down.
    EXPECT_EQ(popup_rect(50, 5, ui::Rect{10, 5, 51, 20}), (ui::Rect{10, 12, 50, 5}));
}

TEST(Screen, PopupFrames) {
    App app = connected_app();
    app.mode = InputMode::OrderEntry;
    app.order_entry.symbol = "XYZ";
    app.order_entry.field = OrderField::Qty;
    app.order_entry.quantity = "10";
    app.order_entry.price = "11.05";
    auto rows = trimmed(draw(app, 120, 40));
    EXPECT_THAT(rows[16], ::testing::HasSubstr("┌ Order Entry ─"));
    EXPECT_THAT(rows[17], ::testing::HasSubstr("│  XYZ  Bid 10.95  Ask 11.05  Last 11.00"));
    EXPECT_THAT(rows[19], ::testing::HasSubstr("│  Symbol XYZ            Qty 10▌   Price 11.05"));
    EXPECT_THAT(rows[20],
                ::testing::HasSubstr("│  Side  BUY | SELL     Type  LIMIT | MARKET     TIF  DAY | GTC      SEND"));
    EXPECT_THAT(rows[22], ::testing::HasSubstr("│  Tab:next field   ←→ Space:toggle   Enter:send   Esc:back"));

    app.mode = InputMode::AccountSwitcher;
    app.account_cursor = 1;
    rows = trimmed(draw(app, 120, 40));
    EXPECT_THAT(rows[17], ::testing::HasSubstr("┌ Switch Account ─"));
    EXPECT_THAT(rows[18], ::testing::HasSubstr("│● D-1001 · PAPER1 · PAPER"));
    EXPECT_THAT(rows[19], ::testing::HasSubstr("│  L-2 · L-2 · LIVE"));
    EXPECT_THAT(rows[21], ::testing::HasSubstr("│ ↑↓:select  Enter:switch  Esc:cancel"));
    const ui::Buffer sw = draw_buffer(app, 120, 40);
    EXPECT_EQ(sw.cell(40, 19).style, Style::colors(Color::Black, Color::Cyan).with_bold());

    app.mode = InputMode::ConfigEditor;
    app.config_editor = ConfigEditor{};
    app.config_editor.setting("base_url") = "https://dx.test";
    app.config_editor.setting("password") = "12345";
    app.config_editor.field = ConfigField{"username"};
    rows = trimmed(draw(app, 120, 40));
    app.config_editor.max_quantity = "1000";
    rows = trimmed(draw(app, 120, 40));
    EXPECT_THAT(rows[9], ::testing::HasSubstr("┌ Configuration ─"));
    EXPECT_THAT(rows[11], ::testing::HasSubstr("│  Broker     dxTrade  |  IBKR    ←→/Space:toggle"));
    EXPECT_THAT(rows[13], ::testing::HasSubstr("│  URL       https://dx.test"));
    EXPECT_THAT(rows[14], ::testing::HasSubstr("│  Username  ▌"));
    EXPECT_THAT(rows[15], ::testing::HasSubstr("│  Password  *****"));
    EXPECT_THAT(rows[17], ::testing::HasSubstr("│  Account                                               optional"));
    EXPECT_THAT(rows[18], ::testing::HasSubstr("│  Allow live No   |  Yes"));
    EXPECT_THAT(rows[21], ::testing::HasSubstr("│  Risk checks of every order (empty: no limit)"));
    EXPECT_THAT(rows[22], ::testing::HasSubstr("│  Max qty   1000                                        shares"));
    EXPECT_THAT(rows[27], ::testing::HasSubstr("│  Start      Armed  |  Disarmed"));
    EXPECT_THAT(rows[29], ::testing::HasSubstr("│  Tab:next field   Enter:save   Esc:cancel"));
    EXPECT_THAT(rows[30], ::testing::HasSubstr("└"));
}

// On the smallest terminal the dashboard takes (60×17) the editor has fewer rows than fields:
// the field being edited stays in sight and the last row keeps the key help or the message.
TEST(Screen, ConfigEditorOnTheSmallestTerminalScrollsToTheEditedField) {
    struct Case {
        ConfigField field;
        const char* row;  // the edited field's row as drawn
    };
    const Case cases[] = {
        {ConfigField::Broker, "│  Broker     dxTrade  |  IBKR"},
        {ConfigField{"username"}, "│  Username  ▌"},
        {ConfigField::DebugLog, "│  Debug log"},
        {ConfigField::MaxQuantity, "│  Max qty   250▌"},
        {ConfigField::StartDisarmed, "│  Start      Armed  |  Disarmed"},
    };
    App app = connected_app();
    app.mode = InputMode::ConfigEditor;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        app.config_editor = ConfigEditor{};
        app.config_editor.max_quantity = "250";
        app.config_editor.field = c.field;
        const auto rows = trimmed(draw(app, kMinScreenWidth, kMinScreenHeight));
        ASSERT_EQ(rows.size(), kMinScreenHeight);
        EXPECT_THAT(rows.front(), ::testing::HasSubstr("┌ Configuration ─"));
        EXPECT_THAT(rows.back(), ::testing::StartsWith("└"));
        EXPECT_THAT(rows[rows.size() - 2], ::testing::HasSubstr("│  Tab:next field   Enter:save   Esc:cancel"));
        EXPECT_TRUE(std::any_of(rows.begin() + 1, rows.end() - 2,
                                [&](const std::string& r) { return r.find(c.row) != std::string::npos; }));
    }

    // A message (a refused value, say) takes the same last row.
    app.config_editor.message = "Max qty must be a whole number";
    const auto rows = trimmed(draw(app, kMinScreenWidth, kMinScreenHeight));
    EXPECT_THAT(rows[rows.size() - 2], ::testing::HasSubstr("│  Max qty must be a whole number"));
}

// A login with more accounts than the popup has rows: the list follows the cursor, so the
// account Enter would switch to is always the highlighted row on screen.
TEST(Screen, AccountSwitcherScrollsToTheCursor) {
    App app = connected_app();
    for (int i = 0; i < 20; ++i) {
        app.session.state.accounts.push_back(Account{.id = "X-" + std::to_string(i), .paperMoney = true});
    }
    app.mode = InputMode::AccountSwitcher;
    const std::size_t n = app.session.state.accounts.size();
    // Rows 1 to 14 can hold accounts, so index 13 is the last one that fits without scrolling and
    // 14 the first that needs it. The ends of the list complete the set.
    for (const std::size_t cursor : {std::size_t{0}, std::size_t{13}, std::size_t{14}, n - 1}) {
        const std::string id = app.session.state.accounts[cursor].id;
        SCOPED_TRACE(id);
        app.account_cursor = cursor;
        const ui::Buffer buf = draw_buffer(app, kMinScreenWidth, kMinScreenHeight);
        const auto rows = trimmed(draw(app, kMinScreenWidth, kMinScreenHeight));
        EXPECT_THAT(rows[rows.size() - 2], ::testing::HasSubstr("│ ↑↓:select  Enter:switch  Esc:cancel"));
        std::size_t highlighted = 0;
        // Skips the top border and stops before the key help and the bottom border: y + 2 < 17
        // gives rows 1 to 14.
        for (std::uint16_t y = 1; y + 2 < kMinScreenHeight; ++y) {
            if (buf.cell(7, y).style != app.theme.account_cursor) continue;
            ++highlighted;
            // The blank before and the dot after the id keep X-1 from matching X-11.
            EXPECT_THAT(rows[y], ::testing::HasSubstr(" " + id + " · "));
        }
        // Also fails when no row is highlighted, in which case the loop above would have checked
        // nothing.
        EXPECT_EQ(highlighted, 1u);
    }
}

// Drawing names no colour of its own: with every style of the theme in one colour, no other
// colour reaches the screen, in any mode.
TEST(Screen, EveryColourComesFromTheTheme) {
    const Style one = Style::colors(Color::Magenta, Color::Magenta);
    Theme t;
    // A style added to `Theme` belongs in this list too; otherwise it keeps its own colour and the
    // test fails once it is drawn.
    for (Style* s : {&t.broker_badge,
                     &t.badge_ok,
                     &t.badge_warning,
                     &t.badge_alarm,
                     &t.text,
                     &t.strong,
                     &t.label,
                     &t.muted,
                     &t.help,
                     &t.up,
                     &t.down,
                     &t.no_figure,
                     &t.bid,
                     &t.ask,
                     &t.last,
                     &t.frame,
                     &t.frame_focused,
                     &t.table_header,
                     &t.selected_row,
                     &t.active_symbol,
                     &t.hotkey_legend,
                     &t.buy,
                     &t.sell,
                     &t.working_status,
                     &t.finished_order,
                     &t.realized_up,
                     &t.realized_down,
                     &t.status_message,
                     &t.popup_frame,
                     &t.input,
                     &t.input_focused,
                     &t.choice,
                     &t.choice_buy,
                     &t.choice_sell,
                     &t.choice_type,
                     &t.choice_tif,
                     &t.button,
                     &t.account_cursor}) {
        *s = one;
    }
    App app = connected_app();
    app.theme = t;
    // The message and the symbol are set so that the styles used for them are drawn as well.
    app.status_message = "Refreshed";
    app.order_entry.symbol = "XYZ";
    auto check = [&](const char* scene, std::uint16_t w, std::uint16_t h) {
        const ui::Buffer buf = draw_buffer(app, w, h);
        for (const auto& cell : buf.cells()) {
            // A cell with no colour set passes, since the terminal's default is not a colour
            // chosen by the drawing code.
            EXPECT_TRUE(!cell.style.fg || cell.style.fg == Color::Magenta) << scene << " " << cell.symbol;
            EXPECT_TRUE(!cell.style.bg || cell.style.bg == Color::Magenta) << scene << " " << cell.symbol;
        }
    };
    check("dashboard", 120, 40);
    check("too small", 40, 10);
    // Moves the focus and the selected row to the other table, so its focused frame and
    // highlighted row are checked too.
    app.focus = Focus::OrdersTable;
    app.orders_view.selected = 0;
    check("orders", 120, 40);
    for (const InputMode mode : {InputMode::OrderEntry, InputMode::ConfigEditor, InputMode::AccountSwitcher}) {
        app.mode = mode;
        check("popup", 120, 40);
    }
    // The editor is drawn again for the other broker, since the loop above saw it only with the
    // default one.
    app.config_editor.broker = BrokerType::Ibkr;
    app.mode = InputMode::ConfigEditor;
    check("editor for IBKR", 120, 40);
}

TEST(Screen, BrokerTextCannotSteerTheTerminal) {
    App app = connected_app();
    // The symbol carries the escape sequence that clears a terminal screen. The status below has a
    // bell, a line break and U+202E, which reverses the direction of the text after it.
    Order evil = order("e1", "EV\x1b[2JIL", "BUY", "OPENING", "WORKING", 1, 1.0, std::nullopt, "");
    evil.status = "W\x07\r\nX\u202eY";
    app.session.state.orders = {evil};
    after_events(app);
    const ui::Buffer buf = draw_buffer(app, 120, 40);
    for (const auto& cell : buf.cells()) {
        // Read as unsigned, because with a signed `char` the UTF-8 bytes of borders and arrows
        // would be negative and fail the comparison.
        for (unsigned char c : cell.symbol) {
            EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "control byte " << int(c) << " in a cell";
        }
        // The override character consists of bytes above 0x7f, which the byte check lets through,
        // so it needs a search of its own.
        EXPECT_EQ(cell.symbol.find("\u202e"), std::string::npos);
    }
}

// The last cell of an order row: why the broker refused it (cut short; the footer has it all,
// control characters as pictures), and who alone can cancel an order placed elsewhere.
TEST(Screen, OrderRowsSayWhyRefusedAndWhoCanCancel) {
    App app = connected_app();
    Order refused = order("r1", "ACME", "BUY", "OPENING", "REJECTED", 2, 10.0, std::nullopt, "2024-01-02T10:00:00Z");
    // Holds the sequence that sets a terminal's window title, from the escape to the bell, inside
    // otherwise ordinary text.
    refused.rejectReason = "Order rejected - reason:\x1b]0;t\x07 no trading permissions (TWS error 201)";
    Order foreign = order("t1", "GLBX", "SELL", "OPENING", "WORKING", 1, 50.0, std::nullopt, "2024-01-02T10:01:00Z");
    foreign.placedBy = "TWS";
    app.session.state.orders = {refused, foreign};
    after_events(app);
    const auto rows = trimmed(draw(app, 140, 40));
    const auto row_of = [&](const std::string& symbol) { return table_row(rows, symbol); };
    EXPECT_THAT(row_of("ACME"), ::testing::HasSubstr("REJECTED"));
    // The escape and the bell appear as one visible picture character each, and the ellipsis shows
    // that the reason goes on.
    EXPECT_THAT(row_of("ACME"), ::testing::HasSubstr("Order rejected - reason:␛]0;t␇ n…"));
    EXPECT_THAT(row_of("GLBX"), ::testing::HasSubstr("placed by TWS"));
}

// Figures show what they are: a quantity with the places it has, and an absurd figure from a
// broker in exponent form, so it takes no more room than a real one and hides no column.
TEST(Screen, FiguresShowThePlacesTheyNeedAndAbsurdOnesStaySmall) {
    // At least one decimal place is shown and more where the value has them, so 0.04 does not turn
    // into 0.0. NaN has no figure to show and becomes `--`.
    const std::pair<double, std::string> quantities[] = {
        {100, "100.0"},
        {-200, "-200.0"},
        {0.04, "0.04"},
        {1.5, "1.5"},
        {0.12345678, "0.12345678"},
        {1e308, "1e+308"},
        {-1e20, "-1e+20"},
        {std::numeric_limits<double>::quiet_NaN(), "--"},
    };
    for (const auto& [value, text] : quantities) EXPECT_EQ(quantity_text(value), text) << value;
    EXPECT_EQ(fmt(178.25), "178.25");
    EXPECT_EQ(fmt(1e308), "1e+308");
    EXPECT_EQ(fmt(std::numeric_limits<double>::infinity()), "inf");

    App app = connected_app();
    Position absurd;
    absurd.symbol = "HUGE";
    // Written out in full, this number would have 309 digits, and its column would push the others
    // off the screen.
    absurd.quantity = 1e308;
    absurd.cost = 1e308;
    Position small;
    small.symbol = "TINY";
    small.quantity = 0.04;
    small.cost = 4.0;
    // The positions are replaced, so the two rows under test are the whole table.
    app.session.state.positions = {absurd, small};
    const auto rows = trimmed(draw(app, 120, 40));
    const auto row_of = [&](const std::string& symbol) { return table_row(rows, symbol); };
    EXPECT_THAT(row_of("TINY"), ::testing::HasSubstr("0.04"));
    EXPECT_THAT(row_of("HUGE"), ::testing::HasSubstr("1e+308"));
    // Every column is still there: the header keeps Cost and Cost Basis.
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                            [](const std::string& r) { return r.find("Cost Basis") != std::string::npos; }));
}

}  // namespace
}  // namespace ambrel::tui
