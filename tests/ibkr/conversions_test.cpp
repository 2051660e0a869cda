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
#include "core/ibkr/streamer.hpp"
#include "core/ibkr/types.hpp"

namespace ambrel::ibkr {
namespace {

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

tws::OrderStatus status(int id, std::string text, double filled, double remaining, double average) {
    tws::OrderStatus s;
    s.orderId = id;
    s.status = std::move(text);
    s.filled = filled;
    s.remaining = remaining;
    s.avgFillPrice = average;
    return s;
}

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
        const Order o = order_from_ibkr(record, std::nullopt);
        EXPECT_EQ(o.type, c.want_type);
        EXPECT_EQ(o.side, c.want_side);
        EXPECT_EQ(o.tif, c.want_tif);
        EXPECT_EQ(o.timeInForce, c.want_tif);
        EXPECT_EQ(o.limitPrice, c.want_limit);
        EXPECT_EQ(o.orderId, "42");
        EXPECT_EQ(o.orderChainId, "42");
        EXPECT_EQ(o.account, "DU1");
        EXPECT_EQ(o.instrument, "ACME");
        EXPECT_EQ(o.quantity, 10.0);
        EXPECT_EQ(o.status, "PENDING");  // from the order state without a status
        EXPECT_FALSE(o.averagePrice || o.filledQuantity || o.remainingQuantity);
        EXPECT_FALSE(o.version || o.orderCode || o.legs || o.finalStatus || o.createdTime);
    }
}

TEST(IbkrConversions, OrderStatusFillsTheFigures) {
    const auto record = open_order(5, "LMT", 10.0);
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
    EXPECT_EQ(out.uid, "DU1-42");
    EXPECT_EQ(out.accountId, "DU1");
    ASSERT_TRUE(out.positionKey);
    EXPECT_EQ(out.positionKey->instrumentId, "42");
    EXPECT_EQ(out.positionKey->positionCode, "ACME");
    EXPECT_EQ(out.quantity, -100.0);
    EXPECT_EQ(out.cost, 5000.0);
    EXPECT_EQ(out.costBasis, 50.0);
    EXPECT_EQ(out.symbol, "ACME");
    EXPECT_FALSE(out.openCost || out.marginRate || out.time || out.userLogin);
}

TEST(IbkrConversions, SummaryLinesFoldPerAccountLastWins) {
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
    for (const auto& line : lines) add_summary_line(values, line, "U1");
    const auto m = metrics_from_summary(values);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->netLiquidation, 12345.67);
    EXPECT_EQ(m->openPl, 7.5);
    EXPECT_EQ(m->equity, 12000.0);
    EXPECT_EQ(m->dayClosedPl, 3.0);
    EXPECT_EQ(m->stockBuyingPower, std::nullopt);
    EXPECT_EQ(m->settledFunds, std::nullopt);  // requested, not used
    EXPECT_FALSE(m->availableFunds || m->initialMargin || m->maintenanceMargin || m->cashWithoutLoan || m->dayNetPl ||
                 m->dayOpenPl);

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
    EXPECT_EQ(security_type_word("IOPT").size(), 13u);
}

TEST(IbkrConversions, InstrumentFromContractDetails) {
    struct Case {
        std::string multiplier, hours;
        double tick;
        std::optional<double> want_multiplier, want_tick;
        std::string want_hours;
    };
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
    EXPECT_EQ(s, (SymbolSuggest{"7", "ACME", std::nullopt, "Stock"}));
    d.description = "Acme Industries";
    EXPECT_EQ(suggest_from_ibkr(d).description, "Acme Industries");
}

TEST(IbkrConversions, OrderIdTexts) {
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
    const std::string rejected =
        " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that TWS "
        "is running and API connections are enabled.";
    const std::string not_running = " — is TWS/Gateway running and accepting API connections?";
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
    IbkrHandle handle(std::make_shared<std::atomic<bool>>(false), nullptr, "DU1");
    struct Case {
        Result<std::string> result;
        std::string text;
    };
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
        {handle.close_position("ACME", "ACME"), "Use close_symbol_position for ACME instead"},
        // Valid requests reach the client, which is gone.
        {handle.place_order("ACME", "BUY", 1, "MARKET", 10.0, "DAY", {}, {}), "IBKR client disconnected"},
        {handle.cancel_order("DU1", "+7"), "IBKR client disconnected"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.text;
        EXPECT_EQ(c.result.error().kind(), ErrorKind::Config);
        EXPECT_EQ(c.result.error().message(), c.text);
    }
    auto locate = handle.request_short_locate("ACME", 100);
    ASSERT_FALSE(locate);
    EXPECT_EQ(locate.error().text(), "HTTP error: Short locate not supported");
    EXPECT_EQ(handle.broker_name(), "ibkr");
    EXPECT_TRUE(handle.subscribe_quotes({"ACME"}));
    EXPECT_TRUE(handle.request_order_history(0, 1));
}

