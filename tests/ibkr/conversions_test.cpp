// The IBKR connector's pure parts: TWS records to broker-neutral ones, the summary fold, the
// order id parser, the connection hints and the order update stream fed by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/ibkr/connect.hpp"
#include "core/ibkr/fetch.hpp"
#include "core/ibkr/handle.hpp"
#include "core/ibkr/order_ids.hpp"
#include "core/ibkr/streamer.hpp"
#include "core/ibkr/types.hpp"

namespace ambrel::ibkr {
namespace {

// A BUY of 10 ACME for the day on DU1. The limit is optional so that a test can pass both forms of
// "no limit": nullopt and the 0.0 that TWS sends. The client and permanent ids stay at their
// defaults; a test about order keys sets them itself or uses record_of. "PreSubmitted" is what
// makes an order without a status callback come out as PENDING.
tws::OpenOrder open_order(int id, std::string type, std::optional<double> limit) {
    tws::OpenOrder o;
    o.orderId = id;
    o.contract.symbol = "ACME";
    o.action = "BUY";
    o.totalQuantity = 10;
    o.orderType = std::move(type);
    o.lmtPrice = limit;
    o.tif = "DAY";
    o.account = "DU1";
    o.orderState.status = "PreSubmitted";
    return o;
}

// Leaves the client and permanent ids at their defaults, which is enough where the record and the
// status are handed over together; the stream tests, which match them by id, use status_of.
tws::OrderStatus status(int id, std::string text, double filled, double remaining, double average) {
    tws::OrderStatus s;
    s.orderId = id;
    s.status = std::move(text);
    s.filled = filled;
    s.remaining = remaining;
    s.avgFillPrice = average;
    return s;
}

// What each market-data message says of a quote: prices with their sizes (live and delayed
// tick types), sizes alone, the last trade's time, the kind of data, TWS's notices; and what it
// must not say: no price from -1, 0, NaN or infinity, no size from a negative or non-finite one,
// nothing from tick types that are not prices or sizes.
TEST(IbkrConversions, QuoteFromEveryKindOfTick) {
    using tws::MarketDataEvent;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The expected quotes set just the fields their message speaks of, and whole quotes are
    // compared, so a field filled in by mistake fails too. Prices say whether they are live or
    // delayed; the quotes for a size or a time alone leave that field at its default, even for the
    // delayed timestamp.
    PriceQuote bid;
    bid.symbol = "AAPL";
    bid.bid = 185.5;
    bid.bidSize = 300;
    bid.delayed = false;
    PriceQuote delayed_ask;
    delayed_ask.symbol = "AAPL";
    delayed_ask.ask = 185.6;
    delayed_ask.delayed = true;
    PriceQuote last_size;
    last_size.symbol = "AAPL";
    last_size.lastSize = 0;
    PriceQuote stamped;
    stamped.symbol = "AAPL";
    // TWS sends whole seconds as text and the quote holds milliseconds: "1767225600" becomes
    // 1767225600 * 1000. Text that is no number, or a number as large as 99999999999999, gives no
    // quote at all.
    stamped.time = 1767225600000;
    PriceQuote frozen;
    frozen.symbol = "AAPL";
    frozen.delayed = false;
    frozen.frozen = true;
    PriceQuote noted;
    noted.symbol = "AAPL";
    // The notice's text with its code appended in brackets: message and 354 give "... not
    // subscribed. (354)".
    noted.note = "Requested market data is not subscribed. (354)";
    const struct {
        MarketDataEvent event;
        std::optional<PriceQuote> quote;
    } cases[] = {
        {tws::TickPrice{1, tws::tick::bid, 185.5, 300.0, 1}, bid},
        {tws::TickPrice{1, tws::tick::delayed_ask, 185.6, std::nullopt, 0}, delayed_ask},
        {tws::TickPrice{1, tws::tick::bid, -1.0, 0.0, 0}, std::nullopt},
        {tws::TickPrice{1, tws::tick::ask, 0.0, 100.0, 0}, std::nullopt},
        {tws::TickPrice{1, tws::tick::last, nan, 1.0, 0}, std::nullopt},
        {tws::TickPrice{1, tws::tick::last, inf, 1.0, 0}, std::nullopt},
        {tws::TickPrice{1, 9, 180.0, 0.0, 0}, std::nullopt},  // the previous close
        {tws::TickSize{1, tws::tick::last_size, 0.0}, last_size},
        {tws::TickSize{1, tws::tick::bid_size, -5.0}, std::nullopt},
        {tws::TickSize{1, tws::tick::bid_size, inf}, std::nullopt},
        {tws::TickSize{1, tws::tick::ask_size, std::nullopt}, std::nullopt},
        {tws::TickSize{1, 8, 1000.0}, std::nullopt},  // the day's volume
        {tws::TickString{1, tws::tick::delayed_last_timestamp, "1767225600"}, stamped},
        {tws::TickString{1, tws::tick::last_timestamp, "\x1b[2J"}, std::nullopt},
        {tws::TickString{1, tws::tick::last_timestamp, "99999999999999"}, std::nullopt},
        {tws::MarketDataType{1, tws::market_data_type::frozen}, frozen},
        {tws::Notice{1, 354, "Requested market data is not subscribed.", ""}, noted},
        {tws::TickReqParams{1, 0.01, "a6", 3}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The label is the index of the variant's alternative, not the row, so all TickPrice rows
        // share one label.
        SCOPED_TRACE(c.event.index());
        EXPECT_EQ(quote_from_tick("AAPL", c.event), c.quote);
    }
}

// Known words are matched with their exact case. Any other word is passed on in upper case, so
// "submitted" becomes "SUBMITTED" and not WORKING, and an empty status stays empty.
TEST(IbkrConversions, StatusWords) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ApiPending", "PENDING"},
        {"PendingSubmit", "PENDING"},
        {"PreSubmitted", "PENDING"},
        {"Submitted", "WORKING"},
        {"Filled", "FILLED"},
        {"Cancelled", "CANCELLED"},
        {"ApiCancelled", "CANCELLED"},
        {"Inactive", "REJECTED"},
        {"PendingCancel", "PENDINGCANCEL"},
        {"submitted", "SUBMITTED"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_order_status(in), out) << in;
}

TEST(IbkrConversions, OrderFromOpenOrderRecord) {
    struct Case {
        std::string type, action, tif;
        std::optional<double> limit;
        std::string want_type, want_side, want_tif;
        std::optional<double> want_limit;
    };
    // Whether a limit of 0.0 counts depends on the type: for MKT and STP it means none, for LMT it
    // is kept as a price of 0.0 (last row). SSHORT and SLONG both become SELL. DAY, GTC, IOC and
    // GTD pass through, while OPG, FOK and an empty time in force come out as DAY. A type without
    // a translation, such as TRAIL, keeps its own word.
    const std::vector<Case> cases = {
        {"MKT", "BUY", "DAY", 0.0, "MARKET", "BUY", "DAY", std::nullopt},  // TWS's 0.0: no limit
        {"LMT", "SELL", "GTC", 12.5, "LIMIT", "SELL", "GTC", 12.5},
        {"STP", "SSHORT", "IOC", 0.0, "STOP", "SELL", "IOC", std::nullopt},
        {"STP LMT", "SLONG", "GTD", 9.75, "STOP_LIMIT", "SELL", "GTD", 9.75},
        {"TRAIL", "BUY", "OPG", std::nullopt, "TRAIL", "BUY", "DAY", std::nullopt},
        {"MKT", "BUY", "FOK", std::nullopt, "MARKET", "BUY", "DAY", std::nullopt},
        {"LMT", "BUY", "", 0.0, "LIMIT", "BUY", "DAY", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.tif);
        auto record = open_order(42, c.type, c.limit);
        record.action = c.action;
        record.tif = c.tif;
        // Both ids are set and differ from the order id 42, so the checks below can tell which of
        // the three lands in which field.
        record.clientId = 7;
        record.permId = 1376;
        const Order o = order_from_ibkr(record, std::nullopt);
        EXPECT_EQ(o.type, c.want_type);
        EXPECT_EQ(o.side, c.want_side);
        EXPECT_EQ(o.tif, c.want_tif);
        EXPECT_EQ(o.timeInForce, c.want_tif);
        EXPECT_EQ(o.limitPrice, c.want_limit);
        // Keyed by the permanent id; the API's order id is the client's own.
        EXPECT_EQ(o.orderId, "1376");
        EXPECT_EQ(o.orderChainId, "1376");
        EXPECT_EQ(o.clientOrderId, "42");
        EXPECT_EQ(o.account, "DU1");
        EXPECT_EQ(o.instrument, "ACME");
        EXPECT_EQ(o.quantity, 10.0);
        EXPECT_EQ(o.status, "PENDING");  // from the order state without a status
        // Without a status callback the fill figures must be absent, not zero: absent means not
        // known, while 0.0 filled is a fact. The check fails if any of them is set, even to 0.0.
        EXPECT_FALSE(o.averagePrice || o.filledQuantity || o.remainingQuantity);
        EXPECT_FALSE(o.version || o.orderCode || o.legs || o.finalStatus || o.createdTime);
    }
}

TEST(IbkrConversions, OrderStatusFillsTheFigures) {
    const auto record = open_order(5, "LMT", 10.0);
    // The status callback wins over the state inside the record: the record says PreSubmitted,
    // which alone would give PENDING, and "Submitted" turns it into WORKING. Of the two zeros
    // passed here, the filled quantity is kept as 0.0 and only the average price is dropped.
    const Order waiting = order_from_ibkr(record, status(5, "Submitted", 0, 10, 0));
    EXPECT_EQ(waiting.status, "WORKING");
    EXPECT_EQ(waiting.averagePrice, std::nullopt);  // 0 means no fill yet
    EXPECT_EQ(waiting.filledQuantity, 0.0);
    EXPECT_EQ(waiting.remainingQuantity, 10.0);
    const Order filled = order_from_ibkr(record, status(5, "Filled", 10, 0, 9.99));
    EXPECT_EQ(filled.status, "FILLED");
    EXPECT_EQ(filled.averagePrice, 9.99);
    EXPECT_EQ(filled.filledQuantity, 10.0);
    EXPECT_EQ(filled.remainingQuantity, 0.0);
}

TEST(IbkrConversions, PositionFromCallback) {
    tws::Position p;
    p.account = "DU1";
    p.contract.conId = 42;
    p.contract.symbol = "ACME";
    p.position = -100;
    p.avgCost = 50;
    const Position out = position_from_ibkr(p);
    // The uid joins account and contract id, so the same contract held in two accounts gives two
    // different uids.
    EXPECT_EQ(out.uid, "DU1-42");
    EXPECT_EQ(out.accountId, "DU1");
    ASSERT_TRUE(out.positionKey);
    EXPECT_EQ(out.positionKey->instrumentId, "42");
    EXPECT_EQ(out.positionKey->positionCode, "ACME");
    EXPECT_EQ(out.quantity, -100.0);
    // The cost is a magnitude: -100 at 50 gives 5000, not -5000. The short side shows only in the
    // sign of the quantity. The cost basis stays per unit.
    EXPECT_EQ(out.cost, 5000.0);
    EXPECT_EQ(out.costBasis, 50.0);
    EXPECT_EQ(out.symbol, "ACME");
    EXPECT_FALSE(out.openCost || out.marginRate || out.time || out.userLogin);
}

// A position's P&L: the unit price follows the multiplier; what TWS could not compute, or
// sent as no finite number, stays unknown and prices nothing.
TEST(IbkrConversions, PositionPnlAndItsUnitPrice) {
    const double inf = std::numeric_limits<double>::infinity();
    // The figures after the request id are position, daily, unrealized and realized P&L, then
    // market value.
    struct Case {
        const char* multiplier;
        tws::PnlSingle pnl;
        std::optional<double> price, value;
    };
    // The price is value / (position * multiplier). The long row gives 18250 / 100 = 182.5; the
    // short one -2400 / -50 = 48, as the two signs cancel; the option row 1050 / (2 * 100) = 5.25.
    // An empty or unreadable multiplier counts as 1, so "nonsense" gives 100 / 10 = 10. A position
    // of 0 has no price, as there is nothing to divide by, but its value of 0 is still reported.
    const std::vector<Case> cases = {
        {"", {1, 100.0, 12.0, 10.0, 2.0, 18250.0}, 182.5, 18250.0},
        {"1", {1, -50.0, 1.0, -4.0, 0.0, -2400.0}, 48.0, -2400.0},
        {"100", {1, 2.0, 1.0, 30.0, 0.0, 1050.0}, 5.25, 1050.0},  // two option contracts
        {"nonsense", {1, 10.0, 0.0, 0.0, 0.0, 100.0}, 10.0, 100.0},
        {"", {1, 0.0, 5.0, 0.0, 5.0, 0.0}, std::nullopt, 0.0},  // closed today
        {"", {1, 100.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::nullopt, std::nullopt},
        {"", {1, 100.0, inf, -inf, NAN, inf}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.multiplier);
        tws::Contract contract;
        contract.conId = 265598;
        contract.multiplier = c.multiplier;
        const PositionPnl out = position_pnl_from_ibkr(contract, c.pnl);
        EXPECT_EQ(out.instrumentId, "265598");
        EXPECT_EQ(out.quantity, c.pnl.pos);
        EXPECT_EQ(out.marketValue, c.value);
        EXPECT_EQ(out.price, c.price);
        // The expectation is derived from the input: a figure is set exactly when TWS sent one and
        // it is finite. The last two rows cover both ways to fail that, absent figures and
        // infinity or NaN.
        EXPECT_EQ(out.unrealizedPl.has_value(), c.pnl.unrealizedPnL && std::isfinite(*c.pnl.unrealizedPnL));
        EXPECT_EQ(out.dailyPl.has_value(), c.pnl.dailyPnL && std::isfinite(*c.pnl.dailyPnL));
        EXPECT_EQ(out.realizedPl.has_value(), c.pnl.realizedPnL && std::isfinite(*c.pnl.realizedPnL));
    }
}

TEST(IbkrConversions, SummaryLinesFoldPerAccountLastWins) {
    // The order of the lines matters: a later line for the same tag replaces the earlier one
    // whatever its currency, so -5 in BASE followed by 7.5 in USD leaves 7.5.
    const std::vector<tws::AccountSummaryLine> lines = {
        {1, "U1", "NetLiquidation", "12345.67", "USD"},
        {1, "U2", "NetLiquidation", "999", "USD"},   // another account
        {1, "U1", "AccountType", "INDIVIDUAL", ""},  // no number
        {1, "U1", "BuyingPower", "", "USD"},         // empty
        {1, "U1", "UnrealizedPnL", "-5", "BASE"},
        {1, "U1", "UnrealizedPnL", "7.5", "USD"},  // last wins
        {1, "U1", "EquityWithLoanValue", "1.2E4", "USD"},
        {1, "U1", "SettledCash", "100", "USD"},
        {1, "U1", "RealizedPnL", "3", "USD"},
    };
    std::map<std::string, double> values;
    // The whole list is folded for U1 only. The U2 line must leave no trace, or the net
    // liquidation below would be 999 instead of 12345.67.
    for (const auto& line : lines) add_summary_line(values, line, "U1");
    const auto m = metrics_from_summary(values);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->netLiquidation, 12345.67);
    EXPECT_EQ(m->openPl, 7.5);
    // Exponent notation is read as a number: "1.2E4" is 12000.
    EXPECT_EQ(m->equity, 12000.0);
    EXPECT_EQ(m->dayClosedPl, 3.0);
    // The BuyingPower line had an empty value, which counts as no line at all and not as 0.
    EXPECT_EQ(m->stockBuyingPower, std::nullopt);
    EXPECT_EQ(m->settledFunds, std::nullopt);  // requested, not used
    EXPECT_FALSE(m->availableFunds || m->initialMargin || m->maintenanceMargin || m->cashWithoutLoan || m->dayNetPl ||
                 m->dayOpenPl);

    // A fold that has seen only another account's line yields no metrics at all, rather than
    // metrics with every field absent. So "no summary yet" can be told from "a summary with gaps".
    std::map<std::string, double> none;
    add_summary_line(none, lines[1], "U1");
    EXPECT_EQ(metrics_from_summary(none), std::nullopt);
}

TEST(IbkrConversions, MetricsOfAPnlUpdate) {
    AccountMetrics summary;
    summary.equity = 100;
    summary.openPl = 1;  // replaced by the update's, even by its absence
    summary.dayClosedPl = 2;
    struct Case {
        std::optional<AccountMetrics> summary;
        tws::Pnl pnl;
        std::optional<double> open, closed, net, equity;
    };
    // The update's figures are daily, unrealized and realized P&L, in that order; they become the
    // net, open and closed values. In the first row 5, 6 and 7 therefore come out as net 5, open 6
    // and closed 7. Equity is not part of an update: it is carried over from the summary, and
    // stays unknown when there is none.
    const std::vector<Case> cases = {
        {summary, {1, 5.0, 6.0, 7.0}, 6.0, 7.0, 5.0, 100.0},
        // No realized P&L from TWS is an unknown one: the dashboard shows "--", not 0.00.
        {summary, {1, 5.0, std::nullopt, std::nullopt}, std::nullopt, std::nullopt, 5.0, 100.0},
        {std::nullopt, {1, 5.0, 6.0, std::nullopt}, 6.0, std::nullopt, 5.0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto m = metrics_from_pnl(c.summary, c.pnl);
        EXPECT_EQ(m.openPl, c.open);
        EXPECT_EQ(m.dayClosedPl, c.closed);
        EXPECT_EQ(m.dayNetPl, c.net);
        EXPECT_EQ(m.equity, c.equity);
        EXPECT_FALSE(m.settledFunds || m.dayOpenPl);
    }
}

TEST(IbkrConversions, AccountsArePaperByTheirPrefix) {
    // Only a leading "DU" in capitals marks a paper account. Lower case, a text too short to hold
    // the prefix, and "DU" further inside the id all count as live.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"DU111", true}, {"U222", false}, {"du111", false}, {"D", false}, {"XDU1", false}};
    for (const auto& [id, paper] : cases) {
        const Account a = account_from_ibkr(id);
        EXPECT_EQ(a.id, id);
        EXPECT_EQ(a.accountCode, id);
        EXPECT_EQ(a.currency, "USD");
        EXPECT_EQ(a.paperMoney, paper) << id;
        EXPECT_FALSE(a.cashType || a.tradeAssetTypes);
    }
}

TEST(IbkrConversions, SecurityTypeWords) {
    // A code without a word of its own is wrapped as Other("...") instead of being dropped. Quotes
    // and backslashes inside it are escaped, so the three characters a"b and a trailing backslash
    // come out with one extra backslash before the quote and one before the backslash.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"STK", "Stock"},
        {"OPT", "Option"},
        {"FUT", "Future"},
        {"IND", "Index"},
        {"FOP", "FuturesOption"},
        {"CASH", "ForexPair"},
        {"BAG", "Spread"},
        {"WAR", "Warrant"},
        {"BOND", "Bond"},
        {"CMDTY", "Commodity"},
        {"NEWS", "News"},
        {"FUND", "MutualFund"},
        {"CRYPTO", "Crypto"},
        {"CFD", "CFD"},
        {"IOPT", "Other(\"IOPT\")"},
        {"a\"b\\", "Other(\"a\\\"b\\\\\")"},
        {"", "Other(\"\")"},
    };
    for (const auto& [code, word] : cases) EXPECT_EQ(security_type_word(code), word) << code;
    // Counts the characters without the escapes of the literal above: 6 for Other( and 6 for
    // "IOPT" with its quotes, then 1 for the closing bracket.
    EXPECT_EQ(security_type_word("IOPT").size(), 13u);
}

TEST(IbkrConversions, InstrumentFromContractDetails) {
    struct Case {
        std::string multiplier, hours;
        double tick;
        std::optional<double> want_multiplier, want_tick;
        std::string want_hours;
    };
    // A multiplier that is empty or no number stays unknown here, unlike in the P&L conversion,
    // which then reckons with 1. A tick of 0 or below is no increment either. Trading hours only
    // gain a space after each semicolon, so "A;B;C" becomes "A; B; C"; the sessions themselves are
    // not interpreted.
    const std::vector<Case> cases = {
        {"", "A;B;C", 0.01, std::nullopt, 0.01, "A; B; C"},
        {"100", "", 0, 100.0, std::nullopt, ""},
        {"abc", "20261214:0930-20261214:1600;20261215:CLOSED", -1, std::nullopt, std::nullopt,
         "20261214:0930-20261214:1600; 20261215:CLOSED"},
    };
    for (const auto& c : cases) {
        tws::ContractDetails d;
        d.contract.conId = 265598;
        d.contract.symbol = "AAPL";
        d.contract.secType = "STK";
        d.contract.currency = "USD";
        d.contract.multiplier = c.multiplier;
        d.minTick = c.tick;
        d.longName = "APPLE INC";
        d.tradingHours = c.hours;
        const Instrument i = instrument_from_ibkr(d);
        EXPECT_EQ(i.id, "265598");
        EXPECT_EQ(i.symbol, "AAPL");
        EXPECT_EQ(i.description, "APPLE INC");
        EXPECT_EQ(i.type, "Stock");
        EXPECT_EQ(i.currency, "USD");
        EXPECT_EQ(i.multiplier, c.want_multiplier) << c.multiplier;
        EXPECT_EQ(i.priceIncrement, c.want_tick);
        EXPECT_EQ(i.tradingHours, c.want_hours);
        EXPECT_FALSE(i.subtype || i.precision || i.lotSize || i.open || i.additionalFields);
    }
}

TEST(IbkrConversions, SuggestionWithoutDescription) {
    tws::ContractDescription d;
    d.contract.conId = 7;
    d.contract.symbol = "ACME";
    d.contract.secType = "STK";
    SymbolSuggest s = suggest_from_ibkr(d);
    // A description that was never set must come out as nullopt, not as an empty string; the whole
    // struct is compared, so this also pins the id as text and the translated type.
    EXPECT_EQ(s, (SymbolSuggest{"7", "ACME", std::nullopt, "Stock"}));
    d.description = "Acme Industries";
    EXPECT_EQ(suggest_from_ibkr(d).description, "Acme Industries");
}

TEST(IbkrConversions, OrderIdTexts) {
    // One optional sign, then digits up to the end of the text, within the range of a 32-bit int:
    // 2147483647 is accepted and 2147483648 is not. Spaces are not trimmed, and a sign alone or a
    // second sign is refused. Refusing instead of clamping matters because the result names the
    // order to cancel.
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"7", 7},
        {"+7", 7},
        {"007", 7},
        {"-3", -3},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"99999999999", std::nullopt},
        {"2147483648", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"1e3", std::nullopt},
        {"++7", std::nullopt},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(parse_order_id(text), id) << "'" << text << "'";
}

