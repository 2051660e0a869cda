/*
 * Measures styled text in screen columns for a glyph set, a line being the sum of its spans.
 */
#include "tui/ui/text.hpp"

#include "tui/ui/unicode_width.hpp"

namespace ambrel::tui::ui {

std::size_t Span::width(GlyphSet glyphs) const { return display_width(text, glyphs); }

std::size_t Line::width(GlyphSet glyphs) const {
    std::size_t w = 0;
    for (const auto& s : spans) w += s.width(glyphs);
    return w;
}

}  // namespace ambrel::tui::ui
