/*
 * Checks how text becomes cells in a Buffer and how drawing reports where it stopped. Writing
 * advances by display width and returns the x after the last glyph drawn, so calls can be chained.
 * A glyph that needs two cells is drawn whole or left out, and its second cell is a continuation.
 * Controls and malformed bytes are replaced by visible glyphs, whose form and width depend on the
 * buffer's glyph set, so measuring must use the same set as drawing.
 */
#include "tui/ui/buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/ui/paragraph.hpp"
#include "tui/ui/unicode_width.hpp"

namespace ambrel::tui::ui {
namespace {

using Rows = std::vector<std::string>;

// Used for both glyph sets. The limit max_width counts cells from x, and returned is an absolute
// column, not the number of cells written.
struct StringCase {
    const char* name;
    std::uint16_t buffer_width;
    std::uint16_t x;
    std::string text;
    std::uint16_t max_width;
    std::string row;         // the row as to_strings shows it
    std::uint16_t returned;  // x after the text
};

// For "a中文" in four cells, "a" takes cell 0 and "中" cells 1 and 2. "文" needs two cells and one is
// left, so it is omitted and 3 is returned. Some literals are split after a hex escape because the
// escape would otherwise swallow a following digit or letter such as "1" or "a". NUL is built with
// a length, since a string made from a plain literal would end before it.
TEST(Buffer, SetStringPlacesGlyphsByDisplayWidth) {
    const std::vector<StringCase> cases = {
        {"ascii", 8, 1, "abc", Buffer::kNoLimit, " abc    ", 4},
        {"cut at the right edge, not wrapped", 5, 2, "abcdef", Buffer::kNoLimit, "  abc", 5},
        {"cut at max width", 8, 0, "abcdef", 3, "abc     ", 3},
        {"empty text", 4, 2, "", Buffer::kNoLimit, "    ", 2},
        {"start outside the buffer", 4, 9, "abc", Buffer::kNoLimit, "    ", 9},
        {"wide characters take two cells", 6, 0, "中文", Buffer::kNoLimit, "中文  ", 4},
        {"wide character that does not fit whole is left out", 4, 0, "a中文", Buffer::kNoLimit, "a中 ", 3},
        {"wide character against max width", 6, 0, "中文", 3, "中    ", 2},
        {"fullwidth forms", 5, 0, "ＡＢ", Buffer::kNoLimit, "ＡＢ ", 4},
        {"emoji is wide", 4, 0, "😀x", Buffer::kNoLimit, "😀x ", 3},
        {"combining mark joins its character", 4, 0, "e\u0301x", Buffer::kNoLimit, "e\u0301x  ", 2},
        {"several combining marks", 4, 0, "a\u0300\u0316b", Buffer::kNoLimit, "a\u0300\u0316b  ", 2},
        {"combining mark without a character is dropped", 4, 0, "\u0301ab", Buffer::kNoLimit, "ab  ", 2},
        {"zero-width joiner and space are dropped", 5, 0, "a\u200db\u200bc\ufeff", Buffer::kNoLimit, "abc  ", 3},
        {"C0 controls become control pictures", 8, 0, "a\x1b[31m\a", Buffer::kNoLimit, "a␛[31m␇ ", 7},
        {"CR LF TAB", 4, 0, "\r\n\t", Buffer::kNoLimit, "␍␊␉ ", 3},
        {"NUL", 2, 0, std::string(1, '\0'), Buffer::kNoLimit, "␀ ", 1},
        {"DEL", 2, 0, "\x7f", Buffer::kNoLimit, "␡ ", 1},
        {"C1 control (CSI) becomes U+FFFD", 3, 0,
         "\xc2\x9b"
         "1",
         Buffer::kNoLimit, "�1 ", 2},
        {"NEL becomes U+FFFD", 2, 0, "\xc2\x85", Buffer::kNoLimit, "� ", 1},
        {"bidi override becomes U+FFFD", 5, 0, "\u202e12\u202c", Buffer::kNoLimit, "�12� ", 4},
        {"bidi isolate becomes U+FFFD", 3, 0, "\u2066x\u2069", Buffer::kNoLimit, "�x�", 3},
        {"right-to-left mark becomes U+FFFD", 2, 0, "\u200f", Buffer::kNoLimit, "� ", 1},
        {"line separator becomes U+FFFD", 2, 0, "\u2028", Buffer::kNoLimit, "� ", 1},
        {"invalid byte becomes U+FFFD", 3, 0,
         "\xff"
         "a",
         Buffer::kNoLimit, "�a ", 2},
        {"truncated sequence becomes one U+FFFD", 3, 0,
         "\xe4\xb8"
         "a",
         Buffer::kNoLimit, "�a ", 2},
        {"overlong form becomes U+FFFD per byte", 3, 0, "\xc0\xaf", Buffer::kNoLimit, "�� ", 2},
        {"encoded surrogate", 4, 0, "\xed\xa0\x80", Buffer::kNoLimit, "��� ", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buf(Rect{0, 0, c.buffer_width, 1});
        EXPECT_EQ(buf.set_string(c.x, 0, c.text, Style{}, c.max_width), c.returned);
        EXPECT_EQ(buf.to_strings(), Rows{c.row});
        // Checks the table itself too: the glyphs in the expected row must fill the buffer
        // exactly, with continuation cells adding nothing to the text.
        EXPECT_EQ(display_width(c.row), c.buffer_width);
    }
}

// The Linux console's fonts have no control pictures: there a control shows as "^" and a
// letter, two cells that are cut together or not at all.
TEST(Buffer, ConsoleGlyphsShowControlsInCaretNotation) {
    // In the first case "a" takes one cell, "^[" two, "[31m" four and "^G" two, which gives 9.
    // With a limit of 3, "ab" leaves one cell, too few for "^[", and the "c" behind it is not
    // drawn either.
    const std::vector<StringCase> cases = {
        {"escape sequence", 10, 0, "a\x1b[31m\a", Buffer::kNoLimit, "a^[[31m^G ", 9},
        {"CR LF TAB", 7, 0, "\r\n\t", Buffer::kNoLimit, "^M^J^I ", 6},
        {"NUL", 3, 0, std::string(1, '\0'), Buffer::kNoLimit, "^@ ", 2},
        {"DEL", 3, 0, "\x7f", Buffer::kNoLimit, "^? ", 2},
        {"unit separator", 2, 0, "\x1f", Buffer::kNoLimit, "^_", 2},
        {"a caret that does not fit whole is left out", 4, 0,
         "ab\x1b"
         "c",
         3, "ab  ", 2},
        {"nor at the right edge", 3, 0, "ab\x1b", Buffer::kNoLimit, "ab ", 2},
        {"C1 control stays U+FFFD", 3, 0, "\xc2\x9b", Buffer::kNoLimit, "�  ", 1},
        {"plain text as everywhere", 6, 1, "x─│½", Buffer::kNoLimit, " x─│½ ", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buf(Rect{0, 0, c.buffer_width, 1}, GlyphSet::Console);
        EXPECT_EQ(buf.set_string(c.x, 0, c.text, Style{}, c.max_width), c.returned);
        EXPECT_EQ(buf.to_strings(), Rows{c.row});
        // Every cell holds one glyph of its own: none is a wide glyph or a continuation.
        for (const Cell& cell : buf.cells()) EXPECT_EQ(display_width(cell.symbol), 1u) << cell.symbol;
    }
    // The same text has two widths: 1+2+2 in caret notation, and 1+1+1 with control pictures.
    EXPECT_EQ(display_width("a\x1b\x7f", GlyphSet::Console), 5u);
    EXPECT_EQ(display_width("a\x1b\x7f"), 3u);
}

// The line measures 1+2 for the first span and 1 for the second. With a limit of 2 the caret pair
// does not fit after "a", so drawing ends at x=1.
TEST(Buffer, ConsoleGlyphsMeasureLinesAsTheyAreDrawn) {
    Buffer buf(Rect{0, 0, 10, 1}, GlyphSet::Console);
    const Line line{Span("a\x1b"), Span("b")};
    EXPECT_EQ(line.width(GlyphSet::Console), 4u);
    // The caret is cut: the span after it must not take its place.
    EXPECT_EQ(buf.set_line(0, 0, line, 2), 1);
    EXPECT_EQ(buf.to_strings(), Rows{"a         "});
    EXPECT_EQ(buf.set_line(0, 0, line), 4);
    EXPECT_EQ(buf.to_strings(), Rows{"a^[b      "});
    // A right-aligned line ends on the edge, caret and all.
    Buffer right(Rect{0, 0, 6, 1}, GlyphSet::Console);
    // "x^G" is three cells wide, so in a row of six it starts at x=3. Counting the control as one
    // cell would start it too far right and cut it.
    render_line(right, right.area(), Line("x\a"), Alignment::Right);
    EXPECT_EQ(right.to_strings(), Rows{"   x^G"});
}

// The continuation cell carries the style of its glyph, so both halves have the same colours.
TEST(Buffer, WideCharacterHasAContinuationCell) {
    Buffer buf(Rect{0, 0, 4, 1});
    buf.set_string(1, 0, "中", Style::fg_of(Color::Red));
    EXPECT_EQ(buf.cell(1, 0).symbol, "中");
    EXPECT_TRUE(buf.cell(2, 0).is_continuation());
    EXPECT_EQ(buf.cell(2, 0).style, Style::fg_of(Color::Red));
}

struct OverwriteCase {
    const char* name;
    std::string first;
    std::uint16_t x;
    std::string second;
    std::string row;
};

// A wide character cut in half by a later write must not leave half a glyph behind.
TEST(Buffer, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
    // In the last case "中" covers cells 0 and 1 and "文" cells 2 and 3. Writing "字" at 1 takes one
    // half of each, so cells 0 and 3 are blanked.
    const std::vector<OverwriteCase> cases = {
        {"narrow over the right half", "中", 1, "x", " x  "},
        {"narrow over the left half", "中", 0, "x", "x   "},
        {"wide over the right half", "中", 1, "文", " 文 "},
        {"wide straddling two wide characters", "中文", 1, "字", " 字 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buf(Rect{0, 0, 4, 1});
        buf.set_string(0, 0, c.first, Style{});
        buf.set_string(c.x, 0, c.second, Style{});
        EXPECT_EQ(buf.to_strings(), Rows{c.row});
    }
}

// The filled cells 1 and 2 are the right half of "中" and the left half of "文". Both characters are
// erased whole, which blanks cells 0 and 3 as well, but the new style stays within the filled
// area.
TEST(Buffer, FillingPartOfAWideCharacterBlanksAllOfIt) {
    Buffer buf(Rect{0, 0, 6, 1});
    buf.set_string(0, 0, "中文字", Style{});
    buf.fill(Rect{1, 0, 2, 1}, Style::bg_of(Color::Blue));
    EXPECT_EQ(buf.to_strings(), Rows{"    字"});
    EXPECT_EQ(buf.cell(1, 0).style, Style::bg_of(Color::Blue));
    EXPECT_EQ(buf.cell(0, 0).style, Style{});
}

// Members that the text style leaves unset keep the cell's value. The white bold text therefore
// stays on blue, and the cell after it is untouched.
TEST(Buffer, TextStylePatchesTheCellStyle) {
    Buffer buf(Rect{0, 0, 3, 1});
    buf.fill(buf.area(), Style::bg_of(Color::Blue));
    buf.set_string(0, 0, "ab", Style::fg_of(Color::White).with_bold());
    EXPECT_EQ(buf.cell(0, 0).style, Style::colors(Color::White, Color::Blue).with_bold());
    EXPECT_EQ(buf.cell(2, 0).style, Style::bg_of(Color::Blue));
}

// Each mark is two bytes and would make the first cell about 1000 bytes long. Marks beyond the
// bound are dropped without using a cell, so "b" still lands in the next one.
TEST(Buffer, CombiningMarksPerCellAreBounded) {
    Buffer buf(Rect{0, 0, 2, 1});
    std::string zalgo = "a";
    for (int i = 0; i < 500; ++i) zalgo += "\u0301";
    buf.set_string(0, 0, zalgo + "b", Style{});
    EXPECT_LE(buf.cell(0, 0).symbol.size(), 32u);
    EXPECT_EQ(buf.cell(1, 0).symbol, "b");
}

// The limit applies to the whole line, not to each span. Of 3 cells "ab" uses two, "中" needs two
// more, and drawing stops at x=1+2=3.
TEST(Buffer, SetLineSharesTheWidthBetweenSpans) {
    Buffer buf(Rect{0, 0, 10, 1});
    const Line line{Span("ab", Style::fg_of(Color::Red)), Span("中d", Style::fg_of(Color::Green)), Span("ef")};
    EXPECT_EQ(buf.set_line(1, 0, line, 3), 3);
    // The wide character did not fit; the span after it must not take its place.
    EXPECT_EQ(buf.to_strings(), Rows{" ab       "});
    EXPECT_EQ(buf.set_line(0, 0, line), 7);
    EXPECT_EQ(buf.to_strings(), Rows{"ab中def   "});
    // The style map has one letter per cell, not per character: "中d" gives three g's because the
    // continuation cell counts.
    EXPECT_EQ(buf.style_map({{'r', Style::fg_of(Color::Red)}, {'g', Style::fg_of(Color::Green)}, {'.', Style{}}}),
              Rows{"rrggg....."});
}

// Coordinates are absolute: the area covers x 2 to 4 and y 1 to 2. A string that starts left of it
// is dropped whole, even though its "c" would fall on x=2, and the given x comes back. The second
// string fits two letters and returns 5, the area's right edge.
TEST(Buffer, ClipsToAnAreaAwayFromTheOrigin) {
    Buffer buf(Rect{2, 1, 3, 2});
    EXPECT_EQ(buf.set_string(0, 1, "abc", Style{}), 0);
    EXPECT_EQ(buf.set_string(3, 2, "xyz", Style{}), 5);
    // The oversized rectangle is clipped to the buffer's area.
    buf.set_style(Rect{0, 0, 100, 100}, Style{}.with_bold());
    EXPECT_EQ(buf.to_strings(), (Rows{"   ", " xy"}));
    EXPECT_TRUE(buf.cell(2, 1).style.bold);
}

}  // namespace
}  // namespace ambrel::tui::ui
