#pragma once

#include <string>

#include "tui/ui/style.hpp"

namespace ambrel::tui::ui {

// One screen cell. `symbol` is one glyph (a printable character and the combining marks
// that belong to it). A wide glyph occupies its own cell and the next one; that next cell
// is a continuation: its symbol is empty and the terminal shows the wide glyph over it.
struct Cell {
    std::string symbol = " ";
    Style style;

    bool is_continuation() const { return symbol.empty(); }

    friend bool operator==(const Cell&, const Cell&) = default;
};

}  // namespace ambrel::tui::ui
