#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/term/key_event.hpp"

namespace ambrel::tui::term {

// Turns the bytes a terminal sends into key events. Pure: no I/O and no clock. Bytes may
// arrive split anywhere; an incomplete sequence is kept for the next feed().
//
// What is recognised (anything else is dropped without an event):
//   - printable ASCII and UTF-8 characters as Key::Char; an ASCII upper-case letter comes
//     with Shift (the terminal sends "C" for Shift+c); other characters never carry Shift
//     ("!" is just '!'). C1 code points and invalid UTF-8 are dropped.
//   - 0x0d and 0x0a Enter, 0x09 Tab, 0x7f and 0x08 Backspace, 0x00 Ctrl+' ', 0x01..0x1a
//     Ctrl+'a'..'z' (without Shift), 0x1c..0x1f Ctrl+'\\' ']' '^' '_'.
//   - ESC followed by any of the above: the same key with Alt ("ESC 1" is Alt+'1',
//     "ESC C" Alt+Shift+'C', "ESC 0x03" Ctrl+Alt+'c').
//   - CSI keys "ESC [ ... final": A B C D (arrows), H F (Home End), P Q R S (F1..F4),
//     "n ~" (1/7 Home, 2 Insert, 3 Delete, 4/8 End, 5 PageUp, 6 PageDown, 11..15 F1..F5,
//     17..21 F6..F10, 23 F11, 24 F12), Z (BackTab, always with Shift), each with the
//     xterm modifier parameter ";m" (m-1 is a bit set: 1 Shift, 2 Alt, 4 Ctrl; the
//     higher bits are ignored); the Linux console's F1..F5 "ESC [ [ A".."ESC [ [ E".
//   - SS3 keys "ESC O final" with an optional modifier number: arrows, Home, End, F1..F4,
//     keypad Enter (M).
//   - bracketed paste "ESC [ 200 ~" ... "ESC [ 201 ~" as one PasteEvent with the bytes in
//     between (at most kMaxPasteBytes of them are kept).
//
// A lone ESC cannot be told from the start of a sequence until time passes: it stays pending
// (pending_lone_esc()) and the caller calls flush_timeout() when no byte followed within
// ~25 ms. flush_timeout() then gives Esc for a lone ESC, Alt+'[' for "ESC [" and
// Alt+Shift+'O' for "ESC O", and drops any other unfinished sequence.
class InputDecoder {
public:
    static constexpr std::size_t kMaxPasteBytes = 1 << 20;

    std::vector<Event> feed(std::string_view bytes);
    std::vector<Event> flush_timeout();

    // Bytes are held that the next bytes (or a time-out) will decide about.
    bool has_pending() const { return m_state != State::Ground; }
    bool pending_lone_esc() const { return m_state == State::Escape; }
    // Inside a bracketed paste: the caller should wait longer before flush_timeout(), which
    // ends an unterminated paste and delivers what it collected.
    bool in_paste() const { return m_state == State::Paste; }

private:
    enum class State : std::uint8_t { Ground, Escape, Csi, Ss3, LinuxFn, Utf8, Paste };

    void step(std::uint8_t b, std::vector<Event>& out);
    void key_byte(std::uint8_t b, Modifiers mods, std::vector<Event>& out);
    void utf8_byte(std::uint8_t b, std::vector<Event>& out);
    void paste_byte(std::uint8_t b, std::vector<Event>& out);
    void dispatch_csi(std::uint8_t final_byte, std::vector<Event>& out);
    void dispatch_ss3(std::uint8_t final_byte, std::vector<Event>& out);
    void collect(std::uint8_t b);

    State m_state = State::Ground;
    std::string m_seq;  // parameter and intermediate bytes of a CSI / SS3 sequence
    bool m_seq_too_long = false;
    bool m_utf8_alt = false;  // the character being decoded had an ESC before it
    char32_t m_cp = 0;
    std::uint8_t m_utf8_left = 0;
    std::uint8_t m_utf8_lo = 0x80;  // bounds of the next continuation byte
    std::uint8_t m_utf8_hi = 0xBF;
    std::string m_paste;
    std::size_t m_paste_match = 0;  // bytes of the paste terminator seen so far
};

}  // namespace ambrel::tui::term