TEST(IbkrConversions, ConnectionHints) {
    // Both hints start with a space and a dash, so they read on when put after the error text. A
    // text that matches neither gives an empty hint.
    const std::string rejected =
        " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that TWS "
        "is running and API connections are enabled.";
    const std::string not_running = " — is TWS/Gateway running and accepting API connections?";
    // The hints are found by a phrase inside the text, not by the whole text: the "Connection
    // refused" row has an address before the phrase and an error number after it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"failed to fill whole buffer", rejected},
        {"connection reset by peer: TWS closed the connection during the handshake", rejected},
        {"could not connect to 127.0.0.1:1: Connection refused (os error 111)", not_running},
        {"No connection could be made", not_running},
        {"Connection reset", ""},  // the tests are case-sensitive
        {"connection refused", ""},
        {"TWS did not send nextValidId within 5000 ms of startApi", ""},
        // Both kinds in one text: the rejection is tested first.
        {"connection reset after Connection refused", rejected},
    };
    for (const auto& [text, hint] : cases) EXPECT_EQ(connection_hint(text), hint) << text;
}

// Requests that are wrong fail before the client is even looked at, so they fail the same
// with no client at all.
TEST(IbkrHandleChecks, InvalidRequestsFailBeforeAnyTraffic) {
    // The null client is what proves the order of the checks: a request that fails with its own
    // message was refused before the client was looked at, and one that gets past the checks fails
    // as disconnected.
    IbkrHandle handle(std::make_shared<std::atomic<bool>>(false), nullptr, "DU1");
    struct Case {
        Result<std::string> result;
        std::string text;
    };
    // Only exact, upper-case type words are taken, so "limit" is unsupported. STOP and STOP_LIMIT
    // cannot be placed, although order_from_ibkr does produce both for orders that already exist.
    // A MARKET order with a price is not refused for it. Each call runs while the table is being
    // built, so the loop below only looks at stored results.
    const std::vector<Case> cases = {
        {handle.place_order("ACME", "BUY", 1, "LIMIT", std::nullopt, "DAY", {}, {}),
         "Limit price required for LIMIT orders"},
        {handle.place_order("ACME", "BUY", 1, "limit", 10.0, "DAY", {}, {}), "Unsupported order type: limit"},
        {handle.place_order("ACME", "BUY", 1, "STOP", 10.0, "DAY", {}, {}), "Unsupported order type: STOP"},
        {handle.place_order("ACME", "BUY", 1, "STOP_LIMIT", 10.0, "DAY", {}, {}), "Unsupported order type: STOP_LIMIT"},
        {handle.cancel_order("DU1", "abc"), "Invalid order ID: abc"},
        {handle.cancel_order("DU1", ""), "Invalid order ID: "},
        {handle.cancel_order("DU1", "+"), "Invalid order ID: +"},
        {handle.cancel_order("DU1", "99999999999"), "Invalid order ID: 99999999999"},
        {handle.close_position("ACME", "ACME"), "IBKR client disconnected"},
        // Valid requests reach the client, which is gone.
        {handle.place_order("ACME", "BUY", 1, "MARKET", 10.0, "DAY", {}, {}), "IBKR client disconnected"},
        {handle.cancel_order("DU1", "+7"), "IBKR client disconnected"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.text;
        // The disconnected rows share the Config kind with the invalid requests, so the kind alone
        // does not tell them apart; the message does.
        EXPECT_EQ(c.result.error().kind(), ErrorKind::Config);
        EXPECT_EQ(c.result.error().message(), c.text);
    }
    // Nothing reached TWS, and the footer says so.
    EXPECT_EQ(cases.back().result.error().delivery(), Delivery::NotSent);
    // These two lines go by position: the last row is the valid cancel, the one before it the
    // valid MARKET order. New rows belong above those two.
    EXPECT_EQ(cases[cases.size() - 2].result.error().delivery(), Delivery::NotSent);
    auto locate = handle.request_short_locate("ACME", 100);
    ASSERT_FALSE(locate);
    EXPECT_EQ(locate.error().text(), "HTTP error: Short locate not supported");
    EXPECT_EQ(handle.broker_name(), "ibkr");
    const auto subscribed = handle.subscribe_quotes({"ACME"});
    ASSERT_FALSE(subscribed);
    EXPECT_EQ(subscribed.error().message(), "IBKR client disconnected");
    // Asking for the order history succeeds even with no client, unlike the other requests here.
    EXPECT_TRUE(handle.request_order_history(0, 1));
}

// An openOrder with the three ids the stream matches by: client, order and permanent id. The
// account can be chosen because the event goes to the account the record names, not to the
// handle's.
tws::OpenOrder record_of(int client, int id, long long perm, std::string account = "DU1") {
    auto o = open_order(id, "LMT", 11.0);
    o.clientId = client;
    o.permId = perm;
    o.account = std::move(account);
    return o;
}

// The status callback that goes with record_of: the same three ids, so the stream can join the
// two. It names no account, which is why a status without a known record makes no event.
tws::OrderStatus status_of(int client, int id, long long perm, std::string text, double filled, double remaining,
                           double average) {
    auto s = status(id, std::move(text), filled, remaining, average);
    s.clientId = client;
    s.permId = perm;
    return s;
}

// The order update stream fed by hand: which callbacks make an event, with what in it. Orders
// are told apart by their permanent id (client 7's order 5 and client 9's order 5 are two), go
// to the account their openOrder names, and a refusal that names only an order id turns the
// order this client placed into a rejected one, with TWS's words.
TEST(IbkrOrderStream, EventsPerCallback) {
    auto state = std::make_shared<tws::StreamState<tws::OrderEvent>>();
    tws::Stream<tws::OrderEvent> updates(state);
    Timings timings;
    timings.order_poll = std::chrono::milliseconds(5);
    IbkrHandle handle(std::make_shared<std::atomic<bool>>(false), nullptr, "DU1", timings);
    // This client (id 0 without a connection) placed order 12, which TWS then refuses.
    Order placed;
    placed.instrument = "GLBX";
    placed.side = "SELL";
    placed.type = "LIMIT";
    placed.quantity = 2;
    placed.account = "DU1";
    placed.status = "PENDING";
    // TWS's refusal carries only the number 12. No openOrder for it comes before the refusal, so
    // the instrument, side and account of the rejected row can come only from what is remembered
    // here, under client 0 and order 12.
    handle.identities().remember_placed(0, 12, placed);

    // This record brings a permanent id, 1200, for an order already shown under its client's ids.
    // "Inactive" by itself would also give REJECTED, but without the reason.
    auto twice = record_of(0, 12, 1200);
    twice.orderState.status = "Inactive";
    // Fifteen callbacks make ten events. The refusal of order 12 makes two, a notice and an order
    // row; the callbacks marked as nothing, the early status and the refused cancel make none; the
    // other eight make one each. A change to this list moves the indexes used in the checks below.
    const std::vector<tws::OrderEvent> pushed = {
        status_of(7, 5, 500, "PreSubmitted", 3, 7, 10.5),  // before its openOrder: remembered
        tws::Execution{},                                  // nothing
        tws::CommissionReport{},                           // nothing
        tws::Notice{5, 202, "Order Canceled", ""},         // the status says it: nothing
        record_of(7, 5, 500),                              // with the status's figures
        status_of(7, 5, 500, "Filled", 10, 0, 10.75),
        record_of(7, 9, 900, "DU2"),  // another account's order goes to that account
        record_of(9, 5, 501),         // another client's order 5: another order
        record_of(0, 0, 601),         // two orders placed in TWS itself, both order id 0
        record_of(0, 0, 602),
        status_of(7, 77, 7700, "Submitted", 0, 1, 0),  // no record yet: nothing
        tws::Notice{12, 201, "Order rejected - reason:\x1b]0;pwned\x07 no", ""},
        tws::Notice{13, 399, "Order message: outside regular hours", ""},
        tws::Notice{14, 10148, "OrderId 14 cannot be cancelled", ""},  // the cancel call answers it
        twice,  // TWS follows the refusal with the order as Inactive: still one row, still the reason
    };
    // Everything is queued before the thread starts, so the order of the events does not depend on
    // timing.
    for (const auto& e : pushed) state->push(e);

    auto [tx, rx] = make_event_queue();
    std::atomic<bool> shutdown{false};
    // tx is copied by name because a structured binding cannot be captured by plain [&] in C++17.
    // The outer tx stays alive after the thread has ended, so the queue still has a sender when it
    // is checked for being empty.
    std::thread thread([&, tx = tx] { stream_order_updates(updates, handle, tx, shutdown); });
    std::vector<BrokerEvent> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls with a deadline instead of blocking, so a missing event fails the count below rather
    // than hanging the test.
    while (got.size() < 10 && std::chrono::steady_clock::now() < deadline) {
        if (auto e = rx.try_recv()) {
            got.push_back(std::move(*e));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Leaves time for an event too many to arrive; without this wait the check for an empty queue
    // could pass before a surplus event was sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The flag has to be set before the join, which otherwise waits for a loop that has not been
    // told to stop.
    shutdown = true;
    thread.join();
    EXPECT_TRUE(rx.try_recv().error() == RecvError::Empty);

    // An assertion and not an expectation, because the checks below index into got.
    ASSERT_EQ(got.size(), 10u);
    // Gives the order event at an index and checks that it holds exactly one order. It returns a
    // reference into got, so got must stay unchanged from here on. ADD_FAILURE is used because the
    // ASSERT macros return without a value, which does not compile in a lambda that returns one.
    const auto orders = [&](std::size_t i) -> const event::Orders& {
        EXPECT_TRUE(std::holds_alternative<event::Orders>(got[i])) << i;
        static const event::Orders none;
        const auto* o = std::get_if<event::Orders>(&got[i]);
        if (o == nullptr || o->orders.size() != 1) {
            ADD_FAILURE() << "event " << i << " is not one order";
            return none;
        }
        return *o;
    };
    const auto notice = [&](std::size_t i) {
        const auto* n = std::get_if<event::Notice>(&got[i]);
        return n ? n->text : std::string("(not a notice)");
    };
    EXPECT_EQ(orders(0).account_id, "DU1");
    EXPECT_EQ(orders(0).orders[0].orderId, "500");
    EXPECT_EQ(orders(0).orders[0].orderChainId, "500");
    EXPECT_EQ(orders(0).orders[0].clientOrderId, "5");
    EXPECT_EQ(orders(0).orders[0].status, "PENDING");
    // The figures come from the status that arrived before the record: 3 filled and 7 remaining of
    // 10. The record itself carries none.
    EXPECT_EQ(orders(0).orders[0].filledQuantity, 3.0);
    EXPECT_EQ(orders(0).orders[0].remainingQuantity, 7.0);
    EXPECT_EQ(orders(0).orders[0].averagePrice, 10.5);
    // Made from a status alone: the stream joins it to the record it kept for order 500.
    EXPECT_EQ(orders(1).orders[0].orderId, "500");
    EXPECT_EQ(orders(1).orders[0].status, "FILLED");
    EXPECT_EQ(orders(1).orders[0].averagePrice, 10.75);
    EXPECT_EQ(orders(2).account_id, "DU2");
    EXPECT_EQ(orders(2).orders[0].orderId, "900");
    EXPECT_EQ(orders(3).orders[0].orderId, "501");
    // Both orders have the number 5. Matching by that number alone would give this one the 10
    // filled of client 7's order.
    EXPECT_EQ(orders(3).orders[0].filledQuantity, std::nullopt);  // not client 7's status
    // Only whoever placed an order can cancel it: this handle is client 0, which is TWS's id.
    EXPECT_EQ(orders(3).orders[0].placedBy, "API client 9");
    EXPECT_EQ(orders(4).orders[0].orderId, "601");
    // Client 0 is this handle's own id, so there is nobody else to name.
    EXPECT_EQ(orders(4).orders[0].placedBy, std::nullopt);
    EXPECT_EQ(orders(5).orders[0].orderId, "602");
    // The notice names the instrument because order 12 is remembered. Order 13 is not known, so
    // its notice further down has the number only. TWS's text comes through unchanged, with the
    // code added at the end.
    EXPECT_EQ(notice(6), "Order 12 GLBX rejected: Order rejected - reason:\x1b]0;pwned\x07 no (TWS error 201)");
    const Order& rejected = orders(7).orders[0];
    EXPECT_EQ(orders(7).account_id, "DU1");
    // No permanent id was known when the refusal came, so the key is client and order id, "0/12".
    EXPECT_EQ(rejected.orderId, "0/12");
    EXPECT_EQ(rejected.instrument, "GLBX");
    EXPECT_EQ(rejected.status, "REJECTED");
    EXPECT_EQ(rejected.rejectReason, "Order rejected - reason:\x1b]0;pwned\x07 no (TWS error 201)");
    EXPECT_EQ(notice(8), "Order 13: Order message: outside regular hours (TWS error 399)");
    // The late record has permanent id 1200 but must keep the key "0/12"; under "1200" the same
    // order would appear as a second row.
    EXPECT_EQ(orders(9).orders[0].orderId, "0/12");
    EXPECT_EQ(orders(9).orders[0].status, "REJECTED");
    EXPECT_EQ(orders(9).orders[0].rejectReason, rejected.rejectReason);
}

// The key of an order: its permanent id; the ids of its client while it has none, kept once
// given; orders placed in TWS (order id 0) apart by their permanent ids.
TEST(IbkrOrderStream, OrderKeys) {
    // key_of remembers what it is given, so these calls build on each other and their order
    // matters.
    OrderIdentities ids;
    EXPECT_EQ(ids.key_of(7, 5, 500), "500");
    // A permanent id of 0 means none was sent. The ids 7 and 5 were seen with 500 just before, so
    // the order is still found.
    EXPECT_EQ(ids.key_of(7, 5, 0), "500");
    EXPECT_EQ(ids.key_of(9, 5, 501), "501");
    EXPECT_EQ(ids.key_of(0, 0, 601), "601");
    EXPECT_EQ(ids.key_of(0, 0, 602), "602");
    // Client 0 with order id 0 is shared by several orders, so that pair must not be tied to the
    // last permanent id seen: 601 still gives "601" after 602.
    EXPECT_EQ(ids.key_of(0, 0, 601), "601");
    EXPECT_EQ(ids.key_of(7, 6, 0), "7/6");
    // The key was handed out before the permanent id was known and stays as it is. The 700 is
    // still learned: the next call finds the same order by it alone, with other client and order
    // ids.
    EXPECT_EQ(ids.key_of(7, 6, 700), "7/6");
    EXPECT_EQ(ids.key_of(0, 0, 700), "7/6");
    // The way back from a key to the ids of the client that placed the order. A plain order id
    // such as "5" is not a key, since clients 7 and 9 both have an order 5.
    const auto target = ids.target_of("500");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->clientId, 7);
    EXPECT_EQ(target->orderId, 5);
    EXPECT_FALSE(ids.target_of("5"));
}

// The kind decides what the stream sends, as the test above shows: a rejection makes a notice and
// a rejected row, information makes a notice only, and a confirmation or a refused cancel makes no
// event. Putting a code in the wrong group would mark a live order as rejected or hide a refusal.
TEST(IbkrOrderStream, WhatANoticeMeansForItsOrder) {
    const std::vector<std::pair<int, OrderNoticeKind>> cases = {
        {201, OrderNoticeKind::Rejected},        {321, OrderNoticeKind::Rejected},
        {103, OrderNoticeKind::Rejected},        {110, OrderNoticeKind::Rejected},
        {434, OrderNoticeKind::Rejected},        {200, OrderNoticeKind::Rejected},
        {10147, OrderNoticeKind::CancelRefused}, {10148, OrderNoticeKind::CancelRefused},
        {161, OrderNoticeKind::CancelRefused},   {202, OrderNoticeKind::Confirmation},
        {399, OrderNoticeKind::Information},     {404, OrderNoticeKind::Information},
        {2109, OrderNoticeKind::Information},
    };
    for (const auto& [code, kind] : cases) EXPECT_EQ(order_notice_kind(code), kind) << code;
}

// A dropped receiver ends the thread even while nothing arrives.
TEST(IbkrOrderStream, EndsWhenNobodyReceives) {
    // Nothing is ever pushed into this state, so the loop cannot rely on a failed send to learn
    // that the receiver is gone.
    auto state = std::make_shared<tws::StreamState<tws::OrderEvent>>();
    tws::Stream<tws::OrderEvent> updates(state);
    IbkrHandle handle(std::make_shared<std::atomic<bool>>(false), nullptr, "DU1");
    auto [tx, rx] = make_event_queue();
    std::atomic<bool> shutdown{false};
    std::atomic<bool> done{false};
    std::thread thread([&, tx = tx] {
        stream_order_updates(updates, handle, tx, shutdown);
        // Set only after the stream function has returned, so the test can wait for the end with a
        // deadline; a bare join would hang if the loop went on.
        done = true;
    });
    { auto dropped = std::move(rx); }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done);
    shutdown = true;  // lets a thread that did not end stop, so the test itself ends
    thread.join();
}

}  // namespace
}  // namespace ambrel::ibkr
