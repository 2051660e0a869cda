// Takes over a real pseudo-terminal in a child process and checks, from the parent, the
// bytes written and the terminal settings before, during and after, for every way the
// child can end.
#include "tui/term/terminal_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/pty.hpp"
#include "tui/term/byte_sink.hpp"
#include "tui/term/input_reader.hpp"

namespace ambrel::tui::term {
namespace {

enum class Ending {
    Leave,        // explicit leave(), the quit path
    ScopeExit,    // an error return: the session is destroyed on the way out
    Exit,         // exit() without unwinding
    Abort,        // abort(), as std::terminate does
    Fault,        // a real invalid memory access
    ParentSignal  // killed by the parent while waiting for input
};

struct EndingCase {
    const char* name;
    Ending ending;
    int signal_sent;          // by the parent, for ParentSignal
    int expected_signal;      // 0: a clean exit with status 0
    bool sanitizer_may_exit;  // a sanitizer's own handler may end the process with a status instead
};

constexpr std::string_view kReady = "<ready>";

Status run_child_session(Ending ending, ScreenRestore restore) {
    auto session = TerminalSession::enter(0, 1, restore);
    if (!session) return std::unexpected(session.error());
    if (auto w = write_all(1, kReady); !w) return w;
    // Raw mode delivers the parent's single byte without a newline.
    InputReader input(0);
    while (true) {
        auto ev = input.poll_event(std::chrono::seconds(20));
        if (!ev) return std::unexpected(ev.error());
        if (!*ev) return std::unexpected(Error::io("no key from the parent"));
        const auto* key = std::get_if<KeyEvent>(&**ev);
        if (key != nullptr && key->code.is_char('g')) break;
    }
    switch (ending) {
        case Ending::Leave:
            if (auto left = session->leave(); !left) return left;
            ::_exit(0);
        case Ending::ScopeExit:
            return std::unexpected(Error::io("failing on purpose"));
        case Ending::Exit:
            std::exit(0);
        case Ending::Abort:
            std::abort();
        case Ending::Fault: {
            // A page with no access: the store really faults (a null store would be caught
            // by the undefined-behaviour sanitizer before it happens).
            void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (page == MAP_FAILED) return std::unexpected(Error::io("mmap"));
            *static_cast<volatile int*>(page) = 1;
            break;
        }
        case Ending::ParentSignal:
            break;
    }
    return {};
}

[[noreturn]] void child_main(int slave, Ending ending, ScreenRestore restore, int signal_sent) {
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // The case is about a signal that ends the program. A shell that starts the tests in the
    // background has them ignore SIGINT and SIGQUIT, and an ignored signal rightly stays ignored.
    if (signal_sent != 0) ::signal(signal_sent, SIG_DFL);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    auto result = run_child_session(ending, restore);
    // The scope-exit case returns its error here, after the session was destroyed.
    ::_exit(ending == Ending::ScopeExit && !result ? 0 : 7);
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

std::size_t count(const std::string& haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

// What each way of giving the screen back writes on entering and leaving.
struct ScreenBytes {
    const char* name;
    ScreenRestore restore;
    std::string enter;
    std::string leave;
};

const std::vector<ScreenBytes> kScreens = {
    {"alternate screen", ScreenRestore::AlternateScreen, "\x1b[?1049h\x1b[?25l\x1b[?2004h",
     "\x1b[?2004l\x1b[0m\x1b[?25h\x1b[?1049l"},
    // The Linux console: nothing drawn may stay under the shell prompt.
    {"no alternate screen", ScreenRestore::ClearScreen, "\x1b[?25l\x1b[?2004h",
     "\x1b[?2004l\x1b[0m\x1b[H\x1b[2J\x1b[?25h"},
};

TEST(TerminalSession, RestoresThePseudoTerminalOnEveryWayOut) {
    const std::vector<EndingCase> cases = {
        {"leave()", Ending::Leave, 0, 0, false},
        {"error return", Ending::ScopeExit, 0, 0, false},
        {"exit() without unwinding", Ending::Exit, 0, 0, false},
        {"SIGTERM", Ending::ParentSignal, SIGTERM, SIGTERM, false},
        {"SIGHUP", Ending::ParentSignal, SIGHUP, SIGHUP, false},
        {"SIGINT", Ending::ParentSignal, SIGINT, SIGINT, false},
        {"SIGPIPE", Ending::ParentSignal, SIGPIPE, SIGPIPE, false},
        {"SIGUSR1", Ending::ParentSignal, SIGUSR1, SIGUSR1, false},
        {"SIGUSR2", Ending::ParentSignal, SIGUSR2, SIGUSR2, false},
        {"SIGALRM", Ending::ParentSignal, SIGALRM, SIGALRM, false},
        {"SIGXCPU", Ending::ParentSignal, SIGXCPU, SIGXCPU, false},
        {"SIGRTMIN", Ending::ParentSignal, SIGRTMIN, SIGRTMIN, false},
        {"SIGRTMAX", Ending::ParentSignal, SIGRTMAX, SIGRTMAX, false},
        {"abort", Ending::Abort, 0, SIGABRT, false},
        {"invalid memory access", Ending::Fault, 0, SIGSEGV, true},
    };
    for (const auto& screen : kScreens) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(screen.name);
            const test::Pty pty = test::Pty::open();
            ASSERT_TRUE(pty.ok());
            const int master = pty.master;
            const int slave = pty.slave;
            termios before{};
            ASSERT_EQ(::tcgetattr(slave, &before), 0);
            ASSERT_TRUE(before.c_lflag & ICANON);

            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(master);
                child_main(slave, c.ending, screen.restore, c.signal_sent);
            }

            std::string out;
            test::read_until(master, out, [&] { return out.find(kReady) != std::string::npos; });
            ASSERT_NE(out.find(kReady), std::string::npos) << out;
            termios during{};
            ASSERT_EQ(::tcgetattr(slave, &during), 0);
            EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
            EXPECT_FALSE(during.c_oflag & OPOST);

            if (c.signal_sent != 0) {
                ::kill(pid, c.signal_sent);
            } else {
                ASSERT_EQ(::write(master, "g", 1), 1);
            }
            int status = 0;
            bool exited = false;
            test::read_until(master, out, [&] {
                if (!exited) exited = ::waitpid(pid, &status, WNOHANG) == pid;
                return exited;
            });
            ASSERT_TRUE(exited);
            // Whatever the child wrote last is in the master's queue by now.
            test::read_until(master, out, [&, polls = 0]() mutable { return ++polls > 3; });

            if (c.expected_signal == 0) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << out;
            } else if (WIFSIGNALED(status)) {
                // Under AddressSanitizer with abort_on_error the fault is reported and ends in abort().
                const bool sanitizer_abort = c.sanitizer_may_exit && WTERMSIG(status) == SIGABRT;
                EXPECT_TRUE(WTERMSIG(status) == c.expected_signal || sanitizer_abort) << "signal " << WTERMSIG(status);
            } else {
                EXPECT_TRUE(c.sanitizer_may_exit && WIFEXITED(status) && WEXITSTATUS(status) != 0)
                    << "status " << status << "\n"
                    << out;
            }

            termios after{};
            ASSERT_EQ(::tcgetattr(slave, &after), 0);
            EXPECT_TRUE(same_settings(before, after));

            EXPECT_EQ(out.find(screen.enter), 0u) << out;
            const auto ready_at = out.find(kReady);
            const auto restore_at = out.find(screen.leave);
            ASSERT_NE(restore_at, std::string::npos) << out;
            EXPECT_GT(restore_at, ready_at);
            EXPECT_EQ(count(out, screen.leave), 1u) << "given back exactly once";
            if (screen.restore == ScreenRestore::AlternateScreen) {
                EXPECT_EQ(count(out, "\x1b[?1049l"), 1u) << "given back exactly once";
            } else {
                EXPECT_EQ(count(out, "\x1b[?1049"), 0u) << "a console has no alternate screen to switch";
                EXPECT_EQ(count(out, "\x1b[2J"), 1u) << "the clear is the last thing written";
            }

            ::close(slave);
            ::close(master);
        }
    }
}

