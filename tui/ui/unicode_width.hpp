#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tui/ui/glyphs.hpp"

namespace ambrel::tui::ui {

// How one decoded piece of text takes part in the screen grid.
enum class GlyphKind : std::uint8_t {
    Printable,  // starts a cell: 1 column, or 2 for East Asian Wide / Fullwidth
    Combining,  // takes no column: belongs to the printable glyph before it
    Ignored,    // zero-width format character dropped from the screen (ZWSP, ZWJ, BOM, tags...)
    Caret,      // a control character in caret notation: two cells, '^' and the symbol's second byte
};

struct Glyph {
    // The bytes to store: the text's own bytes, or a visible replacement held in static
    // storage when the text had a control character or invalid UTF-8 there.
    std::string_view symbol;
    std::uint8_t width = 0;  // 0 for Combining and Ignored
    GlyphKind kind = GlyphKind::Printable;
};

// Decodes the glyph that starts at `pos` and advances `pos` past it (at least one byte).
// Text from a broker can hold anything, so nothing here reaches the terminal as a control:
//   - C0 controls U+0000..U+001F (ESC, BEL, CR, LF, TAB...) become their Control Pictures
//     U+2400..U+241F (␛ ␇ ␍ ␊ ␉), DEL becomes U+2421 (␡);
//   - C1 controls U+0080..U+009F, the bidi controls U+061C, U+200E, U+200F, U+202A..U+202E,
//     U+2066..U+2069, the line and paragraph separators U+2028, U+2029, and every
//     maximal invalid UTF-8 subsequence become U+FFFD (�).
// All replacements are one column wide, except with GlyphSet::Console: there the C0 controls
// and DEL are shown in caret notation ("^[", "^G", "^?"), a Caret glyph two columns wide.
Glyph next_glyph(std::string_view text, std::size_t& pos, GlyphSet glyphs = GlyphSet::Unicode);

// Columns the text takes when drawn, after the replacements above.
std::size_t display_width(std::string_view text, GlyphSet glyphs = GlyphSet::Unicode);

// The text as the screen shows it, with the replacements above (Unicode glyphs) and without
// the ignored characters: safe to print on any terminal.
std::string printable_text(std::string_view text);

// Columns of one code point as drawn: 0, 1 or 2 (controls count as their 1-column replacement).
int code_point_width(char32_t cp);

// True when `symbol` is exactly what a cell may hold: one printable glyph (not a
// replacement of something else) followed only by combining glyphs. The ANSI writer uses
// this as its last line of defence for cells filled by hand.
bool is_clean_symbol(std::string_view symbol);

// U+FFFD as UTF-8.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

}  // namespace ambrel::tui::ui
