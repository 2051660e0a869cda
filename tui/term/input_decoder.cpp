/*
 * Decodes a terminal's bytes into key and paste events, one byte at a time, with a state machine
 * that survives between calls. feed() passes each byte to step(), which picks the handling by
 * m_state; a complete escape sequence goes to dispatch_csi() or dispatch_ss3(), which read the
 * parameters gathered in m_seq. A byte that breaks a sequence is given back to step() after the
 * state is set to Ground, so it is decoded afresh. flush_timeout() settles what only silence can
 * decide and leaves the decoder in Ground.
 */
#include "tui/term/input_decoder.hpp"

#include <array>
#include <optional>

namespace ambrel::tui::term {
namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::string_view kPasteEnd = "\x1b[201~";
// Parameter and intermediate bytes kept of one sequence; a longer one is garbage.
constexpr std::size_t kMaxSequence = 32;

KeyEvent key(Key k, Modifiers mods = Modifiers::None) { return KeyEvent{KeyCode(k), mods}; }
KeyEvent chr(char32_t c, Modifiers mods = Modifiers::None) { return KeyEvent{KeyCode::character(c), mods}; }

// The xterm modifier parameter: 1 + a bit set (1 Shift, 2 Alt, 4 Ctrl, 8 Meta, ...).
Modifiers modifiers_of(unsigned param) {
    // 0 and 1 both mean no modifier; for 0 this also keeps the subtraction below from wrapping.
    if (param < 2) return Modifiers::None;
    // For example 6 gives bits 5, which is Shift and Ctrl.
    const unsigned bits = param - 1;
    Modifiers m = Modifiers::None;
    if (bits & 1u) m |= Modifiers::Shift;
    if (bits & 2u) m |= Modifiers::Alt;
    if (bits & 4u) m |= Modifiers::Ctrl;
    return m;
}

// The numbers of "n;m" (an empty field is absent). Nullopt when anything else is there:
// private markers ("?", "<", ">", "="), sub-parameters (":"), intermediates, huge numbers.
std::optional<std::vector<std::optional<unsigned>>> parse_params(std::string_view seq) {
    // One absent field to begin with, so back() is valid and an empty sequence yields one absent
    // parameter; ";5" yields absent, then 5.
    std::vector<std::optional<unsigned>> params(1);
    for (char c : seq) {
        if (c == ';') {
            params.emplace_back();
        } else if (c >= '0' && c <= '9') {
            const unsigned v = params.back().value_or(0) * 10 + static_cast<unsigned>(c - '0');
            // Checked after every digit, so the product above never exceeds 99999 and cannot
            // overflow.
            if (v > 9999) return std::nullopt;
            params.back() = v;
        } else {
            return std::nullopt;
        }
    }
    return params;
}

// Keys named by the final byte of "CSI 1;m X" and "SS3 X".
std::optional<Key> letter_key(std::uint8_t final_byte) {
    switch (final_byte) {
        case 'A':
            return Key::Up;
        case 'B':
            return Key::Down;
        case 'C':
            return Key::Right;
        case 'D':
            return Key::Left;
        case 'H':
            return Key::Home;
        case 'F':
            return Key::End;
        case 'P':
            return Key::F1;
        case 'Q':
            return Key::F2;
        case 'R':
            return Key::F3;
        case 'S':
            return Key::F4;
        default:
            return std::nullopt;
    }
}

// Keys of "CSI n ~".
std::optional<Key> tilde_key(unsigned n) {
    // The numbering has gaps (16 and 22), so F keys cannot be computed from n: 15 is F5 but 17 is
    // F6.
    switch (n) {
        case 1:
        case 7:
            return Key::Home;
        case 2:
            return Key::Insert;
        case 3:
            return Key::Delete;
        case 4:
        case 8:
            return Key::End;
        case 5:
            return Key::PageUp;
        case 6:
            return Key::PageDown;
        case 11:
            return Key::F1;
        case 12:
            return Key::F2;
        case 13:
            return Key::F3;
        case 14:
            return Key::F4;
        case 15:
            return Key::F5;
        case 17:
            return Key::F6;
        case 18:
            return Key::F7;
        case 19:
            return Key::F8;
        case 20:
            return Key::F9;
        case 21:
            return Key::F10;
        case 23:
            return Key::F11;
        case 24:
            return Key::F12;
        default:
            return std::nullopt;
    }
}

}  // namespace

