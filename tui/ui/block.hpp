#pragma once

#include <optional>

#include "tui/ui/buffer.hpp"
#include "tui/ui/rect.hpp"
#include "tui/ui/style.hpp"
#include "tui/ui/text.hpp"

namespace ambrel::tui::ui {

// A box with single-line borders on all four sides (┌─┐ │ │ └─┘) and an optional title
// on the top border, starting one cell right of the corner and cut before the right
// corner. An area smaller than 2×2 has no room for a frame: nothing is drawn and the
// inner area is empty.
struct Block {
    Style border_style;          // patched over the cells of the frame
    std::optional<Line> title;   // its spans' styles are patched over the border style
    std::optional<Style> style;  // when set, the whole area is filled with it first

    Block& with_border_style(Style s) {
        border_style = s;
        return *this;
    }
    Block& with_title(Line t) {
        title = std::move(t);
        return *this;
    }
    Block& with_style(Style s) {
        style = s;
        return *this;
    }

    // The area inside the frame: one cell less on every side.
    static Rect inner(const Rect& area) { return area.inner(1); }

    void render(Buffer& buf, const Rect& area) const;
};

}  // namespace ambrel::tui::ui
