/*
 * Checks how scenario text becomes a Scenario: the demo file loads and can start an engine,
 * omitted keys get defaults, and a mistake produces an error that names it. Parsing reports
 * failure through its return value, so each test checks for a value before reading the scenario or
 * the error. The error cases mostly append one faulty table to a text that is valid by itself,
 * which leaves a single mistake to be found.
 */
#include <gtest/gtest.h>

#include "tools/sim/engine.hpp"
#include "tools/sim/scenario.hpp"

namespace ambrel::sim {
namespace {

// The smallest text that loads: one instrument and one account. It ends inside the [[accounts]]
// table, so text appended to it must open with a table header of its own, or its keys would belong
// to account "A".
constexpr const char* kMinimal = R"(
[[instruments]]
id = 1
symbol = "ACME"
price = 10

[[accounts]]
id = "A"
)";

TEST(Scenario, TheShippedDemoLoads) {
    const auto s = load_scenario_file(AMBREL_SOURCE_DIR "/tools/dxsim/scenarios/demo.toml");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->tick_ms, 500);
    EXPECT_EQ(s->locates.destinations, (std::vector<std::string>{"LOCATE-A", "LOCATE-B"}));
    ASSERT_GE(s->instruments.size(), 3u);
    EXPECT_EQ(s->instruments[0].symbol, "ACME");
    EXPECT_EQ(s->instruments[0].id, 3001);
    bool paper = false, live = false;
    // Both branches are lvalues, so the conditional picks which flag to set. After the loop each
    // flag tells whether at least one account of that kind was seen.
    for (const auto& a : s->accounts) (a.paper ? paper : live) = true;
    EXPECT_TRUE(paper && live);
    ASSERT_FALSE(s->users.empty());
    EXPECT_EQ(s->users[0].username, "demo");
    EXPECT_EQ(s->users[0].default_account, "DX-PAPER-01");
    EXPECT_EQ(s->users[1].default_account, "DX-LIVE-02");  // the first of its accounts
    // Loading alone does not show that the positions are usable. Starting an engine on the
    // scenario shows that they arrive as holdings of the account.
    Engine e(*s, 1, 0);
    EXPECT_EQ(e.positions("DX-PAPER-01").size(), 2u);
}

TEST(Scenario, DefaultsFillWhatIsNotGiven) {
    const auto s = parse_scenario(kMinimal, "minimal");
    ASSERT_TRUE(s.has_value()) << s.error();
    const auto& i = s->instruments.at(0);
    // The description falls back to the symbol, and below the account code falls back to the id.
    EXPECT_EQ(i.description, "ACME");
    EXPECT_DOUBLE_EQ(i.price_increment, 0.01);
    EXPECT_EQ(i.borrow, Borrow::Easy);
    const auto& a = s->accounts.at(0);
    EXPECT_EQ(a.code, "A");
    EXPECT_TRUE(a.paper);
    EXPECT_EQ(a.trade_asset_types, (std::vector<std::string>{"STOCK"}));
    EXPECT_TRUE(s->users.empty());
}

TEST(Scenario, MistakesAreNamed) {
    struct Case {
        std::string name;
        std::string text;
        std::string message;
    };
    const std::string base = kMinimal;
    // Rows without `base` are faulty in a table that `base` already fills, or need a table left
    // out. The message column is a fragment; "minimal:" is the source name passed to
    // parse_scenario, which a syntax error has to carry.
    const Case cases[] = {
        {"syntax", "[[instruments]\n", "minimal:"},
        {"unknown key", base + "[market]\ntick = 5\n", "market: unknown key tick"},
        {"wrong type", "[[instruments]]\nid = 1\nsymbol = 5\n", "instruments[0].symbol must be a string"},
        {"missing symbol", "[[instruments]]\nid = 1\n[[accounts]]\nid = \"A\"\n", "instruments[0]: missing symbol"},
        {"bad borrow", "[[instruments]]\nid = 1\nsymbol = \"X\"\nborrow = \"maybe\"\n", "borrow must be"},
        {"no instruments", "[[accounts]]\nid = \"A\"\n", "no [[instruments]]"},
        {"duplicate symbol", base + "[[instruments]]\nid = 2\nsymbol = \"ACME\"\n", "duplicate instrument symbol ACME"},
        {"duplicate id", base + "[[instruments]]\nid = 1\nsymbol = \"B\"\n", "duplicate instrument id 1"},
        {"unknown account", base + "[[users]]\nusername = \"u\"\naccounts = [\"B\"]\n", "names unknown account B"},
        {"no accounts", base + "[[users]]\nusername = \"u\"\n", "user u has no accounts"},
        {"foreign default", base + "[[users]]\nusername = \"u\"\naccounts = [\"A\"]\ndefault_account = \"B\"\n",
         "default_account of user u"},
        {"position symbol", base + "[[positions]]\naccount = \"A\"\nsymbol = \"Z\"\nquantity = 1\nprice = 1\n",
         "position in unknown symbol Z"},
        {"negative price", base + "[[instruments]]\nid = 2\nsymbol = \"B\"\nprice = -1\n", "price must be above 0"},
        {"low leverage", base + "[[accounts]]\nid = \"B\"\nleverage = 0.5\n", "leverage must be 1 or more"},
    };
    for (const auto& c : cases) {
        const auto s = parse_scenario(c.text, "minimal");
        ASSERT_FALSE(s.has_value()) << c.name;
        // Searches for the fragment, so the surrounding wording can change without breaking the
        // test. On failure the full error is printed.
        EXPECT_NE(s.error().find(c.message), std::string::npos) << c.name << ": " << s.error();
    }
}

}  // namespace
}  // namespace ambrel::sim
