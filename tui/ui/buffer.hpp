#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tui/ui/cell.hpp"
#include "tui/ui/glyphs.hpp"
#include "tui/ui/rect.hpp"
#include "tui/ui/style.hpp"
#include "tui/ui/text.hpp"

namespace ambrel::tui::ui {

// An in-memory screen: the cells of one rectangle (usually the whole terminal, at 0,0).
// Widgets draw into it; the terminal writes the difference between two of them. Every
// drawing call clips to the buffer's area, so a widget given a rectangle partly outside the
// screen draws what fits and nothing else.
//
// Text is stored cell by cell with display widths applied: a wide character takes two
// cells (the second a continuation), combining marks join the cell before them (a mark
// with no character before it in the same text is dropped, as are zero-width format
// characters), and controls and invalid UTF-8 are stored as visible replacement characters
// (see unicode_width.hpp), so nothing a broker sends can become a terminal command. The
// buffer's glyph set says how controls are shown, and widgets that draw glyphs of their own
// (a cursor) ask it which ones the screen has.
class Buffer {
public:
    static constexpr std::uint16_t kNoLimit = std::numeric_limits<std::uint16_t>::max();

    explicit Buffer(Rect area = {}, GlyphSet glyphs = GlyphSet::Unicode);

    const Rect& area() const { return m_area; }
    GlyphSet glyphs() const { return m_glyphs; }
    const std::vector<Cell>& cells() const { return m_cells; }

    // The cell at absolute coordinates (x, y), which must lie inside area().
    const Cell& cell(std::uint16_t x, std::uint16_t y) const { return m_cells[index_of(x, y)]; }
    Cell& cell(std::uint16_t x, std::uint16_t y) { return m_cells[index_of(x, y)]; }

    // Writes `text` from (x, y) to the right, using at most `max_width` columns and never
    // past the buffer's right edge: the rest is cut, never wrapped. A wide character that
    // does not fit whole is not drawn. Each written cell's style is its old style patched
    // with `style`. Returns the x just after the last written column (x itself when nothing
    // was written).
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                             std::uint16_t max_width = kNoLimit);

    // The spans of `line` one after another, sharing `max_width`. Returns the x after the line.
    std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width = kNoLimit);

    // Patches the style of every cell of `area` (clipped) with `style`, keeping the symbols.
    void set_style(const Rect& area, const Style& style);

    // Every cell of `area` (clipped) becomes a blank in `style`.
    void fill(const Rect& area, const Style& style);

    // Every cell of `area` (clipped) becomes a default blank.
    void reset(const Rect& area);
    void reset() { reset(m_area); }

    // Changes the area, leaving every cell a default blank. The glyph set stays.
    void resize(const Rect& area);

    // One string per row, continuation cells left out, so a wide character shows once and
    // the strings read as the screen does. For screen tests.
    std::vector<std::string> to_strings() const;

    // One string per row with one letter per cell naming its style through `legend`
    // (the first matching entry's letter; '?' when none matches). For style assertions
    // that read like the picture they belong to.
    struct StyleKey {
        char letter;
        Style style;
    };
    std::vector<std::string> style_map(const std::vector<StyleKey>& legend) const;

    friend bool operator==(const Buffer&, const Buffer&) = default;

private:
    std::size_t index_of(std::uint16_t x, std::uint16_t y) const;
    // Puts one glyph at (x, y), mending any wide character it cuts in half.
    void put(std::uint16_t x, std::uint16_t y, std::string_view symbol, std::uint8_t width, const Style& style);
    // The cell at (x, y) no longer shows part of a wide character that starts elsewhere.
    void break_wide_at(std::uint16_t x, std::uint16_t y);

    Rect m_area;
    std::vector<Cell> m_cells;
    GlyphSet m_glyphs = GlyphSet::Unicode;
};

}  // namespace ambrel::tui::ui
