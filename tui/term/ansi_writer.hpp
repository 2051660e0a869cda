#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tui/ui/buffer.hpp"
#include "tui/ui/diff.hpp"
#include "tui/ui/style.hpp"

namespace ambrel::tui::term {

// Control sequences used to take over and give back the terminal.
namespace seq {
inline constexpr std::string_view kEnterAltScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAltScreen = "\x1b[?1049l";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kEnableBracketedPaste = "\x1b[?2004h";
inline constexpr std::string_view kDisableBracketedPaste = "\x1b[?2004l";
inline constexpr std::string_view kResetStyle = "\x1b[0m";
// Erases with the current background, hence the reset before it.
inline constexpr std::string_view kClearScreen = "\x1b[0m\x1b[2J";
}  // namespace seq

// Turns cell updates into ANSI bytes: cursor positioning (CUP) only where the next cell is
// not where the cursor already is, SGR only for what differs from the current style (bold
// 1/22, foreground 30-37/90-97/39, background 40-47/100-107/49), and a reset at the end of
// a batch that left a style on, so the terminal is in its default style between frames.
// No updates give no bytes at all.
//
// A cell's symbol goes out only if it is one clean glyph (ui::is_clean_symbol); anything
// else, such as a control put into a cell by hand, goes out as U+FFFD. After a wide
// character the cursor position is taken as unknown (terminals disagree on some widths),
// so the next cell is positioned explicitly.
class AnsiWriter {
public:
    // Appends the bytes for `updates` to `out`.
    void encode(std::span<const ui::CellUpdate> updates, std::string& out);
    std::string encode(std::span<const ui::CellUpdate> updates) {
        std::string out;
        encode(updates, out);
        return out;
    }

    // The terminal was just reset to the default style (after seq::kClearScreen, say); the
    // cursor position is unknown.
    void assume_reset();
    // Something else wrote to the terminal: neither style nor position is known.
    void invalidate();

private:
    struct Position {
        std::uint16_t x;
        std::uint16_t y;
        friend bool operator==(const Position&, const Position&) = default;
    };

    std::optional<ui::Style> m_pen;  // absent: unknown
    std::optional<Position> m_cursor;
};

// The SGR sequence that changes the terminal from style `from` (absent: unknown) to `to`;
// empty when nothing changes.
std::string sgr_transition(const std::optional<ui::Style>& from, const ui::Style& to);

}  // namespace ambrel::tui::term