std::vector<Event> InputDecoder::feed(std::string_view bytes) {
    std::vector<Event> out;
    // The cast matters where char is signed: the range tests need values 0 to 255.
    for (char c : bytes) step(static_cast<std::uint8_t>(c), out);
    return out;
}

std::vector<Event> InputDecoder::flush_timeout() {
    std::vector<Event> out;
    switch (m_state) {
        case State::Escape:
            out.emplace_back(key(Key::Esc));
            break;
        // Alt+[ and Alt+O start like CSI and SS3; with nothing after them they were keys.
        case State::Csi:
            if (m_seq.empty() && !m_seq_too_long) out.emplace_back(chr('[', Modifiers::Alt));
            break;
        case State::Ss3:
            // Shift is set by hand, as key_byte() would for an upper-case letter.
            if (m_seq.empty() && !m_seq_too_long) out.emplace_back(chr('O', Modifiers::Alt | Modifiers::Shift));
            break;
        case State::Paste:
            // The terminator never came: whatever was pasted ends here, still as a paste.
            for (std::size_t i = 0; i < m_paste_match && m_paste.size() < kMaxPasteBytes; ++i) m_paste += kPasteEnd[i];
            out.emplace_back(PasteEvent{std::move(m_paste)});
            // A moved-from string has unspecified contents; clearing it makes the next paste start
            // empty.
            m_paste.clear();
            m_paste_match = 0;
            break;
        case State::Ground:
        case State::LinuxFn:
        case State::Utf8:
            break;
    }
    m_state = State::Ground;
    return out;
}

void InputDecoder::step(std::uint8_t b, std::vector<Event>& out) {
    switch (m_state) {
        case State::Ground:
            if (b == kEsc) {
                m_state = State::Escape;
            } else {
                key_byte(b, Modifiers::None, out);
            }
            return;
        case State::Escape:
            if (b == '[' || b == 'O') {
                m_state = b == '[' ? State::Csi : State::Ss3;
                // Cleared on entry, so a sequence that was cut off leaves nothing behind for this
                // one.
                m_seq.clear();
                m_seq_too_long = false;
            } else if (b == kEsc) {
                // Esc pressed twice: the first one is complete, the second may start a sequence.
                out.emplace_back(key(Key::Esc));
            } else {
                // Set before key_byte(), which may itself move on to Utf8 for a lead byte; the
                // other order would lose that.
                m_state = State::Ground;
                key_byte(b, Modifiers::Alt, out);
            }
            return;
        case State::Csi:
            // Only directly after "ESC ["; a later '[' is an ordinary final byte.
            if (b == '[' && m_seq.empty() && !m_seq_too_long) {
                m_state = State::LinuxFn;
            } else if (b >= 0x20 && b <= 0x3F) {
                collect(b);
            } else if (b >= 0x40 && b <= 0x7E) {
                // Set before the dispatch, because dispatch_csi() may switch to Paste.
                m_state = State::Ground;
                if (!m_seq_too_long) dispatch_csi(b, out);
            } else {
                // A control or non-ASCII byte cannot be inside a sequence: the sequence was
                // cut off, and the byte is input of its own.
                m_state = State::Ground;
                step(b, out);
            }
            return;
        case State::Ss3:
            if ((b >= '0' && b <= '9') || b == ';') {
                collect(b);
            } else if (b >= 0x40 && b <= 0x7E) {
                m_state = State::Ground;
                if (!m_seq_too_long) dispatch_ss3(b, out);
            } else {
                m_state = State::Ground;
                step(b, out);
            }
            return;
        case State::LinuxFn:
            m_state = State::Ground;
            if (b >= 'A' && b <= 'E') {
                // Relies on F1 to F5 being consecutive in Key: 'C' is 2 past 'A' and gives F3.
                out.emplace_back(key(static_cast<Key>(static_cast<int>(Key::F1) + (b - 'A'))));
            } else if (b < 0x40 || b > 0x7E) {
                // Other bytes from 0x40 to 0x7E end the sequence and are dropped with it; a byte
                // outside that range is input of its own.
                step(b, out);
            }
            return;
        case State::Utf8:
            utf8_byte(b, out);
            return;
        case State::Paste:
            paste_byte(b, out);
            return;
    }
}

