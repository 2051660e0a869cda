/*
 * Paints widgets into in-memory buffers and compares what lands there, as rows of text and, where
 * colour matters, as maps with one letter per style. A test builds a Buffer, lets the widget draw
 * into a rectangle of it, and reads back rows, style maps or single cells, so no terminal is
 * needed. Scroll state lives outside the table, in a TableView that rendering updates and the
 * tests inspect afterwards. The final scene combines the widgets through a layout, reusing the
 * table helpers, and checks clipping and placement at several sizes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/ui/block.hpp"
#include "tui/ui/buffer.hpp"
#include "tui/ui/clear.hpp"
#include "tui/ui/layout.hpp"
#include "tui/ui/paragraph.hpp"
#include "tui/ui/table.hpp"
#include "tui/ui/unicode_width.hpp"

namespace ambrel::tui::ui {
namespace {

using Rows = std::vector<std::string>;

// Used both to draw and to state the expected styles. kWhite and kWhiteBold differ only in bold,
// so a style map with a letter for each also checks that bold reaches the cells.
const Style kGray = Style::fg_of(Color::Gray);
const Style kCyan = Style::fg_of(Color::Cyan);
const Style kHeader = Style::fg_of(Color::Yellow).with_bold();
const Style kHighlight = Style::colors(Color::White, Color::Blue).with_bold();
const Style kWhiteBold = Style::fg_of(Color::White).with_bold();
const Style kWhite = Style::fg_of(Color::White);
const Style kRedBold = Style::fg_of(Color::Red).with_bold();
const Style kGreen = Style::fg_of(Color::Green);

TEST(Block, BordersAndTitle) {
    Buffer buf(Rect{0, 0, 14, 4});
    Block{kCyan, Line{" Pos ", Style{}.with_bold()}}.render(buf, buf.area());
    EXPECT_EQ(buf.to_strings(), (Rows{
                                    "┌ Pos ───────┐",
                                    "│            │",
                                    "│            │",
                                    "└────────────┘",
                                }));
    // The title line sets bold but no colour, so its cyan has to come from the frame style
    // underneath it.
    const Style title = kCyan.with_bold();
    EXPECT_EQ(buf.style_map({{'c', kCyan}, {'t', title}, {'.', Style{}}}), (Rows{
                                                                               "ctttttcccccccc",
                                                                               "c............c",
                                                                               "c............c",
                                                                               "cccccccccccccc",
                                                                           }));
    // The frame takes one cell on each side: 14 - 2 = 12 columns and 4 - 2 = 2 rows remain.
    EXPECT_EQ(Block::inner(buf.area()), (Rect{1, 1, 12, 2}));
}

// The buffer and the block have separate rectangles so that a block can reach past the buffer's
// edge.
struct BlockCase {
    const char* name;
    Rect buffer;
    Rect block;
    const char* title;
    Rows picture;
};

TEST(Block, ClipsTitleAndFrame) {
    // The corners are kept, so a title gets the width minus 2: at width 8, " Positions " is cut to
    // the six cells " Posit". Control characters appear as one-cell symbols and never reach the
    // picture raw. A block less than two cells wide or high draws nothing at all, while one that
    // merely crosses the buffer's edge draws the part inside.
    const std::vector<BlockCase> cases = {
        {"title cut before the corner", {0, 0, 8, 2}, {0, 0, 8, 2}, " Positions ", {"┌ Posit┐", "└──────┘"}},
        {"wide title cut whole", {0, 0, 6, 2}, {0, 0, 6, 2}, "中文字", {"┌中文┐", "└────┘"}},
        {"title with controls", {0, 0, 8, 2}, {0, 0, 8, 2}, "\x1b]0;x\a", {"┌␛]0;x␇┐", "└──────┘"}},
        {"too narrow for a frame", {0, 0, 3, 3}, {1, 0, 1, 3}, " T ", {"   ", "   ", "   "}},
        {"too low for a frame", {0, 0, 3, 1}, {0, 0, 3, 1}, " T ", {"   "}},
        {"frame partly outside the buffer", {0, 0, 4, 3}, {2, 1, 5, 5}, "", {"    ", "  ┌─", "  │ "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buf(c.buffer);
        Block b{Style{}};
        // Reads the first character, so a case without a title must use "" and not a null pointer.
        if (*c.title) b.title = Line(c.title);
        b.render(buf, c.block);
        EXPECT_EQ(buf.to_strings(), c.picture);
    }
}

TEST(RenderLine, LeftAndRightAlignedOnOneRow) {
    Buffer buf(Rect{0, 0, 20, 2});
    const Rect row{0, 1, 20, 1};
    render_line(buf, row, Line(" c:connect  q:quit", kGray));
    // The text is 5 cells wide and starts at 20 - 5 = 15, over the tail of the 18-cell left text.
    // The later call wins, so swapping the two would let the hints cover the version.
    render_line(buf, row, Line("v0.5 ", Style::fg_of(Color::DarkGray)), Alignment::Right);
    EXPECT_EQ(buf.to_strings(), (Rows{"                    ", " c:connect  q:qv0.5 "}));
    EXPECT_EQ(buf.cell(15, 1).style, Style::fg_of(Color::DarkGray));
    EXPECT_EQ(buf.cell(14, 1).style, kGray);

    // Wider than the area: the beginning shows, cut at the edge.
    Buffer narrow(Rect{0, 0, 4, 1});
    render_line(narrow, narrow.area(), Line("abcdef"), Alignment::Right);
    EXPECT_EQ(narrow.to_strings(), Rows{"abcd"});
}

TEST(Clear, BlanksARectangleToTheDefaultStyle) {
    Buffer buf(Rect{0, 0, 6, 3});
    for (std::uint16_t y = 0; y < 3; ++y) buf.set_string(0, y, "中文字", kCyan);
    // Columns 1 to 3 begin in the second half of the first wide character. Half a character cannot
    // stay, so column 0 goes blank too and the row keeps only the third character, at column 4.
    Clear{}.render(buf, Rect{1, 1, 3, 1});
    EXPECT_EQ(buf.to_strings(), (Rows{"中文字", "    字", "中文字"}));
    EXPECT_EQ(buf.cell(2, 1), Cell{});
    EXPECT_EQ(buf.cell(4, 1).style, kCyan);
}

// The frame and the header use three rows, so a buffer of height 6 shows three data rows, the
// first at y = 2. Expected offsets in the tests below depend on this.
Table positions_table(std::vector<Row> rows, const char* title) {
    Table t(std::move(rows), {50, 25, 25});
    t.with_header(Row({"Symbol", "Qty", "Cost"}, kHeader))
        .with_block(Block{kGray, Line(title)})
        .with_highlight_style(kHighlight);
    return t;
}

// The third name is 20 cells wide and must be cut between characters, the fourth has a combining
// accent that adds no width, and the fifth carries an escape sequence. The first row alone has a
// green quantity; the next test scrolls it out of view, so its style map needs no letter for that
// style.
std::vector<Row> five_positions() {
    return {
        Row({Line("AAPL", kWhiteBold), Line("10.0", Style::fg_of(Color::Green).with_bold()), Line("190.50", kWhite)}),
        Row({Line("MSFT", kWhiteBold), Line("-5.0", kRedBold), Line("410.00", kWhite)}),
        Row({Line("中文字符串很长的名字", kWhiteBold), Line("1.0", kRedBold), Line("1.00", kWhite)}),
        Row({Line("e\u0301clair", kWhiteBold), Line("2.0", kRedBold), Line("--", kWhite)}),
        Row({Line("X\x1b[2JY", kWhiteBold), Line("3.0", kRedBold), Line("4.00", kWhite)}),
    };
}

TEST(Table, HeaderPercentWidthsHighlightAndScrolling) {
    Buffer buf(Rect{0, 0, 32, 6});
    TableView view{3, 0};
    positions_table(five_positions(), " Positions (5) ").render(buf, buf.area(), view);
    // Inner width 30: columns at 0, 15 and 22 (50 %, 25 %, 25 %), each but the last
    // giving one cell to the gap. The selection (row 3) scrolled the table by one row.
    EXPECT_EQ(buf.to_strings(), (Rows{
                                    "┌ Positions (5) ───────────────┐",
                                    "│Symbol         Qty    Cost    │",
                                    "│MSFT           -5.0   410.00  │",
                                    "│中文字符串很长 1.0    1.00    │",
                                    "│e\u0301clair         2.0    --      │",
                                    "└──────────────────────────────┘",
                                }));
    // With three visible rows, 3 - 3 + 1 = 1 is the smallest offset that shows row 3. Rendering
    // changes the offset and leaves the selection alone.
    EXPECT_EQ(view, (TableView{3, 1}));
    // Header and highlight styles fill the full inner width, gaps included, and the highlight
    // replaces the cells' own colours. In the other rows only text is styled, and a wide character
    // counts as two letters: seven of them give fourteen W.
    EXPECT_EQ(buf.style_map({{'g', kGray},
                             {'y', kHeader},
                             {'h', kHighlight},
                             {'W', kWhiteBold},
                             {'R', kRedBold},
                             {'w', kWhite},
                             {'.', Style{}}}),
              (Rows{
                  "gggggggggggggggggggggggggggggggg",
                  "gyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyg",
                  "gWWWW...........RRRR...wwwwww..g",
                  "gWWWWWWWWWWWWWW.RRR....wwww....g",
                  "ghhhhhhhhhhhhhhhhhhhhhhhhhhhhhhg",
                  "gggggggggggggggggggggggggggggggg",
              }));
}

struct ScrollCase {
    const char* name;
    std::size_t rows;
    TableView before;
    std::size_t offset_after;
    std::string first_row_shown;  // the first data row's text
};

// Selecting row 7 from offset 0 gives 7 - 3 + 1 = 5. Offset 9 with 4 rows falls back to 4 - 3 = 1,
// so no blank rows show at the end. A selection of 9 with 4 rows does not scroll: treating it as
// the last row would give offset 1, not 0.
TEST(Table, ScrollOffsetIsKeptBetweenFrames) {
    // Three visible data rows.
    const std::vector<ScrollCase> cases = {
        {"selection below the window scrolls down just enough", 10, {7, 0}, 5, "r5"},
        {"selection inside the window keeps the offset", 10, {6, 5}, 5, "r5"},
        {"selection above the window scrolls up to it", 10, {2, 5}, 2, "r2"},
        {"no selection keeps the offset", 10, {std::nullopt, 4}, 4, "r4"},
        {"offset past the end comes back to fill the window", 4, {std::nullopt, 9}, 1, "r1"},
        {"selection past the last row highlights nothing", 4, {9, 0}, 0, "r0"},
        {"empty table", 0, {0, 3}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Row> rows;
        for (std::size_t i = 0; i < c.rows; ++i) rows.push_back(Row({Line("r" + std::to_string(i))}));
        Buffer buf(Rect{0, 0, 10, 6});
        TableView view = c.before;
        positions_table(std::move(rows), "").render(buf, buf.area(), view);
        EXPECT_EQ(view.offset, c.offset_after);
        // Even an index past the last row is handed back unchanged; rendering does not correct the
        // caller's selection.
        EXPECT_EQ(view.selected, c.before.selected);
        // Row 2 lies below the top border and the header. The border character is several bytes
        // long in UTF-8, so its byte size is skipped rather than one byte.
        std::string first = buf.to_strings()[2].substr(std::string("│").size());
        // Cuts at the padding. In the empty table the row starts with a space, which leaves the
        // expected empty string.
        first = first.substr(0, first.find(' '));
        EXPECT_EQ(first, c.first_row_shown);
        bool highlighted = false;
        // Looks at the first cell inside the frame on each of the three data rows, y = 2 to 4.
        for (std::uint16_t y = 2; y < 5; ++y) highlighted |= buf.cell(1, y).style == kHighlight;
        EXPECT_EQ(highlighted, c.before.selected && *c.before.selected < c.rows);
    }
}

TEST(Table, RowStyleGoesUnderCellStyles) {
    // A finished order: the whole row in Gray, its P&L in Green.
    Table t({Row({Line("AAPL"), Line("+125.00", kGreen), Line("FILLED")}, kGray)}, {40, 30, 30});
    Buffer buf(Rect{0, 0, 20, 1});
    TableView view;
    t.render(buf, buf.area(), view);
    // The column edges fall at 8 and 14. The middle column is 6 cells wide less one for the gap,
    // so "+125.00" is cut to "+125.".
    EXPECT_EQ(buf.to_strings(), Rows{"AAPL    +125. FILLED"});
    // The grey also fills the padding and the gaps, while green covers just the five cells of the
    // cut number.
    EXPECT_EQ(buf.style_map({{'g', kGray}, {'G', kGreen}}), Rows{"ggggggggGGGGGggggggg"});
}

TEST(Table, ColumnsFromPercentages) {
    Table t({}, {28, 15, 20, 22, 15});
    // Edges come from running sums of the percentages, rounded down: 28 % of 118 is 33 and 43 % is
    // 50, so columns two and three start at 1 + 33 = 34 and 1 + 50 = 51. Rounding each width
    // separately would lose cells and start the fourth at 74 instead of 75.
    EXPECT_EQ(t.columns(Rect{1, 0, 118, 1}),
              (std::vector<ColumnSpan>{{1, 32}, {34, 16}, {51, 23}, {75, 25}, {101, 18}}));
    // Percentages summing below 100 leave the right part blank; above 100 are cut.
    Table under({}, {10, 10});
    EXPECT_EQ(under.columns(Rect{0, 0, 50, 1}), (std::vector<ColumnSpan>{{0, 4}, {5, 5}}));
    Table over({}, {80, 80});
    // The second edge would be 160 % of 10 = 16 and is held at 10, which leaves the last column 2
    // cells.
    EXPECT_EQ(over.columns(Rect{0, 0, 10, 1}), (std::vector<ColumnSpan>{{0, 7}, {8, 2}}));
    Table no_gap({}, {50, 50});
    no_gap.column_spacing = 0;
    EXPECT_EQ(no_gap.columns(Rect{0, 0, 9, 1}), (std::vector<ColumnSpan>{{0, 4}, {4, 5}}));
}

// A small dashboard-shaped scene: header, boxed metrics, a quote line, two boxed tables
// splitting the rest 40/60, and a footer with a right-aligned version.
void draw_scene(Buffer& buf, TableView& positions, TableView& orders) {
    // The fixed parts take 1 + 4 + 1 + 1 = 7 rows, so a height of 120 leaves 113 for the tables.
    // At height 5 the header and the metrics box use everything, and the remaining parts must cope
    // with having no room.
    const auto rows = split_vertical(buf.area(), {Constraint::length(1), Constraint::length(4), Constraint::length(1),
                                                  Constraint::min(6), Constraint::length(1)});
    render_line(buf, rows[0],
                Line{Span(" dxTrade ", Style::colors(Color::Black, Color::Cyan).with_bold()),
                     Span("  press c to connect", kWhite), Span("  "),
                     Span(" DISCONNECTED ", Style::colors(Color::White, Color::Red).with_bold())});
    Block{kGray}.render(buf, rows[1]);
    const Rect metrics = Block::inner(rows[1]);
    render_line(buf, metrics.row(0), Line{Span("  Equity ", kGray), Span("1.00", kWhiteBold)});
    render_line(buf, metrics.row(1), Line{Span("  Day RPL ", kGray), Span("--", Style::fg_of(Color::DarkGray))});
    render_line(buf, rows[2], Line("  navigate to a position", Style::fg_of(Color::DarkGray)));
    const auto tables = split_vertical(rows[3], {Constraint::percentage(40), Constraint::percentage(60)});
    // Rendering writes the new offset back through the reference, so a caller that draws again
    // with the same view continues from there.
    positions_table(five_positions(), " Positions (5) ").render(buf, tables[0], positions);
    std::vector<Row> order_rows;
    for (int i = 0; i < 30; ++i) order_rows.push_back(Row({Line("ORD" + std::to_string(i)), Line("BUY"), Line("9.0")}));
    positions_table(std::move(order_rows), " Orders (30) ").render(buf, tables[1], orders);
    render_line(buf, rows[4], Line(" c:connect  Esc:config  q:quit", kGray));
    // Drawn after the key hints so that the version stays readable where the two overlap on a
    // narrow screen.
    render_line(buf, rows[4], Line("v0.5.43 (6dfad086) ", Style::fg_of(Color::DarkGray)), Alignment::Right);
}

struct SceneCase {
    const char* name;
    Rect area;
    Rows picture;  // empty: too big to spell out, checked by the invariants only
};

TEST(Scene, ClipsAtEverySize) {
    const std::vector<SceneCase> cases = {
        {"1x1", {0, 0, 1, 1}, {" "}},
        {"20x5",
         {0, 0, 20, 5},
         {
             " dxTrade   press c t",
             "┌──────────────────┐",
             "│  Equity 1.00     │",
             "│  Day RPL --      │",
             "└──────────────────┘",
         }},
        {"400x120", {0, 0, 400, 120}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buf(c.area);
        // Both views select the last row, 4 of 5 and 29 of 30, so a short table has to scroll to
        // show it.
        TableView positions{4, 0};
        TableView orders{29, 0};
        draw_scene(buf, positions, orders);
        EXPECT_EQ(buf.area(), c.area);
        const Rows shown = buf.to_strings();
        ASSERT_EQ(shown.size(), c.area.height);
        // Measures display cells, not bytes: a badly cut wide character or a raw control character
        // would make a row too wide or too narrow.
        for (const auto& row : shown) EXPECT_EQ(display_width(row), c.area.width);
        if (!c.picture.empty()) {
            EXPECT_EQ(shown, c.picture);
        }
    }
    // The large screen: the pieces sit where the layout puts them.
    Buffer big(Rect{0, 0, 400, 120});
    TableView positions{4, 0};
    TableView orders{29, 0};
    draw_scene(big, positions, orders);
    EXPECT_EQ(big.cell(0, 0).style, Style::colors(Color::Black, Color::Cyan).with_bold());
    // Header, metrics and hint fill rows 0 to 5. 40 % of 113 is 45.2, so this box gets 45 rows and
    // the orders box the other 68, which leaves row 119 to the footer.
    EXPECT_EQ(big.cell(0, 6).symbol, "┌");  // positions box: rows 6..50 (40 % of 113)
    EXPECT_EQ(big.cell(0, 50).symbol, "└");
    EXPECT_EQ(big.cell(399, 51).symbol, "┐");  // orders box: rows 51..118, with the rounding rest
    EXPECT_EQ(big.cell(399, 118).symbol, "┘");
    // Byte position and column agree here only because the footer is plain ASCII; a row with
    // border characters could not be cut this way.
    EXPECT_EQ(big.to_strings()[119].substr(400 - 19), "v0.5.43 (6dfad086) ");
    EXPECT_EQ(positions.offset, 0u);  // 5 rows fit
    EXPECT_EQ(orders.offset, 0u);     // 30 rows fit in 65
    // The small screen shows the selected order row.
    Buffer small(Rect{0, 0, 40, 20});
    // Reuses the views from the large screen, as after a resize, so the orders offset starts at 0
    // and has to move.
    draw_scene(small, positions, orders);
    EXPECT_GT(orders.offset, 0u);
    // At height 20 the tables share 13 rows, 5 and 8. The orders box spans rows 11 to 18 with data
    // on 13 to 17, so the offset becomes 29 - 5 + 1 = 25 and the selected order lands on the last
    // data row.
    EXPECT_EQ(small.cell(1, 17).style, kHighlight);
}

}  // namespace
}  // namespace ambrel::tui::ui
