#pragma once

// Column layout of the dashboard tables: every column as wide as its widest text, numbers
// right-aligned, and on a narrow terminal whole columns left out, least important first,
// rather than digits cut.

#include <cstdint>
#include <vector>

#include "tui/ui/table.hpp"

namespace ambrel::tui {

struct ColumnSpec {
    bool numeric = false;
    // 0: always shown. Otherwise the column with the highest rank is left out first.
    int drop_rank = 0;
};

struct ColumnPlan {
    std::vector<std::size_t> shown;      // indices of the columns kept, in order
    std::vector<std::uint16_t> lengths;  // their widths in cells
    // Blank cells before a text column's text: one after a right-aligned number when there is
    // room, so the two do not run together.
    std::vector<std::uint16_t> leads;
    // The glyphs the widths were measured with.
    ui::GlyphSet glyphs = ui::GlyphSet::Unicode;
};

// Fits the columns into `width` cells with one cell between columns. `header` and every row
// hold one line per column. Space left over widens the columns evenly. Texts are measured as
// they show with `glyphs`.
ColumnPlan plan_columns(const std::vector<ColumnSpec>& specs, const ui::Row& header, const std::vector<ui::Row>& rows,
                        std::uint16_t width, ui::GlyphSet glyphs = ui::GlyphSet::Unicode);

// The table of the plan: kept columns only, numeric ones padded to their right edge.
ui::Table planned_table(const std::vector<ColumnSpec>& specs, const ColumnPlan& plan, ui::Row header,
                        std::vector<ui::Row> rows);

}  // namespace ambrel::tui