// Past the limit only the flag is set. The sequence is still read up to its final byte, so its
// tail does not turn into key presses, and step() then skips the dispatch.
void InputDecoder::collect(std::uint8_t b) {
    if (m_seq.size() < kMaxSequence) {
        m_seq += static_cast<char>(b);
    } else {
        m_seq_too_long = true;
    }
}

// Decodes a byte that stands outside a sequence; mods is Alt when an ESC came before it. The order
// of the tests matters: 0x0D, 0x09 and 0x08 lie in the control range too and would otherwise come
// out as Ctrl+'m', Ctrl+'i' and Ctrl+'h'.
void InputDecoder::key_byte(std::uint8_t b, Modifiers mods, std::vector<Event>& out) {
    if (b == 0x0D || b == 0x0A) {
        out.emplace_back(key(Key::Enter, mods));
    } else if (b == 0x09) {
        out.emplace_back(key(Key::Tab, mods));
    } else if (b == 0x7F || b == 0x08) {
        out.emplace_back(key(Key::Backspace, mods));
    } else if (b == 0x00) {
        out.emplace_back(chr(' ', mods | Modifiers::Ctrl));
    } else if (b <= 0x1A) {
        out.emplace_back(chr(U'a' + (b - 1u), mods | Modifiers::Ctrl));
    } else if (b >= 0x1C && b <= 0x1F) {
        // 0x1B is absent from both control ranges because step() handles it before calling here.
        constexpr std::array<char32_t, 4> kPunct = {U'\\', U']', U'^', U'_'};
        out.emplace_back(chr(kPunct[b - 0x1Cu], mods | Modifiers::Ctrl));
    } else if (b < 0x7F) {
        if (b >= 'A' && b <= 'Z') mods |= Modifiers::Shift;
        out.emplace_back(chr(b, mods));
    } else if (b >= 0xC2 && b <= 0xF4) {
        m_state = State::Utf8;
        // mods is gone by the time the last continuation byte arrives, so Alt is remembered here.
        m_utf8_alt = has(mods, Modifiers::Alt);
        m_utf8_lo = 0x80;
        m_utf8_hi = 0xBF;
        if (b <= 0xDF) {
            m_utf8_left = 1;
            m_cp = b & 0x1Fu;
        } else if (b <= 0xEF) {
            m_utf8_left = 2;
            m_cp = b & 0x0Fu;
            // No overlong forms and no surrogates.
            if (b == 0xE0) m_utf8_lo = 0xA0;
            if (b == 0xED) m_utf8_hi = 0x9F;
        } else {
            m_utf8_left = 3;
            m_cp = b & 0x07u;
            // No overlong forms and nothing past U+10FFFF.
            if (b == 0xF0) m_utf8_lo = 0x90;
            // 0xF4 0x8F 0xBF 0xBF is U+10FFFF.
            if (b == 0xF4) m_utf8_hi = 0x8F;
        }
    }
    // Anything else (a stray continuation byte, 0xC0, 0xC1, 0xF5..0xFF) is not input.
}

