// Every gateway message and every request of the protocol reference, at each negotiated version
// the clients we know of end up with: field counts and the values that move with the gates.
#include <gtest/gtest.h>

#include <map>

#include "tools/twsim/outgoing.hpp"
#include "tools/twsim/requests.hpp"

namespace ambrel::twsim {
namespace {

// The values sit on both sides of layout changes, such as 144 and 145, where the open order loses
// its message version, or 176 and 177, where faProfile goes. A version added here also needs an
// entry in the three count maps below, because map::at throws std::out_of_range for a key it
// lacks.
constexpr int kVersions[] = {130, 144, 145, 163, 166, 169, 176, 177, 178};

// Four members are enough for the fixtures. The STK, the USD, the 0.0 strike and the second ACME
// that the position test expects are not set here, so they come from the view's defaults or from
// the encoder.
ContractView acme() { return {265598, "ACME", "NASDAQ", "NMS"}; }

// An unfilled market order with no prices and no commission set, so the layout test can see how
// unset values are written. It is returned by value, and a test may change its own copy, as the
// filled-order test does.
OpenOrderView market_order() {
    OpenOrderView o;
    o.orderId = 13;
    o.clientId = 2001;
    o.permId = 1376327563;
    o.contract = acme();
    o.action = "BUY";
    o.totalQuantity = 100;
    o.orderType = "MKT";
    o.tif = "DAY";
    o.account = "DU111";
    o.status = "PreSubmitted";
    return o;
}

// The index of a field at a version, counted from its place in the 177-178 layout: fields that
// only older versions carry (a message version, faProfile) push it back.
std::size_t at(int version, std::size_t index_178, std::size_t fa_profile_after = SIZE_MAX) {
    // For example, index 48 with faProfile after 33 becomes 50 at version 144 (message version and
    // faProfile), 49 at 176 (faProfile only) and stays 48 at 178.
    std::size_t i = index_178;
    if (version < 145) ++i;
    // The default of SIZE_MAX is never exceeded, so a caller that omits the argument gets no
    // faProfile shift. That is right only for fields up to and including faProfile's own place.
    if (version < 177 && index_178 > fa_profile_after) ++i;
    return i;
}

TEST(TwsimMessages, OpenOrderLayoutPerVersion) {
    // The totals follow the gates. From 144 to 145 the count stays at 126 although the message
    // version goes, so another field arrives there. From 176 to 177 it falls by one, which is
    // faProfile leaving.
    const std::map<int, std::size_t> count = {{130, 119}, {144, 126}, {145, 126}, {163, 131}, {166, 131},
                                              {169, 131}, {176, 136}, {177, 135}, {178, 135}};
    for (const int v : kVersions) {
        const auto f = encode_open_order(v, market_order());
        // The size is asserted, not just expected, because the lines below index deep into the
        // vector and must not run on one that is too short.
        ASSERT_EQ(f.size(), count.at(v)) << v;
        EXPECT_EQ(f[0], "5");
        if (v < 145) {
            EXPECT_EQ(f[1], "34") << v;
        }
        EXPECT_EQ(f[at(v, 1)], "13") << v;
        EXPECT_EQ(f[at(v, 3)], "ACME") << v;
        EXPECT_EQ(f[at(v, 7)], "?") << v;  // right of a stock
        EXPECT_EQ(f[at(v, 14)], "100") << v;
        EXPECT_EQ(f[at(v, 16)], "0.0") << v;  // a market order's limit price is 0.0, not empty
        EXPECT_EQ(f[at(v, 20)], "DU111") << v;
        EXPECT_EQ(f[at(v, 24)], "2001") << v;
        // One field joins three values with slashes, and permId appears in it with a decimal part,
        // unlike the plain integer in the order status message.
        EXPECT_EQ(f[at(v, 30)], "1376327563.0/DU111/100") << v;
        // Without the third argument, at() lands on faProfile itself: index 35 at 130 and 144, and
        // 34 from 145 to 176. From 177 the same index belongs to the next field, so the check has
        // to stop there.
        if (v < 177) {
            EXPECT_EQ(f[at(v, 34)], "") << v;  // faProfile, empty
        }
        // From here on the fields lie behind faProfile, hence the 33 passed to at(). An unset
        // integer goes out as the largest 32-bit signed value, not as an empty field.
        EXPECT_EQ(f[at(v, 48, 33)], "2147483647") << v;  // displaySize
        EXPECT_EQ(f[at(v, 53, 33)], "3") << v;           // ocaType
        EXPECT_EQ(f[at(v, 61, 33)], "None") << v;        // which brings the delta-neutral block
        EXPECT_EQ(f[at(v, 67, 33)], "?") << v;
        EXPECT_EQ(f[at(v, 87, 33)], "IB") << v;
        EXPECT_EQ(f[at(v, 93, 33)], "PreSubmitted") << v;
        // The number of margin fields changes at 142, and everything behind them moves with it. At
        // 130 they fill 96 to 98 and the commission is at 99; at 178 they fill 94 to 102 and the
        // commission is at 103.
        const auto margins = v >= 142 ? 9 : 3;
        // An unset margin is written as the largest double, while the unset commission just behind
        // the margins is an empty field. The two conventions are not interchangeable.
        for (int k = 0; k < margins; ++k) EXPECT_EQ(f[at(v, 94, 33) + k], "1.7976931348623157E308") << v;
        EXPECT_EQ(f[at(v, 94, 33) + margins], "") << v;          // commission unset before a fill
        EXPECT_EQ(f[at(v, 94, 33) + margins + 8], "None") << v;  // adjustedOrderType
    }
}

TEST(TwsimMessages, FilledOpenOrderCarriesItsCommission) {
    auto o = market_order();
    o.status = "Filled";
    o.commission = 1.0;
    o.commissionCurrency = "USD";
    // Version 178 needs no shifts, so the indices are literal. The commission's 103 is 94 plus the
    // nine margin fields, and its currency follows three places later.
    const auto f = encode_open_order(178, o);
    EXPECT_EQ(f[93], "Filled");
    EXPECT_EQ(f[103], "1.0");
    EXPECT_EQ(f[106], "USD");
}

// Both messages lose their message version, but at different gates: order status at 131 and
// execution details at 136. Each therefore has its own offset, o and x, added to the indices of
// the newer layout.
TEST(TwsimMessages, OrderStatusAndExecutionsPerVersion) {
    OrderStatusView s{13, "PreSubmitted", 0, 100, 0, 1376327563, 0, 100};
    ExecutionView e;
    e.orderId = 13;
    e.contract = acme();
    e.execId = "00025b46.63f8f39c.01.01";
    e.time = "20260101 12:00:00 Etc/UTC";
    e.acctNumber = "DU111";
    e.exchange = "ISLAND";
    e.side = "BOT";
    e.shares = 100;
    e.price = 196.52;
    e.permId = 1376327563;
    e.clientId = 2001;
    e.cumQty = 100;
    e.avgPrice = 196.52;
    for (const int v : kVersions) {
        const auto st = encode_order_status(v, s);
        // The total is 12 on both sides of 131, since a field at the end arrives as the message
        // version leaves. The count alone cannot tell the layouts apart, so the shifted indices
        // below do that.
        ASSERT_EQ(st.size(), 12u) << v;
        const std::size_t o = v < 131 ? 1 : 0;
        // The recorded sample: 3|13|PreSubmitted|0|100|0|1376327563|0|0|100||0|
        EXPECT_EQ(st[1 + o], "13");
        EXPECT_EQ(st[2 + o], "PreSubmitted");
        EXPECT_EQ(st[3 + o], "0");
        EXPECT_EQ(st[4 + o], "100");
        EXPECT_EQ(st[5 + o], "0");
        EXPECT_EQ(st[6 + o], "1376327563");
        EXPECT_EQ(st[9 + o], "100") << v;  // client id
        // At 130 index 11 holds the field that newer versions have at index 10, because of the
        // message version in front. The last field can only be checked from 131.
        if (v >= 131) {
            EXPECT_EQ(st[11], "0");
        }

        const auto ex = encode_exec_details(v, e);
        // Again the count hides a change: 31 fields at 130 include the message version, and 31
        // from 136 do not. Only 178 adds to the total.
        ASSERT_EQ(ex.size(), v >= 178 ? 32u : 31u) << v;
        const std::size_t x = v < 136 ? 1 : 0;
        EXPECT_EQ(ex[1 + x], "-1");  // unsolicited
        EXPECT_EQ(ex[2 + x], "13");
        EXPECT_EQ(ex[14 + x], "00025b46.63f8f39c.01.01");
        EXPECT_EQ(ex[18 + x], "BOT");
        EXPECT_EQ(ex[19 + x], "100");
        EXPECT_EQ(ex[20 + x], "196.52");
        // This field is the last one up to 177 and the last but one at 178, so it is addressed by
        // index and not with back().
        if (v >= 136) {
            EXPECT_EQ(ex[30], "2") << v;
        }
    }
    // The report takes no version and keeps its message version of 1. The amount passed as nullopt
    // leaves as the largest double, not as an empty field.
    const auto c = encode_commission_report({"00025b46.63f8f39c.01.01", 1.0, "USD", std::nullopt});
    EXPECT_EQ(c, (Fields{"59", "1", "00025b46.63f8f39c.01.01", "1.0", "USD", "1.7976931348623157E308",
                         "1.7976931348623157E308", ""}));
}

TEST(TwsimMessages, ErrorsGainTheRejectJsonAt166AndEscapeFrom153) {
    for (const int v : kVersions) {
        // Unlike order status, the error message keeps its message version, 2, at every version
        // tested. Indices 1 to 4 therefore need no offset, and the sixth field that comes at 166
        // is behind them.
        const auto f = encode_error(v, 41, 202, "Order Canceled - reason:");
        ASSERT_EQ(f.size(), v >= 166 ? 6u : 5u) << v;
        EXPECT_EQ(f[1], "2");
        EXPECT_EQ(f[2], "41");
        EXPECT_EQ(f[3], "202");
    }
    EXPECT_EQ(encode_error(178, -1, 2100, "Zürich")[4], "Z\\u00fcrich");
    EXPECT_EQ(encode_error(145, -1, 2100, "Zürich")[4], "Zürich");
}

TEST(TwsimMessages, PnlFieldsArriveWithTheirVersions) {
    const PnlView p{7, 12.5, std::nullopt, -3.0};
    // A value the version does not know is left out entirely, whereas one it knows but that is
    // unset is sent as the largest double. At 128 the message ends after 12.5; at 130 the nullopt
    // appears as a field of its own.
    EXPECT_EQ(encode_pnl(128, p), (Fields{"94", "7", "12.5"}));
    EXPECT_EQ(encode_pnl(130, p), (Fields{"94", "7", "12.5", "1.7976931348623157E308"}));
    for (const int v : kVersions) {
        // Version 130 is in the list but has the shorter layout checked above, so the loop leaves
        // it out.
        if (v >= 135) {
            EXPECT_EQ(encode_pnl(v, p), (Fields{"94", "7", "12.5", "1.7976931348623157E308", "-3.0"})) << v;
        }
    }
    // The position of -100.0 is written as "-100", but the amounts keep a decimal part, as in
    // "10.0" and "-5025.0". Newer amounts are inserted before the final value, which stays last in
    // all three layouts.
    const PnlSingleView one{8, -100.0, 12.5, 2.5, 10.0, -5025.0};
    EXPECT_EQ(encode_pnl_single(128, one), (Fields{"95", "8", "-100", "12.5", "-5025.0"}));
    EXPECT_EQ(encode_pnl_single(130, one), (Fields{"95", "8", "-100", "12.5", "2.5", "-5025.0"}));
    EXPECT_EQ(encode_pnl_single(178, one), (Fields{"95", "8", "-100", "12.5", "2.5", "10.0", "-5025.0"}));
    const PnlSingleView nothing{8, 0.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(encode_pnl_single(178, nothing).back(), "1.7976931348623157E308");
}

TEST(TwsimMessages, ContractDataPerVersion) {
    ContractDetailsView d;
    d.reqId = 6;
    d.contract = acme();
    d.longName = "Zürich AG";
    d.isin = "US0000000001";
    d.minSize = 1;
    d.sizeIncrement = 1;
    // The total stays at 42 across 164 although the message version and mdSizeMultiplier both
    // leave there, so two other fields take their place. The checks on the last field tell the two
    // layouts apart.
    const std::map<int, std::size_t> count = {{130, 39}, {144, 40}, {145, 40}, {163, 42}, {166, 42},
                                              {169, 42}, {176, 42}, {177, 42}, {178, 42}};
    for (const int v : kVersions) {
        const auto f = encode_contract_data(v, d);
        ASSERT_EQ(f.size(), count.at(v)) << v;
        // The condition is the same as for md below, but they stand for different fields. The
        // message version shifts everything after the id, while mdSizeMultiplier shifts only what
        // lies behind it. That is why the contract id at 12 takes o alone and the long name at 19
        // takes both: index 21 at 163, 19 at 178.
        const std::size_t o = v < 164 ? 1 : 0;
        if (o) {
            EXPECT_EQ(f[1], "8");
        }
        EXPECT_EQ(f[1 + o], "6");
        EXPECT_EQ(f[2 + o], "ACME");
        EXPECT_EQ(f[12 + o], "265598");
        const std::size_t md = v < 164 ? 1 : 0;  // mdSizeMultiplier, 110 to 163
        // The escaping gate of 153 applies to this text too: 130 to 145 send the ü as it is, and
        // 163 onwards send the escape.
        EXPECT_EQ(f[19 + o + md], v >= 153 ? "Z\\u00fcrich AG" : "Zürich AG") << v;
        // Setting isin on the view is what produces this pair. The number of pairs comes first,
        // then the tag and its value, so further pairs would push back all that follows.
        EXPECT_EQ(f[30 + o + md], "1");  // one secId pair
        EXPECT_EQ(f[31 + o + md], "ISIN");
        if (v >= 164) {
            // The test sets minSize and sizeIncrement to 1 but never gives this value, so the 100
            // is a default, not an echo of the input.
            EXPECT_EQ(f.back(), "100") << v;  // suggestedSizeIncrement
        }
        if (v == 163) {
            EXPECT_EQ(f.back(), "1");  // sizeMinTick
        }
    }
    EXPECT_EQ(encode_contract_data_end(6), (Fields{"52", "1", "6"}));
}

TEST(TwsimMessages, SymbolSamplesGainDescriptionsAt176) {
    const std::vector<SymbolSampleView> rows = {
        {265598, "ACME", "STK", "NASDAQ", "USD", {"CFD", "OPT"}, "Acme Inc", ""}, {-1, "", "BOND", "", "", {}, "", ""}};
    for (const int v : kVersions) {
        const auto f = encode_symbol_samples(v, 5, rows);
        // The 3 is the message id, request id and row count. A row takes six fields, the last
        // being its number of derivative types, plus one for each type: 8 for the first row and 6
        // for the second. From 176 each row gains two more, which makes 21 instead of 17.
        ASSERT_EQ(f.size(), 3u + 8u + 6u + (v >= 176 ? 4u : 0u)) << v;
        EXPECT_EQ(f[2], "2");
        EXPECT_EQ(f[3], "265598");
    }
    // Zero rows: just the count.
    EXPECT_EQ(encode_symbol_samples(178, 5, {}), (Fields{"79", "5", "0"}));
}

TEST(TwsimMessages, SessionAndAccountMessages) {
    // The handshake reply is the one message here with no message id in front: the server version
    // itself is the first field.
    EXPECT_EQ(encode_server_version(178, "20260101 12:00:00 EST"), (Fields{"178", "20260101 12:00:00 EST"}));
    EXPECT_EQ(encode_managed_accounts({"DU111", "DU222"}), (Fields{"15", "1", "DU111,DU222"}));
    EXPECT_EQ(encode_next_valid_id(101), (Fields{"9", "1", "101"}));
    EXPECT_EQ(encode_current_time(1700000000), (Fields{"49", "1", "1700000000"}));
    EXPECT_EQ(encode_open_order_end(), (Fields{"53", "1"}));
    EXPECT_EQ(encode_position_end(), (Fields{"62", "1"}));
    EXPECT_EQ(encode_account_summary({9000, "DU111", "NetLiquidation", "246447.83", "USD"}),
              (Fields{"63", "1", "9000", "DU111", "NetLiquidation", "246447.83", "USD"}));
    EXPECT_EQ(encode_account_summary_end(9000), (Fields{"64", "1", "9000"}));
    // The recorded position: 61|3|DU…|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|-110|201.8829709|
    EXPECT_EQ(encode_position({"DU111", acme(), -110, 201.8829709}),
              (Fields{"61", "3", "DU111", "265598", "ACME", "STK", "", "0.0", "", "", "NASDAQ", "USD", "ACME", "NMS",
                      "-110", "201.8829709"}));
}

// ---- Requests ----

// The placeOrder fields of the reference's 177-178 table for a simple stock order, as three
// clients write them: our canonical form, IB's Python client and @stoqey/ib. Gated fields carry
// the version from which they exist.
struct OrderField {
    // Used as a key, not just as a label: place_order_fields looks for "faPercentage" and the
    // section test finds its insertion points by name. Renaming an entry means changing those
    // strings as well.
    const char* name;
    // The field is written when the negotiated version is at least this number. Zero marks a field
    // without a gate in these tests.
    int since;
    const char* canonical;
    const char* python;
    const char* stoqey;
};

// The rows are in wire order, so row i is fields[i + 1] at 177 and 178. The three columns must
// decode to the same order even though they write unset values differently: the Python column uses
// the largest double or integer where the others leave the field empty. "deltaNeutralContract" and
// "conditionsCount" are "0" in every column.
const OrderField kPlaceOrder[] = {
    {"orderId", 0, "101", "101", "101"},
    {"conId", 0, "0", "0", ""},
    {"symbol", 0, "ACME", "ACME", "ACME"},
    {"secType", 0, "STK", "STK", "STK"},
    {"expiry", 0, "", "", ""},
    {"strike", 0, "0.0", "0.0", ""},
    {"right", 0, "", "", ""},
    {"multiplier", 0, "", "", ""},
    {"exchange", 0, "SMART", "SMART", "SMART"},
    {"primaryExchange", 0, "", "", ""},
    {"currency", 0, "USD", "USD", "USD"},
    {"localSymbol", 0, "", "", ""},
    {"tradingClass", 0, "", "", ""},
    {"secIdType", 0, "", "", ""},
    {"secId", 0, "", "", ""},
    {"action", 0, "SELL", "SELL", "SELL"},
    {"totalQuantity", 0, "5", "5", "5"},
    {"orderType", 0, "LMT", "LMT", "LMT"},
    {"lmtPrice", 0, "123.45", "123.45", "123.45"},
    {"auxPrice", 0, "", "", ""},
    {"tif", 0, "GTC", "GTC", "GTC"},
    {"ocaGroup", 0, "", "", ""},
    {"account", 0, "DU111", "DU111", "DU111"},
    {"openClose", 0, "", "", ""},
    {"origin", 0, "0", "0", ""},
    {"orderRef", 0, "", "", ""},
    {"transmit", 0, "1", "1", "1"},
    {"parentId", 0, "0", "0", ""},
    {"blockOrder", 0, "0", "0", ""},
    {"sweepToFill", 0, "0", "0", ""},
    {"displaySize", 0, "0", "0", ""},
    {"triggerMethod", 0, "0", "0", ""},
    {"outsideRth", 0, "0", "0", ""},
    {"hidden", 0, "0", "0", ""},
    {"sharesAllocation", 0, "", "", ""},
    {"discretionaryAmt", 0, "0", "0", ""},
    {"goodAfterTime", 0, "", "", ""},
    {"goodTillDate", 0, "", "", ""},
    {"faGroup", 0, "", "", ""},
    {"faMethod", 0, "", "", ""},
    {"faPercentage", 0, "", "", ""},
    {"modelCode", 103, "", "", ""},
    {"shortSaleSlot", 0, "0", "0", ""},
    {"designatedLocation", 0, "", "", ""},
    {"exemptCode", 0, "-1", "-1", ""},
    {"ocaType", 0, "0", "0", ""},
    {"rule80A", 0, "", "", ""},
    {"settlingFirm", 0, "", "", ""},
    {"allOrNone", 0, "0", "0", ""},
    {"minQty", 0, "", "", ""},
    {"percentOffset", 0, "", "", ""},
    {"eTradeOnly", 0, "0", "0", ""},
    {"firmQuoteOnly", 0, "0", "0", ""},
    {"nbboPriceCap", 0, "", "", ""},
    {"auctionStrategy", 0, "0", "0", ""},
    {"startingPrice", 0, "", "", ""},
    {"stockRefPrice", 0, "", "", ""},
    {"delta", 0, "", "", ""},
    {"stockRangeLower", 0, "", "", ""},
    {"stockRangeUpper", 0, "", "", ""},
    {"overridePercentageConstraints", 0, "0", "0", ""},
    {"volatility", 0, "", "", ""},
    {"volatilityType", 0, "", "", ""},
    {"deltaNeutralOrderType", 0, "", "", ""},
    {"deltaNeutralAuxPrice", 0, "", "", ""},
    {"continuousUpdate", 0, "0", "0", ""},
    {"referencePriceType", 0, "", "", ""},
    {"trailStopPrice", 0, "", "", ""},
    {"trailingPercent", 0, "", "", ""},
    {"scaleInitLevelSize", 0, "", "", ""},
    {"scaleSubsLevelSize", 0, "", "", ""},
    {"scalePriceIncrement", 0, "", "", ""},
    {"scaleTable", 0, "", "", ""},
    {"activeStartTime", 0, "", "", ""},
    {"activeStopTime", 0, "", "", ""},
    {"hedgeType", 0, "", "", ""},
    {"optOutSmartRouting", 0, "0", "0", ""},
    {"clearingAccount", 0, "", "", ""},
    {"clearingIntent", 0, "", "", ""},
    {"notHeld", 0, "0", "0", ""},
    {"deltaNeutralContract", 0, "0", "0", "0"},
    {"algoStrategy", 0, "", "", ""},
    {"algoId", 0, "", "", ""},
    {"whatIf", 0, "0", "0", ""},
    {"orderMiscOptions", 0, "", "", ""},
    {"solicited", 0, "0", "0", ""},
    {"randomizeSize", 0, "0", "0", ""},
    {"randomizePrice", 0, "0", "0", ""},
    {"conditionsCount", 102, "0", "0", "0"},
    {"adjustedOrderType", 102, "", "", ""},
    {"triggerPrice", 102, "", "1.7976931348623157e+308", ""},
    {"lmtPriceOffset", 102, "", "1.7976931348623157e+308", ""},
    {"adjustedStopPrice", 102, "", "1.7976931348623157e+308", ""},
    {"adjustedStopLimitPrice", 102, "", "1.7976931348623157e+308", ""},
    {"adjustedTrailingAmount", 102, "", "1.7976931348623157e+308", ""},
    {"adjustableTrailingUnit", 102, "0", "0", ""},
    {"extOperator", 105, "", "", ""},
    {"softDollarTierName", 106, "", "", ""},
    {"softDollarTierValue", 106, "", "", ""},
    {"cashQty", 111, "", "1.7976931348623157e+308", ""},
    {"mifid2DecisionMaker", 138, "", "", ""},
    {"mifid2DecisionAlgo", 138, "", "", ""},
    {"mifid2ExecutionTrader", 139, "", "", ""},
    {"mifid2ExecutionAlgo", 139, "", "", ""},
    {"dontUseAutoPriceForHedge", 141, "0", "0", ""},
    {"isOmsContainer", 145, "0", "0", ""},
    {"discretionaryUpToLimitPrice", 148, "0", "0", ""},
    {"usePriceMgmtAlgo", 151, "", "", ""},
    {"duration", 158, "", "2147483647", ""},
    {"postToAts", 160, "", "2147483647", ""},
    {"autoCancelParent", 162, "0", "0", ""},
    {"advancedErrorOverride", 166, "", "", ""},
    {"manualOrderTime", 169, "", "", ""},
};

enum class Writer { Canonical, Python, Stoqey };

// Builds the order from one column of the table. At 178 that is the message id plus all 113 rows,
// 114 fields. At 130 it is 100 rows plus the message id, the message version and faProfile, 103
// fields.
Fields place_order_fields(int version, Writer w) {
    Fields f{"3"};
    if (version < 145) f.push_back("45");
    for (const auto& field : kPlaceOrder) {
        if (version < field.since) continue;
        f.push_back(w == Writer::Canonical ? field.canonical : w == Writer::Python ? field.python : field.stoqey);
        // faProfile has no row of its own because it ends at a version, and the since column can
        // only express a beginning. It goes in right behind faPercentage, before modelCode.
        if (std::string_view(field.name) == "faPercentage" && version < 177) f.push_back("");  // faProfile
    }
    return f;
}

TEST(TwsimRequests, PlaceOrderOfEveryClientAtEveryVersion) {
    const std::map<int, std::size_t> count = {{130, 103}, {144, 108}, {145, 108}, {163, 113}, {166, 114},
                                              {169, 115}, {176, 115}, {177, 114}, {178, 114}};
    for (const int v : kVersions) {
        for (const auto w : {Writer::Canonical, Writer::Python, Writer::Stoqey}) {
            const auto fields = place_order_fields(v, w);
            ASSERT_EQ(fields.size(), count.at(v)) << v;
            const auto o = decode_place_order(v, fields);
            // The result is dereferenced below, so a failed decode has to end the test here. The
            // message gives the version, the writer's number and the decoder's error.
            ASSERT_TRUE(o) << v << " " << static_cast<int>(w) << ": " << o.error();
            EXPECT_EQ(o->orderId, 101);
            EXPECT_EQ(o->contract.symbol, "ACME");
            EXPECT_EQ(o->action, "SELL");
            EXPECT_EQ(o->totalQuantity, 5.0);
            EXPECT_EQ(o->orderType, "LMT");
            EXPECT_EQ(o->lmtPrice, 123.45);
            EXPECT_FALSE(o->auxPrice);
            EXPECT_EQ(o->tif, "GTC");
            EXPECT_EQ(o->account, "DU111");
            EXPECT_TRUE(o->transmit);

            // The decoder must use up the fields exactly. One missing at the end is an error, and
            // so is one too many, even when it is empty, since an empty field still counts in this
            // format.
            auto shorter = fields;
            shorter.pop_back();
            EXPECT_FALSE(decode_place_order(v, shorter)) << v;
            auto longer = fields;
            longer.push_back("");
            EXPECT_FALSE(decode_place_order(v, longer)) << v;
        }
    }
}

TEST(TwsimRequests, PlaceOrderWalksTheVariableSections) {
    // Valid only at 177 and later, where neither a message version nor faProfile shifts the rows.
    // An unknown name gives 0, the slot of the message id, which the ASSERT_GT below catches as a
    // misspelt case.
    const auto index = [](const char* name) {
        for (std::size_t i = 0; i < std::size(kPlaceOrder); ++i) {
            if (std::string_view(kPlaceOrder[i].name) == name) return i + 1;  // after the message id
        }
        return std::size_t{0};
    };
    struct Case {
        const char* what;
        const char* after;  // the field whose value brings the extra fields
        const char* value;
        Fields extra;
    };
    // Each case switches on one section that the simple order leaves out. The algo case, for
    // example, sends a parameter count of 1 and then one name and value, and the price condition
    // follows a conditionsCount of 1.
    const Case cases[] = {
        {"delta-neutral order type", "deltaNeutralAuxPrice", "", {"0", "", "", "", "", "0", "0", ""}},
        {"scale price increment", "scalePriceIncrement", "0.5", {"", "", "", "0", "", "", "0"}},
        {"hedge", "hedgeType", "D", {"0.5"}},
        {"delta-neutral contract", "deltaNeutralContract", "1", {"1234", "0.5", "10.0"}},
        {"algo", "algoStrategy", "Adaptive", {"1", "adaptivePriority", "Normal"}},
        {"price condition", "conditionsCount", "1", {"1", "a", "1", "100.0", "265598", "SMART", "0", "0", "0"}},
    };
    for (const auto& c : cases) {
        auto fields = place_order_fields(178, Writer::Canonical);
        // This local variable hides the function at() used by the message tests. It is taken
        // before anything is inserted, so it also fits the fresh vector built further down.
        auto at = index(c.after);
        ASSERT_GT(at, 0u) << c.what;
        // Here the field that triggers the section is not the one the section follows:
        // deltaNeutralAuxPrice stands between the order type and the extra fields. In the other
        // cases the trigger comes directly before its section.
        if (std::string_view(c.after) == "deltaNeutralAuxPrice")
            fields[index("deltaNeutralOrderType")] = "LMT";
        else
            fields[at] = c.value;
        // For the hedge case, hedgeType is at index 76, so its one extra value goes in at 77 and
        // the rest of the order moves back by one.
        fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(at + 1), c.extra.begin(), c.extra.end());
        const auto o = decode_place_order(178, fields);
        ASSERT_TRUE(o) << c.what << ": " << o.error();
        EXPECT_EQ(o->account, "DU111") << c.what;
        // Without the extra fields, the order is one section short.
        auto bare = place_order_fields(178, Writer::Canonical);
        if (std::string_view(c.after) == "deltaNeutralAuxPrice")
            bare[index("deltaNeutralOrderType")] = "LMT";
        else
            bare[at] = c.value;
        // This is the counterpart that proves the decoder really reads the section. If it ignored
        // the trigger value, this vector would have the right length and be accepted.
        EXPECT_FALSE(decode_place_order(178, bare)) << c.what;
    }
}

TEST(TwsimRequests, PlaceOrderRejectsMalformedNumbers) {
    auto fields = place_order_fields(178, Writer::Canonical);
    fields[17] = "five";  // totalQuantity
    EXPECT_FALSE(decode_place_order(178, fields));
    fields = place_order_fields(178, Writer::Canonical);
    fields[19] = "Infinite";  // lmtPrice
    EXPECT_FALSE(decode_place_order(178, fields));
    // Version 100 still has the message version at index 1, so the quantity is at 18 here and not
    // at 17 as in the first case.
    fields = place_order_fields(100, Writer::Canonical);
    fields[18] = "1.5";  // below 101 a quantity is a whole number
    EXPECT_FALSE(decode_place_order(100, fields));
}

TEST(TwsimRequests, FixedRequestsAtEveryVersion) {
    struct Case {
        // Takes the version because two requests grow with it: contract details at 176 and
        // cancelOrder at 169. Lambdas without captures convert to these plain function pointers.
        Fields (*fields)(int version);
        // A check that uses std::get throws std::bad_variant_access if the decoder chose another
        // request type, so a wrong type fails the test in that form too.
        bool (*check)(const Request& r);
    };
    const Case cases[] = {
        {[](int) {
             return Fields{"71", "2", "2001", ""};
         },
         [](const Request& r) { return std::get<StartApi>(r).clientId == 2001; }},
        {[](int) {
             return Fields{"17", "1"};
         },
         [](const Request& r) { return std::holds_alternative<ReqManagedAccts>(r); }},
        {[](int) {
             return Fields{"8", "1", "1"};
         },
         [](const Request& r) { return std::get<ReqIds>(r).numIds == 1; }},
        {[](int) {
             return Fields{"49", "1"};
         },
         [](const Request& r) { return std::holds_alternative<ReqCurrentTime>(r); }},
        {[](int) {
             return Fields{"61", "1"};
         },
         [](const Request& r) { return std::holds_alternative<ReqPositions>(r); }},
        {[](int) {
             return Fields{"64", "1"};
         },
         [](const Request& r) { return std::holds_alternative<CancelPositions>(r); }},
        {[](int) {
             return Fields{"16", "1"};
         },
         [](const Request& r) { return std::holds_alternative<ReqAllOpenOrders>(r); }},
        {[](int) {
             return Fields{"62", "1", "9000", "All", "NetLiquidation,$LEDGER:ALL"};
         },
         [](const Request& r) {
             // The tag list must come through as one string, commas and $LEDGER:ALL included. The
             // decoder is not expected to split it.
             const auto& s = std::get<ReqAccountSummary>(r);
             return s.reqId == 9000 && s.group == "All" && s.tags == "NetLiquidation,$LEDGER:ALL";
         }},
        {[](int) {
             return Fields{"63", "1", "9000"};
         },
         [](const Request& r) { return std::get<CancelAccountSummary>(r).reqId == 9000; }},
        {[](int) {
             // The P&L and symbol search requests have no message version, so the request id comes
             // straight after the message id.
             return Fields{"92", "7", "DU111", ""};
         },
         [](const Request& r) { return std::get<ReqPnL>(r).account == "DU111"; }},
        {[](int) {
             return Fields{"93", "7"};
         },
         [](const Request& r) { return std::get<CancelPnL>(r).reqId == 7; }},
        {[](int) {
             return Fields{"94", "8", "DU111", "", "265598"};
         },
         [](const Request& r) {
             const auto& s = std::get<ReqPnLSingle>(r);
             return s.reqId == 8 && s.account == "DU111" && s.conId == 265598;
         }},
        {[](int) {
             return Fields{"95", "8"};
         },
         [](const Request& r) { return std::get<CancelPnLSingle>(r).reqId == 8; }},
        {[](int) {
             return Fields{"81", "5", "AC"};
         },
         [](const Request& r) { return std::get<ReqMatchingSymbols>(r).pattern == "AC"; }},
        {[](int v) {
             Fields f{"9", "8", "6", "0", "ACME", "STK", "", "0.0", "", "", "SMART", "", "USD", "", "", "0", "", ""};
             // The extra field is part of the expected length: 18 fields before 176 and 19 from
             // then on. Leaving it out at 176 would be rejected as a short message.
             if (v >= 176) f.push_back("");
             return f;
         },
         [](const Request& r) {
             const auto& d = std::get<ReqContractDetails>(r);
             return d.reqId == 6 && d.contract.symbol == "ACME" && d.contract.secType == "STK" &&
                    d.contract.currency == "USD";
         }},
        {[](int v) {
             Fields f{"4", "1", "102"};
             if (v >= 169) f.push_back("");
             return f;
         },
         [](const Request& r) { return std::get<CancelOrder>(r).orderId == 102; }},
    };
    for (const int v : kVersions) {
        for (const auto& c : cases) {
            const auto fields = c.fields(v);
            const auto r = decode_request(v, fields);
            ASSERT_TRUE(r) << v << " " << fields[0] << ": " << r.error();
            EXPECT_TRUE(c.check(*r)) << v << " " << fields[0];
            // Each request is also tried one field too long and one too short. For a request such
            // as {"17", "1"}, the short form is the message id alone, and that must be an error as
            // well.
            auto longer = fields;
            longer.push_back("x");
            EXPECT_FALSE(decode_request(v, longer)) << v << " " << fields[0];
            auto shorter = fields;
            shorter.pop_back();
            EXPECT_FALSE(decode_request(v, shorter)) << v << " " << fields[0];
        }
    }
}

TEST(TwsimRequests, UnknownOrMalformedMessagesAreFaults) {
    // The id is faulty in three ways: a number that is no known request, text that is not a
    // number, and no fields at all, where there is no id to read.
    EXPECT_FALSE(decode_request(178, {"999", "1"}));
    EXPECT_FALSE(decode_request(178, {"x61", "1"}));
    EXPECT_FALSE(decode_request(178, {}));
    EXPECT_FALSE(decode_request(178, {"71", "2", "two", ""}));    // client id
    // The same fields decode from 130 on in the test above. Only the negotiated version makes them
    // a fault here.
    EXPECT_FALSE(decode_request(126, {"92", "7", "DU111", ""}));  // reqPnL before 127
    // A correct reqPositions with one empty field appended. Its error must name the surplus, so
    // the test looks for that wording and not merely for a failure.
    const auto fault = decode_request(178, {"61", "1", ""});
    ASSERT_FALSE(fault);
    EXPECT_NE(fault.error().find("left over"), std::string::npos) << fault.error();
}

}  // namespace
}  // namespace ambrel::twsim
