// The debug log file: created for the owner only, and broker text in it (connector
// diagnostics included) written as the screen shows it, never as live escape sequences.
#include "tui/debug_log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/util/diag.hpp"
#include "tests/pty.hpp"
#include "tests/test_util.hpp"
#include "tui/debug_log_stderr.hpp"

namespace ambrel::tui {
namespace {

TEST(DebugLog, FileIsCreatedForTheOwnerOnly) {
    test::TempDir dir;
    const mode_t old_umask = ::umask(0);
    init_debug_log(dir.file("logs/debug.log"));
    ::umask(old_umask);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("logs/debug.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DebugLog, LinesAreWrittenAsTheScreenShowsThem) {
    struct Case {
        std::string line;
        std::string written;
    };
    const Case cases[] = {
        {"plain text → ünïcødé", "plain text → ünïcødé"},
        {"title \x1b]0;pwned\x07 clear \x1b[2J", "title ␛]0;pwned␇ clear ␛[2J"},
        {"cr\rlf\ntab\tdel\x7f", "cr␍lf␊tab␉del␡"},
        {"csi \xc2\x9b"
         "31m bidi \xe2\x80\xae",
         "csi \xEF\xBF\xBD"
         "31m bidi \xEF\xBF\xBD"},
        {"broken \xff\xfe utf-8", "broken \xEF\xBF\xBD\xEF\xBF\xBD utf-8"},
        {"zero\xe2\x80\x8bwidth", "zerowidth"},
    };
    test::TempDir dir;
    init_debug_log(dir.file("debug.log"));
    std::string expected;
    for (const auto& c : cases) {
        debug_write(c.line);
        expected += c.written + "\n";
    }
    EXPECT_EQ(test::read_file(dir.file("debug.log")), expected);
}

// Connector diagnostics on standard error reach the debug log through the same filter
// while the dashboard runs, and the terminal gets them again afterwards.
TEST(DebugLog, StandardErrorGoesThroughTheFilterWhileTheDashboardRuns) {
    test::TempDir dir;
    const std::string log = dir.file("debug.log");
    const test::Pty pty = test::Pty::open();
    ASSERT_TRUE(pty.ok());
    const int master = pty.master;
    const int slave = pty.slave;

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(slave, 2);
        init_debug_log(log);
        {
            StderrToDebugLog aside;
            write_stderr_line("[ws] raw: \x1b[31mred\x1b]0;title\x07");
            const std::string unterminated = "no newline at the end";
            [[maybe_unused]] auto n = ::write(2, unterminated.data(), unterminated.size());
        }
        write_stderr_line("back on the terminal");
        ::_exit(0);
    }
    ::close(slave);
    std::string on_terminal;
    int status = 0;
    bool exited = false;
    test::read_until(master, on_terminal, [&] {
        if (!exited) exited = ::waitpid(pid, &status, WNOHANG) == pid;
        return exited;
    });
    // Whatever the child wrote last is in the master's queue by now.
    test::read_until(master, on_terminal, [polls = 0]() mutable { return ++polls > 3; });
    ::close(master);
    ASSERT_TRUE(exited);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(test::read_file(log), "[ws] raw: ␛[31mred␛]0;title␇\nno newline at the end\n");
    EXPECT_NE(on_terminal.find("back on the terminal"), std::string::npos) << on_terminal;
    EXPECT_EQ(on_terminal.find("red"), std::string::npos) << on_terminal;
}

}  // namespace
}  // namespace ambrel::tui
