#pragma once

#include <cstdint>
#include <vector>

#include "tui/ui/buffer.hpp"
#include "tui/ui/cell.hpp"

namespace ambrel::tui::ui {

// One cell to write: its absolute position and its new content (pointing into the `next`
// buffer of the diff, valid while that buffer is alive and unchanged).
struct CellUpdate {
    std::uint16_t x;
    std::uint16_t y;
    const Cell* cell;
};

// The cells of `next` that differ from `prev`, row by row, left to right: what a terminal
// showing `prev` must be sent to show `next`. Buffers of different areas differ everywhere
// (every cell of `next` is listed).
//
// Continuation cells are never listed: writing a wide character covers the cell after it.
// When a continuation cell changes, its wide character changed too and is listed. And when
// a cell changes that a wide character of `prev` covered, the write of the new narrow
// characters clears the rest of that wide character on the terminal, which `next` also
// holds as a change, so nothing stale stays on screen.
std::vector<CellUpdate> diff(const Buffer& prev, const Buffer& next);

// Every cell of `buf` (continuations excepted), for a full redraw.
std::vector<CellUpdate> all_cells(const Buffer& buf);

}  // namespace ambrel::tui::ui
