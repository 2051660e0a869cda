/*
 * Calls each encode function and compares the payload, split back into its fields, with a list
 * written out by hand. Layouts that change with the server version are lists of Gated entries,
 * which at_version cuts down to one version. The loops run over the shared versions list, so both
 * sides of each gate are tried. Other tests pin what is refused: a request below its gate, text
 * that is not printable ASCII, and a fractional quantity where the server takes whole numbers. The
 * encoders return a Result, so a refusal is a value to test and not an exception.
 */
#include <map>

#include <gtest/gtest.h>

#include "core/tws/encode.hpp"
#include "tests/tws/fields.hpp"
#include "tests/tws/stock.hpp"

namespace ambrel::tws {
namespace {

using test::at_version;
using test::fields_of;
using test::Gated;
using test::stock;
using test::versions;

// A refused request is recorded as a failure here and yields an empty list, so the caller's
// comparison fails too and an absent payload is never dereferenced. The message reads error() only
// when there is no payload.
std::vector<std::string> fields(Result<std::string> payload) {
    EXPECT_TRUE(payload.has_value()) << (payload ? "" : payload.error().message());
    return payload ? fields_of(*payload) : std::vector<std::string>{};
}

// The requests whose layout does not depend on the version (and the ones that gate on it),
// with every field spelled out.
TEST(TwsEncode, RequestsAtEveryVersion) {
    for (int v : versions) {
        // Names the version in each failure message; without it a mismatch inside the loop would
        // not tell which gate is wrong.
        SCOPED_TRACE(v);
        using V = std::vector<std::string>;
        // The empty last field counts: the payload must end in two terminators, one for 2001 and
        // one for the empty text after it, or only three fields come back.
        EXPECT_EQ(fields(encode::start_api(2001)), (V{"71", "2", "2001", ""}));
        EXPECT_EQ(fields(encode::req_managed_accts()), (V{"17", "1"}));
        EXPECT_EQ(fields(encode::req_account_summary(1000000000, "All", "NetLiquidation,$LEDGER:ALL")),
                  (V{"62", "1", "1000000000", "All", "NetLiquidation,$LEDGER:ALL"}));
        EXPECT_EQ(fields(encode::cancel_account_summary(1000000000)), (V{"63", "1", "1000000000"}));
        EXPECT_EQ(fields(encode::req_positions()), (V{"61", "1"}));
        EXPECT_EQ(fields(encode::cancel_positions()), (V{"64", "1"}));
        EXPECT_EQ(fields(encode::req_all_open_orders()), (V{"16", "1"}));
        EXPECT_EQ(fields(encode::req_current_time()), (V{"49", "1"}));
        EXPECT_EQ(fields(encode::req_ids()), (V{"8", "1", "1"}));
        // P&L from 127 on, symbol search from 108 on; below, refused before anything is sent.
        if (v >= 127) {
            EXPECT_EQ(fields(encode::req_pnl(v, 7, "DU111", "")), (V{"92", "7", "DU111", ""}));
            EXPECT_EQ(fields(encode::cancel_pnl(v, 7)), (V{"93", "7"}));
            EXPECT_EQ(fields(encode::req_pnl_single(v, 8, "DU111", "", 265598)), (V{"94", "8", "DU111", "", "265598"}));
            EXPECT_EQ(fields(encode::cancel_pnl_single(v, 8)), (V{"95", "8"}));
        } else {
            EXPECT_FALSE(encode::req_pnl(v, 7, "DU111", ""));
            EXPECT_FALSE(encode::cancel_pnl(v, 7));
            EXPECT_FALSE(encode::req_pnl_single(v, 8, "DU111", "", 265598));
            EXPECT_FALSE(encode::cancel_pnl_single(v, 8));
        }
        if (v >= 108) {
            EXPECT_EQ(fields(encode::req_matching_symbols(v, 8, "TSL")), (V{"81", "8", "TSL"}));
        } else {
            EXPECT_FALSE(encode::req_matching_symbols(v, 8, "TSL"));
        }
        // The call leaves out the optional time. At 168 the message is these three fields; from
        // 169 on the time has a field of its own, sent empty when there is none.
        V cancel{"4", "1", "101"};
        if (v >= 169) cancel.emplace_back("");
        EXPECT_EQ(fields(encode::cancel_order(v, 101)), cancel);
        // The first 9 is the message number and the third field is the request id, which happens
        // to be 9 as well.
        V details{"9", "8", "9", "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "0", "", ""};
        if (v >= 176) details.emplace_back("");
        EXPECT_EQ(fields(encode::req_contract_details(v, 9, stock("AAPL"))), details);
        // Counts the hand-written list itself, so a field lost or doubled while editing it shows
        // up even if the encoder has the same mistake.
        EXPECT_EQ(details.size(), v >= 176 ? 19u : 18u);
    }
}

// Market data: the type for later lines, a line for a stock (msg version 11, regulatorySnapshot
// from 114 on) and its cancel.
TEST(TwsEncode, MarketDataRequestsPerVersion) {
    using V = std::vector<std::string>;
    for (int v : versions) {
        SCOPED_TRACE(v);
        // Twenty entries with one gated: at 113 the "0" marked 114 drops out and 19 remain, with
        // the final empty field moving up one place.
        const std::vector<Gated> layout = {{"1"}, {"11"}, {"1000000007"}, {"0"},     {"AAPL"},   {"STK"}, {""},
                                           {"0"}, {""},   {""},           {"SMART"}, {""},       {"USD"}, {""},
                                           {""},  {"0"},  {"233"},        {"0"},     {"0", 114}, {""}};
        EXPECT_EQ(fields(encode::req_mkt_data(v, 1000000007, stock("AAPL"), "233")), at_version(layout, v));
        EXPECT_EQ(at_version(layout, v).size(), v >= 114 ? 20u : 19u);
    }
    EXPECT_EQ(fields(encode::cancel_mkt_data(1000000007)), (V{"2", "2", "1000000007"}));
    EXPECT_EQ(fields(encode::req_market_data_type(3)), (V{"59", "1", "3"}));
    EXPECT_EQ(fields(encode::req_market_data_type(1)), (V{"59", "1", "1"}));
    // Values outside the accepted range give an error and not a message, checked at 0, 5 and a
    // negative number.
    for (int bad : {0, 5, -1}) EXPECT_FALSE(encode::req_market_data_type(bad)) << bad;
}

TEST(TwsEncode, RequestsTheServerCannotCarryAreRefused) {
    // The gates are tried as pairs on either side of the limit: refused at 126, accepted at 127.
    EXPECT_FALSE(encode::req_pnl(126, 1, "DU1", ""));
    EXPECT_TRUE(encode::req_pnl(127, 1, "DU1", ""));
    EXPECT_FALSE(encode::req_matching_symbols(107, 1, "A"));
    // A cancel without a time is fine at 168, as the loop above shows. With a time it is refused
    // there, because the message has no field for it and dropping it silently would change the
    // request.
    EXPECT_FALSE(encode::cancel_order(168, 5, "20260101 10:00:00"));
    EXPECT_TRUE(encode::cancel_order(169, 5, "20260101 10:00:00"));
    Order fractional;
    fractional.action = "BUY";
    fractional.totalQuantity = 0.5;
    fractional.orderType = "MKT";
    // Below 101 a quantity of 0.5 is an error; it is neither rounded nor truncated.
    EXPECT_FALSE(encode::place_order(100, 1, stock("AAPL"), fractional));
    // From 101 on the quantity is a decimal: half a share goes out as 0.5, never cut to 0.
    const auto at_gate = fields(encode::place_order(101, 1, stock("AAPL"), fractional));
    // Stops the test before the index below could run past the end, since a refused order comes
    // back as an empty list.
    ASSERT_GT(at_gate.size(), 18u);
    // Index 18 and not 17, because below 145 the message still carries its own version, "45", as
    // the second field and moves everything after it by one.
    EXPECT_EQ(at_gate[18], "0.5");
}

TEST(TwsEncode, TextOutsidePrintableAsciiIsRefused) {
    EXPECT_FALSE(encode::req_matching_symbols(178, 1, "Café"));
    // The explicit length keeps the zero byte in the string; built from the literal alone it would
    // end after "a". A zero byte ends a field on the wire, so letting it through would split one
    // field in two and shift the rest.
    EXPECT_FALSE(encode::req_account_summary(1, "All", std::string("a\0b", 3)));
    EXPECT_TRUE(encode::req_matching_symbols(178, 1, "BRK B"));
}

// placeOrder at 178 in the canonical spelling, and the gates that shape it at lower versions.
std::vector<Gated> place_order_layout(const std::string& id, const std::string& action, const std::string& qty,
                                      const std::string& type, const std::string& limit, const std::string& tif) {
    // Order is the whole meaning here, as fields carry no names. An entry with one number exists
    // from that version on; with two, from the first up to but not including the second. Going
    // from 144 to 145 drops "45" and adds a "0" near the end, so the length stays at 108.
    std::vector<Gated> l = {
        {"3"},
        {"45", 0, 145},
        {id},
        {"0"},
        {"AAPL"},
        {"STK"},
        {""},
        {"0"},
        {""},
        {""},
        {"SMART"},
        {""},
        {"USD"},
        {""},
        {""},
        {""},
        {""},
        {action},
        {qty},
        {type},
        {limit},
        {""},
        {tif},
        {""},
        {"DU111"},
        {""},
        {"0"},
        {""},
        {"1"},
        {"0"},
        {"0"},
        {"0"},
        {"0"},
        {"0"},
        {"0"},
        {"0"},
        {""},
        {"0"},
        {""},
        {""},
        {""},
        {""},
        {""},          // goodAfterTime ..
                       // faPercentage
        {"", 0, 177},  // faProfile
        {"", 103},     // modelCode
        {"0"},
        {""},
        {"-1"},
        {"0"},
        {""},
        {""},
        {"0"},
        {""},
        {""},
        {"0"},
        {"0"},
        {""},
        {"0"},
        {""},
        {""},
        {""},
        {""},
        {""},
        {"0"},
        {""},
        {""},
        {""},
        {""},
        {"0"},
        {""},
        {""},
        {""},
        {""},
        {""},
        {""},
        {""},
        {""},
        {""},
        {""},
        {"0"},
        {""},
        {""},
        {"0"},
        {"0"},
        {""},
        {""},
        {"0"},
        {""},
        {"0"},
        {"0"},
        {"0"},
        {"0", 102},
        {"", 102},
        {"", 102},
        {"", 102},
        {"", 102},
        {"", 102},
        {"", 102},
        {"0", 102},
        {"", 105},
        {"", 106},
        {"", 106},
        {"", 111},
        {"", 138},
        {"", 138},
        {"", 139},
        {"", 139},
        {"0", 141},
        {"0", 145},
        {"0", 148},
        {"", 151},
        {"", 158},
        {"", 160},
        {"0", 162},
        {"", 166},
        {"", 169},
    };
    return l;
}

TEST(TwsEncode, PlaceOrderLayoutPerVersion) {
    // Totals kept apart from the layout, so an entry added to or lost from the layout by mistake
    // is noticed. From 176 to 177 the count falls from 115 to 114 because faProfile goes away.
    const std::map<int, std::size_t> counts = {{130, 103}, {144, 108}, {145, 108}, {163, 113}, {166, 114},
                                               {169, 115}, {176, 115}, {177, 114}, {178, 114}};
    Order market;
    market.action = "BUY";
    market.totalQuantity = 10;
    market.orderType = "MKT";
    // No limit price must come out as an empty field, not as 0.
    market.lmtPrice = std::nullopt;
    market.tif = "DAY";
    market.account = "DU111";
    // A copy, so the account stays DU111 and just the fields set below differ from the market
    // order.
    Order limit = market;
    limit.action = "SELL";
    limit.totalQuantity = 5;
    limit.orderType = "LMT";
    limit.lmtPrice = 123.45;
    limit.tif = "GTC";
    for (int v : versions) {
        SCOPED_TRACE(v);
        const auto mkt = fields(encode::place_order(v, 101, stock("AAPL"), market));
        EXPECT_EQ(mkt, at_version(place_order_layout("101", "BUY", "10", "MKT", "", "DAY"), v));
        // A version without an entry in the table still gets the full field comparison, just not
        // the separate count.
        if (const auto count = counts.find(v); count != counts.end()) {
            EXPECT_EQ(mkt.size(), count->second);
        }
        const auto lmt = fields(encode::place_order(v, 102, stock("AAPL"), limit));
        EXPECT_EQ(lmt, at_version(place_order_layout("102", "SELL", "5", "LMT", "123.45", "GTC"), v));
    }
}

TEST(TwsEncode, NumbersAreWrittenAsJavaReadsThem) {
    Order order;
    order.action = "BUY";
    order.orderType = "LMT";
    order.tif = "DAY";
    const struct {
        double quantity;
        double limit;
        const char* quantity_text;
        const char* limit_text;
    } cases[] = {
        {1.5, 0.1, "1.5", "0.1"},
        {100, 12345678.9, "100", "12345678.9"},  // never exponent form, where Java prints 1.23456789E7
        {1e-4, 0.0005, "0.0001", "0.0005"},
        {3, 1e21, "3", "1000000000000000000000"},
    };
    for (const auto& c : cases) {
        order.totalQuantity = c.quantity;
        order.lmtPrice = c.limit;
        const auto f = fields(encode::place_order(178, 1, stock("AAPL"), order));
        // The fixed indexes below hold for the 114-field form at 178, where the quantity is at 17
        // and the limit at 19; below 145 both sit one place further on.
        ASSERT_EQ(f.size(), 114u);
        EXPECT_EQ(f[17], c.quantity_text);
        EXPECT_EQ(f[19], c.limit_text);
    }
}

}  // namespace
}  // namespace ambrel::tws
