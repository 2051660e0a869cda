#include "tui/term/terminal_session.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "tui/term/ansi_writer.hpp"
#include "tui/term/byte_sink.hpp"

namespace ambrel::tui::term {
namespace {

// Signals whose default action ends the process. The first group is taken over unless it
// is ignored: a handler already there (a sanitizer's) still gets the signal afterwards. The
// rest, and every real-time signal, only while they have their default action: a program
// part that handles one of them (a profiler's SIGPROF) means it does not end the process.
constexpr std::array<int, 9> kAlwaysSignals = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV,
                                               SIGBUS,  SIGFPE, SIGILL, SIGABRT};
constexpr std::array<int, 13> kDefaultOnlySignals = {SIGPIPE, SIGUSR1,   SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
                                                     SIGPWR,  SIGSTKFLT, SIGSYS,  SIGTRAP, SIGXCPU,   SIGXFSZ};

// The give-back bytes as constants, so the signal handler writes them without building
// anything.
constexpr std::string_view kRestoreAltScreen = "\x1b[?2004l\x1b[0m\x1b[?25h\x1b[?1049l";
constexpr std::string_view kEnterAltScreen = "\x1b[?1049h\x1b[?25l\x1b[?2004h";
// The style is reset first, so the screen is cleared to the default colours.
constexpr std::string_view kRestoreClear = "\x1b[?2004l\x1b[0m\x1b[H\x1b[2J\x1b[?25h";
constexpr std::string_view kEnterNoAltScreen = "\x1b[?25l\x1b[?2004h";

// Everything the signal handlers read. Written only while no handler is installed, or
// before g_active is set, so a handler never sees it half-written.
struct SavedState {
    termios original{};
    termios raw{};
    std::string_view enter_bytes = kEnterAltScreen;
    int in_fd = 0;
    int out_fd = 1;
    std::string_view restore_bytes = kRestoreAltScreen;
    // Indexed by signal number.
    std::array<struct sigaction, NSIG> previous{};
    std::array<bool, NSIG> installed{};
    bool own_altstack = false;
};
SavedState g_saved;
std::atomic<bool> g_active{false};   // the terminal is taken over and not yet given back
std::atomic<bool> g_claimed{false};  // a TerminalSession exists
std::atomic<bool> g_redraw{false};   // taken back after a stop: the screen must be drawn anew
static_assert(std::atomic<bool>::is_always_lock_free, "used from signal handlers");

// A handler for SIGSEGV from a stack overflow needs a stack of its own.
alignas(16) char g_altstack[64 * 1024];

// Async-signal-safe: write(2) only.
void write_from_signal(std::string_view bytes) noexcept {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(g_saved.out_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Async-signal-safe: write(2) and tcsetattr(3) only. Errors are ignored: the terminal may
// be gone (SIGHUP), and there is nobody to tell.
void restore_from_signal() noexcept {
    if (!g_active.exchange(false)) return;
    write_from_signal(g_saved.restore_bytes);
    ::tcsetattr(g_saved.in_fd, TCSANOW, &g_saved.original);
}

// Takes the terminal again after the process was continued: the shell set its own modes and
// drew over the screen meanwhile.
void reenter_from_signal() noexcept {
    ::tcsetattr(g_saved.in_fd, TCSANOW, &g_saved.raw);
    write_from_signal(g_saved.enter_bytes);
    g_active = true;
    g_redraw = true;
}

// Ctrl+Z or a SIGTSTP: the shell gets its terminal back before the process stops, and the
// program takes it again when it is continued.
void on_stop(int) {
    const int saved_errno = errno;
    const bool was_active = g_active.load();
    restore_from_signal();
    struct sigaction stop_now {};
    stop_now.sa_handler = SIG_DFL;
    sigemptyset(&stop_now.sa_mask);
    struct sigaction ours {};
    ::sigaction(SIGTSTP, &stop_now, &ours);
    // Pending while this handler runs; unblocking it stops the process right here.
    ::raise(SIGTSTP);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    ::pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
    // Continued.
    ::sigaction(SIGTSTP, &ours, nullptr);
    if (was_active) reenter_from_signal();
    errno = saved_errno;
}

// Continued after a stop this program could not see coming (SIGSTOP): the shell may have
// changed the modes and drawn over the screen.
void on_continue(int) {
    const int saved_errno = errno;
    if (g_active.load()) reenter_from_signal();
    errno = saved_errno;
}

void on_signal(int sig) {
    const int saved_errno = errno;
    restore_from_signal();
    // The disposition from before enter() decides what the signal does now: the default
    // ends the process (with a core for a crash), a sanitizer's handler reports.
    if (sig > 0 && sig < NSIG) ::sigaction(sig, &g_saved.previous[static_cast<std::size_t>(sig)], nullptr);
    // Pending until this handler returns (the signal is blocked while it runs). For a real
    // fault, returning re-runs the faulting instruction, which faults again.
    ::raise(sig);
    errno = saved_errno;
}

void restore_at_exit() { restore_from_signal(); }

void install_handlers() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t ours{};
        ours.ss_sp = g_altstack;
        ours.ss_size = sizeof g_altstack;
        g_saved.own_altstack = ::sigaltstack(&ours, nullptr) == 0;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK;
    auto take_over = [&](int sig, bool default_only) {
        const auto i = static_cast<std::size_t>(sig);
        g_saved.installed[i] = false;
        struct sigaction& prev = g_saved.previous[i];
        if (::sigaction(sig, nullptr, &prev) != 0) return;
        const bool plain = (prev.sa_flags & SA_SIGINFO) == 0;
        // A signal ignored on purpose (nohup) stays ignored.
        if (plain && prev.sa_handler == SIG_IGN) return;
        if (default_only && !(plain && prev.sa_handler == SIG_DFL)) return;
        g_saved.installed[i] = ::sigaction(sig, &sa, nullptr) == 0;
    };
    for (int sig : kAlwaysSignals) take_over(sig, false);
    for (int sig : kDefaultOnlySignals) take_over(sig, true);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && sig < NSIG; ++sig) take_over(sig, true);
    // Job control, where the shell has it (a stop ignored on purpose stays ignored).
    sa.sa_handler = on_stop;
    take_over(SIGTSTP, true);
    sa.sa_handler = on_continue;
    take_over(SIGCONT, true);
}

void remove_handlers() {
    for (std::size_t i = 0; i < g_saved.installed.size(); ++i) {
        if (g_saved.installed[i]) ::sigaction(static_cast<int>(i), &g_saved.previous[i], nullptr);
        g_saved.installed[i] = false;
    }
    if (g_saved.own_altstack) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        g_saved.own_altstack = false;
    }
}

