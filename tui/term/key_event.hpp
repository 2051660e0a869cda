#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace ambrel::tui::term {

// Named keys; Key::Char means "a character", whose code point is in KeyCode::ch.
enum class Key : std::uint8_t {
    Char,
    Enter,
    Esc,
    Backspace,
    Tab,
    BackTab,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
};

// A key: a named key, or a character (a Unicode code point). Converts from Key, so
// `event.code == Key::Up` reads naturally; characters compare with is_char or character().
struct KeyCode {
    Key key = Key::Char;
    char32_t ch = 0;  // the code point when key == Key::Char, else 0

    constexpr KeyCode() = default;
    constexpr KeyCode(Key k) : key(k) {}
    static constexpr KeyCode character(char32_t c) {
        KeyCode code(Key::Char);
        code.ch = c;
        return code;
    }
    constexpr bool is_char(char32_t c) const { return key == Key::Char && ch == c; }

    friend constexpr bool operator==(const KeyCode&, const KeyCode&) = default;
};

// Modifier flags; combine with | and test with has().
enum class Modifiers : std::uint8_t {
    None = 0,
    Shift = 1 << 0,
    Ctrl = 1 << 1,
    Alt = 1 << 2,
};

constexpr Modifiers operator|(Modifiers a, Modifiers b) {
    return static_cast<Modifiers>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr Modifiers operator&(Modifiers a, Modifiers b) {
    return static_cast<Modifiers>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
constexpr Modifiers& operator|=(Modifiers& a, Modifiers b) { return a = a | b; }
// True when every flag of `flags` is in `set`.
constexpr bool has(Modifiers set, Modifiers flags) { return (set & flags) == flags; }

struct KeyEvent {
    KeyCode code;
    Modifiers mods = Modifiers::None;

    friend constexpr bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Text pasted while the terminal's bracketed paste mode was on, as received (it may hold
// anything, controls included). Kept apart from key presses so that pasted text never
// runs commands or hotkeys.
struct PasteEvent {
    std::string text;

    friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

using Event = std::variant<KeyEvent, PasteEvent>;

// Readable forms for logs and test failures: "Ctrl+Char('c')", "Shift+BackTab",
// "Alt+Char(U+00E9)", "Paste(5 bytes)".
std::string describe(const KeyCode& code);
std::string describe(const KeyEvent& event);
std::string describe(const Event& event);

}  // namespace ambrel::tui::term
