#include "tui/ui/unicode_width.hpp"

#include <string>

#include <algorithm>
#include <array>
#include <span>

namespace ambrel::tui::ui {
namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

#include "tui/ui/unicode_width_table.inc"

bool in_ranges(std::span<const CodeRange> ranges, char32_t cp) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                               [](char32_t value, const CodeRange& r) { return value < r.first; });
    return it != ranges.begin() && cp <= std::prev(it)->last;
}

// U+2400 + c for the C0 controls and U+2421 for DEL, as UTF-8 (E2 90 xx).
constexpr std::array<char, 3 * 33> make_control_pictures() {
    std::array<char, 3 * 33> out{};
    for (std::size_t c = 0; c < 33; ++c) {
        const std::size_t cp = c < 32 ? 0x2400 + c : 0x2421;
        out[3 * c] = static_cast<char>(0xE0 | (cp >> 12));
        out[3 * c + 1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[3 * c + 2] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}
constexpr auto kControlPictures = make_control_pictures();

std::string_view control_picture(char32_t cp) {
    const std::size_t index = cp == 0x7F ? 32 : cp;
    return {kControlPictures.data() + 3 * index, 3};
}

// "^@" .. "^_" for the C0 controls and "^?" for DEL: the letter is the control's code with
// bit 6 flipped, as terminals and `cat -v` show them.
constexpr std::array<char, 2 * 33> make_carets() {
    std::array<char, 2 * 33> out{};
    for (std::size_t c = 0; c < 33; ++c) {
        out[2 * c] = '^';
        out[2 * c + 1] = static_cast<char>(c < 32 ? c + 0x40 : '?');
    }
    return out;
}
constexpr auto kCarets = make_carets();

std::string_view caret_notation(char32_t cp) {
    const std::size_t index = cp == 0x7F ? 32 : cp;
    return {kCarets.data() + 2 * index, 2};
}

// Bidi controls can reorder what the terminal shows after them (an override turns a price
// around); the separators can break a line in terminals that honour them.
bool is_shown_as_replacement(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

// Zero-width format characters. Terminals disagree on them (a ZWJ can fuse two emoji into
// one glyph of two columns where we reserved four), so they never reach the screen.
bool is_ignored(char32_t cp) {
    return (cp >= 0x200B && cp <= 0x200D) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF || cp == 0x180E ||
           cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F);
}

struct Decoded {
    char32_t cp = 0;
    std::size_t length = 0;
    bool valid = false;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF. An invalid
// sequence reports how many bytes form its maximal subpart, so one bad sequence becomes one
// replacement character.
Decoded decode(std::string_view text, std::size_t pos) {
    const auto b0 = static_cast<std::uint8_t>(text[pos]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (pos + k >= text.size()) return {0, k, false};
        const auto b = static_cast<std::uint8_t>(text[pos + k]);
        const std::uint8_t min = k == 1 ? lo : 0x80;
        const std::uint8_t max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) return {0, k, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len, true};
}

}  // namespace

int code_point_width(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F || is_shown_as_replacement(cp)) return 1;
    if (cp < 0x7F) return 1;
    if (is_ignored(cp)) return 0;
    if (in_ranges(kWideRanges, cp)) return 2;
    if (in_ranges(kZeroWidthRanges, cp)) return 0;
    return 1;
}

Glyph next_glyph(std::string_view text, std::size_t& pos, GlyphSet glyphs) {
    const Decoded d = decode(text, pos);
    const std::string_view own = text.substr(pos, d.length);
    pos += d.length;
    if (!d.valid) return {kReplacementChar, 1, GlyphKind::Printable};
    const char32_t cp = d.cp;
    if (cp < 0x20 || cp == 0x7F) {
        if (glyphs == GlyphSet::Console) return {caret_notation(cp), 2, GlyphKind::Caret};
        return {control_picture(cp), 1, GlyphKind::Printable};
    }
    if (cp < 0x7F) return {own, 1, GlyphKind::Printable};
    if (is_shown_as_replacement(cp)) return {kReplacementChar, 1, GlyphKind::Printable};
    if (is_ignored(cp)) return {own, 0, GlyphKind::Ignored};
    if (in_ranges(kWideRanges, cp)) return {own, 2, GlyphKind::Printable};
    if (in_ranges(kZeroWidthRanges, cp)) return {own, 0, GlyphKind::Combining};
    return {own, 1, GlyphKind::Printable};
}

std::string printable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Glyph g = next_glyph(text, pos);
        if (g.kind != GlyphKind::Ignored) out += g.symbol;
    }
    return out;
}

std::size_t display_width(std::string_view text, GlyphSet glyphs) {
    std::size_t width = 0;
    std::size_t pos = 0;
    while (pos < text.size()) width += next_glyph(text, pos, glyphs).width;
    return width;
}

bool is_clean_symbol(std::string_view symbol) {
    std::size_t pos = 0;
    bool first = true;
    while (pos < symbol.size()) {
        const std::size_t start = pos;
        const Glyph g = next_glyph(symbol, pos);
        // A replacement's bytes differ from the input's bytes at that place.
        if (g.symbol != symbol.substr(start, pos - start)) return false;
        if (g.kind != (first ? GlyphKind::Printable : GlyphKind::Combining)) return false;
        first = false;
    }
    return !first;
}

}  // namespace ambrel::tui::ui
