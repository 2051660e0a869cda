#pragma once

#include <optional>

#include "tui/ui/color.hpp"

namespace ambrel::tui::ui {

// How a cell is drawn. An absent colour is the terminal's default colour, not "unchanged":
// layering is done explicitly with patch().
struct Style {
    std::optional<Color> fg;
    std::optional<Color> bg;
    bool bold = false;

    static constexpr Style fg_of(Color c) { return Style{c, std::nullopt, false}; }
    static constexpr Style bg_of(Color c) { return Style{std::nullopt, c, false}; }
    static constexpr Style colors(Color fg, Color bg) { return Style{fg, bg, false}; }

    constexpr Style with_fg(Color c) const {
        Style s = *this;
        s.fg = c;
        return s;
    }
    constexpr Style with_bg(Color c) const {
        Style s = *this;
        s.bg = c;
        return s;
    }
    constexpr Style with_bold(bool on = true) const {
        Style s = *this;
        s.bold = on;
        return s;
    }

    // `top` laid over this style: its colours win where it has them, bold adds up. This is
    // how a table row's highlight goes over the cell colours without erasing the ones it
    // does not set, and how a text takes the background of the box it is drawn into.
    constexpr Style patch(const Style& top) const {
        Style s = *this;
        if (top.fg) s.fg = top.fg;
        if (top.bg) s.bg = top.bg;
        s.bold = s.bold || top.bold;
        return s;
    }

    friend constexpr bool operator==(const Style&, const Style&) = default;
};

}  // namespace ambrel::tui::ui
