/*
 * Places styled lines in a rectangle, clipped to the buffer; Paragraph::render hands render_line
 * one row at a time.
 */
#include "tui/ui/paragraph.hpp"

namespace ambrel::tui::ui {

void render_line(Buffer& buf, const Rect& area, const Line& line, Alignment align) {
    const Rect r = area.intersection(buf.area());
    // The intersection moves y down when the first row lies above the buffer; such a row is
    // dropped, not drawn lower.
    if (r.is_empty() || area.y != r.y) return;
    std::uint16_t x = area.x;
    if (align == Alignment::Right) {
        // Depends on the buffer's glyphs: caret notation takes two columns.
        const std::size_t w = line.width(buf.glyphs());
        if (w < area.width) x = static_cast<std::uint16_t>(area.x + (area.width - w));
    }
    if (x < r.x) return;
    buf.set_line(x, r.y, line, static_cast<std::uint16_t>(r.right() - x));
}

void Paragraph::render(Buffer& buf, const Rect& area) const {
    for (std::size_t i = 0; i < lines.size() && i < area.height; ++i) {
        render_line(buf, area.row(static_cast<std::uint16_t>(i)), lines[i], alignment);
    }
}

}  // namespace ambrel::tui::ui