// A stop (Ctrl+Z, SIGTSTP) gives the terminal back to the shell before the program stops, and
// a continue (fg) takes it again and asks for a whole new frame; a SIGSTOP the program cannot
// see is followed by the same on SIGCONT.
TEST(TerminalSession, StopGivesTheTerminalBackAndContinueTakesItAgain) {
    for (const int stop_signal : {SIGTSTP, SIGSTOP}) {
        SCOPED_TRACE(stop_signal == SIGTSTP ? "SIGTSTP" : "SIGSTOP");
        const test::Pty pty = test::Pty::open();
        ASSERT_TRUE(pty.ok());
        termios before{};
        ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pty.master);
            // A stop is carried out only in a process group that is not orphaned: a group of
            // its own, whose parent (this test) is in another group of the same session.
            ::setpgid(0, 0);
            ::signal(SIGTSTP, SIG_DFL);
            ::dup2(pty.slave, 0);
            ::dup2(pty.slave, 1);
            auto session = TerminalSession::enter(0, 1, ScreenRestore::AlternateScreen);
            if (!session) ::_exit(3);
            (void)write_all(1, kReady);
            InputReader input(0);
            while (true) {
                auto ev = input.poll_event(std::chrono::seconds(20));
                if (!ev || !*ev) ::_exit(4);
                const auto* key = std::get_if<KeyEvent>(&**ev);
                if (key != nullptr && key->code.is_char('g')) break;
            }
            (void)write_all(1, take_redraw_request() ? "<redraw>" : "<no redraw>");
            (void)session->leave();
            ::_exit(0);
        }
        std::string out;
        test::read_until(pty.master, out, [&] { return out.find(kReady) != std::string::npos; });
        ASSERT_NE(out.find(kReady), std::string::npos) << out;

        ASSERT_EQ(::kill(pid, stop_signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status));
        termios stopped{};
        ASSERT_EQ(::tcgetattr(pty.slave, &stopped), 0);
        if (stop_signal == SIGTSTP) {
            // The shell's line mode and screen are back while the program is stopped.
            test::read_until(pty.master, out, [&] { return out.find("\x1b[?1049l") != std::string::npos; });
            EXPECT_NE(out.find("\x1b[?1049l"), std::string::npos) << out;
            EXPECT_TRUE(same_settings(before, stopped));
        }
        // The shell changes the modes meanwhile, as shells do.
        ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &before), 0);
        const std::size_t resumed_from = out.size();
        ASSERT_EQ(::kill(pid, SIGCONT), 0);
        test::read_until(pty.master, out, [&] { return out.find("\x1b[?1049h", resumed_from) != std::string::npos; });
        EXPECT_NE(out.find("\x1b[?1049h", resumed_from), std::string::npos) << out;
        termios resumed{};
        ASSERT_EQ(::tcgetattr(pty.slave, &resumed), 0);
        EXPECT_FALSE(resumed.c_lflag & (ICANON | ECHO | ISIG));

        ASSERT_EQ(::write(pty.master, "g", 1), 1);
        bool exited = false;
        test::read_until(pty.master, out, [&] {
            if (!exited) exited = ::waitpid(pid, &status, WNOHANG) == pid;
            return exited;
        });
        ASSERT_TRUE(exited);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(out.find("<redraw>"), std::string::npos) << out;
        termios after{};
        ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
        EXPECT_TRUE(same_settings(before, after));
        ::close(pty.slave);
        ::close(pty.master);
    }
}

TEST(TerminalSession, RefusesSomethingThatIsNotATerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto session = TerminalSession::enter(fds[0], fds[1]);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), ErrorKind::Io);
    // Nothing was written and the refusal left no session behind: a second try fails the
    // same way rather than as "already taken over".
    pollfd p{fds[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    auto again = TerminalSession::enter(fds[0], fds[1]);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), session.error().text());
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(TerminalSession, RefusesAnOutputThatIsNotATerminalBeforeTouchingTheInput) {
    const test::Pty pty = test::Pty::open();
    ASSERT_TRUE(pty.ok());
    const int master = pty.master;
    const int slave = pty.slave;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);

    auto session = TerminalSession::enter(slave, fds[1]);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text(), "IO error: the output is not a terminal");
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_TRUE(same_settings(before, after));
    pollfd p{fds[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(slave);
    ::close(master);
}

}  // namespace
}  // namespace ambrel::tui::term
