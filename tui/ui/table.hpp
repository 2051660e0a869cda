#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "tui/ui/block.hpp"
#include "tui/ui/buffer.hpp"
#include "tui/ui/rect.hpp"
#include "tui/ui/style.hpp"
#include "tui/ui/text.hpp"

namespace ambrel::tui::ui {

// One table row: a styled line per column, and a style laid under the whole row first.
struct Row {
    std::vector<Line> cells;
    Style style;

    Row() = default;
    Row(std::vector<Line> c, Style s = {}) : cells(std::move(c)), style(s) {}
    Row(std::initializer_list<Line> c, Style s = {}) : cells(c), style(s) {}
};

// What a table keeps between frames: the selected row (owned by the caller, only read by
// the table) and the first row shown (updated by every render).
struct TableView {
    std::optional<std::size_t> selected;
    std::size_t offset = 0;

    friend bool operator==(const TableView&, const TableView&) = default;
};

// Where one column sits inside the table's inner area, and how many columns its text may use.
struct ColumnSpan {
    std::uint16_t x;      // absolute
    std::uint16_t width;  // text width, the spacing already taken off

    friend bool operator==(const ColumnSpan&, const ColumnSpan&) = default;
};

// A table of one-line rows under an optional header row, inside an optional block.
//
// Columns: column i starts at floor(W * (p0 + ... + p(i-1)) / 100) of the inner width W and
// ends where the next one starts (the last at floor(W * (p0 + ... + pi) / 100)); sums past
// 100 are cut at 100, and percentages adding up to less than 100 leave the right part of
// the table blank. Every column but the last gives its rightmost `column_spacing` cells
// (default 1) to the gap before the next column. A text longer than its column is cut.
//
// Rows: the header (when present) takes the first inner row, and the data rows fill the
// rest from `view.offset`. Each render first keeps the offset within the rows (no blank rows
// at the bottom while there are rows above), then moves it just enough for the selected row
// to be visible, and writes it back into the view. A selected index past the last row
// highlights nothing. The selected row gets `highlight_style` patched over the whole row
// width after its cells are drawn.
//
// With `lengths` set, columns are that many cells wide instead, left to right with
// `column_spacing` cells between them, and `widths` is not used.
struct Table {
    std::vector<Row> rows;
    std::vector<std::uint16_t> widths;   // percent of the inner width, one per column
    std::vector<std::uint16_t> lengths;  // cells, one per column
    std::optional<Row> header;
    std::optional<Block> block;
    Style highlight_style;
    std::uint16_t column_spacing = 1;

    Table() = default;
    Table(std::vector<Row> r, std::vector<std::uint16_t> w) : rows(std::move(r)), widths(std::move(w)) {}

    Table& with_header(Row h) {
        header = std::move(h);
        return *this;
    }
    Table& with_block(Block b) {
        block = std::move(b);
        return *this;
    }
    Table& with_highlight_style(Style s) {
        highlight_style = s;
        return *this;
    }
    Table& with_lengths(std::vector<std::uint16_t> l) {
        lengths = std::move(l);
        return *this;
    }
    Table& with_column_spacing(std::uint16_t s) {
        column_spacing = s;
        return *this;
    }

    void render(Buffer& buf, const Rect& area, TableView& view) const;
    // How many data rows fit in `area` under the header and inside the block.
    std::size_t visible_rows(const Rect& area) const;

    // The column placement described above, for an inner area.
    std::vector<ColumnSpan> columns(const Rect& inner) const;
};

// The first row to show: as many rows as fit, with the selected one in sight. A caller with
// many rows can build only the rows of this window and render them with a shifted view.
std::size_t visible_offset(std::size_t offset, std::size_t count, std::size_t visible,
                           std::optional<std::size_t> selected);

}  // namespace ambrel::tui::ui
