#pragma once

#include <termios.h>

#include <cstdint>
#include <string_view>

#include "core/domain/error.hpp"

namespace ambrel::tui::term {

// How the screen is given back. The Linux text console has no alternate screen (it ignores
// ESC [?1049h), so what the program drew would stay under the shell prompt: there the screen
// is cleared and the cursor put at the top-left instead.
enum class ScreenRestore : std::uint8_t {
    AlternateScreen,  // enter and leave the alternate screen
    ClearScreen,      // no alternate screen: clear on leaving
};

// Whether $TERM names the Linux text console ("linux", "linux-16color", ...).
bool is_linux_console(std::string_view term);

// Stops the program as Ctrl+Z does in a shell: the terminal is given back first and taken
// again when the program is continued (fg).
void suspend();

// True once after the terminal was taken back following a stop: whatever was on it is gone,
// so the next frame must be drawn whole.
bool take_redraw_request();

// Owns the terminal while the program runs full-screen. enter() saves the input's termios
// settings, switches to raw mode (cfmakeraw: no echo, no line editing, no signal keys, so
// Ctrl+C arrives as a key; no output processing), and writes: enter the alternate screen
// (ESC [?1049h), hide the cursor (ESC [?25l), turn on bracketed paste (ESC [?2004h).
//
// Giving it back writes: disable bracketed paste (ESC [?2004l), reset the style (ESC [0m),
// show the cursor (ESC [?25h), leave the alternate screen (ESC [?1049l) — which brings back
// the screen and cursor position from before — and then restores the saved termios
// settings exactly. With ScreenRestore::ClearScreen no alternate screen is entered or left;
// instead, after resetting the style, the cursor goes home and the screen is cleared
// (ESC [H ESC [2J), so the shell prompt starts on a clean screen. This happens once, on the first of these:
//   - leave(), which reports I/O errors (the quit path);
//   - destruction (an error return, an exception unwinding);
//   - SIGTERM, SIGHUP, SIGINT, SIGQUIT: restore, then the signal is raised again with the
//     disposition it had before enter(), so the process ends as the sender intended;
//   - SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT (a crash, std::terminate, a failed assert):
//     the same, so the crash still dumps core or reaches a sanitizer's handler;
//   - every other signal whose default action ends the process (SIGPIPE, SIGUSR1, SIGUSR2,
//     SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGSYS, SIGTRAP, SIGXCPU,
//     SIGXFSZ and the real-time signals), while it still has that default action;
//   - exit() without unwinding (an atexit hook).
// The signal path uses only async-signal-safe calls (write, tcsetattr, sigaction, raise).
// Not handled: SIGKILL (cannot be caught) and job control (SIGTSTP/SIGCONT: raw mode has
// no suspend key, and a stopped program stays in raw mode until it continues).
//
// One session at a time per process: a second enter() while one is active fails, and so
// does an output that is not a terminal (nothing would be drawn while the keys stay live).
class TerminalSession {
public:
    static Result<TerminalSession> enter(int in_fd = 0, int out_fd = 1,
                                         ScreenRestore restore = ScreenRestore::AlternateScreen);

    TerminalSession(TerminalSession&& other) noexcept : m_owner(other.m_owner) { other.m_owner = false; }
    TerminalSession& operator=(TerminalSession&&) = delete;
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;
    ~TerminalSession();

    // Gives the terminal back now. Idempotent; an error still restores as much as it can.
    Status leave();

    bool active() const;

private:
    TerminalSession() : m_owner(true) {}
    bool m_owner;
};

}  // namespace ambrel::tui::term
