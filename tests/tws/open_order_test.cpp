/*
 * Feeds openOrder payloads to the decoder and checks that the order comes out whole. One gated
 * table describes a plain market order; the tests filter it for a version, change single fields or
 * splice in optional groups, then join and decode it. Two checks matter most: the decoder must use
 * as many fields as were sent, and the status, which lies behind many of the variable groups, must
 * still be found. Cut-off messages and impossible counts must be refused.
 */
#include <functional>

#include <gtest/gtest.h>

#include "core/tws/decode.hpp"
#include "tests/tws/fields.hpp"

namespace ambrel::tws {
namespace {

using test::at_version;
using test::Gated;
using test::payload;
using test::versions;

// The largest finite double as Java prints it, which the TWS API uses for a number that is not
// set.
const std::string M = "1.7976931348623157E308";

// A market order as TWS sends it (deltaNeutralOrderType "None", "?" right, 0.0 prices),
// field by field with the version gates.
std::vector<Gated> market_order_layout() {
    // The #n in the notes is the index at 178, where neither "34" nor faProfile is sent: the order
    // id is 1 and the status is 93. Tests that edit a 178 message use these numbers directly.
    return {
        {"5"},
        {"34", 0, 145},  // id, msg version
        {"13"},
        {"76792991"},
        {"TSLA"},
        {"STK"},
        {""},
        {"0"},
        {"?"},
        {""},  // #1-8
        {"SMART"},
        {"USD"},
        {"TSLA"},
        {"NMS"},
        {"BUY"},
        {"100"},
        {"MKT"},  // #9-15
        {"0.0"},
        {"0.0"},
        {"DAY"},
        {""},
        {"DU111"},
        {""},
        {"0"},
        {""},  // #16-23
        {"2001"},
        {"1376327563"},
        {"0"},
        {"0"},
        {"0"},
        {""},  // #24-29
        {"1376327563.0/DU111/100"},
        {""},
        {""},
        {""},          // #30-33
        {"", 0, 177},  // faProfile
        {"", 103},
        {""},
        {""},
        {""},
        {""},
        {"0"},
        {""},
        {"-1"},
        {"0"},  // #34-42
        {""},
        {""},
        {""},
        {""},
        {""},
        {"2147483647"},
        {"0"},
        {"0"},
        {"0"},  // #43-51
        {""},
        {"3"},
        {"0"},
        {"0"},
        {""},
        {"0"},
        {"0"},
        {""},
        {"0"},  // #52-60
        {"None"},
        {""},
        {"0"},
        {""},
        {""},
        {""},
        {"?"},
        {"0"},
        {"0"},
        {""},  // #61-70
        {"0"},
        {"0"},
        {""},
        {""},
        {""},
        {""},
        {""},
        {"0"},
        {"0"},
        {"0"},  // #71-80
        {"2147483647"},
        {"2147483647"},
        {""},
        {""},
        {"0"},
        {""},
        {"IB"},
        {"0"},  // #81-88
        {"0"},
        {""},
        {"0"},
        {"0"},
        {"PreSubmitted"},  // #89-93
        {M, 142},
        {M, 142},
        {M, 142},
        {M, 142},
        {M, 142},
        {M, 142},  // #94-99
        {M},
        {M},
        {M},
        {""},
        {""},
        {""},
        {""},
        {""},
        {"0"},
        {"0"},  // #100-109
        {"0", 102},
        {"None", 102},
        {M, 102},
        {M, 102},
        {M, 102},
        {M, 102},
        {M, 102},
        {M, 102},
        {"0", 102},
        {"", 106},
        {"", 106},
        {"", 106},  // #119-121
        {"0", 111},
        {"1", 141},
        {"0", 145},
        {"0", 148},
        {"0", 151},  // #122-126
        {"", 158},
        {"", 160},
        {"0", 162},  // #127-129
        {"", 170},
        {"", 170},
        {"", 170},
        {"", 170},
        {"", 170},  // #130-134
    };
}

// Holds for #1 to #93 only, since the gates from #94 on are not counted. For the status, 178 gives
// 93 and 150 gives 94, because of faProfile. At 102 the message version and faProfile add two and
// the absent modelCode takes one away, so it is 94 again.
std::size_t index_of(const std::vector<std::string>& f, std::size_t at178, int v) {
    // Field #n of the 178 layout moves right by one for each inserted field before it.
    std::size_t i = at178;
    if (v < 145) ++i;
    if (v < 177 && at178 > 33) ++i;
    if (v < 103 && at178 > 33) --i;  // no modelCode
    (void)f;
    return i;
}

TEST(TwsOpenOrder, MarketOrderAtEveryVersion) {
    for (int v : versions) {
        SCOPED_TRACE(v);
        const auto f = at_version(market_order_layout(), v);
        if (v >= 177) {
            EXPECT_EQ(f.size(), 135u);
        }
        auto decoded = decode(payload(f), v);
        ASSERT_TRUE(decoded) << decoded.error().message();
        // A decoder that stopped early could still have all the values checked below right; equal
        // counts show that it walked to the last field.
        EXPECT_EQ(decoded->fields_used, f.size());
        const auto& o = std::get<in::OpenOrderData>(decoded->message).order;
        EXPECT_EQ(o.orderId, 13);
        EXPECT_EQ(o.contract.conId, 76792991);
        EXPECT_EQ(o.contract.symbol, "TSLA");
        EXPECT_EQ(o.contract.right, "?");
        EXPECT_EQ(o.action, "BUY");
        EXPECT_EQ(o.totalQuantity, 100.0);
        EXPECT_EQ(o.orderType, "MKT");
        EXPECT_EQ(o.lmtPrice, 0.0);  // TWS writes 0.0 for a market order, not empty
        EXPECT_EQ(o.tif, "DAY");
        EXPECT_EQ(o.account, "DU111");
        EXPECT_EQ(o.clientId, 2001);
        EXPECT_EQ(o.permId, 1376327563);
        EXPECT_EQ(o.orderState.status, "PreSubmitted");
        EXPECT_EQ(f[index_of(f, 93, v)], "PreSubmitted");
        // Cuts fall between whole fields, so the only thing wrong is the missing rest. Sizes go 1,
        // 8, 15 and so on; with 135 fields the last cut keeps 134, so losing just the final field
        // must fail too.
        for (std::size_t keep = 1; keep < f.size(); keep += 7) {
            const std::vector<std::string> cut(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(keep));
            EXPECT_FALSE(decode(payload(cut), v)) << keep;
        }
    }
}

// The variable parts: each case rewrites the 178 layout and the status must still be found.
TEST(TwsOpenOrder, VariablePartsMoveTheStatus) {
    struct Case {
        const char* name;
        std::function<void(std::vector<std::string>&)> edit;
    };
    auto at = [](std::vector<std::string>& f, std::size_t i) { return f.begin() + static_cast<std::ptrdiff_t>(i); };
    const Case cases[] = {
        {"no delta-neutral block",
         [&](auto& f) {
             // With a blank type the eight fields #63 to #70 are not sent while #62 stays, so 135
             // fields become 127.
             f[61] = "";
             f.erase(at(f, 63), at(f, 71));
         }},
        {"combo legs, leg prices, routing params",
         [&](auto& f) {
             // The edits run from back to front so that the indexes still to be used do not move.
             // Each count is followed by its own entries: one tag and value pair after #80, two
             // prices after #79 and one leg of eight fields after #78.
             f[80] = "1";
             f.insert(at(f, 81), {"tag", "value"});
             f[79] = "2";
             f.insert(at(f, 80), {"1.5", ""});
             f[78] = "1";
             f.insert(at(f, 79), {"1", "1", "BUY", "SMART", "0", "0", "", "-1"});
         }},
        {"scale fields",
         [&](auto& f) {
             // A value in #83 makes seven more fields follow; while it is empty they are absent.
             f[83] = "0.5";
             f.insert(at(f, 84), {"", "", "", "0", "", "", ""});
         }},
        {"hedge",
         [&](auto& f) {
             f[84] = "D";
             f.insert(at(f, 85), "0.5");
         }},
        {"delta-neutral contract",
         [&](auto& f) {
             f[89] = "1";
             f.insert(at(f, 90), {"1234", "0.5", "10.0"});
         }},
        {"algo",
         [&](auto& f) {
             // The number of parameters is sent only after an algo name, so it is inserted here
             // and not overwritten.
             f[90] = "Adaptive";
             f.insert(at(f, 91), {"1", "adaptivePriority", "Normal"});
         }},
        {"conditions",
         [&](auto& f) {
             f[110] = "3";
             // The type in front decides how long a condition is: type 1 takes 7 fields, type 3
             // takes 4 and type 5 takes 5. The last two values come once for the whole list and
             // only when the count is not 0.
             f.insert(at(f, 111), {"1", "a", "1", "200.5", "76792991", "SMART", "0", "3", "o", "0", "20260101 10:00:00",
                                   "5", "a", "STK", "SMART", "TSLA", "1", "0"});
         }},
        {"pegged to benchmark",
         [&](auto& f) {
             // The order type alone announces the five extra fields, which no count precedes. They
             // push the condition count from 110 to 115.
             f[15] = "PEG BENCH";
             f.insert(at(f, 110), {"1234", "0", "0.1", "0.2", "NYSE"});
         }},
        {"Infinity and exponent values",
         [&](auto& f) {
             f[132] = "Infinity";
             f[17] = "1.23456789E7";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = at_version(market_order_layout(), 178);
        c.edit(f);
        auto decoded = decode(payload(f), 178);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(decoded->fields_used, f.size());
        const auto& o = std::get<in::OpenOrderData>(decoded->message).order;
        EXPECT_EQ(o.orderState.status, "PreSubmitted");
        EXPECT_EQ(o.account, "DU111");
    }
}

TEST(TwsOpenOrder, FilledOrderCarriesItsCommission) {
    auto f = at_version(market_order_layout(), 178);
    f[93] = "Filled";
    f[103] = "1.0";
    f[106] = "USD";
    // Copies the order, because the decode result is a temporary that ends with this statement and
    // a reference into it would dangle.
    const auto o = std::get<in::OpenOrderData>(decode(payload(f), 178)->message).order;
    EXPECT_EQ(o.orderState.status, "Filled");
    EXPECT_EQ(o.orderState.commission, 1.0);
    EXPECT_EQ(o.orderState.commissionCurrency, "USD");
}

TEST(TwsOpenOrder, CorruptCountsAreRefused) {
    auto f = at_version(market_order_layout(), 178);
    f[78] = "-1";
    EXPECT_FALSE(decode(payload(f), 178));
    // So many legs of eight fields each cannot fit in a message of 135 fields.
    f[78] = "100000";
    EXPECT_FALSE(decode(payload(f), 178));
    // Starts from a fresh message, since the bad leg count in f would be enough for a refusal.
    auto g = at_version(market_order_layout(), 178);
    g[110] = "1";
    g.insert(g.begin() + 111, {"9", "a"});  // no such condition type
    EXPECT_FALSE(decode(payload(g), 178));
}

}  // namespace
}  // namespace ambrel::tws
