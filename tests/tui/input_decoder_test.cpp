/*
 * Checks the way from terminal bytes to events at two levels. The decoder tests feed byte strings
 * straight to an InputDecoder, split into reads as a terminal might deliver them, and call
 * flush_timeout() to play the silence that settles an unfinished sequence, so no real time passes.
 * The reader tests put an InputReader on a pipe and do depend on time, because there the silence
 * after an Esc is real. In those tests the reader has to be destroyed before the read end of its
 * pipe is closed.
 */
#include "tui/term/input_decoder.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tui/term/input_reader.hpp"

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ambrel::tui::term {

// gtest prints events readably.
// NOLINTNEXTLINE(readability-identifier-naming): the name gtest looks for
void PrintTo(const Event& e, std::ostream* os) { *os << describe(e); }

namespace {

constexpr Modifiers kNone = Modifiers::None;
constexpr Modifiers kShift = Modifiers::Shift;
constexpr Modifiers kCtrl = Modifiers::Ctrl;
constexpr Modifiers kAlt = Modifiers::Alt;

Event key_of(Key k, Modifiers m = kNone) { return KeyEvent{KeyCode(k), m}; }
// Shift is not derived from the character: an expected capital must name kShift itself, as in
// chr('C', kShift), or the comparison fails.
Event chr(char32_t c, Modifiers m = kNone) { return KeyEvent{KeyCode::character(c), m}; }
Event paste(std::string text) { return PasteEvent{std::move(text)}; }

// One row of a decoding table. Each entry of `reads` reaches the decoder in a call of its own, so
// {"\x1b", "x"} tests a sequence cut between two reads and {"\x1bx"} would test the same bytes in
// one.
struct Case {
    const char* name;
    std::vector<std::string> reads;  // one feed() per entry
    // False leaves unfinished input inside the decoder, so a row can expect no events for a lone
    // Esc; true makes the decoder decide, and the same byte becomes Key::Esc.
    bool flush;                      // flush_timeout() after the last read
    std::vector<Event> expected;
};

// Runs one table row on a fresh decoder, so nothing pending leaks from one row into the next.
// Events are collected in the order they come out, and those forced by the flush come last.
std::vector<Event> decode(const std::vector<std::string>& reads, bool flush) {
    InputDecoder d;
    std::vector<Event> out;
    for (const auto& r : reads) {
        auto evs = d.feed(r);
        out.insert(out.end(), evs.begin(), evs.end());
    }
    if (flush) {
        auto evs = d.flush_timeout();
        out.insert(out.end(), evs.begin(), evs.end());
    }
    return out;
}

// A string made from a literal ends at its first NUL, so the byte for Ctrl+Space has to be
// appended with an explicit length.
std::string with_nul(std::string s) { return s + std::string(1, '\0'); }

TEST(InputDecoder, BytesToKeyEvents) {
    // Some literals are split, as in "\x1b" "1", because a hex escape takes in every hex digit
    // that follows it. Modifier parameters are one more than a bit set of Shift 1, Alt 2, Ctrl 4
    // and Meta 8: "1;5" gives 4, which is Ctrl, "1;8" gives 7, which is all three, and "1;9" gives
    // 8, the Meta bit alone, so a plain Up is expected. Rows for broken input often end in an
    // ordinary letter, which proves that the decoder dropped just the bad part and found its way
    // back.
    const std::vector<Case> cases = {
        // Printable characters: only ASCII upper-case letters carry Shift.
        {"lower-case letter", {"q"}, false, {chr('q')}},
        {"upper-case letter carries Shift", {"C"}, false, {chr('C', kShift)}},
        {"upper-case X carries Shift", {"X"}, false, {chr('X', kShift)}},
        {"shifted symbol carries no Shift", {"!"}, false, {chr('!')}},
        {"at sign", {"@"}, false, {chr('@')}},
        {"digit", {"1"}, false, {chr('1')}},
        {"space", {" "}, false, {chr(' ')}},
        {"several keys in one read", {"ab\x1b[Bc"}, false, {chr('a'), chr('b'), key_of(Key::Down), chr('c')}},
        // Control bytes.
        {"CR is Enter", {"\r"}, false, {key_of(Key::Enter)}},
        {"LF is Enter", {"\n"}, false, {key_of(Key::Enter)}},
        {"TAB is Tab", {"\t"}, false, {key_of(Key::Tab)}},
        {"DEL is Backspace", {"\x7f"}, false, {key_of(Key::Backspace)}},
        {"BS is Backspace", {"\x08"}, false, {key_of(Key::Backspace)}},
        {"Ctrl+A", {"\x01"}, false, {chr('a', kCtrl)}},
        {"Ctrl+C", {"\x03"}, false, {chr('c', kCtrl)}},
        {"Ctrl+Z", {"\x1a"}, false, {chr('z', kCtrl)}},
        {"Ctrl+Space", {with_nul("")}, false, {chr(' ', kCtrl)}},
        {"Ctrl+Backslash", {"\x1c"}, false, {chr('\\', kCtrl)}},
        {"Ctrl+Underscore", {"\x1f"}, false, {chr('_', kCtrl)}},
        // ESC prefix: Alt.
        {"Alt+1",
         {"\x1b"
          "1"},
         false,
         {chr('1', kAlt)}},
        {"Alt+2",
         {"\x1b"
          "2"},
         false,
         {chr('2', kAlt)}},
        {"Alt+Shift+B",
         {"\x1b"
          "B"},
         false,
         {chr('B', kAlt | kShift)}},
        {"Ctrl+Alt+C", {"\x1b\x03"}, false, {chr('c', kCtrl | kAlt)}},
        {"Alt+Backspace", {"\x1b\x7f"}, false, {key_of(Key::Backspace, kAlt)}},
        {"Alt+Enter", {"\x1b\r"}, false, {key_of(Key::Enter, kAlt)}},
        {"Alt+e-acute", {"\x1b\xc3\xa9"}, false, {chr(U'é', kAlt)}},
        {"ESC then key in a later read is still Alt", {"\x1b", "x"}, false, {chr('x', kAlt)}},
        // CSI keys.
        {"Up", {"\x1b[A"}, false, {key_of(Key::Up)}},
        {"Down", {"\x1b[B"}, false, {key_of(Key::Down)}},
        {"Right", {"\x1b[C"}, false, {key_of(Key::Right)}},
        {"Left", {"\x1b[D"}, false, {key_of(Key::Left)}},
        {"Home", {"\x1b[H"}, false, {key_of(Key::Home)}},
        {"End", {"\x1b[F"}, false, {key_of(Key::End)}},
        {"Ctrl+Up", {"\x1b[1;5A"}, false, {key_of(Key::Up, kCtrl)}},
        {"Shift+Right", {"\x1b[1;2C"}, false, {key_of(Key::Right, kShift)}},
        {"Alt+Down", {"\x1b[1;3B"}, false, {key_of(Key::Down, kAlt)}},
        {"Ctrl+Alt+Shift+Left", {"\x1b[1;8D"}, false, {key_of(Key::Left, kCtrl | kAlt | kShift)}},
        {"Meta bit is ignored", {"\x1b[1;9A"}, false, {key_of(Key::Up)}},
        {"Home 1~", {"\x1b[1~"}, false, {key_of(Key::Home)}},
        {"Insert", {"\x1b[2~"}, false, {key_of(Key::Insert)}},
        {"Delete", {"\x1b[3~"}, false, {key_of(Key::Delete)}},
        {"End 4~", {"\x1b[4~"}, false, {key_of(Key::End)}},
        {"PageUp", {"\x1b[5~"}, false, {key_of(Key::PageUp)}},
        {"PageDown", {"\x1b[6~"}, false, {key_of(Key::PageDown)}},
        {"Home 7~", {"\x1b[7~"}, false, {key_of(Key::Home)}},
        {"End 8~", {"\x1b[8~"}, false, {key_of(Key::End)}},
        {"Shift+Delete", {"\x1b[3;2~"}, false, {key_of(Key::Delete, kShift)}},
        {"Ctrl+PageDown", {"\x1b[6;5~"}, false, {key_of(Key::PageDown, kCtrl)}},
        {"F1 11~", {"\x1b[11~"}, false, {key_of(Key::F1)}},
        {"F5 15~", {"\x1b[15~"}, false, {key_of(Key::F5)}},
        {"F6 17~", {"\x1b[17~"}, false, {key_of(Key::F6)}},
        {"F10 21~", {"\x1b[21~"}, false, {key_of(Key::F10)}},
        {"F11 23~", {"\x1b[23~"}, false, {key_of(Key::F11)}},
        {"F12 24~", {"\x1b[24~"}, false, {key_of(Key::F12)}},
        {"Ctrl+F5", {"\x1b[15;5~"}, false, {key_of(Key::F5, kCtrl)}},
        {"Shift+F1 as CSI", {"\x1b[1;2P"}, false, {key_of(Key::F1, kShift)}},
        {"Linux console F1", {"\x1b[[A"}, false, {key_of(Key::F1)}},
        {"Linux console F5", {"\x1b[[E"}, false, {key_of(Key::F5)}},
        {"Shift+Tab", {"\x1b[Z"}, false, {key_of(Key::BackTab, kShift)}},
        // SS3 keys.
        {"SS3 Up", {"\x1bOA"}, false, {key_of(Key::Up)}},
        {"SS3 End", {"\x1bOF"}, false, {key_of(Key::End)}},
        {"SS3 F1", {"\x1bOP"}, false, {key_of(Key::F1)}},
        {"SS3 F4", {"\x1bOS"}, false, {key_of(Key::F4)}},
        {"SS3 keypad Enter", {"\x1bOM"}, false, {key_of(Key::Enter)}},
        {"SS3 with modifier", {"\x1bO5A"}, false, {key_of(Key::Up, kCtrl)}},
        // Lone ESC and the time-out.
        {"lone Esc after the wait", {"\x1b"}, true, {key_of(Key::Esc)}},
        {"lone Esc without the wait stays pending", {"\x1b"}, false, {}},
        {"Esc twice", {"\x1b\x1b"}, true, {key_of(Key::Esc), key_of(Key::Esc)}},
        {"Esc then an arrow", {"\x1b\x1b[A"}, false, {key_of(Key::Esc), key_of(Key::Up)}},
        {"Alt+[ after the wait", {"\x1b["}, true, {chr('[', kAlt)}},
        {"Alt+Shift+O after the wait", {"\x1bO"}, true, {chr('O', kAlt | kShift)}},
        {"unfinished CSI is dropped at the wait", {"\x1b[1;"}, true, {}},
        // Sequences split across reads.
        {"CSI split everywhere", {"\x1b", "[", "1;", "5", "A"}, false, {key_of(Key::Up, kCtrl)}},
        {"SS3 split", {"\x1bO", "P"}, false, {key_of(Key::F1)}},
        {"Shift+Tab split", {"\x1b[", "Z"}, false, {key_of(Key::BackTab, kShift)}},
        {"UTF-8 split", {"\xe2", "\x82", "\xac"}, false, {chr(U'€')}},
        // UTF-8.
        {"two-byte character", {"\xc3\xa9"}, false, {chr(U'é')}},
        {"wide character", {"\xe4\xb8\xad"}, false, {chr(U'中')}},
        {"four-byte character", {"\xf0\x9f\x98\x80"}, false, {chr(U'\U0001F600')}},
        {"invalid continuation drops the partial character", {"\xc3("}, false, {chr('(')}},
        {"overlong form is dropped",
         {"\xc0\xaf"
          "a"},
         false,
         {chr('a')}},
        {"surrogate is dropped",
         {"\xed\xa0\x80"
          "a"},
         false,
         {chr('a')}},
        {"past U+10FFFF is dropped",
         {"\xf4\x90\x80\x80"
          "a"},
         false,
         {chr('a')}},
        {"stray continuation bytes are dropped",
         {"\x80\xbf"
          "a"},
         false,
         {chr('a')}},
        {"C1 control is dropped",
         {"\xc2\x9b"
          "a"},
         false,
         {chr('a')}},
        {"truncated character is dropped at the wait", {"\xe2\x82"}, true, {}},
        // Bracketed paste.
        {"paste", {"\x1b[200~hello q!\x1b[201~"}, false, {paste("hello q!")}},
        {"paste with the terminator split", {"\x1b[200~ab", "c\x1b[2", "01~x"}, false, {paste("abc"), chr('x')}},
        {"paste keeps sequences inside as text", {"\x1b[200~a\x1b[Ab\x1b[201~"}, false, {paste("a\x1b[Ab")}},
        {"paste with a false terminator start", {"\x1b[200~\x1b[20x\x1b[201~"}, false, {paste("\x1b[20x")}},
        {"unterminated paste ends at the wait", {"\x1b[200~abc\x1b[20"}, true, {paste("abc\x1b[20")}},
        {"empty paste", {"\x1b[200~\x1b[201~"}, false, {paste("")}},
        // Unknown and broken sequences.
        {"device attributes reply", {"\x1b[?1;2c"}, false, {}},
        {"focus in", {"\x1b[I"}, false, {}},
        {"SGR mouse report", {"\x1b[<0;10;5M"}, false, {}},
        {"unknown tilde code", {"\x1b[99~q"}, false, {chr('q')}},
        {"arrow with a count", {"\x1b[5A"}, false, {}},
        {"keypad 5", {"\x1b[E"}, false, {}},
        {"unknown SS3", {"\x1bOx"}, false, {}},
        {"three parameters", {"\x1b[1;2;3A"}, false, {}},
        {"kitty keyboard protocol is not spoken", {"\x1b[97;5u"}, false, {}},
        {"lone paste end", {"\x1b[201~z"}, false, {chr('z')}},
        {"sequence cut by a control byte", {"\x1b[1;\x03"}, false, {chr('c', kCtrl)}},
        {"sequence cut by ESC", {"\x1b[1\x1b[B"}, false, {key_of(Key::Down)}},
        {"overlong sequence", {"\x1b[" + std::string(100, '1') + "Az"}, false, {chr('z')}},
        {"huge parameter", {"\x1b[99999999999~z"}, false, {chr('z')}},
        {"Linux console sequence with a bad letter", {"\x1b[[Zy"}, false, {chr('y')}},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message; without it only the differing events would be
        // printed, not which of the many rows they belong to.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.reads, c.flush), c.expected);
    }
}

// What the Linux text console sends with the kernel's default keymap (console_codes(4),
// defkeymap.map): its own F1..F5, xterm's numbers for F6..F12 and the editing keys, and
// Alt as an ESC before the key (the default meta mode).
TEST(InputDecoder, LinuxConsoleKeys) {
    // The console's F1 to F5 have a second '[' and then a letter, so the decoder must not take
    // that '[' as the end of the sequence. "\x1b[[Eq" has to give F5 and then q, and F1 must also
    // survive a cut after either bracket.
    const std::vector<Case> cases = {
        {"F1", {"\x1b[[A"}, false, {key_of(Key::F1)}},
        {"F2", {"\x1b[[B"}, false, {key_of(Key::F2)}},
        {"F3", {"\x1b[[C"}, false, {key_of(Key::F3)}},
        {"F4", {"\x1b[[D"}, false, {key_of(Key::F4)}},
        {"F5", {"\x1b[[E"}, false, {key_of(Key::F5)}},
        {"F6", {"\x1b[17~"}, false, {key_of(Key::F6)}},
        {"F7", {"\x1b[18~"}, false, {key_of(Key::F7)}},
        {"F8", {"\x1b[19~"}, false, {key_of(Key::F8)}},
        {"F9", {"\x1b[20~"}, false, {key_of(Key::F9)}},
        {"F10", {"\x1b[21~"}, false, {key_of(Key::F10)}},
        {"F11", {"\x1b[23~"}, false, {key_of(Key::F11)}},
        {"F12", {"\x1b[24~"}, false, {key_of(Key::F12)}},
        {"Home (Find)", {"\x1b[1~"}, false, {key_of(Key::Home)}},
        {"Insert", {"\x1b[2~"}, false, {key_of(Key::Insert)}},
        {"Delete (Remove)", {"\x1b[3~"}, false, {key_of(Key::Delete)}},
        {"End (Select)", {"\x1b[4~"}, false, {key_of(Key::End)}},
        {"PgUp (Prior)", {"\x1b[5~"}, false, {key_of(Key::PageUp)}},
        {"PgDn (Next)", {"\x1b[6~"}, false, {key_of(Key::PageDown)}},
        {"Up", {"\x1b[A"}, false, {key_of(Key::Up)}},
        {"Down", {"\x1b[B"}, false, {key_of(Key::Down)}},
        {"Right", {"\x1b[C"}, false, {key_of(Key::Right)}},
        {"Left", {"\x1b[D"}, false, {key_of(Key::Left)}},
        {"Backspace is DEL", {"\x7f"}, false, {key_of(Key::Backspace)}},
        {"Enter is CR", {"\r"}, false, {key_of(Key::Enter)}},
        {"Alt+1",
         {"\x1b"
          "1"},
         false,
         {chr('1', kAlt)}},
        {"Alt+b",
         {"\x1b"
          "b"},
         false,
         {chr('b', kAlt)}},
        {"Alt+Shift+B",
         {"\x1b"
          "B"},
         false,
         {chr('B', kAlt | kShift)}},
        {"Alt+!", {"\x1b!"}, false, {chr('!', kAlt)}},
        {"Ctrl+Alt+x", {"\x1b\x18"}, false, {chr('x', kCtrl | kAlt)}},
        {"F1 split across reads", {"\x1b[", "[", "A"}, false, {key_of(Key::F1)}},
        {"F5 then a letter in one read", {"\x1b[[Eq"}, false, {key_of(Key::F5), chr('q')}},
        {"keys typed fast in one read",
         {"\x1b[[A\x1b[1~\x1b"
          "2\x1b[6~"},
         false,
         {key_of(Key::F1), key_of(Key::Home), chr('2', kAlt), key_of(Key::PageDown)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.reads, c.flush), c.expected);
    }
}

// Follows the decoder's queries through one input fed in pieces. A lone Esc is reported apart from
// other pending input, since it may still turn out to be a key by itself.
TEST(InputDecoder, ReportsWhatIsPending) {
    InputDecoder d;
    EXPECT_FALSE(d.has_pending());
    d.feed("\x1b");
    EXPECT_TRUE(d.pending_lone_esc());
    // ESC and '[' together are the start of a sequence: input is still pending, but it is no
    // longer a lone Esc.
    d.feed("[");
    EXPECT_FALSE(d.pending_lone_esc());
    EXPECT_TRUE(d.has_pending());
    // Completes "\x1b[200~" over three feeds, which opens a paste.
    d.feed("200~");
    EXPECT_TRUE(d.in_paste());
    // The terminator closes the paste and nothing is left over, so has_pending() must fall back to
    // false and not stay set from the paste.
    d.feed("x\x1b[201~");
    EXPECT_FALSE(d.has_pending());
    // The first byte of a three-byte UTF-8 character counts as pending too, but must not be
    // mistaken for an Esc.
    d.feed("\xe2");
    EXPECT_TRUE(d.has_pending());
    EXPECT_FALSE(d.pending_lone_esc());
}

TEST(InputDecoder, PasteIsCappedButStillEndsAtItsTerminator) {
    InputDecoder d;
    std::vector<Event> out = d.feed("\x1b[200~");
    const std::string chunk(64 * 1024, 'p');
    // The limit lies one chunk above the cap, so at least 64 KiB more than kMaxPasteBytes is sent
    // whatever the cap is.
    for (std::size_t sent = 0; sent < InputDecoder::kMaxPasteBytes + chunk.size(); sent += chunk.size()) {
        // An open paste gives no events, not even when the cap is passed; the text comes as a
        // single event at the end.
        EXPECT_TRUE(d.feed(chunk).empty());
    }
    // The terminator has to be recognised although the text before it was being thrown away. If it
    // were missed, the k would be swallowed as pasted text and not arrive as a key.
    out = d.feed("\x1b[201~k");
    ASSERT_EQ(out.size(), 2u);
    // The text is cut at exactly the cap: the beginning is kept and the excess is dropped.
    EXPECT_EQ(std::get<PasteEvent>(out[0]).text.size(), InputDecoder::kMaxPasteBytes);
    EXPECT_EQ(out[1], chr('k'));
}

// A character event must never carry a control or something that is not a character.
bool is_printable_char(const Event& e) {
    const auto* k = std::get_if<KeyEvent>(&e);
    // Pastes and named keys such as Up have no character to check and pass. A paste may well hold
    // control bytes, since its text is kept as it came.
    if (k == nullptr || k->code.key != Key::Char) return true;
    const char32_t c = k->code.ch;
    // With Ctrl the event carries the base key, so only printable ASCII is allowed: byte 0x03 must
    // come out as 'c' with Ctrl, and never as the character 0x03.
    if (has(k->mods, Modifiers::Ctrl)) return c >= 0x20 && c < 0x7F;
    // Rules out the C0 controls, DEL, the C1 controls 0x80 to 0x9F, the UTF-16 surrogates and
    // values above U+10FFFF. The space, 0x20, is the lowest character that passes.
    return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F) && !(c >= 0xD800 && c <= 0xDFFF) && c <= 0x10FFFF;
}

// Describes where the random bytes of a burst come from. A byte that is repeated in the alphabet
// is drawn more often, which is how ESC and '[' are given more weight.
struct BurstCase {
    const char* name;
    std::string alphabet;  // empty: every byte value
};

// Decodes the same random bytes once in a single feed and once in small pieces and expects equal
// events. This holds only if the decoder keeps its whole state between feeds and never takes the
// end of a read for the end of a key.
TEST(InputDecoder, RandomBurstsDecodeSafelyAndIndependentlyOfReadBoundaries) {
    const std::vector<BurstCase> cases = {
        {"uniform bytes", ""},
        {"escape-heavy bytes", std::string("\x1b\x1b\x1b[[[OO0123456789;;~~ABCDHFPQRSZ~u?<"
                                           "M\x7f\x03\r\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x80\x80\xc2\x9b") +
                                   "200~201~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixed seed gives the same burst and the same cuts on each run, so a failure can be
        // repeated. Each case starts again from it and does not depend on the case before.
        std::mt19937 rng(20240607);
        std::string burst(64 * 1024, '\0');
        for (char& b : burst) {
            // Bytes are drawn one by one, also from the alphabet, so its multi-byte characters and
            // its "200~" mostly arrive broken up and mixed with other bytes.
            b = c.alphabet.empty() ? static_cast<char>(rng() & 0xFF) : c.alphabet[rng() % c.alphabet.size()];
        }
        InputDecoder whole;
        std::vector<Event> at_once = whole.feed(burst);
        // The burst may end inside a sequence or a paste; the flush brings out what is left, so
        // that the tail is compared as well.
        for (auto& e : whole.flush_timeout()) at_once.push_back(std::move(e));

        InputDecoder pieces;
        std::vector<Event> split;
        for (std::size_t pos = 0; pos < burst.size();) {
            // Pieces are 1 to 17 bytes long and never reach past the end: with 5 bytes left and a
            // draw of 12, the piece is 5 bytes. The minimum of 1 makes sure the loop moves on.
            const std::size_t n = std::min<std::size_t>(1 + rng() % 17, burst.size() - pos);
            for (auto& e : pieces.feed(std::string_view(burst).substr(pos, n))) split.push_back(std::move(e));
            pos += n;
        }
        // The flush comes only after the last piece. One inside the loop would settle unfinished
        // sequences at the cuts, and the two results would rightly differ.
        for (auto& e : pieces.flush_timeout()) split.push_back(std::move(e));

        // Two empty lists would be equal too, so this keeps the comparison below from passing
        // without having tested anything.
        EXPECT_FALSE(at_once.empty());
        EXPECT_EQ(split, at_once);
        for (const Event& e : at_once) EXPECT_TRUE(is_printable_char(e)) << describe(e);
        // After a flush nothing may stay behind, whatever the burst ended with; a leftover would
        // be joined to the next key.
        EXPECT_FALSE(pieces.has_pending());
    }
}

// What one read of the terminal delivered stays together: a paste on a terminal without
// bracketed paste comes as one read of many keys, typing (and auto-repeat) as one key a read.
TEST(InputReader, PollReadReturnsTheKeysOfOneRead) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Held by pointer so that the test can end the reader at a chosen point, before it closes the
    // pipe, and not at the end of the scope.
    auto reader_ptr = std::make_unique<InputReader>(fds[0]);
    InputReader& reader = *reader_ptr;
    // Checks that all bytes went out in a single write, because the grouping of keys under test
    // depends on their arriving together.
    auto write_all = [&](std::string_view bytes) {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    write_all("!!!");
    // The five seconds are only an upper bound: the call returns as soon as the keys are there, so
    // the test normally runs much faster.
    auto burst = reader.poll_read(std::chrono::seconds(5));
    ASSERT_TRUE(burst);
    EXPECT_EQ(*burst, (std::vector<Event>{chr('!'), chr('!'), chr('!')}));

    write_all("j");
    auto one = reader.poll_read(std::chrono::seconds(5));
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, (std::vector<Event>{chr('j')}));
    write_all("x");
    auto next = reader.poll_event(std::chrono::seconds(5));
    // The result has two layers: the outer one is false on an error, the inner one is empty when
    // no event came. Both are checked before **next reads the event.
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, chr('x'));

    // A lone Esc is decided by the silence after it, on a read of its own.
    write_all("\x1b");
    // Nothing follows the byte, so the reader itself has to notice the silence and report Esc. The
    // bound must be longer than that wait.
    auto esc = reader.poll_read(std::chrono::seconds(5));
    ASSERT_TRUE(esc);
    EXPECT_EQ(*esc, (std::vector<Event>{key_of(Key::Esc)}));

    // A time-out without input is a success with an empty list. That sets it apart from the end of
    // the input, which gives a false result.
    auto none = reader.poll_read(std::chrono::milliseconds(10));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    reader_ptr.reset();  // its thread stops reading before the pipe goes
    ::close(fds[1]);
    ::close(fds[0]);
}

