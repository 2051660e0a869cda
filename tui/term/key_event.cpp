/*
 * Formats events as short text, each overload handing the inner part to the next: event, key
 * press, key code.
 */
#include "tui/term/key_event.hpp"

#include <fmt/format.h>

#include <array>

namespace ambrel::tui::term {
namespace {

// Indexed by the value of Key, so the order and count must match that enum.
constexpr std::array<const char*, 28> kKeyNames = {
    "Char", "Enter", "Esc",    "Backspace", "Tab",    "BackTab", "Up",  "Down", "Left", "Right",
    "Home", "End",   "PageUp", "PageDown",  "Insert", "Delete",  "F1",  "F2",   "F3",   "F4",
    "F5",   "F6",    "F7",     "F8",        "F9",     "F10",     "F11", "F12",
};

}  // namespace

std::string describe(const KeyCode& code) {
    if (code.key != Key::Char) return kKeyNames[static_cast<std::size_t>(code.key)];
    // Space and everything outside printable ASCII are shown by number: a space is Char(U+0020).
    if (code.ch >= 0x21 && code.ch < 0x7F) return fmt::format("Char('{}')", static_cast<char>(code.ch));
    return fmt::format("Char(U+{:04X})", static_cast<std::uint32_t>(code.ch));
}

std::string describe(const KeyEvent& event) {
    std::string out;
    if (has(event.mods, Modifiers::Ctrl)) out += "Ctrl+";
    if (has(event.mods, Modifiers::Alt)) out += "Alt+";
    if (has(event.mods, Modifiers::Shift)) out += "Shift+";
    return out + describe(event.code);
}

std::string describe(const Event& event) {
    if (const auto* key = std::get_if<KeyEvent>(&event)) return describe(*key);
    // Gives the size only, which keeps pasted text out of the output.
    return fmt::format("Paste({} bytes)", std::get<PasteEvent>(event).text.size());
}

}  // namespace ambrel::tui::term
