/*
 * Checks reading and writing of the TOML configuration. Parsing tests feed texts to Config::parse
 * and compare either the resulting fields or a fragment of the error, which names the offending
 * key and often its line. Saving tests go through to_toml for the exact text, or through
 * Config::save for the file on disk, and many parse the result again so that reader and writer
 * must agree. Files live in a temporary directory that each test makes for itself. A new setting
 * normally needs a default, a good value, bad values and a place in the round-trip table.
 */
#include "core/config/config.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/test_util.hpp"

namespace ambrel {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

// A refused text is recorded as a failure together with the parser's message, and the test goes on
// with a default Config, so the checks that follow have something to read. Use it for texts that
// must parse; error cases call Config::parse themselves.
Config parse_ok(const std::string& text) {
    auto c = Config::parse(text);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    return c.value_or(Config{});
}

TEST(ConfigParse, MinimalFileTakesEveryDefault) {
    Config c = parse_ok("[broker]\nbase_url = \"https://dx.test\"\n");
    EXPECT_EQ(c.broker.broker_type, BrokerType::DxTrade);
    EXPECT_EQ(c.broker.base_url, "https://dx.test");
    EXPECT_FALSE(c.broker.gateway_address);
    EXPECT_FALSE(c.broker.client_id);
    EXPECT_FALSE(c.account.id);
    EXPECT_FALSE(c.account.allow_live);
    EXPECT_EQ(c.tui.refresh_ms, 100u);
    EXPECT_FALSE(c.tui.debug_log);
    EXPECT_FALSE(c.tui.glyphs);
    // Leaving hotkeys out brings in the built-in bindings. Writing an empty array is a different
    // statement and is tested separately.
    EXPECT_EQ(c.hotkeys, default_hotkeys());
    EXPECT_FALSE(c.theme);
}

// The bell rings on problems unless told otherwise; the setting is written back only when it
// says something else.
TEST(ConfigParse, BellTakesFillsProblemsAllOrOff) {
    EXPECT_EQ(parse_ok("[broker]\nbase_url = \"x\"\n").tui.bell, BellSetting::Problems);
    for (const auto& [text, bell] : {std::pair<const char*, BellSetting>{"fills", BellSetting::Fills},
                                     {"problems", BellSetting::Problems},
                                     {"all", BellSetting::All},
                                     {"off", BellSetting::Off}}) {
        const Config c = parse_ok(fmt::format("[broker]\nbase_url = \"x\"\n[tui]\nbell = \"{}\"\n", text));
        EXPECT_EQ(c.tui.bell, bell) << text;
        // For Problems the writer leaves the line out, so this second parse gets the value back
        // from the default; for the other three it comes from the written line.
        EXPECT_EQ(parse_ok(*c.to_toml()).tui.bell, bell) << text;
        const bool written = c.to_toml()->find("bell = ") != std::string::npos;
        EXPECT_EQ(written, bell != BellSetting::Problems) << text;
    }
}

TEST(ConfigParse, GlyphsTakesConsoleOrUnicode) {
    EXPECT_EQ(parse_ok("[broker]\nbase_url = \"x\"\n[tui]\nglyphs = \"console\"\n").tui.glyphs, GlyphsSetting::Console);
    EXPECT_EQ(parse_ok("[broker]\nbase_url = \"x\"\n[tui]\nglyphs = \"unicode\"\n").tui.glyphs, GlyphsSetting::Unicode);
}

TEST(ConfigParse, DefaultHotkeysAreTheSixBindings) {
    // Bindings are compared by position, so a change of order fails here as well as a change of
    // content. The last two fields are quantity and price offset: the sells carry 0.05, the buys
    // no offset, and the closing actions neither.
    auto h = default_hotkeys();
    ASSERT_EQ(h.size(), 6u);
    EXPECT_EQ(h[0], (HotkeyBinding{"Shift+!", "limit_buy", 1.0, std::nullopt}));
    EXPECT_EQ(h[1], (HotkeyBinding{"Shift+@", "limit_buy", 2.0, std::nullopt}));
    EXPECT_EQ(h[2], (HotkeyBinding{"Alt+1", "limit_sell", 1.0, 0.05}));
    EXPECT_EQ(h[3], (HotkeyBinding{"Alt+2", "limit_sell", 2.0, 0.05}));
    EXPECT_EQ(h[4], (HotkeyBinding{"Shift+C", "close_half", std::nullopt, std::nullopt}));
    EXPECT_EQ(h[5], (HotkeyBinding{"Shift+X", "close_position", std::nullopt, std::nullopt}));
}

TEST(ConfigParse, FullFileReadsEveryKey) {
    // The values differ from the defaults, so a key that was read but dropped would show. The
    // client id is negative to show that a sign is accepted, and refresh_ms is 10, the lowest
    // value the parser takes.
    Config c = parse_ok(R"(
theme = "dark"

[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "10.0.0.5:7497"
client_id = -7
username = "u"
password = "p"

[account]
id = "D123"
allow_live = true

[tui]
refresh_ms = 10
debug_log = "~/ambrel.log"

[[hotkeys]]
key = "Alt+b"
action = "limit_buy"
quantity = 100
price_offset = -0.01

[[hotkeys]]
key = "Shift+X"
action = "close_position"
)");
    // Comparing an optional with a plain value is false when the optional is empty, so these lines
    // check presence and content at once.
    EXPECT_EQ(c.theme, "dark");
    EXPECT_EQ(c.broker.broker_type, BrokerType::Ibkr);
    EXPECT_EQ(c.broker.gateway_address, "10.0.0.5:7497");
    EXPECT_EQ(c.broker.client_id, -7);
    EXPECT_EQ(c.broker.username, "u");
    EXPECT_EQ(c.broker.password, "p");
    EXPECT_EQ(c.account.id, "D123");
    EXPECT_TRUE(c.account.allow_live);
    EXPECT_EQ(c.tui.refresh_ms, 10u);
    EXPECT_EQ(c.tui.debug_log, "~/ambrel.log");
    ASSERT_EQ(c.hotkeys.size(), 2u);
    // The file says quantity = 100, a TOML integer, and the field holds 100.0: quantities may be
    // written without a decimal point.
    EXPECT_EQ(c.hotkeys[0], (HotkeyBinding{"Alt+b", "limit_buy", 100.0, -0.01}));
    EXPECT_EQ(c.hotkeys[1], (HotkeyBinding{"Shift+X", "close_position", std::nullopt, std::nullopt}));
}

TEST(ConfigParse, EmptyHotkeyArrayMeansNoBindings) {
    Config c = parse_ok("hotkeys = []\n[broker]\nbase_url = \"x\"\n");
    EXPECT_TRUE(c.hotkeys.empty());
}

TEST(ConfigParse, EverySchemaViolationFailsTheWholeFile) {
    // Each pair is a whole file and a fragment its error must contain. Types are strict: 7.0 is no
    // integer, "7" is no number and 2147483648 is one more than a signed 32-bit client_id can
    // hold. Variant names are case-sensitive, so "IBKR" and "Console" are refused. Repeated keys
    // or tables fail too, and plain syntax errors are found by their line.
    const std::pair<std::string, std::string> cases[] = {
        {"", "missing field `broker`"},
        {"[account]\nid = \"a\"\n", "missing field `broker`"},
        {"[broker]\nbroker_type = \"dxtrade\"\n", "missing field `broker.base_url`"},
        {"broker = 5\n", "`broker`"},
        {"[broker]\nbase_url = 1\n", "broker.base_url"},
        {"[broker]\nbase_url = \"x\"\nbroker_type = \"IBKR\"\n", "expected `dxtrade` or `ibkr`"},
        {"[broker]\nbase_url = \"x\"\nbroker_type = \"\"\n", "expected `dxtrade` or `ibkr`"},
        {"[broker]\nbase_url = \"x\"\nbroker_type = 1\n", "broker.broker_type"},
        {"[broker]\nbase_url = \"x\"\nclient_id = \"7\"\n", "broker.client_id"},
        {"[broker]\nbase_url = \"x\"\nclient_id = 7.0\n", "broker.client_id"},
        {"[broker]\nbase_url = \"x\"\nclient_id = 2147483648\n", "broker.client_id"},
        {"[broker]\nbase_url = \"x\"\nusername = 5\n", "broker.username"},
        {"[broker]\nbase_url = \"x\"\n[account]\nallow_live = \"yes\"\n", "account.allow_live"},
        {"[broker]\nbase_url = \"x\"\n[account]\nid = 12\n", "account.id"},
        {"[broker]\nbase_url = \"x\"\n[tui]\nrefresh_ms = -1\n", "tui.refresh_ms"},
        {"[broker]\nbase_url = \"x\"\n[tui]\nrefresh_ms = 100.0\n", "tui.refresh_ms"},
        {"[broker]\nbase_url = \"x\"\n[tui]\ndebug_log = true\n", "tui.debug_log"},
        {"[broker]\nbase_url = \"x\"\n[tui]\nglyphs = \"ascii\"\n", "unknown variant `ascii` for `tui.glyphs`"},
        {"[broker]\nbase_url = \"x\"\n[tui]\nglyphs = \"Console\"\n", "expected `console` or `unicode`"},
        {"[broker]\nbase_url = \"x\"\n[tui]\nglyphs = true\n", "tui.glyphs"},
        {"[broker]\nbase_url = \"x\"\n[tui]\nbell = \"loud\"\n",
         "unknown variant `loud` for `tui.bell`, expected `fills`, `problems`, `all` or `off`"},
        {"[broker]\nbase_url = \"x\"\n[tui]\nbell = true\n", "tui.bell"},
        {"[broker]\nbase_url = \"x\"\n[ibkr]\nmarket_data = 2\n", "expected 1 (live) or 3 (delayed)"},
        {"[broker]\nbase_url = \"x\"\n[ibkr]\nmarket_data = \"3\"\n", "ibkr.market_data"},
        {"[broker]\nbase_url = \"x\"\n[ibkr]\nmarket_data = 3.0\n", "ibkr.market_data"},
        {"[broker]\nbase_url = \"x\"\n[ibkr]\nmarket_data_type = 3\n", "market_data_type"},
        {"[broker]\nbase_url = \"x\"\n[[hotkeys]]\naction = \"limit_buy\"\n", "missing field `hotkeys.key`"},
        {"[broker]\nbase_url = \"x\"\n[[hotkeys]]\nkey = \"Alt+1\"\n", "missing field `hotkeys.action`"},
        {"[broker]\nbase_url = \"x\"\n[[hotkeys]]\nkey = \"a\"\naction = \"b\"\nquantity = \"1\"\n",
         "hotkeys.quantity"},
        {"hotkeys = [1]\n[broker]\nbase_url = \"x\"\n", "hotkeys"},
        {"hotkeys = \"none\"\n[broker]\nbase_url = \"x\"\n", "hotkeys"},
        {"theme = 3\n[broker]\nbase_url = \"x\"\n", "theme"},
        {"[broker]\nbase_url = \"x\"\nbase_url = \"y\"\n", "base_url"},
        {"[broker]\nbase_url = \"x\"\n[broker]\nbase_url = \"y\"\n", "broker"},
        {"[broker\nbase_url = \"x\"\n", "line 1"},
        {"[broker]\nbase_url = \"unterminated\n", "line 2"},
    };
    for (const auto& [text, needle] : cases) {
        auto c = Config::parse(text);
        // The assertion must stop the test here, because reading error() from a successful result
        // would not be valid.
        ASSERT_FALSE(c.has_value()) << "accepted: " << text;
        EXPECT_THAT(c.error(), HasSubstr(needle)) << "for: " << text;
    }
}

// Mistakes that would otherwise surface only at the worst moment: a typo that silently drops a
// setting, a hotkey that sends a wrong quantity or can never fire, a loop that spins a core.
TEST(ConfigParse, RefusesWhatWouldMisbehaveLater) {
    const std::string base = "[broker]\nbase_url = \"x\"\n";
    const std::pair<std::string, std::string> cases[] = {
        {"[broker]\nbase_ulr = \"x\"\n", "unknown key `broker.base_ulr` (line 2)"},
        {base + "[account]\nidd = \"A\"\n", "unknown key `account.idd` (line 4)"},
        {base + "[tui]\nrefresh = 5\n", "unknown key `tui.refresh` (line 4)"},
        {"them = \"dark\"\n" + base, "unknown key `them` (line 1)"},
        {base + "[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_buy\"\nqty = 5\n",
         "unknown key `hotkeys.qty` (line 6)"},
        {base + "[tui]\nrefresh_ms = 0\n", "invalid value for `tui.refresh_ms`: 0, expected at least 10"},
        {base + "[tui]\nrefresh_ms = 9\n", "expected at least 10 (line 4"},
        {base + "[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_buy\"\nquantity = 0\n",
         "invalid hotkey `Alt+1`: quantity 0 is not a positive finite number (line 6"},
        {base + "[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_buy\"\nquantity = -2.5\n",
         "invalid hotkey `Alt+1`: quantity -2.5"},
        {base + "[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_buy\"\nquantity = nan\n",
         "invalid hotkey `Alt+1`: quantity nan"},
        {base + "[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_sell\"\nprice_offset = -inf\n",
         "invalid hotkey `Alt+1`: price_offset -inf is not a finite number (line 6"},
        {base + "[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_buy\"\nquantity = inf\n",
         "invalid hotkey `Alt+1`: quantity inf"},
        {base + "[[hotkeys]]\nkey = \"Alt+F1\"\naction = \"limit_buy\"\n",
         "invalid hotkey `Alt+F1`: no key has that name (line 4"},
        {base + "[[hotkeys]]\nkey = \"Alt+\"\naction = \"limit_buy\"\n", "invalid hotkey `Alt+`: no key"},
        {base + "[[hotkeys]]\nkey = \"\"\naction = \"limit_buy\"\n", "invalid hotkey ``: no key"},
        {base + "[[hotkeys]]\nkey = \"Alt+é\"\naction = \"limit_buy\"\n", "invalid hotkey `Alt+é`: no key"},
        {base + "[[hotkeys]]\nkey = \"x\"\naction = \"close_position\"\n",
         "invalid hotkey `x`: the key belongs to a dashboard command and never fires"},
        {base + "[[hotkeys]]\nkey = \"Shift+b\"\naction = \"limit_buy\"\n", "invalid hotkey `Shift+b`: the key"},
        {base + "[[hotkeys]]\nkey = \"Ctrl+c\"\naction = \"limit_buy\"\n", "invalid hotkey `Ctrl+c`: the key"},
        {base + "[[hotkeys]]\nkey = \"Ctrl+z\"\naction = \"limit_buy\"\n", "invalid hotkey `Ctrl+z`: the key"},
        {base + "[[hotkeys]]\nkey = \"Alt+Up\"\naction = \"limit_buy\"\n", "invalid hotkey `Alt+Up`: the key"},
        {base + "[[hotkeys]]\nkey = \"Tab\"\naction = \"limit_buy\"\n", "invalid hotkey `Tab`: the key"},
        {base + "[[hotkeys]]\nkey = \"Ctrl+X\"\naction = \"limit_buy\"\n",
         "invalid hotkey `Ctrl+X`: Ctrl letters arrive in lower case"},
        {base + "[[hotkeys]]\nkey = \"X\"\naction = \"limit_buy\"\n",
         "invalid hotkey `X`: an upper-case letter comes with Shift"},
        {base + "[[hotkeys]]\nkey = \"Alt+B\"\naction = \"limit_buy\"\n", "invalid hotkey `Alt+B`: an upper-case"},
    };
    for (const auto& [text, needle] : cases) {
        auto c = Config::parse(text);
        ASSERT_FALSE(c.has_value()) << "accepted: " << text;
        EXPECT_THAT(c.error(), HasSubstr(needle)) << "for: " << text;
    }
    // What stays allowed: letters the dashboard does not own, commands with Ctrl or Alt,
    // the upper-case letters (Shift+C), fractional quantities, and the shortest refresh.
    for (const std::string key :
         {"Ctrl+x", "Alt+x", "Shift+C", "Shift+Alt+B", "e", "Enter", "Left", "Space", "Ctrl+d", "Shift+!"}) {
        // The same letters are refused above in another form: x alone belongs to the dashboard,
        // while Ctrl+x and Alt+x are free. Ctrl does not free a key in general, as Ctrl+c and
        // Ctrl+z are refused but Ctrl+d passes.
        auto c = Config::parse(base + "[tui]\nrefresh_ms = 10\n[[hotkeys]]\nkey = \"" + key +
                               "\"\naction = \"limit_buy\"\nquantity = 0.5\n");
        EXPECT_TRUE(c.has_value()) << key << ": " << (c ? "" : c.error());
    }
}

// Splits key texts into modifiers and a name without asking whether the dashboard owns the key. An
// unknown modifier is dropped, so Meta+1 reads as a bare 1, while an unknown or missing name makes
// the whole text unreadable.
TEST(ConfigParse, HotkeyKeyTexts) {
    struct Case {
        std::string text;
        std::optional<HotkeyKey> key;
    };
    // Argument order is shift, alt, ctrl. The three are plain bools, so the compiler would not
    // notice a swap.
    const auto k = [](bool shift, bool alt, bool ctrl, std::string name) {
        return std::optional<HotkeyKey>(HotkeyKey{shift, alt, ctrl, std::move(name)});
    };
    const Case cases[] = {
        {"Shift+!", k(true, false, false, "!")},
        {"Shift+Alt+B", k(true, true, false, "B")},
        {"Ctrl+Enter", k(false, false, true, "Enter")},
        {"Meta+1", k(false, false, false, "1")},
        {"+", std::nullopt},
        {"F1", std::nullopt},
        {"Alt+é", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_hotkey_key(c.text);
        // Presence must agree before the fields are compared. When both are empty, the next line
        // skips the case, as there is nothing to dereference.
        ASSERT_EQ(got.has_value(), c.key.has_value()) << c.text;
        if (!got) continue;
        EXPECT_EQ(got->shift, c.key->shift) << c.text;
        EXPECT_EQ(got->alt, c.key->alt) << c.text;
        EXPECT_EQ(got->ctrl, c.key->ctrl) << c.text;
        EXPECT_EQ(got->name, c.key->name) << c.text;
    }
}

TEST(ConfigParse, HostileInputNeverCrashes) {
    std::string deep = "[broker]\nbase_url = \"x\"\nv = ";
    // A hundred thousand open brackets would exhaust the stack of a parser that recurses without a
    // depth limit. The test asks for an ordinary error instead.
    for (int i = 0; i < 100000; ++i) deep += '[';
    EXPECT_FALSE(Config::parse(deep).has_value());
    // The bytes ff and fe never occur in UTF-8, which TOML requires.
    EXPECT_FALSE(Config::parse(std::string("[broker]\nbase_url = \"\xff\xfe\"\n")).has_value());
    // The length is given because a string built from the bare literal would end at the first NUL
    // and be empty.
    EXPECT_FALSE(Config::parse(std::string("\0\0\0", 3)).has_value());
    EXPECT_FALSE(Config::parse("[broker]\nbase_url = \"x\"\nclient_id = 99999999999999999999999\n").has_value());
}

// Values that are hard to write and read back: quotes, a backslash, a tab, a newline, non-ASCII
// text and the largest 32-bit client id. Username and password stay unset, since saving leaves
// them out and a config holding them could not equal its reloaded copy.
Config full_config() {
    Config c;
    c.broker.broker_type = BrokerType::Ibkr;
    c.broker.base_url = "https://trade.example/with \"quotes\" and \\ and \t tab";
    c.broker.gateway_address = "127.0.0.1:4002";
    c.broker.client_id = 2147483647;
    c.account.id = "ÄCC-1 ✓";
    c.account.allow_live = true;
    c.tui.refresh_ms = 250;
    c.tui.debug_log = "/tmp/x.log";
    // In doubles, 0.1 + 0.2 is 0.30000000000000004, so the writer must keep 17 significant digits
    // for the round trip to compare equal. The small negative offset tests sign and exponent.
    c.hotkeys = {{"Shift+!", "limit_buy", 1.0, std::nullopt},
                 {"Alt+1", "limit_sell", 0.1 + 0.2, -1e-9},
                 {"Shift+X", "close_position", std::nullopt, 3.0}};
    c.theme = "solar\nized";
    return c;
}

// The [risk] section: what reads, and every value that would make a limit pass all orders or
// none, refused with the key it belongs to.
TEST(ConfigParse, RiskSectionGoodAndBadValues) {
    const std::string base = "[broker]\nbase_url = \"x\"\n[risk]\n";
    // No section and an empty section are different results: the first leaves risk unset, the
    // second gives a RiskConfig with its defaults.
    EXPECT_FALSE(parse_ok("[broker]\nbase_url = \"x\"\n").risk);
    EXPECT_EQ(parse_ok(base).risk, RiskConfig{});

    RiskConfig full;
    full.max_order_quantity = 1000;
    full.max_order_notional = 50000.5;
    // 100 is the highest band accepted; the list of bad values has 100.5 just above it.
    full.price_band_percent = 100;
    full.duplicate_window_ms = 800;
    full.daily_loss_limit = 2000;
    full.start_disarmed = true;
    EXPECT_EQ(parse_ok(base + "max_order_quantity = 1000\nmax_order_notional = 50000.5\nprice_band_percent = 100\n"
                              "duplicate_window_ms = 800\ndaily_loss_limit = 2000.0\nstart_disarmed = true\n")
                  .risk,
              full);
    // The whole struct is compared, so this also shows that limits missing from the file stay at
    // their defaults.
    RiskConfig small;
    small.price_band_percent = 0.5;
    small.max_order_quantity = 0.01;
    EXPECT_EQ(parse_ok(base + "price_band_percent = 0.5\nmax_order_quantity = 0.01\n").risk, small);

    // Zero, negative and non-finite limits are refused, as is a number given as a string. The
    // duplicate window must be a whole number, so 800.5 fails by type, whereas the quantity and
    // money limits take fractions. Writing a key twice fails instead of letting the last one win.
    const std::pair<std::string, std::string> bad[] = {
        {"max_order_quantity = 0\n", "invalid value for `risk.max_order_quantity`: 0, expected a positive number"},
        {"max_order_quantity = -5\n", "`risk.max_order_quantity`: -5"},
        {"max_order_quantity = \"10\"\n", "invalid type for `risk.max_order_quantity`"},
        {"max_order_quantity = inf\n", "`risk.max_order_quantity`"},
        {"max_order_notional = nan\n", "`risk.max_order_notional`"},
        {"max_order_notional = -1.5\n", "`risk.max_order_notional`: -1.5"},
        {"price_band_percent = 0\n", "`risk.price_band_percent`: 0"},
        {"price_band_percent = 100.5\n", "invalid value for `risk.price_band_percent`: 100.5, expected at most 100"},
        {"duplicate_window_ms = 0\n", "`risk.duplicate_window_ms`: 0"},
        {"duplicate_window_ms = -800\n", "`risk.duplicate_window_ms`: -800"},
        {"duplicate_window_ms = 800.5\n", "invalid type for `risk.duplicate_window_ms`"},
        {"daily_loss_limit = -2000\n", "`risk.daily_loss_limit`: -2000"},
        {"daily_loss_limit = 0.0\n", "`risk.daily_loss_limit`: 0"},
        {"start_disarmed = \"yes\"\n", "invalid type for `risk.start_disarmed`"},
        {"max_qty = 10\n", "unknown key `risk.max_qty` (line 4)"},
        {"max_order_quantity = 10\nmax_order_quantity = 20\n", "max_order_quantity"},
    };
    for (const auto& [text, needle] : bad) {
        auto c = Config::parse(base + text);
        ASSERT_FALSE(c.has_value()) << "accepted: " << text;
        EXPECT_THAT(c.error(), HasSubstr(needle)) << "for: " << text;
    }
    // The line stands before the [broker] header because a key after it would be read as
    // broker.risk.
    auto wrong = Config::parse("risk = 5\n[broker]\nbase_url = \"x\"\n");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_THAT(wrong.error(), HasSubstr("`risk`"));
}

// A hotkey on the arm key could never fire.
TEST(ConfigParse, ArmKeyIsNoHotkey) {
    auto c = Config::parse("[broker]\nbase_url = \"x\"\n[[hotkeys]]\nkey = \"t\"\naction = \"limit_buy\"\n");
    ASSERT_FALSE(c.has_value());
    EXPECT_THAT(c.error(), HasSubstr("belongs to a dashboard command"));
    // With Alt the same letter is no longer the dashboard's key, so the binding is accepted.
    EXPECT_TRUE(Config::parse("[broker]\nbase_url = \"x\"\n[[hotkeys]]\nkey = \"Alt+t\"\naction = \"limit_buy\"\n"));
}

TEST(ConfigSave, RiskSectionWrittenOnlyWhenPresent) {
    Config c;
    c.broker.base_url = "x";
    EXPECT_THAT(*c.to_toml(), Not(HasSubstr("[risk]")));
    c.risk = RiskConfig{};
    // Unset limits leave no line, but start_disarmed is written even when false. The header itself
    // is what makes the section present again after a reload.
    EXPECT_THAT(*c.to_toml(), HasSubstr("\n[risk]\nstart_disarmed = false\n"));
    c.risk->max_order_quantity = 1000;
    c.risk->duplicate_window_ms = 800;
    c.risk->daily_loss_limit = 2500.5;
    // Whole-numbered doubles are written with a decimal point, 1000.0, while the window, an
    // integer, stays 800.
    EXPECT_THAT(*c.to_toml(), HasSubstr("\n[risk]\nmax_order_quantity = 1000.0\nduplicate_window_ms = 800\n"
                                        "daily_loss_limit = 2500.5\nstart_disarmed = false\n"));
}

// Saves and reloads each config and compares the whole struct, so a field that the reader or the
// writer forgets shows up once a config here gives it a value other than its default. Add such a
// config when adding a field.
TEST(ConfigSave, RoundTripsEveryFieldOverATableOfConfigs) {
    TempDir dir;
    Config empty_keys;
    empty_keys.broker.base_url = "u";
    // The cleared list has to be written out as an empty array; if it were left out, the reload
    // would bring back the default bindings.
    empty_keys.hotkeys.clear();
    Config minimal;
    minimal.broker.base_url = "https://dx.test";
    Config edge = full_config();
    // The smallest 32-bit value, written as a subtraction because 2147483648 does not fit an int
    // and the minus sign would apply only afterwards.
    edge.broker.client_id = -2147483647 - 1;
    // The largest signed 64-bit value, which is the highest refresh_ms that can be written. One
    // more makes saving fail, as a later test shows.
    edge.tui.refresh_ms = 9223372036854775807ull;
    edge.account.id = "";
    edge.theme = "";
    edge.tui.glyphs = GlyphsSetting::Console;
    Config unicode_glyphs = minimal;
    unicode_glyphs.tui.glyphs = GlyphsSetting::Unicode;
    Config risky = minimal;
    // Filled by position: quantity, notional, price band, duplicate window, daily loss, start
    // disarmed. Reordering the members of RiskConfig would silently change what these numbers
    // mean.
    risky.risk = RiskConfig{1000, 50000.25, 2.5, 800, 2000, true};
    Config risk_empty = minimal;
    risk_empty.risk = RiskConfig{};
    Config delayed_data = minimal;
    delayed_data.ibkr.market_data = 3;
    delayed_data.risk = RiskConfig{};
    delayed_data.risk->disarm_on_reconnect = false;

    for (const Config& c :
         {minimal, empty_keys, full_config(), edge, unicode_glyphs, risky, risk_empty, delayed_data}) {
        // The path is the same for each config, so from the second one on the save replaces an
        // existing file.
        const std::string path = dir.file("rt.toml");
        ASSERT_TRUE(Config::save(c, path).has_value());
        auto back = Config::parse(read_file(path));
        ASSERT_TRUE(back.has_value()) << back.error() << "\n" << read_file(path);
        EXPECT_EQ(*back, c) << read_file(path);
    }
}

TEST(ConfigSave, WritesDocumentedKeyOrderAndPlainKeysFirst) {
    Config c = full_config();
    // Bindings would be written as [[hotkeys]] tables; with none, the empty array appears as a
    // plain key near the top.
    c.hotkeys.clear();
    c.theme = "dark";
    auto text = c.to_toml();
    ASSERT_TRUE(text);
    // The entire text is compared, so an extra line fails too: settings left at their defaults,
    // such as bell and glyphs, must not appear. The plain keys have to come first, because in TOML
    // a key after a table header belongs to that table.
    EXPECT_EQ(*text,
              "theme = \"dark\"\n"
              "hotkeys = []\n"
              "\n[broker]\n"
              "broker_type = \"ibkr\"\n"
              "base_url = \"https://trade.example/with \\\"quotes\\\" and \\\\ and \\t tab\"\n"
              "gateway_address = \"127.0.0.1:4002\"\n"
              "client_id = 2147483647\n"
              "\n[account]\n"
              "id = \"ÄCC-1 ✓\"\n"
              "allow_live = true\n"
              "\n[tui]\n"
              "refresh_ms = 250\n"
              "debug_log = \"/tmp/x.log\"\n");
}

TEST(ConfigSave, HotkeysInListOrderWithOptionalKeysOnlyWhenSet) {
    Config c;
    c.broker.base_url = "x";
    c.hotkeys = {{"Shift+C", "close_half", std::nullopt, std::nullopt}, {"Alt+1", "limit_sell", 100.0, 0.05}};
    auto text = c.to_toml();
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, HasSubstr("[[hotkeys]]\nkey = \"Shift+C\"\naction = \"close_half\"\n\n"
                                 "[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_sell\"\nquantity = 100.0\n"
                                 "price_offset = 0.05\n"));
    // TOML does not allow a static array and [[hotkeys]] tables under one name, so writing both
    // would make a file that cannot be read back.
    EXPECT_THAT(*text, ::testing::Not(HasSubstr("hotkeys = []")));
}

TEST(ConfigSave, NeverWritesCredentials) {
    TempDir dir;
    Config c;
    c.broker.base_url = "x";
    c.broker.username = "trader-name";
    c.broker.password = "s3cret-pass";
    ASSERT_TRUE(Config::save(c, dir.file("c.toml")));
    const std::string text = read_file(dir.file("c.toml"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("trader-name")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("s3cret-pass")));
    // The key names are searched for as well as the values, so a line with a blank credential
    // would also be caught.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("username")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("password")));
    auto back = Config::parse(text);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->broker.username);
    EXPECT_FALSE(back->broker.password);
}

TEST(ConfigSave, CreatesMissingParentDirectories) {
    TempDir dir;
    Config c;
    c.broker.base_url = "x";
    // Three levels of directories are missing, so creating just the last one would not be enough.
    const std::string path = dir.file("a/b/c/config.toml");
    ASSERT_TRUE(Config::save(c, path));
    EXPECT_TRUE(Config::parse(read_file(path)).has_value());
}

TEST(ConfigSave, FailuresCarryTheirTextsAndLeaveTheFileAlone) {
    TempDir dir;
    Config c;
    c.broker.base_url = "x";

    // Serialisation failure: refresh_ms beyond the signed 64-bit range.
    write_file(dir.file("keep.toml"), "old contents");
    Config big = c;
    // This is 2 to the power of 63, one above the signed 64-bit range. The field is unsigned and
    // holds it, but the writer has to refuse it.
    big.tui.refresh_ms = 9223372036854775808ull;
    auto r = Config::save(big, dir.file("keep.toml"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Config);
    EXPECT_THAT(r.error().message(), HasSubstr("Failed to serialize config: "));
    // A config that cannot be serialised leaves the existing file with its old contents.
    EXPECT_EQ(read_file(dir.file("keep.toml")), "old contents");

    // Directory creation failure: a parent that is a plain file.
    write_file(dir.file("plain"), "");
    r = Config::save(c, dir.file("plain/sub/config.toml"));
    ASSERT_FALSE(r);
    // The message names the directory that could not be made, plain/sub, and not the config file
    // inside it.
    EXPECT_THAT(r.error().message(), HasSubstr("Failed to create config directory " + dir.file("plain/sub") + ": "));

    // Write failure: the target is a directory.
    std::filesystem::create_directory(dir.file("isdir"));
    r = Config::save(c, dir.file("isdir"));
    ASSERT_FALSE(r);
    // The message names the path the caller asked for, and the directory standing there must
    // survive the failed save.
    EXPECT_THAT(r.error().message(), HasSubstr("Failed to write " + dir.file("isdir") + ": "));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("isdir")));
}

