/*
 * Feeds hand-built field lists to the TWS message decoder and compares the resulting structs with
 * literal values. A test builds the fields that a given server version sends; decode_exact packs
 * them with payload, runs decode and hands back the expected message type, whose members the test
 * then checks. Running a layout over the shared versions list shows that a field added or dropped
 * at some version does not shift the values behind it. expect_truncations_refused covers the
 * opposite side, where decoding has to fail. The tests share only constants and helpers, so they
 * can run in any order.
 */
#include <cfloat>
#include <cmath>

#include <gtest/gtest.h>

#include "core/tws/decode.hpp"
#include "tests/tws/fields.hpp"

namespace ambrel::tws {
namespace {

using test::at_version;
using test::Gated;
using test::payload;
using test::versions;

// The largest finite double as text. In the fields tested with it, it stands for "no value" and
// must not come through as a number.
const std::string dbl_max = "1.7976931348623157E308";

// Decodes and checks that the decoder walked exactly the fields the layout has.
template <class M>
M decode_exact(const std::vector<std::string>& fields, int v) {
    auto decoded = decode(payload(fields), v);
    EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().message());
    // EXPECT_TRUE records the failure but carries on, and the ASSERT macros cannot be used in a
    // function that returns a value. So leave here, before the dereference below, with a default
    // message that lets the caller go on comparing.
    if (!decoded) return M{};
    // Right values alone do not prove the layout was followed: a decoder that ignored a trailing
    // field would still fill the earlier members. Both counts must equal the number of fields
    // sent.
    EXPECT_EQ(decoded->fields_used, fields.size());
    EXPECT_EQ(decoded->field_count, fields.size());
    const M* message = std::get_if<M>(&decoded->message);
    EXPECT_NE(message, nullptr) << "decoded as another message, index " << decoded->message.index();
    // get_if yields null when the variant holds another type, so the caller then gets a default M
    // instead of a null dereference.
    return message ? *message : M{};
}

// A message cut short at any field must be refused, never read as something shorter.
void expect_truncations_refused(const std::vector<std::string>& fields, int v) {
    // Starts at one field, since the empty payload has its own check in the last test, and stops
    // one short of the full message. Cuts fall between fields, not inside one. Pass the version
    // the fields were built for, because a prefix of one version's layout can be a complete
    // message at another.
    for (std::size_t keep = 1; keep < fields.size(); ++keep) {
        std::vector<std::string> cut(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(keep));
        auto decoded = decode(payload(cut), v);
        EXPECT_FALSE(decoded.has_value()) << "accepted with only " << keep << " of " << fields.size() << " fields";
    }
}

TEST(TwsDecode, SmallMessagesAtEveryVersion) {
    for (int v : versions) {
        // Adds the version to failures reported below, including those raised inside decode_exact,
        // which would otherwise show only the helper's line.
        SCOPED_TRACE(v);
        // The first field is the message id and the second, in this group, the message's own
        // version. That one is separate from v, the server version passed to decode.
        EXPECT_EQ(decode_exact<in::NextValidId>({"9", "1", "101"}, v).orderId, 101);
        // Doubled and trailing commas must not produce empty account names: four comma-separated
        // pieces go in and two accounts come out.
        EXPECT_EQ(decode_exact<in::ManagedAccounts>({"15", "1", "DU111,,DU222,"}, v).accounts,
                  (std::vector<std::string>{"DU111", "DU222"}));
        EXPECT_EQ(decode_exact<in::CurrentTime>({"49", "1", "1767225600"}, v).time, 1767225600);
        const auto line =
            decode_exact<in::AccountSummary>({"63", "1", "9000", "DU111", "NetLiquidation", "246447.83", "USD"}, v)
                .line;
        EXPECT_EQ(line.reqId, 9000);
        EXPECT_EQ(line.account, "DU111");
        EXPECT_EQ(line.tag, "NetLiquidation");
        EXPECT_EQ(line.value, "246447.83");
        EXPECT_EQ(line.currency, "USD");
        EXPECT_EQ(decode_exact<in::AccountSummaryEnd>({"64", "1", "9000"}, v).reqId, 9000);
        // The result is dropped on purpose. These end markers have nothing to compare, so the
        // checks inside decode_exact on type and field count are the whole test.
        decode_exact<in::PositionEnd>({"62", "1"}, v);
        decode_exact<in::OpenOrderEnd>({"53", "1"}, v);
        EXPECT_EQ(decode_exact<in::ContractDataEnd>({"52", "1", "77"}, v).reqId, 77);
    }
}

TEST(TwsDecode, PositionAsRecordedFromTws) {
    const std::vector<std::string> f = {"61", "3", "DU111",  "265598", "AAPL", "STK", "",     "0.0",
                                        "",   "",  "NASDAQ", "USD",    "AAPL", "NMS", "-110", "201.8829709"};
    for (int v : versions) {
        SCOPED_TRACE(v);
        const auto p = decode_exact<in::PositionData>(f, v).position;
        EXPECT_EQ(p.account, "DU111");
        EXPECT_EQ(p.contract.conId, 265598);
        EXPECT_EQ(p.contract.symbol, "AAPL");
        EXPECT_EQ(p.contract.exchange, "NASDAQ");
        EXPECT_EQ(p.contract.tradingClass, "NMS");
        EXPECT_EQ(p.position, -110.0);
        EXPECT_EQ(p.avgCost, 201.8829709);
    }
    // One server version is enough here, as the loop above sends the same fields at all of them.
    expect_truncations_refused(f, 178);
    // An older msg version carries neither trading class nor average cost.
    const auto old =
        decode_exact<in::PositionData>({"61", "1", "DU111", "1", "X", "STK", "", "0", "", "", "", "USD", "X", "7"}, 178)
            .position;
    // With message version 1 the 7 directly after the second X is the position. In the version 3
    // message above, that place holds the trading class NMS, and the position follows it.
    EXPECT_EQ(old.position, 7.0);
    EXPECT_FALSE(old.avgCost);
}

TEST(TwsDecode, OrderStatusPerVersion) {
    // A row is a value with an optional first version and an optional end version, the end being
    // exclusive. The "1" goes out below 131 and the "12.5" from 131 on, so 13 rows give 12 fields
    // either way, but the order id moves from third place to second.
    const std::vector<Gated> layout = {
        {"3"},          {"1", 0, 131}, {"13"}, {"PreSubmitted"}, {"0"},      {"100"},      {"0"},
        {"1376327563"}, {"0"},         {"0"},  {"2001"},         {"locate"}, {"12.5", 131}};
    for (int v : versions) {
        SCOPED_TRACE(v);
        const auto f = at_version(layout, v);
        EXPECT_EQ(f.size(), 12u);
        const auto s = decode_exact<in::OrderStatusData>(f, v).status;
        EXPECT_EQ(s.orderId, 13);
        EXPECT_EQ(s.status, "PreSubmitted");
        EXPECT_EQ(s.filled, 0.0);
        EXPECT_EQ(s.remaining, 100.0);
        EXPECT_EQ(s.permId, 1376327563);
        EXPECT_EQ(s.clientId, 2001);
        EXPECT_EQ(s.whyHeld, "locate");
        // Below 131 the price is not sent, and the member must be empty rather than 0.
        EXPECT_EQ(s.mktCapPrice, v >= 131 ? std::optional(12.5) : std::nullopt);
        expect_truncations_refused(f, v);
    }
}

TEST(TwsDecode, ExecDetailsPerVersion) {
    const std::vector<Gated> layout = {{"11"},
                                       {"10", 0, 136},
                                       {"-1"},
                                       {"13"},
                                       {"76792991"},
                                       {"TSLA"},
                                       {"STK"},
                                       {""},
                                       {"0.0"},
                                       {""},
                                       {""},
                                       {"ISLAND"},
                                       {"USD"},
                                       {"TSLA"},
                                       {"NMS"},
                                       {"00025b46.63f8f39c.01.01"},
                                       {"20250708 02:35:00 America/New_York"},
                                       {"DU111"},
                                       {"ISLAND"},
                                       {"BOT"},
                                       {"100"},
                                       {"196.52"},
                                       {"1376327563"},
                                       {"2001"},
                                       {"0"},
                                       {"100"},
                                       {"196.52"},
                                       {"ref"},
                                       {""},
                                       {""},
                                       {"", 103},
                                       {"2", 136},
                                       {"1", 178}};
    for (int v : versions) {
        SCOPED_TRACE(v);
        const auto f = at_version(layout, v);
        // Of the 33 rows, 29 have no bounds. Below 103 the "10" makes 30, from 103 the empty field
        // makes 31, at 136 the "2" replaces the "10", and at 178 the last row makes 32. The
        // literals check the table itself, which decode_exact cannot do because it compares
        // against the same list.
        EXPECT_EQ(f.size(), v >= 178 ? 32u : (v >= 103 ? 31u : 30u));
        const auto e = decode_exact<in::ExecDetails>(f, v).execution;
        EXPECT_EQ(e.reqId, -1);
        EXPECT_EQ(e.orderId, 13);
        EXPECT_EQ(e.contract.symbol, "TSLA");
        EXPECT_EQ(e.execId, "00025b46.63f8f39c.01.01");
        EXPECT_EQ(e.side, "BOT");
        EXPECT_EQ(e.shares, 100.0);
        EXPECT_EQ(e.price, 196.52);
        EXPECT_EQ(e.cumQty, 100.0);
        EXPECT_EQ(e.orderRef, "ref");
        EXPECT_EQ(e.lastLiquidity, v >= 136 ? std::optional(2) : std::nullopt);
        EXPECT_EQ(e.pendingPriceRevision, v >= 178);
    }
}

TEST(TwsDecode, CommissionReportWithUnsetValues) {
    for (int v : versions) {
        const auto c = decode_exact<in::CommissionReportData>(
                           {"59", "1", "00025b46.63f8f39c.01.01", "1.0", "USD", dbl_max, dbl_max, ""}, v)
                           .report;
        EXPECT_EQ(c.execId, "00025b46.63f8f39c.01.01");
        EXPECT_EQ(c.commission, 1.0);
        EXPECT_EQ(c.currency, "USD");
        // Both figures were sent as dbl_max and the redemption date as empty text; all three must
        // test false.
        EXPECT_FALSE(c.realizedPNL);
        EXPECT_FALSE(c.yield);
        EXPECT_FALSE(c.yieldRedemptionDate);
    }
}

TEST(TwsDecode, PnlFieldsArriveWithTheirVersions) {
    for (int v : versions) {
        SCOPED_TRACE(v);
        // No message version here: the request id follows the message id directly. The list has
        // three fields below 129, four from 129 and five from 135.
        std::vector<std::string> f = {"94", "5", "1.2345678E7"};
        if (v >= 129) f.emplace_back("-250.5");
        if (v >= 135) f.emplace_back(dbl_max);
        const auto p = decode_exact<in::PnlData>(f, v).pnl;
        EXPECT_EQ(p.reqId, 5);
        EXPECT_EQ(p.dailyPnL, 12345678.0);
        EXPECT_EQ(p.unrealizedPnL, v >= 129 ? std::optional(-250.5) : std::nullopt);
        // Holds for two reasons: below 135 the field is not sent, and from 135 it carries dbl_max.
        EXPECT_FALSE(p.realizedPnL);  // DBL_MAX: TWS has no value
    }
    // An empty field and an infinite one ahead of it must not disturb the last figure, which also
    // checks exponent notation.
    EXPECT_EQ(decode_exact<in::PnlData>({"94", "5", "", "Infinity", "5.0E-4"}, 178).pnl.realizedPnL, 0.0005);
    // Empty text means no figure, which differs from a profit of zero.
    EXPECT_FALSE(decode_exact<in::PnlData>({"94", "5", "", "", "0"}, 178).pnl.dailyPnL);
    // Negative infinity is kept as a value, unlike dbl_max, which becomes empty.
    EXPECT_EQ(decode_exact<in::PnlData>({"94", "5", "-Infinity", "", "0"}, 178).pnl.dailyPnL, -HUGE_VAL);
}

// A position's P&L: its size first and its value last, whatever the version puts between.
TEST(TwsDecode, PositionPnlFieldsArriveWithTheirVersions) {
    for (int v : versions) {
        SCOPED_TRACE(v);
        std::vector<std::string> f = {"95", "6", "-150", "12.5"};
        if (v >= 129) f.emplace_back("-30.25");
        if (v >= 135) f.emplace_back("42.75");
        // Added after the gated fields, so the value is the fifth field below 129, the sixth from
        // 129 and the seventh from 135. A decoder that misses a gate would take one figure for
        // another.
        f.emplace_back("-15045.0");
        const auto p = decode_exact<in::PnlSingleData>(f, v).pnl;
        EXPECT_EQ(p.reqId, 6);
        EXPECT_EQ(p.pos, -150.0);
        EXPECT_EQ(p.dailyPnL, 12.5);
        EXPECT_EQ(p.unrealizedPnL, v >= 129 ? std::optional(-30.25) : std::nullopt);
        EXPECT_EQ(p.realizedPnL, v >= 135 ? std::optional(42.75) : std::nullopt);
        EXPECT_EQ(p.value, -15045.0);
    }
    // A fractional position; figures TWS could not compute.
    const auto none = decode_exact<in::PnlSingleData>({"95", "6", "0.5", dbl_max, dbl_max, dbl_max, dbl_max}, 178).pnl;
    EXPECT_EQ(none.pos, 0.5);
    EXPECT_FALSE(none.dailyPnL || none.unrealizedPnL || none.realizedPnL || none.value);
    // One that ends before its value is a fault, not a position worth nothing.
    EXPECT_FALSE(decode(payload({"95", "6", "100", "1.0", "2.0", "3.0"}), 178));
}

// Ticks and what TWS says of a market-data line. The attribute mask means more bits from 109
// (past limit) and 132 (pre-open) on; below 109 only a mask of exactly 1 says anything.
TEST(TwsDecode, MarketDataMessagesPerVersion) {
    for (int v : versions) {
        SCOPED_TRACE(v);
        const auto price = decode_exact<TickPrice>({"1", "6", "1000000001", "1", "185.5", "300", "7"}, v);
        EXPECT_EQ(price.reqId, 1000000001);
        EXPECT_EQ(price.tickType, tick::bid);
        EXPECT_EQ(price.price, 185.5);
        EXPECT_EQ(price.size, 300.0);
        // The mask sent is 7, or 4 + 2 + 1. From 132 all three bits count, from 109 to 131 only
        // the lower two, giving 3, and below 109 a 7 is not exactly 1, so the result is 0.
        EXPECT_EQ(price.attrMask, v >= 132 ? 7 : v >= 109 ? 3 : 0);
        EXPECT_EQ(decode_exact<TickPrice>({"1", "6", "1", "2", "1.0", "1", "1"}, v).attrMask, 1);
        // No price: -1 with no size.
        const auto none = decode_exact<TickPrice>({"1", "6", "1", "66", "-1.0", "", "0"}, v);
        // The -1 is passed on as it came, while the empty size becomes an empty member, not 0.
        EXPECT_EQ(none.price, -1.0);
        EXPECT_FALSE(none.size);
        const auto size = decode_exact<TickSize>({"2", "6", "1000000001", "3", "1200"}, v);
        EXPECT_EQ(size.tickType, tick::ask_size);
        EXPECT_EQ(size.size, 1200.0);
        const auto text = decode_exact<TickString>({"46", "6", "1000000001", "45", "1767225600"}, v);
        EXPECT_EQ(text.tickType, tick::last_timestamp);
        EXPECT_EQ(text.value, "1767225600");
        const auto generic = decode_exact<TickGeneric>({"45", "6", "1000000001", "49", "0.0"}, v);
        EXPECT_EQ(generic.tickType, 49);
        EXPECT_EQ(generic.value, 0.0);
        const auto kind = decode_exact<MarketDataType>({"58", "1", "1000000001", "3"}, v);
        EXPECT_EQ(kind.reqId, 1000000001);
        EXPECT_EQ(kind.marketDataType, market_data_type::delayed);
        // This message has no version field of its own, so the request id comes second.
        const auto params = decode_exact<TickReqParams>({"81", "1000000001", "0.01", "a6", "3"}, v);
        EXPECT_EQ(params.minTick, 0.01);
        EXPECT_EQ(params.bboExchange, "a6");
        EXPECT_EQ(params.snapshotPermissions, 3);
        expect_truncations_refused({"1", "6", "1000000001", "1", "185.5", "300", "7"}, v);
        expect_truncations_refused({"81", "1000000001", "0.01", "a6", "3"}, v);
    }
    // Fractional sizes where a server sends them.
    EXPECT_EQ(decode_exact<TickSize>({"2", "6", "1", "0", "0.5"}, 178).size, 0.5);
}

TEST(TwsDecode, SymbolSamplesPerVersion) {
    for (int v : versions) {
        SCOPED_TRACE(v);
        const bool described = v >= 176;
        std::vector<std::string> f = {"79",         "8",   "3", "76792991", "TSLA", "STK",
                                      "NASDAQ.NMS", "USD", "2", "CFD",      "OPT"};
        // The description and issuer id close a sample, after its derivative types. They must
        // therefore go in after each sample and not once at the end; the list grows from 23 fields
        // to 29.
        if (described) f.insert(f.end(), {"TESLA INC", ""});
        f.insert(f.end(), {"12345", "TSLA", "STK", "MEXI", "MXN", "0"});
        if (described) f.insert(f.end(), {"", ""});
        f.insert(f.end(), {"-1", "", "BOND", "", "", "0"});
        if (described) f.insert(f.end(), {"", "e1234"});
        const auto s = decode_exact<in::SymbolSamples>(f, v);
        EXPECT_EQ(s.reqId, 8);
        // ASSERT, because the indexing below would run out of range on a shorter list. It ends the
        // whole test, so later versions are not tried after a failure here.
        ASSERT_EQ(s.descriptions.size(), 3u);
        EXPECT_EQ(s.descriptions[0].contract.conId, 76792991);
        EXPECT_EQ(s.descriptions[0].contract.primaryExchange, "NASDAQ.NMS");
        EXPECT_EQ(s.descriptions[0].derivativeSecTypes, (std::vector<std::string>{"CFD", "OPT"}));
        EXPECT_EQ(s.descriptions[0].description, described ? "TESLA INC" : "");
        EXPECT_EQ(s.descriptions[1].contract.currency, "MXN");
        // A sample with id -1 and no symbol, exchange or currency is still accepted and keeps its
        // place in the list.
        EXPECT_EQ(s.descriptions[2].contract.conId, -1);
        EXPECT_EQ(s.descriptions[2].contract.secType, "BOND");
        EXPECT_EQ(s.descriptions[2].issuerId, described ? "e1234" : "");
        // The leading count promises three samples, so even a cut that falls neatly between two of
        // them has to be refused.
        expect_truncations_refused(f, v);
    }
    EXPECT_TRUE(decode_exact<in::SymbolSamples>({"79", "8", "0"}, 178).descriptions.empty());
}

// Builds the contract data rows for all versions; at_version then picks those that apply. Only the
// long name varies, so that a caller can put escaped text in it. The "1" before "ISIN" counts the
// id pairs that follow and must change with them. Commas inside a value, as in "Consumer,
// Cyclical", do not split a field.
std::vector<Gated> contract_data_layout(const std::string& long_name) {
    return {{"10"},
            {"8", 0, 164},
            {"9"},
            {"TSLA"},
            {"STK"},
            {""},
            {"0"},
            {""},
            {"SMART"},
            {"USD"},
            {"TSLA"},
            {"NMS"},
            {"NMS"},
            {"76792991"},
            {"0.01"},
            {"1", 110, 164},
            {""},
            {"ACTIVETIM,AD,ADJUST,ALERT"},
            {"SMART,AMEX,NYSE"},
            {"1"},
            {"0"},
            {long_name},
            {"NASDAQ"},
            {""},
            {"Consumer, Cyclical"},
            {"Auto Manufacturers"},
            {"Auto-Cars/Light Trucks"},
            {"US/Eastern"},
            {"20260101:0400-20260101:2000;20260102:CLOSED"},
            {"20260101:0930-20260101:1600"},
            {""},
            {""},
            {"1"},
            {"ISIN"},
            {"US88160R1014"},
            {"1", 121},
            {"", 122},
            {"", 122},
            {"26,26", 126},
            {"", 134},
            {"COMMON", 152},
            {"0.0001", 163, 164},
            {"0.0001", 164},
            {"0.0001", 164},
            {"100", 164}};
}

TEST(TwsDecode, ContractDataPerVersion) {
    for (int v : versions) {
        SCOPED_TRACE(v);
        const auto f = at_version(contract_data_layout("Tesla \\u00c9lectrique"), v);
        if (v >= 164) {
            // Of the 45 rows, three end at 164: the "8", the "1" that starts at 110 and the single
            // "0.0001" from 163. That leaves 42.
            EXPECT_EQ(f.size(), 42u);
        }
        const auto d = decode_exact<in::ContractData>(f, v);
        EXPECT_EQ(d.reqId, 9);
        EXPECT_EQ(d.details.contract.symbol, "TSLA");
        EXPECT_EQ(d.details.contract.conId, 76792991);
        EXPECT_EQ(d.details.contract.currency, "USD");
        EXPECT_EQ(d.details.minTick, 0.01);
        EXPECT_EQ(d.details.contract.multiplier, "");
        EXPECT_EQ(d.details.contract.primaryExchange, "NASDAQ");
        // The name is sent with a backslash, a u and four hex digits as plain characters. From 153
        // they become the two UTF-8 bytes C3 89; below that the text stays untouched. In the
        // expected literal the l ends the \x89 escape; a letter from a to f there would be read as
        // part of it.
        EXPECT_EQ(d.details.longName, v >= 153 ? "Tesla \xc3\x89lectrique" : "Tesla \\u00c9lectrique");
        EXPECT_EQ(d.details.tradingHours, "20260101:0400-20260101:2000;20260102:CLOSED");
        ASSERT_EQ(d.details.secIdList.size(), 1u);
        EXPECT_EQ(d.details.secIdList[0].second, "US88160R1014");
        EXPECT_EQ(d.details.stockType, v >= 152 ? "COMMON" : "");
        // The 100 is the last of three size fields sent from 164. At 163 the one size field sent
        // must not end up in this member.
        EXPECT_EQ(d.details.suggestedSizeIncrement, v >= 164 ? std::optional(100.0) : std::nullopt);
        expect_truncations_refused(f, v);
    }
}

TEST(TwsDecode, ErrorPerVersion) {
    for (int v : versions) {
        SCOPED_TRACE(v);
        std::vector<std::string> f = {"4", "2", "41", "202", "Order Canceled - reason:\\u00e9"};
        // The JSON field exists only from 166, which is past 153, so its escape is always expected
        // in decoded form.
        if (v >= 166) f.emplace_back("{\"8230\":\"\\u00e9\"}");
        const auto n = decode_exact<in::ErrorData>(f, v).notice;
        EXPECT_EQ(n.id, 41);
        EXPECT_EQ(n.code, 202);
        EXPECT_EQ(n.message, v >= 153 ? "Order Canceled - reason:\xc3\xa9" : "Order Canceled - reason:\\u00e9");
        EXPECT_EQ(n.advancedOrderRejectJson, v >= 166 ? "{\"8230\":\"\xc3\xa9\"}" : "");
    }
    // An id of -1 and an empty JSON field are both valid at 178.
    EXPECT_EQ(decode_exact<in::ErrorData>({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""}, 178)
                  .notice.id,
              -1);
}

TEST(TwsDecode, UnknownIdsAndBrokenMessages) {
    auto unknown = decode(payload({"8", "1", "20260101", "anything", "else"}), 178);
    // An id the decoder does not know counts as success and arrives as in::Unknown with its id, so
    // a caller can tell it from a broken message, which gives no result. ASSERT guards the access
    // to the message below.
    ASSERT_TRUE(unknown);
    EXPECT_EQ(std::get<in::Unknown>(unknown->message).id, 8);
    EXPECT_FALSE(decode("", 178));
    // The message id itself has to be a number.
    EXPECT_FALSE(decode(payload({"x9"}), 178));
    // A parser that stopped at the dot would return order 1 here; the whole field must be used up.
    EXPECT_FALSE(decode(payload({"9", "1", "1.5"}), 178));          // an order id is an integer
    EXPECT_FALSE(decode(payload({"9", "1", "99999999999"}), 178));  // and a 32-bit one
    EXPECT_FALSE(decode(payload({"94", "5", "12,5"}), 178));        // never a locale's decimal comma
    EXPECT_FALSE(decode(payload({"79", "1", "2000000000"}), 178));  // a count the message cannot hold
}

}  // namespace
}  // namespace ambrel::tws
