#pragma once

#include <cstdint>
#include <string_view>

namespace ambrel::tui::ui {

// Which glyphs the screen may use. A terminal emulator's fonts cover most of Unicode; the
// Linux text console loads a font of at most 512 glyphs (Debian's Lat15-* and Uni*-* fonts),
// which has the box drawing, arrows and blocks the dashboard draws, but neither the half
// block nor the control pictures.
enum class GlyphSet : std::uint8_t {
    Unicode,  // control characters as control pictures (␛), the cursor as a left half block
    Console,  // control characters in caret notation (^[), the cursor as a full block
};

// The cursor drawn after the text of the focused input field.
constexpr std::string_view input_cursor(GlyphSet glyphs) { return glyphs == GlyphSet::Console ? "\u2588" : "\u258C"; }

}  // namespace ambrel::tui::ui
