// The real ambrel-tui binary started with the start-up failures and the credential
// migration. Runs in a private user namespace, so the keyring it writes is its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <keyutils.h>

#include <filesystem>

#include "core/config/config.hpp"
#include "core/config/credentials.hpp"
#include "tests/process.hpp"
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

test::ProcessResult run(std::vector<std::string> args, ProcessOptions opts = {}) {
    args.insert(args.begin(), AMBREL_BINARY);
    return run_process(args, opts);
}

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
    auto bad = run({"--no-such-option"});
    EXPECT_NE(bad.exit_code, 0);
    EXPECT_FALSE(bad.err.empty());
}

TEST(Startup, EveryConfigFailurePrintsItsLineAndExitsWithOne) {
    TempDir dir;
    write_file(dir.file("bad.toml"), "[broker\n");
    write_file(dir.file("schema.toml"), "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"x\"\n");
    write_file(dir.file("latin1.toml"), "[broker]\nbase_url = \"caf\xe9\"\n");
    std::filesystem::create_directory(dir.file("adir"));
    const std::string missing = dir.file("nope/config.toml");

    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string expected_prefix;
    };
    const Case cases[] = {
        {{}, {{"HOME", std::nullopt}}, "Config error: config error: Cannot determine home directory\n"},
        {{"-c", missing},
         {},
         "Config error: config error: Config file not found: " + missing + ". Copy config.example.toml to " + missing +
             "\n"},
        {{}, {{"HOME", dir.file("emptyhome")}},
         "Config error: config error: Config file not found: " + dir.file("emptyhome/.config/ambrel/config.toml")},
        {{"--config", dir.file("adir")}, {}, "Config error: config error: Failed to read " + dir.file("adir") + ": "},
        {{"-c", dir.file("latin1.toml")},
         {},
         "Config error: config error: Failed to read " + dir.file("latin1.toml") + ": "},
        {{"-c", dir.file("bad.toml")}, {}, "Config error: config error: Failed to parse " + dir.file("bad.toml") + ": "},
        {{"-c", dir.file("schema.toml")},
         {},
         "Config error: config error: Failed to parse " + dir.file("schema.toml") + ": "},
    };
    for (const auto& c : cases) {
        auto r = run(c.args, {.env = c.env});
        EXPECT_EQ(r.exit_code, 1) << c.expected_prefix;
        EXPECT_THAT(r.err, StartsWith(c.expected_prefix));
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
    auto r = run({}, {.env = {{"HOME", home.path().string()}}});
    expect_reached_tui(r);
}

class Migration : public ::testing::Test {
protected:
    void SetUp() override { keyctl_clear(KEY_SPEC_USER_KEYRING); }
};

TEST_F(Migration, BothCredentialsMoveToTheStoreAndLeaveTheFile) {
    TempDir dir;
    const std::string path = dir.file("c.toml");
    write_file(path, std::string(minimal) + "username = \" trader \"\npassword = \"hunter2 \"\n[tui]\nrefresh_ms = 50\n");
    auto r = run({"-c", path});
    expect_reached_tui(r);
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("hunter2")));

    const std::string text = read_file(path);
    EXPECT_THAT(text, ::testing::Not(HasSubstr("hunter2")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("trader")));
    auto back = Config::parse(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->broker.base_url, "https://dx.test");
    EXPECT_EQ(back->tui.refresh_ms, 50u);
    EXPECT_FALSE(back->broker.username);

    auto creds = load_credentials();
    ASSERT_TRUE(creds) << creds.error().text();
    EXPECT_EQ(creds->first, " trader ");
    EXPECT_EQ(creds->second, "hunter2 ");
}

TEST_F(Migration, OneMissingOrEmptyCredentialMovesNothing) {
    TempDir dir;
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
        EXPECT_EQ(read_file(path), text);
        EXPECT_FALSE(load_credentials());
    }
}

TEST(DebugLog, TildeExpandsToHomeAndParentsAreCreated) {
    TempDir dir;
    write_file(dir.file("c.toml"), std::string(minimal) + "[tui]\ndebug_log = \"~/logs/t.log\"\n");
    auto r = run({"-c", dir.file("c.toml")}, {.env = {{"HOME", dir.file("h")}}});
    expect_reached_tui(r);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("h/logs/t.log")));

    // Without HOME the prefix becomes the working directory.
    std::filesystem::create_directory(dir.file("cwd"));
    r = run({"-c", dir.file("c.toml")}, {.env = {{"HOME", std::nullopt}}, .cwd = dir.file("cwd")});
    expect_reached_tui(r);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("cwd/logs/t.log")));
}

TEST(DebugLog, CommandLineWinsEvenWhenEmptyAndExistingTextIsKept) {
    TempDir dir;
    write_file(dir.file("c.toml"), std::string(minimal) + "[tui]\ndebug_log = \"" + dir.file("cfg.log") + "\"\n");
    auto r = run({"-c", dir.file("c.toml"), "--debug-log", ""});
    expect_reached_tui(r);
    EXPECT_FALSE(std::filesystem::exists(dir.file("cfg.log")));

    write_file(dir.file("cli.log"), "earlier line\n");
    r = run({"-c", dir.file("c.toml"), "--debug-log", dir.file("cli.log")});
    expect_reached_tui(r);
    EXPECT_FALSE(std::filesystem::exists(dir.file("cfg.log")));
    EXPECT_EQ(read_file(dir.file("cli.log")), "earlier line\n");

    // An unopenable log is silently skipped.
    r = run({"-c", dir.file("c.toml"), "--debug-log", dir.file("c.toml/x.log")});
    expect_reached_tui(r);
}

}  // namespace
}  // namespace ambrel

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ambrel::test::UserNamespaceEnvironment);
    return RUN_ALL_TESTS();
}
