// The real ambrel-tui binary started with the start-up failures and the credential
// migration. Runs in a private user namespace, so the keyring it writes is its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <keyutils.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/config/config.hpp"
#include "core/config/credentials.hpp"
#include "tests/process.hpp"
#include "tests/pty.hpp"
#include "tests/test_util.hpp"
#include "tests/userns_guard.hpp"

namespace ambrel {
namespace {

using test::ProcessOptions;
using test::read_file;
using test::run_process;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Puts the binary's path in front, so callers pass just the options.
test::ProcessResult run(std::vector<std::string> args, ProcessOptions opts = {}) {
    args.insert(args.begin(), AMBREL_BINARY);
    return run_process(args, opts);
}

// Enough configuration to get through start-up. It ends inside [broker], so appended text can add
// broker keys first and must open other tables itself.
constexpr const char* minimal = "[broker]\nbase_url = \"https://dx.test\"\n";

// With standard output on a pipe, a start-up that succeeded ends where the dashboard would
// take the terminal over: one "TUI error: " line and status 1, nothing else printed.
void expect_reached_tui(const test::ProcessResult& r) {
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err, "TUI error: standard output is not a terminal\n");
    EXPECT_EQ(r.out, "");
}

TEST(Startup, VersionAndHelp) {
    auto v = run({"--version"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_THAT(v.out, HasSubstr("0.5.43 (6dfad086)"));
    auto h = run({"--help"});
    EXPECT_EQ(h.exit_code, 0);
    EXPECT_THAT(h.out, HasSubstr("Ambrel Trader TUI"));
    EXPECT_THAT(h.out, HasSubstr("Path to config file"));
    EXPECT_THAT(h.out, HasSubstr("Write debug logs to this file (overrides config tui.debug_log)"));
    // An unknown option has to fail and say something on standard error; the wording belongs to
    // the option parser and is not pinned down.
    auto bad = run({"--no-such-option"});
    EXPECT_NE(bad.exit_code, 0);
    EXPECT_FALSE(bad.err.empty());
}

TEST(Startup, EveryConfigFailurePrintsItsLineAndExitsWithOne) {
    TempDir dir;
    write_file(dir.file("bad.toml"), "[broker\n");
    write_file(dir.file("schema.toml"), "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"x\"\n");
    // The byte \xe9 is an e with an acute accent in Latin-1 but is not valid UTF-8 here, so this
    // file fails while being read, before any TOML parsing.
    write_file(dir.file("latin1.toml"), "[broker]\nbase_url = \"caf\xe9\"\n");
    std::filesystem::create_directory(dir.file("adir"));
    // Its parent directory does not exist either, so the last check of the test would notice a
    // start that created the path.
    const std::string missing = dir.file("nope/config.toml");

    struct Case {
        std::vector<std::string> args;
        // An entry without a value removes the variable from the child's environment, which is
        // different from setting it to an empty string.
        std::map<std::string, std::optional<std::string>> env;
        std::string expected_prefix;
    };
    // Each stage has its own failure: no home to build the default path from, no file, a path that
    // cannot be read as text, and text that does not parse or fit the schema. The prefixes stop at
    // the colon where the rest comes from the system or the parser.
    const Case cases[] = {
        {{}, {{"HOME", std::nullopt}}, "Config error: config error: Cannot determine home directory\n"},
        {{"-c", missing},
         {},
         "Config error: config error: Config file not found: " + missing + ". Copy config.example.toml to " + missing +
             "\n"},
        {{},
         {{"HOME", dir.file("emptyhome")}},
         "Config error: config error: Config file not found: " + dir.file("emptyhome/.config/ambrel/config.toml")},
        {{"--config", dir.file("adir")}, {}, "Config error: config error: Failed to read " + dir.file("adir") + ": "},
        {{"-c", dir.file("latin1.toml")},
         {},
         "Config error: config error: Failed to read " + dir.file("latin1.toml") + ": "},
        {{"-c", dir.file("bad.toml")},
         {},
         "Config error: config error: Failed to parse " + dir.file("bad.toml") + ": "},
        {{"-c", dir.file("schema.toml")},
         {},
         "Config error: config error: Failed to parse " + dir.file("schema.toml") + ": "},
        // A file without end is not read to its end.
        {{"-c", "/dev/zero"},
         {},
         "Config error: config error: Failed to read /dev/zero: larger than 1 MiB, which no configuration is\n"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args, {.env = c.env});
        EXPECT_EQ(r.exit_code, 1) << c.expected_prefix;
        EXPECT_THAT(r.err, StartsWith(c.expected_prefix));
        // Counting newlines shows that the failure is a single line, even where the parser's own
        // message could have spanned several.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    // The missing file is not created by a failed start.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(Startup, DefaultPathUnderHomeStartsCleanly) {
    TempDir home;
    std::filesystem::create_directories(home.file(".config/ambrel"));
    write_file(home.file(".config/ambrel/config.toml"), minimal);
    // No -c option is given, so the file can be found only through HOME.
    auto r = run({}, {.env = {{"HOME", home.path().string()}}});
    expect_reached_tui(r);
}

class Migration : public ::testing::Test {
protected:
    // The user keyring outlives a single test, so credentials stored by one would be found by the
    // next. This must run inside the private namespace, or it would empty the keyring of the
    // person running the tests.
    void SetUp() override { keyctl_clear(KEY_SPEC_USER_KEYRING); }
};

TEST_F(Migration, BothCredentialsMoveToTheStoreAndLeaveTheFile) {
    TempDir dir;
    const std::string path = dir.file("c.toml");
    // Both values carry spaces on purpose: they have to reach the store unchanged, so any trimming
    // on the way would show in the comparison at the end.
    write_file(path,
               std::string(minimal) + "username = \" trader \"\npassword = \"hunter2 \"\n[tui]\nrefresh_ms = 50\n");
    auto r = run({"-c", path});
    expect_reached_tui(r);
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("hunter2")));

    const std::string text = read_file(path);
    EXPECT_THAT(text, ::testing::Not(HasSubstr("hunter2")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("trader")));
    // Parsing the rewritten file shows that it is still valid configuration and that the unrelated
    // settings, the URL and refresh_ms, survived the removal.
    auto back = Config::parse(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->broker.base_url, "https://dx.test");
    EXPECT_EQ(back->tui.refresh_ms, 50u);
    EXPECT_FALSE(back->broker.username);

    // The store is searched by a name derived from the base URL, so the lookup has to use the same
    // URL as the configuration.
    auto creds = load_credentials(credential_platform("https://dx.test"));
    ASSERT_TRUE(creds) << creds.error().text();
    EXPECT_EQ(creds->first, " trader ");
    EXPECT_EQ(creds->second, "hunter2 ");
}

TEST_F(Migration, OneMissingOrEmptyCredentialMovesNothing) {
    TempDir dir;
    // An empty string counts as missing. Moving half a pair would leave one credential in the file
    // and the other in the store.
    const std::string variants[] = {
        "username = \"trader\"\n",
        "password = \"hunter2\"\n",
        "username = \"trader\"\npassword = \"\"\n",
        "username = \"\"\npassword = \"hunter2\"\n",
    };
    for (const auto& extra : variants) {
        const std::string path = dir.file("c.toml");
        const std::string text = std::string(minimal) + extra;
        write_file(path, text);
        auto r = run({"-c", path});
        expect_reached_tui(r);
        // Compares the whole text, so even a rewrite that merely changed the formatting would
        // fail.
        EXPECT_EQ(read_file(path), text);
        EXPECT_FALSE(load_credentials(credential_platform("https://dx.test")));
    }
}

TEST(DebugLog, TildeExpandsToHomeAndParentsAreCreated) {
    TempDir dir;
    write_file(dir.file("c.toml"), std::string(minimal) + "[tui]\ndebug_log = \"~/logs/t.log\"\n");
    // HOME names a directory that does not exist yet, so both h and h/logs have to be created
    // before the log can be opened.
    auto r = run({"-c", dir.file("c.toml")}, {.env = {{"HOME", dir.file("h")}}});
    expect_reached_tui(r);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("h/logs/t.log")));