// The caller's own descriptor ends the wait as a key would; a key typed afterwards is the next
// call's.
TEST(InputReader, ACallersDescriptorEndsTheWait) {
    int keys[2], other[2];
    ASSERT_EQ(::pipe(keys), 0);
    ASSERT_EQ(::pipe(other), 0);
    auto reader_ptr = std::make_unique<InputReader>(keys[0]);
    InputReader& reader = *reader_ptr;
    // The byte is written before the call, so the descriptor is already readable when the wait
    // begins and no second thread is needed to end it.
    ASSERT_EQ(::write(other[1], "w", 1), 1);
    // An hour: the call returns only because the descriptor is readable.
    auto woken = reader.poll_read(std::chrono::hours(1), other[0]);
    ASSERT_TRUE(woken);
    // Being woken by the caller's descriptor is neither an error nor a key: the result is valid
    // and holds no events.
    EXPECT_TRUE(woken->empty());
    char taken = 0;
    // Finding the byte here shows that the reader only watched the descriptor and left its data to
    // the caller. Taking it is also needed for the next step, since a descriptor that stays
    // readable could end the next wait before the key is seen.
    ASSERT_EQ(::read(other[0], &taken, 1), 1);
    ASSERT_EQ(::write(keys[1], "j", 1), 1);
    // The same descriptor is watched again but is quiet now, so it must be the key that ends this
    // wait.
    auto key = reader.poll_read(std::chrono::hours(1), other[0]);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, (std::vector<Event>{chr('j')}));
    // Ends the reader while its descriptor is still open; only then are the four pipe ends closed.
    reader_ptr.reset();
    for (int fd : {keys[0], keys[1], other[0], other[1]}) ::close(fd);
}