// The order update stream fed by hand: which callbacks make an event, with what in it.
TEST(IbkrOrderStream, EventsPerCallback) {
    auto state = std::make_shared<tws::StreamState<tws::OrderEvent>>();
    tws::Stream<tws::OrderEvent> updates(state);
    Timings timings;
    timings.order_poll = std::chrono::milliseconds(5);
    IbkrHandle handle(std::make_shared<std::atomic<bool>>(false), nullptr, "DU1", timings);

    auto other = open_order(9, "MKT", 0.0);
    other.account = "DU2";
    state->push(status(5, "PreSubmitted", 3, 7, 10.5));      // before its openOrder: remembered
    state->push(tws::Execution{});                           // nothing
    state->push(tws::CommissionReport{});                    // nothing
    state->push(tws::Notice{5, 202, "Order Canceled", ""});  // nothing
    state->push(open_order(5, "LMT", 11.0));                 // one event, with the status's figures
    state->push(status(5, "Filled", 10, 0, 10.75));          // one event
    state->push(other);                                      // another account's order, tagged DU1
    state->push(status(77, "Submitted", 0, 1, 0));           // no record yet: nothing

    auto [tx, rx] = make_event_queue();
    std::atomic<bool> shutdown{false};
    std::thread thread([&, tx = tx] { stream_order_updates(updates, handle, tx, shutdown); });
    std::vector<event::Orders> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        if (auto e = rx.try_recv()) {
            got.push_back(std::get<event::Orders>(*e));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Switched accounts tag later events with the new one.
    handle.switch_account("DU3");
    state->push(status(9, "Submitted", 0, 10, 0));
    while (got.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        if (auto e = rx.try_recv()) got.push_back(std::get<event::Orders>(*e));
    }
    shutdown = true;
    thread.join();

    ASSERT_EQ(got.size(), 4u);
    for (const auto& e : got) ASSERT_EQ(e.orders.size(), 1u);
    EXPECT_EQ(got[0].account_id, "DU1");
    EXPECT_EQ(got[0].orders[0].orderId, "5");
    EXPECT_EQ(got[0].orders[0].status, "PENDING");
    EXPECT_EQ(got[0].orders[0].filledQuantity, 3.0);
    EXPECT_EQ(got[0].orders[0].remainingQuantity, 7.0);
    EXPECT_EQ(got[0].orders[0].averagePrice, 10.5);
    EXPECT_EQ(got[1].orders[0].status, "FILLED");
    EXPECT_EQ(got[1].orders[0].averagePrice, 10.75);
    EXPECT_EQ(got[2].account_id, "DU1");
    EXPECT_EQ(got[2].orders[0].account, "DU2");
    EXPECT_EQ(got[2].orders[0].filledQuantity, std::nullopt);
    EXPECT_EQ(got[3].account_id, "DU3");
    EXPECT_EQ(got[3].orders[0].orderId, "9");
    EXPECT_EQ(got[3].orders[0].status, "WORKING");
    EXPECT_TRUE(rx.try_recv().error() == RecvError::Empty);
}

// A dropped receiver ends the thread even while nothing arrives.
TEST(IbkrOrderStream, EndsWhenNobodyReceives) {
    auto state = std::make_shared<tws::StreamState<tws::OrderEvent>>();
    tws::Stream<tws::OrderEvent> updates(state);
    IbkrHandle handle(std::make_shared<std::atomic<bool>>(false), nullptr, "DU1");
    auto [tx, rx] = make_event_queue();
    std::atomic<bool> shutdown{false};
    std::atomic<bool> done{false};
    std::thread thread([&, tx = tx] {
        stream_order_updates(updates, handle, tx, shutdown);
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