    // Without HOME the prefix becomes the working directory.
    std::filesystem::create_directory(dir.file("cwd"));
    // A working directory of its own keeps the log inside the temporary directory, and apart from
    // the h/logs of the first run.
    r = run({"-c", dir.file("c.toml")}, {.env = {{"HOME", std::nullopt}}, .cwd = dir.file("cwd")});
    expect_reached_tui(r);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("cwd/logs/t.log")));
}

TEST(DebugLog, CommandLineWinsEvenWhenEmptyAndExistingTextIsKept) {
    TempDir dir;
    write_file(dir.file("c.toml"), std::string(minimal) + "[tui]\ndebug_log = \"" + dir.file("cfg.log") + "\"\n");
    // An empty option is still an option: it overrides the configured path, and so no log file
    // appears.
    auto r = run({"-c", dir.file("c.toml"), "--debug-log", ""});
    expect_reached_tui(r);
    EXPECT_FALSE(std::filesystem::exists(dir.file("cfg.log")));

    write_file(dir.file("cli.log"), "earlier line\n");
    r = run({"-c", dir.file("c.toml"), "--debug-log", dir.file("cli.log")});
    expect_reached_tui(r);
    EXPECT_FALSE(std::filesystem::exists(dir.file("cfg.log")));
    // Shows two things: the existing log was not truncated, and this run added nothing to it.
    EXPECT_EQ(read_file(dir.file("cli.log")), "earlier line\n");

    // An unopenable log is silently skipped.
    r = run({"-c", dir.file("c.toml"), "--debug-log", dir.file("c.toml/x.log")});
    // The parent of x.log is c.toml, a regular file, so the log can be neither created nor opened.
    // Start-up still has to reach its usual end with no extra message.
    expect_reached_tui(r);
}

