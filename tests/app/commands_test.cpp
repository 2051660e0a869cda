// The dashboard's command table and the hotkey action table: every row reachable, the
// footer built from them, the configuration's reserved letters and the README in step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "tests/app/fake_handle.hpp"
#include "tests/test_util.hpp"
#include "tui/app/app.hpp"

namespace ambrel::tui {
namespace {

using term::Key;
using term::Modifiers;

// Each key of each command runs that command and no other, and each plain letter of the
// table is one the configuration refuses for a hotkey (and the other way round), so no
// hotkey can be written that a command would take first.
TEST(CommandTable, EveryKeyReachesItsCommand) {
    std::set<char> letters;
    std::set<CommandId> ids;
    for (const Command& c : commands()) {
        EXPECT_TRUE(ids.insert(c.id).second) << "two rows for one command";
        ASSERT_FALSE(c.keys[0].shown.empty()) << "a command without a key";
        for (const CommandKey& k : c.keys) {
            if (k.shown.empty()) continue;
            const Modifiers held = k.mods == KeyMods::Ctrl ? Modifiers::Ctrl : Modifiers::None;
            EXPECT_EQ(command_for(k.code, held), &c) << k.shown;
            if (k.mods == KeyMods::Plain && k.code.key == Key::Char) {
                letters.insert(static_cast<char>(k.code.ch));
                EXPECT_NE(command_for(k.code, Modifiers::Ctrl), &c) << "Ctrl+" << k.shown;
                EXPECT_NE(command_for(k.code, Modifiers::Alt), &c) << "Alt+" << k.shown;
            }
        }
    }
    EXPECT_EQ(letters, std::set<char>(kCommandLetters.begin(), kCommandLetters.end()));
}

TEST(CommandTable, FooterFollowsTheConnection) {
    App app(Config{});
    EXPECT_EQ(footer_help(app), " c:connect  Esc:config  q:quit");
    app.connecting = true;
    EXPECT_EQ(footer_help(app), " connecting…  q:quit");
    app.session.handle = std::make_shared<test::FakeHandle>();
    EXPECT_EQ(
        footer_help(app),
        " ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  F:flatten  W:cancel all  L:locates  a:accounts  "
        "r:refresh  /:symbol  Esc:config  q:quit");
}

// The README's key table is the trader's copy of the command table: it names every key.
TEST(CommandTable, ReadmeNamesEveryKey) {
    const std::string readme = test::read_file(AMBREL_SOURCE_DIR "/README.md");
    const auto start = readme.find("## Keys");
    ASSERT_NE(start, std::string::npos);
    std::istringstream lines(readme.substr(start, readme.find("\n## ", start + 1) - start));
    // The first column's keys, split at " / , |": "c / d", "k/j", "q or Ctrl+C", "↑↓".
    std::set<std::string> keys;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("| ")) continue;
        const std::string column = line.substr(1, line.find(" |", 1));
        // A slash alone is the key, not the separator of two.
        if (column == " / ") keys.insert("/");
        std::string token;
        for (const char ch8 : column + " ") {
            if (std::string_view(" /,").find(ch8) == std::string_view::npos) {
                token += ch8;
            } else if (!token.empty()) {
                keys.insert(token);
                if (token == "↑↓") keys.insert({"↑", "↓"});
                token.clear();
            }
        }
    }
    for (const Command& c : commands()) {
        for (const CommandKey& k : c.keys) {
            if (k.shown.empty()) continue;
            EXPECT_TRUE(keys.contains(std::string(k.shown))) << k.shown << " is not in the README";
        }
    }
}

TEST(HotkeyActions, NamesAreLookedUpOnceWithTheirLabels) {
    struct Case {
        HotkeyBinding binding;
        std::optional<HotkeyAction> action;
        std::string label;
    };
    const Case cases[] = {
        {{"Shift+!", "limit_buy", 2.0, std::nullopt}, HotkeyAction::LimitBuy, "buy×2"},
        {{"Shift+!", "limit_buy", std::nullopt, std::nullopt}, HotkeyAction::LimitBuy, "buy×1"},
        {{"Alt+1", "limit_sell", 2.7, std::nullopt}, HotkeyAction::LimitSell, "sell×2"},
        {{"Shift+C", "close_half", std::nullopt, std::nullopt}, HotkeyAction::CloseHalf, "½close"},
        {{"Shift+X", "close_position", std::nullopt, std::nullopt}, HotkeyAction::ClosePosition, "close"},
        {{"Shift+T", "trail_stop", std::nullopt, std::nullopt}, std::nullopt, ""},
        {{"Shift+T", "Limit_Buy", std::nullopt, std::nullopt}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const std::vector<Hotkey> parsed = parse_hotkeys({c.binding});
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(parsed[0].binding, c.binding);
        if (!c.action) {
            EXPECT_EQ(parsed[0].action, nullptr) << c.binding.action;
            continue;
        }
        ASSERT_NE(parsed[0].action, nullptr) << c.binding.action;
        EXPECT_EQ(parsed[0].action->action, *c.action);
        EXPECT_EQ(parsed[0].action->label(c.binding), c.label);
    }
    // The defaults all name an action.
    for (const Hotkey& h : parse_hotkeys(default_hotkeys())) EXPECT_NE(h.action, nullptr) << h.binding.action;
}

}  // namespace
}  // namespace ambrel::tui
