/*
 * Turns text into screen cells and keeps wide characters whole while doing so. The cells lie row
 * by row in one vector sized by resize(), and index_of() maps absolute coordinates into it. Text
 * flows from set_line() through set_string(), which cuts it into glyphs and checks the width, to
 * put(), which stores one glyph. A wide character is a lead cell followed by an empty one, so
 * put() and fill() blank the leftover half when they overwrite the other. The two dump functions
 * at the end read the same vector for tests.
 */
#include "tui/ui/buffer.hpp"

#include <algorithm>
#include <cassert>
#include <optional>

#include "tui/ui/unicode_width.hpp"

namespace ambrel::tui::ui {
namespace {

// A cell with hundreds of combining marks ("zalgo" text) would make terminals slow and
// smear; marks past this many bytes in one cell are dropped.
constexpr std::size_t kMaxSymbolBytes = 32;

// Keeps right() and bottom() at or below 65535, so the casts back to 16 bits in the drawing code
// lose nothing. With x = 65530 and width = 10 the width becomes 5.
Rect clamp_to_coordinates(Rect r) {
    r.width = static_cast<std::uint16_t>(std::min<std::uint32_t>(r.width, 0xFFFFu - r.x));
    r.height = static_cast<std::uint16_t>(std::min<std::uint32_t>(r.height, 0xFFFFu - r.y));
    return r;
}

}  // namespace

Buffer::Buffer(Rect area, GlyphSet glyphs) : m_glyphs(glyphs) { resize(area); }

void Buffer::resize(const Rect& area) {
    m_area = clamp_to_coordinates(area);
    // Old contents go even if the area is unchanged. The vector's size must match the clamped
    // area, since index_of() relies on it.
    m_cells.assign(m_area.area(), Cell{});
}

std::size_t Buffer::index_of(std::uint16_t x, std::uint16_t y) const {
    assert(m_area.contains(x, y));
    // In an area at (10, 5) that is 80 wide, (12, 6) gives 1 * 80 + 2 = 82.
    return static_cast<std::size_t>(y - m_area.y) * m_area.width + static_cast<std::size_t>(x - m_area.x);
}

// Leaves (x, y) itself empty, so the caller must write that cell next.
void Buffer::break_wide_at(std::uint16_t x, std::uint16_t y) {
    // Left half of a wide character whose right half is about to be overwritten.
    if (cell(x, y).is_continuation() && x > m_area.left()) cell(static_cast<std::uint16_t>(x - 1), y).symbol = " ";
}

// The caller has already checked that all `width` columns fit. The neighbours are mended first,
// because writing the lead cell would hide that it was a continuation.
void Buffer::put(std::uint16_t x, std::uint16_t y, std::string_view symbol, std::uint8_t width, const Style& style) {
    break_wide_at(x, y);
    const auto last = static_cast<std::uint16_t>(x + width - 1);
    // Right half of a wide character whose left half is about to be overwritten.
    if (last + 1u < m_area.right() && cell(static_cast<std::uint16_t>(last + 1), y).is_continuation()) {
        cell(static_cast<std::uint16_t>(last + 1), y).symbol = " ";
    }
    Cell& lead = cell(x, y);
    lead.symbol.assign(symbol);
    lead.style = lead.style.patch(style);
    if (width == 2) {
        Cell& cont = cell(static_cast<std::uint16_t>(x + 1), y);
        // The empty symbol is what marks this cell as the right half.
        cont.symbol.clear();
        cont.style = cont.style.patch(style);
    }
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                                 std::uint16_t max_width) {
    if (!m_area.contains(x, y)) return x;
    // Added in 32 bits because x + kNoLimit would wrap around in 16.
    const std::uint32_t limit = std::min<std::uint32_t>(m_area.right(), std::uint32_t{x} + max_width);
    std::uint32_t cur = x;
    std::optional<std::uint16_t> last_glyph;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Glyph g = next_glyph(text, pos, m_glyphs);
        if (g.kind == GlyphKind::Ignored) continue;
        if (g.kind == GlyphKind::Combining) {
            if (!last_glyph) continue;
            // For a wide character this is its lead cell, so the continuation stays empty.
            std::string& sym = cell(*last_glyph, y).symbol;
            if (sym.size() + g.symbol.size() <= kMaxSymbolBytes) sym.append(g.symbol);
            continue;
        }
        // Stops instead of skipping, so no later narrow character lands in the gap: at column 9
        // with limit 10, a wide character ends the text and 9 is returned.
        if (cur + g.width > limit) break;
        if (g.kind == GlyphKind::Caret) {
            // Two plain cells, so neither can be mistaken for one glyph two columns wide.
            put(static_cast<std::uint16_t>(cur), y, g.symbol.substr(0, 1), 1, style);
            put(static_cast<std::uint16_t>(cur + 1), y, g.symbol.substr(1), 1, style);
            last_glyph = static_cast<std::uint16_t>(cur + 1);
            cur += 2;
            continue;
        }
        put(static_cast<std::uint16_t>(cur), y, g.symbol, g.width, style);
        last_glyph = static_cast<std::uint16_t>(cur);
        cur += g.width;
    }
    return static_cast<std::uint16_t>(cur);
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width) {
    std::uint16_t cur = x;
    for (const Span& span : line.spans) {
        const std::uint16_t used = static_cast<std::uint16_t>(cur - x);
        if (used >= max_width) break;
        // If the previous span ended exactly at the right edge, cur is outside the area and comes
        // back unchanged.
        const std::uint16_t next =
            set_string(cur, y, span.text, span.style, static_cast<std::uint16_t>(max_width - used));
        // A span cut short (or outside the buffer) ends the line: later spans must not fill
        // the gap a wide character left.
        if (static_cast<std::size_t>(next - cur) < display_width(span.text, m_glyphs)) return next;
        cur = next;
    }
    return cur;
}