void InputDecoder::utf8_byte(std::uint8_t b, std::vector<Event>& out) {
    if (b < m_utf8_lo || b > m_utf8_hi) {
        m_state = State::Ground;
        // The unfinished character is dropped, but the byte that broke it may be a key or an ESC
        // and is decoded again without the earlier Alt.
        step(b, out);
        return;
    }
    // For 0xC3 0xA9, m_cp goes from 3 to (3 << 6) | 0x29, which is U+00E9.
    m_cp = (m_cp << 6) | (b & 0x3Fu);
    // The narrowed bounds apply to the first continuation byte only.
    m_utf8_lo = 0x80;
    m_utf8_hi = 0xBF;
    if (--m_utf8_left > 0) return;
    m_state = State::Ground;
    // C1 controls are controls, not characters.
    if (m_cp >= 0x80 && m_cp <= 0x9F) return;
    out.emplace_back(chr(m_cp, m_utf8_alt ? Modifiers::Alt : Modifiers::None));
}

// Bytes that match the terminator are held back as a count and restored from kPasteEnd on a
// mismatch. ESC occurs only at the terminator's start, so no shorter partial match needs checking:
// in "ESC [ 2 ESC" the first three bytes join the paste and the last starts a new match.
void InputDecoder::paste_byte(std::uint8_t b, std::vector<Event>& out) {
    if (b == static_cast<std::uint8_t>(kPasteEnd[m_paste_match])) {
        if (++m_paste_match == kPasteEnd.size()) {
            out.emplace_back(PasteEvent{std::move(m_paste)});
            m_paste.clear();
            m_paste_match = 0;
            m_state = State::Ground;
        }
        return;
    }
    // Not the terminator after all: the bytes taken for it belong to the paste.
    for (std::size_t i = 0; i < m_paste_match && m_paste.size() < kMaxPasteBytes; ++i) m_paste += kPasteEnd[i];
    m_paste_match = 0;
    if (b == kEsc) {
        m_paste_match = 1;
    } else if (m_paste.size() < kMaxPasteBytes) {
        m_paste += static_cast<char>(b);
    }
}

// For "ESC [ 1;5 A" the parameters are 1 and 5, giving Ctrl+Up. Sequences with more than two
// parameters are dropped.
void InputDecoder::dispatch_csi(std::uint8_t final_byte, std::vector<Event>& out) {
    const auto params = parse_params(m_seq);
    if (!params || params->size() > 2) return;
    const std::optional<unsigned> first = (*params)[0];
    const Modifiers mods = params->size() == 2 ? modifiers_of((*params)[1].value_or(1)) : Modifiers::None;
    if (final_byte == '~') {
        if (!first) return;
        if (*first == 200 && params->size() == 1) {
            m_state = State::Paste;
            m_paste.clear();
            m_paste_match = 0;
            return;
        }
        if (auto k = tilde_key(*first)) out.emplace_back(key(*k, mods));
        return;
    }
    // Letter keys take an absent first parameter or 1, so "ESC [ 5 A" gives no event.
    if (first && *first != 1) return;
    if (final_byte == 'Z') {
        out.emplace_back(key(Key::BackTab, mods | Modifiers::Shift));
        return;
    }
    if (auto k = letter_key(final_byte)) out.emplace_back(key(*k, mods));
}

void InputDecoder::dispatch_ss3(std::uint8_t final_byte, std::vector<Event>& out) {
    const auto params = parse_params(m_seq);
    if (!params) return;
    // The last parameter is the modifier, so "ESC O 5 P" and "ESC O 1;5 P" are both Ctrl+F1.
    const Modifiers mods = modifiers_of(params->back().value_or(1));
    if (final_byte == 'M') {
        out.emplace_back(key(Key::Enter, mods));
    } else if (auto k = letter_key(final_byte)) {
        out.emplace_back(key(*k, mods));
    }
}

}  // namespace ambrel::tui::term