Error errno_error(const char* what) { return Error::io(fmt::format("{}: {}", what, std::strerror(errno))); }

}  // namespace

bool is_linux_console(std::string_view term) { return term == "linux" || term.starts_with("linux-"); }

bool take_redraw_request() { return g_redraw.exchange(false); }

void suspend() { ::raise(SIGTSTP); }

Result<TerminalSession> TerminalSession::enter(int in_fd, int out_fd, ScreenRestore restore) {
    // Without a terminal on the output nothing would be drawn while the keys stay live.
    if (::isatty(out_fd) == 0) {
        return std::unexpected(Error::io("the output is not a terminal"));
    }
    if (g_claimed.exchange(true)) return std::unexpected(Error::io("the terminal is already taken over"));
    termios original{};
    if (::tcgetattr(in_fd, &original) != 0) {
        Error e = errno_error("terminal settings");
        g_claimed = false;
        return std::unexpected(std::move(e));
    }
    g_saved.original = original;
    g_saved.in_fd = in_fd;
    g_saved.out_fd = out_fd;
    const bool alternate = restore == ScreenRestore::AlternateScreen;
    g_saved.restore_bytes = alternate ? kRestoreAltScreen : kRestoreClear;
    static const bool at_exit_registered = std::atexit(restore_at_exit) == 0;
    (void)at_exit_registered;
    termios raw = original;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_saved.raw = raw;
    g_saved.enter_bytes = alternate ? kEnterAltScreen : kEnterNoAltScreen;
    install_handlers();
    // Active before the change, so that a signal arriving in between still restores.
    g_active = true;
    TerminalSession session;
    if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) {
        Error e = errno_error("raw mode");
        g_active = false;
        remove_handlers();
        session.m_owner = false;
        g_claimed = false;
        return std::unexpected(std::move(e));
    }
    if (auto written = write_all(out_fd, alternate ? kEnterAltScreen : kEnterNoAltScreen); !written) {
        (void)session.leave();
        return std::unexpected(written.error());
    }
    return session;
}

TerminalSession::~TerminalSession() { (void)leave(); }

bool TerminalSession::active() const { return m_owner && g_active.load(); }

Status TerminalSession::leave() {
    if (!m_owner) return {};
    m_owner = false;
    Status result;
    if (g_active.exchange(false)) {
        result = write_all(g_saved.out_fd, g_saved.restore_bytes);
        if (::tcsetattr(g_saved.in_fd, TCSANOW, &g_saved.original) != 0 && result) {
            result = std::unexpected(errno_error("restoring terminal settings"));
        }
    }
    remove_handlers();
    g_claimed = false;
    return result;
}

}  // namespace ambrel::tui::term