// ---- the process as other programs of the user see it ----

// Capability sets of the calling process, all emptied.
bool drop_all_capabilities() {
    // Process id 0 means the caller itself. Version 3 of the interface spreads its 64 capability
    // bits over two structures, hence the array; zeros clear the effective, permitted and
    // inheritable sets alike.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return ::syscall(SYS_capset, &header, data) == 0;
}

// The binary running full-screen on a pseudo-terminal, without capabilities (root of the
// test's namespace would otherwise be allowed everything), until it is told to quit.
class RunningTui {
public:
    RunningTui(const std::string& config_path, const std::string& home, bool dumpable) {
        const test::Pty pty = test::Pty::open();
        if (!pty.ok()) return;
        m_master = pty.master;
        const int slave = pty.slave;
        // A new pseudo-terminal has no size of its own, so one is set before the program starts
        // and lays out its screen.
        winsize ws{24, 100, 0, 0};
        ::ioctl(slave, TIOCSWINSZ, &ws);
        m_pid = ::fork();
        // The child starts a new session and puts the terminal on its three standard descriptors.
        // The securebits have to be set before the exec: with NOROOT, running a program as user 0
        // no longer grants it capabilities, and the lock stops that from being undone.
        if (m_pid == 0) {
            ::setsid();
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            ::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED);
            ::setenv("HOME", home.c_str(), 1);
            // The variable is removed explicitly in the other case, since the environment of the
            // test run might already contain it.
            if (dumpable) {
                ::setenv("AMBREL_DUMPABLE", "1", 1);
            } else {
                ::unsetenv("AMBREL_DUMPABLE");
            }
            ::execl(AMBREL_BINARY, AMBREL_BINARY, "-c", config_path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(slave);
        // Switching to the alternate screen is the sign that start-up is over. Looking at the
        // process earlier could catch it before it has set itself up.
        read_until([&] { return m_out.find("\x1b[?1049h") != std::string::npos; });
    }
    ~RunningTui() {
        if (m_pid > 0) {
            [[maybe_unused]] auto n = ::write(m_master, "q", 1);
            int status = 0;
            // Polls for the exit while still reading the terminal. If nobody read, the program
            // could block on a full terminal buffer while drawing its last output and never quit.
            read_until([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; });
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        if (m_master >= 0) ::close(m_master);
    }
    RunningTui(const RunningTui&) = delete;
    RunningTui& operator=(const RunningTui&) = delete;

    // Searches the gathered output again, because the wait in the constructor can also end by its
    // 20 s limit.
    bool started() const { return m_pid > 0 && m_out.find("\x1b[?1049h") != std::string::npos; }
    pid_t pid() const { return m_pid; }

private:
    template <class Done>
    void read_until(Done done) {
        test::read_until(m_master, m_out, done, std::chrono::seconds(20));
    }

    int m_master = -1;
    pid_t m_pid = -1;
    std::string m_out;
};

// Whether another process of the same user, without capabilities, may read the memory of
// `pid` (its environment here: the same check as for ptrace and /proc/pid/mem).
bool another_process_can_read(pid_t pid) {
    // The check runs in a child because dropping capabilities cannot be taken back; the test
    // process keeps its own.
    const pid_t child = ::fork();
    if (child == 0) {
        if (!drop_all_capabilities()) ::_exit(3);
        // The exit status carries the answer: 0 for readable, 1 for permission denied, 2 for
        // another error such as a process that has gone, and 3 when the capabilities could not be
        // dropped.
        const int fd = ::open(fmt::format("/proc/{}/environ", pid).c_str(), O_RDONLY);
        ::_exit(fd >= 0 ? 0 : (errno == EACCES || errno == EPERM) ? 1 : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Statuses 2 and 3 are no answer to the question, so they fail the test here instead of
    // passing for "not readable".
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "status " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Dumps, TheRunningProgramIsNotReadableByOtherProcessesUnlessAskedFor) {
    TempDir dir;
    write_file(dir.file("c.toml"), minimal);
    std::filesystem::create_directory(dir.file("home"));
    {
        // Each instance lives in its own block, so it has quit and been reaped before the next one
        // starts.
        RunningTui tui(dir.file("c.toml"), dir.file("home"), false);
        ASSERT_TRUE(tui.started());
        EXPECT_FALSE(another_process_can_read(tui.pid()));
    }
    {
        RunningTui tui(dir.file("c.toml"), dir.file("home"), true);
        ASSERT_TRUE(tui.started());
        // The counterpart that gives the refusal above its meaning: with the variable set, the
        // same probe succeeds, so it is not simply failing for another reason.
        EXPECT_TRUE(another_process_can_read(tui.pid()));
    }
}

// ---- the Linux text console ----

// The parameters of every SGR sequence ("ESC [ ... m") in `bytes`.
std::vector<int> sgr_params(const std::string& bytes) {
    std::vector<int> params;
    for (auto at = bytes.find("\x1b["); at != std::string::npos; at = bytes.find("\x1b[", at + 1)) {
        const auto end = bytes.find_first_not_of("0123456789;", at + 2);
        // Sequences that end in another letter, or are cut off at the end of the text, are left
        // out.
        if (end == std::string::npos || bytes[end] != 'm') continue;
        int value = 0;
        // The loop includes `end`, so the final letter closes the last number just as a semicolon
        // closes the others. "ESC[1;104m" gives 1 and 104, and a bare "ESC[m" gives the single 0
        // that it stands for.
        for (std::size_t i = at + 2; i <= end; ++i) {
            if (i == end || bytes[i] == ';') {
                params.push_back(value);
                value = 0;
            } else {
                value = value * 10 + (bytes[i] - '0');
            }
        }
    }
    return params;
}

struct PtyRun {
    std::string out;  // every byte the program wrote
    // The raw wait status, to be read with WIFEXITED and WEXITSTATUS. The initial -1 does not
    // count as a normal exit, so a run that never started fails those checks.
    int status = -1;
    bool showed_every_step = false;  // the editor, its cursor, the dashboard again
};

// The binary on a pseudo-terminal with TERM=`term`: it opens the configuration editor on the
// URL field (an input, shown with `cursor`), closes it and quits with q.
PtyRun run_on_pty(const std::string& term, std::string_view cursor, const std::string& config_path,
                  const std::string& home) {
    PtyRun run;
    const test::Pty pty = test::Pty::open();
    if (!pty.ok()) return run;
    winsize ws{30, 100, 0, 0};
    ::ioctl(pty.slave, TIOCSWINSZ, &ws);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::dup2(pty.slave, 0);
        ::dup2(pty.slave, 1);
        ::dup2(pty.slave, 2);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TERM", term.c_str(), 1);
        ::execl(AMBREL_BINARY, AMBREL_BINARY, "-c", config_path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pty.slave);
    // Waits for `text` at or after `from`, then searches again, since the wait can also end
    // without it.
    auto shows = [&](std::string_view text, std::size_t from = 0) {
        test::read_until(pty.master, run.out, [&] { return run.out.find(text, from) != std::string::npos; });
        return run.out.find(text, from) != std::string::npos;
    };
    // Each key is sent once the frame of the one before shows, which also keeps a lone Esc
    // from running into the next key (ESC Tab would read as Alt+Tab).
    auto press = [&](std::string_view keys, std::string_view shown) {
        // Taken before the key is sent, so only output drawn afterwards counts. Otherwise the
        // "Qty" of the first dashboard would already satisfy the wait for its return.
        const std::size_t before = run.out.size();
        return ::write(pty.master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size()) &&
               shows(shown, before);
    };
    // The steps stop at the first that fails, so no key goes to a screen that is not there: Esc
    // opens the editor, Tab reaches the field with its cursor, Esc returns to the dashboard and q
    // quits.
    const bool ok = shows("6dfad086)") && press("\x1b", "Configuration") && press("\t", cursor) &&
                    press("\x1b", "Qty") && ::write(pty.master, "q", 1) == 1;
    run.showed_every_step = ok;
    // A program that missed a step was never told to quit, so it is killed; otherwise the wait
    // below would run to its limit.
    if (!ok) ::kill(pid, SIGKILL);
    int status = 0;
    bool exited = false;
    test::read_until(pty.master, run.out, [&] {
        // The flag stops a second waitpid after the child has been reaped, which would fail and
        // make a finished program look as if it were still running.
        if (!exited) exited = ::waitpid(pid, &status, WNOHANG) == pid;
        return exited;
    });
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // What the program wrote last is in the master's queue by now.
    test::read_until(pty.master, run.out, [polls = 0]() mutable { return ++polls > 3; });
    ::close(pty.master);
    run.status = status;
    return run;
}

bool has_bright_background(const std::string& bytes) {
    const std::vector<int> params = sgr_params(bytes);
    // 100 to 107 are the SGR codes for the eight bright background colours.
    return std::any_of(params.begin(), params.end(), [](int p) { return p >= 100 && p <= 107; });
}

TEST(Console, QuitOnTheLinuxConsoleLeavesAClearScreen) {
    TempDir dir;
    write_file(dir.file("c.toml"), minimal);
    std::filesystem::create_directory(dir.file("home"));

    // The full block is expected as the cursor here, and the half block must not appear at all, as
    // checked below.
    const PtyRun console = run_on_pty("linux", "\u2588", dir.file("c.toml"), dir.file("home"));
    EXPECT_TRUE(console.showed_every_step);
    // The run has to end by the program's own exit with 0. The kill used for a stuck program would
    // leave a signal status instead.
    EXPECT_TRUE(WIFEXITED(console.status) && WEXITSTATUS(console.status) == 0) << console.status;
    // No alternate screen to go back to: the screen is cleared, the cursor at the top-left.
    EXPECT_THAT(console.out, ::testing::EndsWith("\x1b[0m\x1b[H\x1b[2J\x1b[?25h"));
    EXPECT_EQ(console.out.find("\x1b[?1049"), std::string::npos);
    EXPECT_EQ(console.out.find("\u258C"), std::string::npos);
    EXPECT_FALSE(has_bright_background(console.out));

    // Elsewhere the alternate screen, the half-block cursor and a bright field background.
    const PtyRun xterm = run_on_pty("xterm-256color", "\u258C", dir.file("c.toml"), dir.file("home"));
    EXPECT_TRUE(xterm.showed_every_step);
    EXPECT_TRUE(WIFEXITED(xterm.status) && WEXITSTATUS(xterm.status) == 0) << xterm.status;
    EXPECT_THAT(xterm.out, StartsWith("\x1b[?1049h"));
    EXPECT_THAT(xterm.out, ::testing::EndsWith("\x1b[?1049l"));
    // Also confirms that the detection works, so its negative result for the Linux console means
    // something.
    EXPECT_TRUE(has_bright_background(xterm.out));
}

}  // namespace
}  // namespace ambrel

// The test binary has its own main because the namespace must be in place before the first test
// runs; the Migration tests clear the user keyring as their first step.
int main(int argc, char** argv) { return ambrel::test::run_tests_in_private_user_namespace(argc, argv); }