// Keys typed while the loop is busy (a slow frame, a broker call) are read late and together;
// they still mean what they meant when typed.
TEST(InputReader, KeysReadLateMeanWhatTheyMeantWhenTyped) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto reader_ptr = std::make_unique<InputReader>(fds[0]);
    InputReader& reader = *reader_ptr;
    auto write_all = [&](std::string_view bytes) {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    // Esc, and 2 half a second later: Esc then 2, not Alt+2.
    write_all("\x1b");
    // No poll call is running during this pause, so the reader has to measure the silence by when
    // the bytes arrive and not by when they are asked for. Half a second must stay longer than its
    // wait for a lone Esc.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    write_all("2");
    // Gives the "2" time to arrive before the first poll, so both keys are already waiting. A
    // reader that joined them at this point would report Alt+2.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto first = reader.poll_read(std::chrono::seconds(5));
    ASSERT_TRUE(first);
    // The first call returns Esc alone although the 2 has been typed by now; the next call returns
    // the 2 without Alt.
    EXPECT_EQ(*first, (std::vector<Event>{key_of(Key::Esc)}));
    auto second = reader.poll_read(std::chrono::seconds(5));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (std::vector<Event>{chr('2')}));

    // Alt+2 typed as such (ESC and 2 together) stays Alt+2, however late it is read.
    write_all(
        "\x1b"
        "2");
    // The delay now lies after both bytes. It must not split them, because they came in one write
    // with no silence in between.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto alt = reader.poll_read(std::chrono::seconds(5));
    ASSERT_TRUE(alt);
    EXPECT_EQ(*alt, (std::vector<Event>{chr('2', kAlt)}));

    // The end of the input is an error once what came before it was taken.
    write_all("q");
    ::close(fds[1]);
    // Lets the reader meet both the q and the closed pipe before the poll, so the test covers the
    // case where the end is already known while a key is still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto q = reader.poll_read(std::chrono::seconds(5));
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, (std::vector<Event>{chr('q')}));
    // With the q taken, the end of the input shows up as a false result, and not as the empty list
    // that a time-out gives.
    EXPECT_FALSE(reader.poll_read(std::chrono::seconds(5)));
    // The write end was closed above to produce the end of the input, so only the read end is
    // left, and it has to outlive the reader.
    reader_ptr.reset();
    ::close(fds[0]);
}

}  // namespace
}  // namespace ambrel::tui::term
