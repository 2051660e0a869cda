#pragma once

#include <cstdint>

namespace ambrel::tui::ui {

// The terminal's 16 standard colours. The enumerator's value is the palette index, which
// is what the ANSI writer turns into SGR 30-37 / 90-97 (foreground) and 40-47 / 100-107
// (background).
enum class Color : std::uint8_t {
    Black,
    Red,
    Green,
    Yellow,
    Blue,
    Magenta,
    Cyan,
    Gray,
    DarkGray,
    LightRed,
    LightGreen,
    LightYellow,
    LightBlue,
    LightMagenta,
    LightCyan,
    White,
};

constexpr std::uint8_t palette_index(Color c) { return static_cast<std::uint8_t>(c); }

}  // namespace ambrel::tui::ui
