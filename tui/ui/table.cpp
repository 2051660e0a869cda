/*
 * Draws a table in layers: the block, the header, then the visible data rows, with the highlight
 * going over the selected row last. Table::render computes the column spans once and uses them for
 * header and rows alike, so both line up. visible_offset picks the first row, and render stores it
 * in the view, so the next frame scrolls on from there.
 */
#include "tui/ui/table.hpp"

#include <algorithm>

namespace ambrel::tui::ui {
namespace {

// A row with fewer cells than columns shows only its style in the remaining ones; surplus cells
// are not drawn.
void draw_row(Buffer& buf, const Rect& row_area, const Row& row, const std::vector<ColumnSpan>& cols) {
    buf.set_style(row_area, row.style);
    for (std::size_t c = 0; c < cols.size() && c < row.cells.size(); ++c) {
        if (cols[c].width == 0) continue;
        buf.set_line(cols[c].x, row_area.y, row.cells[c], cols[c].width);
    }
}

}  // namespace

std::size_t visible_offset(std::size_t offset, std::size_t count, std::size_t visible,
                           std::optional<std::size_t> selected) {
    // Ten rows with four visible cap the offset at 6. From there, selecting row 2 moves it to 2;
    // from offset 0, selecting row 9 moves it to 9 + 1 - 4 = 6.
    offset = std::min(offset, count > visible ? count - visible : 0);
    if (selected && *selected < count && visible > 0) {
        if (*selected < offset) offset = *selected;
        if (*selected >= offset + visible) offset = *selected + 1 - visible;
    }
    return offset;
}

std::size_t Table::visible_rows(const Rect& area) const {
    const Rect inner = block ? Block::inner(area) : area;
    const std::size_t header_rows = header && inner.height > 0 ? 1 : 0;
    return inner.height > header_rows ? inner.height - header_rows : 0;
}

std::vector<ColumnSpan> Table::columns(const Rect& inner) const {
    std::vector<ColumnSpan> out;
    if (!lengths.empty()) {
        std::uint32_t x = 0;
        for (const std::uint16_t length : lengths) {
            // A column starting past the inner width gets width 0 at the right edge, and draw_row
            // skips it.
            const std::uint32_t width = x < inner.width ? std::min<std::uint32_t>(length, inner.width - x) : 0;
            out.push_back(ColumnSpan{static_cast<std::uint16_t>(inner.x + std::min<std::uint32_t>(x, inner.width)),
                                     static_cast<std::uint16_t>(width)});
            x += length + column_spacing;
        }
        return out;
    }
    out.reserve(widths.size());
    const std::uint32_t w = inner.width;
    std::uint32_t percent = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        // Both edges come from running sums, so rounding errors do not pile up: 33, 33, 34 over 50
        // cells gives edges 0, 16, 33, 50 and, with spacing 1, text widths 15, 16, 17.
        const std::uint32_t start = w * std::min<std::uint32_t>(percent, 100) / 100;
        percent += widths[i];
        const std::uint32_t end = w * std::min<std::uint32_t>(percent, 100) / 100;
        std::uint32_t width = end - start;
        if (i + 1 < widths.size()) width -= std::min<std::uint32_t>(width, column_spacing);
        out.push_back(ColumnSpan{static_cast<std::uint16_t>(inner.x + start), static_cast<std::uint16_t>(width)});
    }
    return out;
}

void Table::render(Buffer& buf, const Rect& area, TableView& view) const {
    Rect inner = area;
    if (block) {
        block->render(buf, area);
        inner = Block::inner(area);
    }
    const std::vector<ColumnSpan> cols = columns(inner);
    std::uint16_t y = 0;
    if (header && inner.height > 0) {
        draw_row(buf, inner.row(0), *header, cols);
        y = 1;
    }
    const std::size_t visible = inner.height > y ? inner.height - y : 0;
    view.offset = visible_offset(view.offset, rows.size(), visible, view.selected);
    for (std::size_t i = view.offset; i < rows.size() && i - view.offset < visible; ++i) {
        const Rect row_area = inner.row(static_cast<std::uint16_t>(y + (i - view.offset)));
        draw_row(buf, row_area, rows[i], cols);
        if (view.selected == i) buf.set_style(row_area, highlight_style);
    }
}

}  // namespace ambrel::tui::ui