void Buffer::set_style(const Rect& area, const Style& style) {
    const Rect r = area.intersection(m_area);
    for (std::uint32_t y = r.top(); y < r.bottom(); ++y) {
        for (std::uint32_t x = r.left(); x < r.right(); ++x) {
            Cell& c = cell(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
            c.style = c.style.patch(style);
        }
    }
}

void Buffer::fill(const Rect& area, const Style& style) {
    const Rect r = area.intersection(m_area);
    // A zero-width area can still have rows, and the edge mending below would then touch cells
    // outside it.
    if (r.is_empty()) return;
    for (std::uint32_t y = r.top(); y < r.bottom(); ++y) {
        const auto row = static_cast<std::uint16_t>(y);
        // Blanking part of a wide character blanks all of it.
        break_wide_at(r.x, row);
        // right() is the first column after the area. If a wide character covers columns 4 and 5
        // and the fill ends at 5, cell 5 becomes a blank in its old style.
        if (r.right() < m_area.right()) {
            Cell& after = cell(static_cast<std::uint16_t>(r.right()), row);
            if (after.is_continuation()) after.symbol = " ";
        }
        for (std::uint32_t x = r.left(); x < r.right(); ++x) {
            // Replaces the old style outright, where set_style() patches it.
            cell(static_cast<std::uint16_t>(x), row) = Cell{" ", style};
        }
    }
}

void Buffer::reset(const Rect& area) { fill(area, Style{}); }

std::vector<std::string> Buffer::to_strings() const {
    std::vector<std::string> rows;
    rows.reserve(m_area.height);
    for (std::size_t r = 0; r < m_area.height; ++r) {
        std::string line;
        for (std::size_t c = 0; c < m_area.width; ++c) line += m_cells[r * m_area.width + c].symbol;
        rows.push_back(std::move(line));
    }
    return rows;
}

std::vector<std::string> Buffer::style_map(const std::vector<StyleKey>& legend) const {
    std::vector<std::string> rows;
    rows.reserve(m_area.height);
    for (std::size_t r = 0; r < m_area.height; ++r) {
        std::string line;
        for (std::size_t c = 0; c < m_area.width; ++c) {
            // Continuation cells get a letter too, so after a wide character the columns here no
            // longer line up with those of to_strings().
            const Style& s = m_cells[r * m_area.width + c].style;
            auto it = std::find_if(legend.begin(), legend.end(), [&](const StyleKey& k) { return k.style == s; });
            line += it == legend.end() ? '?' : it->letter;
        }
        rows.push_back(std::move(line));
    }
    return rows;
}

}  // namespace ambrel::tui::ui