TEST(ConfigSave, DefaultPathFollowsHomeAndFailsWithoutIt) {
    TempDir dir;
    Config c;
    c.broker.base_url = "x";
    {
        test::ScopedEnv home("HOME", dir.path().c_str());
        EXPECT_EQ(default_config_path().value(), dir.file(".config/ambrel/config.toml"));
        // An absent path and an empty one both mean the default location under HOME, including
        // creation of its directories.
        ASSERT_TRUE(Config::save(c, std::nullopt));
        ASSERT_TRUE(Config::save(c, std::string()));
        EXPECT_TRUE(std::filesystem::exists(dir.file(".config/ambrel/config.toml")));
    }
    // Passing a null value removes HOME for the rest of the test. The block above has ended by
    // then, so its setting is no longer in force.
    test::ScopedEnv no_home("HOME", nullptr);
    auto r = Config::save(c, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "config error: Cannot determine home directory");
    EXPECT_EQ(default_config_path().error().text(), "config error: Cannot determine home directory");
}

// The mode is 0600 because a new file made under the usual umask of 022 would get 0644. Finding
// 0600 afterwards shows that the old file's mode was carried over, which keeps a private config
// private.
TEST(ConfigSave, KeepsThePermissionsOfTheReplacedFile) {
    TempDir dir;
    Config c;
    c.broker.base_url = "x";
    const std::string path = dir.file("c.toml");
    write_file(path, "x");
    ::chmod(path.c_str(), 0600);
    ASSERT_TRUE(Config::save(c, path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file may be left next to the target after a successful save.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

}  // namespace
}  // namespace ambrel
