/*
 * Encodes changed cells as terminal escape sequences, sending only what differs from a remembered
 * pen style and cursor position. For each cell, encode moves the cursor if needed, switches style
 * through sgr_transition, writes the symbol and updates both memories. They persist between calls,
 * so other terminal output must be followed by assume_reset or invalidate.
 */
#include "tui/term/ansi_writer.hpp"

#include <charconv>

#include "tui/ui/unicode_width.hpp"

namespace ambrel::tui::term {
namespace {

// Eight digits suffice: the largest value passed is 65536, a 16-bit coordinate plus one.
void append_number(std::string& out, unsigned value) {
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out.append(buf, end);
}

void append_param(std::string& params, unsigned value) {
    if (!params.empty()) params += ';';
    append_number(params, value);
}

// Index 1 gives 31; index 9 gives 90 + 1 = 91.
unsigned fg_code(ui::Color c) {
    const unsigned i = ui::palette_index(c);
    return i < 8 ? 30 + i : 90 + (i - 8);
}

unsigned bg_code(ui::Color c) {
    const unsigned i = ui::palette_index(c);
    return i < 8 ? 40 + i : 100 + (i - 8);
}

}  // namespace

std::string sgr_transition(const std::optional<ui::Style>& from, const ui::Style& to) {
    std::string params;
    if (!from) {
        // Unknown state: reset everything, then set what `to` has.
        params = "0";
        if (to.bold) append_param(params, 1);
        if (to.fg) append_param(params, fg_code(*to.fg));
        if (to.bg) append_param(params, bg_code(*to.bg));
    } else {
        // Going from bold with a foreground to the default style yields "22;39".
        if (from->bold != to.bold) append_param(params, to.bold ? 1 : 22);
        if (from->fg != to.fg) append_param(params, to.fg ? fg_code(*to.fg) : 39);
        if (from->bg != to.bg) append_param(params, to.bg ? bg_code(*to.bg) : 49);
    }
    // Must stay empty: a sequence without parameters would itself mean reset.
    if (params.empty()) return {};
    return "\x1b[" + params + "m";
}

void AnsiWriter::assume_reset() {
    m_pen = ui::Style{};
    m_cursor.reset();
}

void AnsiWriter::invalidate() {
    m_pen.reset();
    m_cursor.reset();
}

void AnsiWriter::encode(std::span<const ui::CellUpdate> updates, std::string& out) {
    for (const ui::CellUpdate& u : updates) {
        // Skipped before pen and cursor are touched, so both still describe the last cell written.
        if (u.cell == nullptr || u.cell->is_continuation()) continue;
        if (m_cursor != Position{u.x, u.y}) {
            out += "\x1b[";
            // Row comes first and both count from 1: x 4, y 2 becomes "3;5".
            append_number(out, u.y + 1u);
            out += ';';
            append_number(out, u.x + 1u);
            out += 'H';
        }
        out += sgr_transition(m_pen, u.cell->style);
        m_pen = u.cell->style;
        const bool clean = ui::is_clean_symbol(u.cell->symbol);
        out += clean ? std::string_view(u.cell->symbol) : ui::kReplacementChar;
        // After the last column the cursor waits to wrap; (width, y) is no cell, so the next
        // update there is positioned explicitly anyway.
        if ((clean && ui::display_width(u.cell->symbol) == 2) || u.x == 0xFFFF) {
            // At x 0xFFFF, adding one would wrap the 16-bit column to 0.
            m_cursor.reset();
        } else {
            m_cursor = Position{static_cast<std::uint16_t>(u.x + 1), u.y};
        }
    }
    if (m_pen && *m_pen != ui::Style{}) {
        out += seq::kResetStyle;
        m_pen = ui::Style{};
    }
}

}  // namespace ambrel::tui::term
