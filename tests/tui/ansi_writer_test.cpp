/*
 * Compares the exact bytes that AnsiWriter encodes from lists of changed cells. The writer tracks
 * the cursor and the active style, and sends a positioning or style sequence only when the next
 * cell needs one. That tracking lasts from one encode call to the next, until invalidate discards
 * it.
 */
#include "tui/term/ansi_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ambrel::tui::term {
namespace {

using ui::Cell;
using ui::Color;
using ui::Style;

// Owns its cell because the updates passed to the writer hold just a pointer to one.
struct Placed {
    std::uint16_t x;
    std::uint16_t y;
    Cell cell;
};

struct WriterCase {
    const char* name;
    bool pen_known;  // after a clear (assume_reset) or unknown (invalidate)
    std::vector<Placed> cells;
    std::string bytes;
};

// Cell coordinates count from zero and terminal ones from one, row first, so x=5, y=3 becomes
// "4;6H". In the case with six cells, bold is added with 1 and removed with 22, while 39 and 49
// restore the default colours. It ends in the default style and so needs no closing reset, unlike
// a batch that ends in red. After a wide character the next cell is positioned explicitly, so its
// place does not depend on how far the terminal advanced.
TEST(AnsiWriter, EncodesPositionsStylesAndSymbols) {
    const std::vector<WriterCase> cases = {
        {"nothing to write", true, {}, ""},
        {"nothing to write with an unknown pen", false, {}, ""},
        {"one default cell", true, {{5, 3, {"x", {}}}}, "\x1b[4;6Hx"},
        {"neighbours share one positioning", true, {{0, 0, {"a", {}}}, {1, 0, {"b", {}}}}, "\x1b[1;1Hab"},
        {"a gap needs positioning", true, {{0, 0, {"a", {}}}, {2, 0, {"b", {}}}}, "\x1b[1;1Ha\x1b[1;3Hb"},
        {"next row needs positioning", true, {{9, 0, {"a", {}}}, {0, 1, {"b", {}}}}, "\x1b[1;10Ha\x1b[2;1Hb"},
        {"red foreground, reset at the end",
         true,
         {{0, 0, {"x", Style::fg_of(Color::Red)}}},
         "\x1b[1;1H\x1b[31mx\x1b[0m"},
        {"bright colours",
         true,
         {{0, 0, {"x", Style::colors(Color::LightRed, Color::DarkGray)}}},
         "\x1b[1;1H\x1b[91;100mx\x1b[0m"},
        {"white on blue bold",
         true,
         {{0, 0, {"x", Style::colors(Color::White, Color::Blue).with_bold()}}},
         "\x1b[1;1H\x1b[1;97;44mx\x1b[0m"},
        {"black and gray",
         true,
         {{0, 0, {"x", Style::colors(Color::Black, Color::Gray)}}},
         "\x1b[1;1H\x1b[30;47mx\x1b[0m"},
        {"only what changes between cells",
         true,
         {{0, 0, {"a", Style::fg_of(Color::Red)}},
          {1, 0, {"b", Style::fg_of(Color::Red).with_bold()}},
          {2, 0, {"c", Style::fg_of(Color::Red)}},
          {3, 0, {"d", Style{}}},
          {4, 0, {"e", Style::bg_of(Color::Cyan)}},
          {5, 0, {"f", Style{}}}},
         "\x1b[1;1H\x1b[31ma\x1b[1mb\x1b[22mc\x1b[39md\x1b[46me\x1b[49mf"},
        {"unknown pen starts with a full reset",
         false,
         {{0, 0, {"x", Style::fg_of(Color::Green)}}},
         "\x1b[1;1H\x1b[0;32mx\x1b[0m"},
        {"unknown pen, default cell", false, {{0, 0, {"x", {}}}}, "\x1b[1;1H\x1b[0mx"},
        {"wide character: the next cell is positioned",
         true,
         {{0, 0, {"中", {}}}, {2, 0, {"x", {}}}},
         "\x1b[1;1H中\x1b[1;3Hx"},
        {"combining mark goes out with its character",
         true,
         {{0, 0, {"e\u0301", {}}}, {1, 0, {"x", {}}}},
         "\x1b[1;1He\u0301x"},
        {"control put into a cell by hand goes out as U+FFFD",
         true,
         {{0, 0, {"\x1b", {}}}, {1, 0, {"\a", {}}}},
         "\x1b[1;1H\xef\xbf\xbd\xef\xbf\xbd"},
        {"two glyphs in one cell go out as U+FFFD", true, {{0, 0, {"ab", {}}}}, "\x1b[1;1H\xef\xbf\xbd"},
        {"C1 control in a cell goes out as U+FFFD", true, {{0, 0, {"\xc2\x9b", {}}}}, "\x1b[1;1H\xef\xbf\xbd"},
        {"bidi override in a cell goes out as U+FFFD", true, {{0, 0, {"\u202e", {}}}}, "\x1b[1;1H\xef\xbf\xbd"},
        {"continuation cells are skipped", true, {{0, 0, {"", {}}}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ui::CellUpdate> updates;
        // The reference matters: the pointer must refer to the cell stored in the case, and a copy
        // made by the loop would be gone before encode runs.
        for (const auto& p : c.cells) updates.push_back({p.x, p.y, &p.cell});
        AnsiWriter w;
        if (c.pen_known) {
            // Only the style counts as known after this. The cursor does not, so even a first cell
            // at 0,0 is positioned.
            w.assume_reset();
        } else {
            w.invalidate();
        }
        EXPECT_EQ(w.encode(updates), c.bytes);
    }
}

// After "a" at x=3 the cursor stands at x=4 on the same row, so the second batch is the bare
// letter. Once invalidated, the same batch needs both its position, row 3 and column 5, and a full
// style reset.
TEST(AnsiWriter, RemembersTheCursorAcrossBatches) {
    AnsiWriter w;
    w.assume_reset();
    const Cell a{"a", {}};
    const Cell b{"b", {}};
    const std::vector<ui::CellUpdate> first = {{3, 2, &a}};
    const std::vector<ui::CellUpdate> second = {{4, 2, &b}};
    EXPECT_EQ(w.encode(first), "\x1b[3;4Ha");
    EXPECT_EQ(w.encode(second), "b");
    w.invalidate();
    EXPECT_EQ(w.encode(second), "\x1b[3;5H\x1b[0mb");
}

}  // namespace
}  // namespace ambrel::tui::term
