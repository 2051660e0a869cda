#include "tui/ui/block.hpp"

#include <algorithm>

namespace ambrel::tui::ui {

void Block::render(Buffer& buf, const Rect& area) const {
    if (style) buf.fill(area, *style);
    if (area.width < 2 || area.height < 2) return;
    // The frame of the whole area; whatever of it lies outside the buffer is clipped by
    // set_string, and the loops run only over the visible columns and rows.
    const std::uint32_t x0 = area.left();
    const std::uint32_t y0 = area.top();
    const std::uint32_t x1 = area.right() - 1;
    const std::uint32_t y1 = area.bottom() - 1;
    const Rect visible = area.intersection(buf.area());
    if (visible.is_empty()) return;
    auto put = [&](std::uint32_t x, std::uint32_t y, const char* symbol) {
        buf.set_string(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), symbol, border_style, 1);
    };
    for (std::uint32_t x = std::max(x0 + 1, visible.left()); x < std::min(x1, visible.right()); ++x) {
        put(x, y0, "─");
        put(x, y1, "─");
    }
    for (std::uint32_t y = std::max(y0 + 1, visible.top()); y < std::min(y1, visible.bottom()); ++y) {
        put(x0, y, "│");
        put(x1, y, "│");
    }
    put(x0, y0, "┌");
    put(x1, y0, "┐");
    put(x0, y1, "└");
    put(x1, y1, "┘");
    if (title && area.width > 2) {
        buf.set_line(static_cast<std::uint16_t>(x0 + 1), static_cast<std::uint16_t>(y0), *title,
                     static_cast<std::uint16_t>(area.width - 2));
    }
}

}  // namespace ambrel::tui::ui
