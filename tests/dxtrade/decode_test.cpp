/*
 * Feeds JSON literals to the push decoder and checks its stages: from an envelope to a typed
 * message, and on to events. The big table covers the whole path and compares events as text; the
 * account and order tests take one message variant out and look at its fields. The short locate
 * tests skip the envelope and run a body through decoding and then conversion. Conversion receives
 * the current time as an argument, so its results are fixed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util/time.hpp"
#include "tests/dxtrade/push_helpers.hpp"
#include "tests/json_fixture.hpp"

namespace ambrel::dxtrade {
namespace {

using test::envelope_events;
using V = std::vector<std::string>;

// The decoded message of one envelope text (the frame must hold exactly one).
DxTradeMessage message_of(const std::string& envelope) {
    auto f = parse_atmosphere_frame(envelope);
    EXPECT_EQ(f.messages.size(), 1u) << envelope;
    // EXPECT_EQ records a failure but does not return, so the empty list has to be handled here:
    // indexing it would be undefined. Unhandled is none of the variants the callers ask for.
    return f.messages.empty() ? DxTradeMessage{msg::Unhandled{}} : std::move(f.messages[0]);
}

TEST(PushDecoding, EnvelopesToEvents) {
    // An empty list means that the envelope gives no event. A member of the wrong type drops the
    // whole message: the ORDERS row with one bad version loses its good order too. A quote or
    // trade entry without a symbol is skipped alone and its neighbours stay. ACCOUNT_SWITCHED
    // gives an event even without a usable id, with the empty text in its place. Numeric ids turn
    // into text, and the last price of a quote comes from markPrice.
    const std::pair<std::string, V> cases[] = {
        // accounts
        {R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":7,"paperMoney":true},
            "availableAccounts":[{"id":7},{"id":"B-2","accountCode":"B2"}]}})",
         {"Accounts[7,B-2] current=7"}},
        {R"({"type":"ACCOUNTS","body":{}})", {"Accounts[] current=-"}},
        {R"({"type":"ACCOUNTS","body":{"availableAccounts":null,"currentAccount":null}})", {"Accounts[] current=-"}},
        {R"({"type":"ACCOUNTS","body":{"availableAccounts":[{"accountCode":"no id"}]}})", {}},
        {R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A","paperMoney":"yes"}}})", {}},
        {R"({"type":"ACCOUNTS","body":[]})", {}},
        {R"({"type":"ACCOUNTS"})", {}},
        // account switch: only a string accountId inside the body counts
        {R"({"type":"ACCOUNT_SWITCHED","accountId":"ENV","body":{"accountId":"B"}})", {"AccountSwitched(B)"}},
        {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":7}})", {"AccountSwitched()"}},
        {R"({"type":"ACCOUNT_SWITCHED","body":"B"})", {"AccountSwitched()"}},
        {R"({"type":"ACCOUNT_SWITCHED"})", {"AccountSwitched()"}},
        // metrics
        {R"({"type":"ACCOUNT_METRICS","accountId":12,"body":{"allMetrics":{"equity":5}}})",
         {"Metrics(12) equity=Some(5.0)"}},
        {R"({"type":"ACCOUNT_METRICS","accountId":"A","body":{}})", {}},
        {R"({"type":"ACCOUNT_METRICS","accountId":"A","body":{"allMetrics":null}})", {}},
        {R"({"type":"ACCOUNT_METRICS","accountId":"A","body":{"allMetrics":{"equity":"5"}}})", {}},
        // orders and positions; an absent accountId gives the empty text
        {R"({"type":"ORDERS","accountId":"A","body":[{"orderId":1},{"orderId":"2"}]})", {"Orders(A) n=2"}},
        {R"({"type":"ORDERS","body":[]})", {"Orders() n=0"}},
        {R"({"type":"ORDERS","accountId":"A","body":[{"orderId":1},{"version":1.5}]})", {}},
        {R"({"type":"ORDERS","accountId":"A","body":{"orderId":1}})", {}},
        {R"({"type":"POSITIONS","accountId":null,"body":[{"symbol":"X","quantity":-3}]})", {"Positions() n=1"}},
        {R"({"type":"POSITIONS","accountId":"A","body":[{"quantity":"3"}]})", {}},
        // instruments
        {R"({"type":"INSTRUMENTS","body":[{"id":1,"symbol":"A"},{"id":2,"symbol":"B"}]})", {"Instruments n=2"}},
        {R"({"type":"INSTRUMENTS","body":[{"additionalFields":{"x":1}}]})", {}},
        // quotes, trades, summaries
        {R"({"type":"QUOTE","body":[{"symbol":"A","bid":1,"ask":1.5,"markPrice":1.25,"date":1700000000000},
            {"bid":9}]})",
         {"Price(A) bid=Some(1.0) ask=Some(1.5) last=Some(1.25) time=1700000000000"}},
        {R"({"type":"QUOTE","body":[{"symbol":"A","date":1.5}]})", {}},
        {R"({"type":"QUOTE","body":[{"symbol":"A","bid":"1"}]})", {}},
        {R"({"type":"QUOTE","body":{"symbol":"A"}})", {}},
        {R"({"type":"QUOTE","body":[]})", {}},
        {R"({"type":"TRADE","body":[{"symbol":"T","last":10.5,"volume":100,"quantity":5,"time":42,
            "lastDirection":1},{"last":1}]})",
         {"Price(T) bid=None ask=None last=Some(10.5) time=42"}},
        {R"({"type":"TRADE","body":[{"symbol":"T","volume":1.5}]})", {}},
        {R"({"type":"SUMMARY","body":[{"symbol":"S","dayHigh":1,"openInterest":5}]})", {}},
        {R"({"type":"SUMMARY","body":{}})", {}},
        // short locates
        {R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["D1","D2"]}})",
         {"Destinations[\"D1\", \"D2\"]"}},
        {R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{}})", {"Destinations[]"}},
        {R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":[1]}})", {}},
        {R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"L1","status":"OFFER"}})", {"Locate(L1) Quoted"}},
        {R"({"type":"SHORT_LOCATE_QUOTE","body":{"requestId":"R1"}})", {"Locate(R1) Pending"}},
        {R"({"type":"SHORT_LOCATE_STATUS","body":{"id":"L1","status":"offer"}})", {"Locate(L1) Pending"}},
        {R"({"type":"SHORT_LOCATE_REQUEST","body":{"symbol":"X"}})", {}},
        {R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"L1","quantity":1.5}})", {}},
        // names are case-sensitive; unknown types and non-envelopes yield nothing
        {R"({"type":"quote","body":[{"symbol":"A","bid":1}]})", {}},
        {R"({"type":"NEWS","body":{}})", {}},
        {R"({"body":[]})", {}},
        {R"({"type":5})", {}},
        {R"(["type","QUOTE"])", {}},
    };
    for (const auto& [envelope, events] : cases) EXPECT_EQ(envelope_events(envelope), events) << envelope;
}

TEST(PushDecoding, AccountsAreNormalizedMemberByMember) {
    auto m = message_of(R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":12.5,"accountCode":"C","paperMoney":false,
        "cashType":"MARGIN","tradeAssetTypes":["STOCK","OPTION"],"currency":"USD","extra":1}}})");
    // std::get_if points into m, so m has to outlive list. It gives null for another variant,
    // which the assert catches before the access.
    auto* list = std::get_if<msg::AccountList>(&m);
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->current);
    const Account a = into_normalized(*list->current);
    // The numeric id 12.5 becomes text, and the unknown member extra does not disturb decoding.
    EXPECT_EQ(a, (Account{"12.5", "C", "MARGIN", std::vector<std::string>{"STOCK", "OPTION"}, "USD", false}));
}

TEST(PushDecoding, OrderCompletionRules) {
    // The orders separate filling in from leaving alone: the first lacks the members that can be
    // derived, the second has its own account and instrument, the third its own side, tif and
    // times, and the fourth has neither a quantity nor a usable instrument.
    auto m = message_of(R"({"type":"ORDERS","accountId":"ACC","body":[
        {"orderId":1,"quantity":-100,"instruments":{"MSFT":{},"AAPL":{},"ZZ":1},"timeInForce":"GTC",
         "createdTime":1700000000123,"lastFillTime":0,"modifiedTime":1000},
        {"orderId":2,"quantity":0,"modifiedTime":-1000,"account":"OWN","instrument":"KEEP","instruments":{"A":1}},
        {"orderId":3,"side":"SELL","quantity":5,"tif":"DAY","timeInForce":"GTC","issueTime":"i","transactionTime":"t",
         "createdTime":5,"modifiedTime":5,"instruments":{}},
        {"orderId":4,"instruments":[1]}]})");
    auto* list = std::get_if<msg::OrderList>(&m);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->orders.size(), 4u);
    const Order& a = list->orders[0];
    EXPECT_EQ(a.account, "ACC");
    // The first name in alphabetical order is taken, not the first in the text: MSFT stands before
    // AAPL in the JSON.
    EXPECT_EQ(a.instrument, "AAPL");
    // The sign of the quantity gives the side: -100 is a sale, and the 0 of the next order counts
    // as a buy.
    EXPECT_EQ(a.side, "SELL");
    EXPECT_EQ(a.tif, "GTC");
    // Times arrive in milliseconds and lose their fraction: 1700000000123 is written as second
    // 1700000000.
    EXPECT_EQ(a.issueTime, "2023-11-14T22:13:20Z");
    // A zero is a real time, the epoch, and not a missing one.
    EXPECT_EQ(a.transactionTime, "1970-01-01T00:00:00Z");  // lastFillTime wins over modifiedTime
    const Order& b = list->orders[1];
    EXPECT_EQ(b.account, "OWN");
    EXPECT_EQ(b.instrument, "KEEP");
    EXPECT_EQ(b.side, "BUY");
    EXPECT_FALSE(b.tif);
    EXPECT_FALSE(b.issueTime);
    EXPECT_EQ(b.transactionTime, "1969-12-31T23:59:59Z");
    const Order& c = list->orders[2];
    EXPECT_EQ(c.side, "SELL");
    EXPECT_EQ(c.tif, "DAY");
    EXPECT_EQ(c.issueTime, "i");
    EXPECT_EQ(c.transactionTime, "t");
    EXPECT_FALSE(c.instrument);
    const Order& d = list->orders[3];
    EXPECT_FALSE(d.instrument);
    // Without a quantity there is no sign to read, so the side stays unset instead of becoming
    // BUY.
    EXPECT_FALSE(d.side);

    // Without an account id nothing is filled in.
    auto bare = message_of(R"({"type":"ORDERS","body":[{"orderId":1}]})");
    EXPECT_FALSE(std::get<msg::OrderList>(bare).orders[0].account);
    EXPECT_EQ(std::get<msg::OrderList>(bare).account_id, "");
}

TEST(PushDecoding, ValueToString) {
    // Strings lose their quotes, and objects and arrays are written back as compact JSON. 1.0
    // keeps its fraction and does not turn into 1. A JSON null gives the empty text, as a missing
    // value does below.
    const std::pair<std::string, std::string> cases[] = {
        {"null", ""},   {"\"ab\"", "ab"}, {"12", "12"},        {"-3", "-3"},
        {"2.5", "2.5"}, {"true", "true"}, {"[1, 2]", "[1,2]"}, {"{\"a\": 1}", "{\"a\":1}"},
        {"1.0", "1.0"},
    };
    for (const auto& [json, text] : cases) {
        test::Parsed p(json);
        ASSERT_TRUE(p.ok()) << json;
        EXPECT_EQ(value_to_string(p.root()), text) << json;
    }
    EXPECT_EQ(value_to_string(std::nullopt), "");
}

TEST(ShortLocates, StatusTable) {
    using S = ShortLocateStatus;
    // The match is on the whole text and its case: REJECTED_BY_USER is Declined while REJECTED is
    // Failed, and lower-case accepted is not recognised. Such a text, an empty one and a missing
    // one fall back to Pending.
    const std::pair<std::optional<std::string>, S> cases[] = {
        {"PENDING", S::Pending},
        {"SUBMITTED", S::Pending},
        {"PROCESSING", S::Pending},
        {"QUOTED", S::Quoted},
        {"OFFER", S::Quoted},
        {"AVAILABLE", S::Quoted},
        {"ACCEPTED", S::Accepted},
        {"FILLED", S::Accepted},
        {"CONFIRMED", S::Accepted},
        {"DECLINED", S::Declined},
        {"REJECTED_BY_USER", S::Declined},
        {"EXPIRED", S::Expired},
        {"TIMEOUT", S::Expired},
        {"FAILED", S::Failed},
        {"REJECTED", S::Failed},
        {"ERROR", S::Failed},
        {"accepted", S::Pending},
        {"", S::Pending},
        {std::nullopt, S::Pending},
    };
    for (const auto& [text, status] : cases)
        EXPECT_EQ(normalize_short_locate_status(text), status) << text.value_or("-");
}

// Runs one body through decoding and conversion and records a failure if either gives nothing. The
// fixed default of now is 2023-11-14T22:13:20Z, so a creation time filled in from it can be
// checked.
ShortLocateRequest convert(const std::string& body_json, std::int64_t now = 1700000000000) {
    test::Parsed p(body_json);
    EXPECT_TRUE(p.ok());
    auto body = decode_short_locate_body(p.root());
    EXPECT_TRUE(body) << body_json;
    auto r = to_short_locate_request(*body, now);
    EXPECT_TRUE(r) << body_json;
    return r.value_or(ShortLocateRequest{});
}

TEST(ShortLocates, ConversionRules) {
    auto a = convert(R"({"requestId":"R","symbol":"GME","destination":"D","quantity":300,"availableQuantity":500,
                        "rate":0.02,"createdTime":0})");
    EXPECT_EQ(a.id, "R");
    EXPECT_EQ(a.symbol, "GME");
    EXPECT_EQ(a.quantity, 300);
    EXPECT_EQ(a.createdAt, "1970-01-01T00:00:00Z");
    ASSERT_TRUE(a.quote);
    EXPECT_EQ(a.quote->availableQuantity, 500);
    EXPECT_DOUBLE_EQ(a.quote->ratePerShare, 0.02);
    // Without a totalCost the total is the available quantity times the rate: 500 * 0.02 = 10.0.
    // The requested 300 would give 6.0.
    EXPECT_DOUBLE_EQ(a.quote->totalCost, 10.0);
    EXPECT_EQ(a.quote->expiresAt, "");

    auto b = convert(R"({"id":"I","requestId":"R","requestedQuantity":7,"quantity":9,"ratePerShare":0.5,
                        "rate":9,"expirationTime":0})");
    // Where both spellings are present, id wins over requestId, requestedQuantity over quantity
    // and ratePerShare over rate.
    EXPECT_EQ(b.id, "I");
    EXPECT_EQ(b.quantity, 7);
    EXPECT_EQ(b.symbol, "");
    ASSERT_TRUE(b.quote);
    EXPECT_EQ(b.quote->availableQuantity, 7);  // falls back to the requested quantity
    EXPECT_DOUBLE_EQ(b.quote->ratePerShare, 0.5);
    EXPECT_DOUBLE_EQ(b.quote->totalCost, 3.5);
    EXPECT_EQ(b.quote->expiresAt, "1970-01-01T00:00:00Z");
    EXPECT_EQ(b.createdAt, "2023-11-14T22:13:20Z");  // the current time stands in

    auto c = convert(R"({"id":"I","totalCost":99,"expiresAt":"soon"})");
    // A total and an expiry alone do not make a quote. The rate in b or the available quantity in
    // d is enough for one.
    EXPECT_FALSE(c.quote);
    EXPECT_EQ(c.quantity, 0);

    auto d = convert(R"({"id":"I","availableQuantity":10,"totalCost":1.25,"expiresAt":"later","expirationTime":0})");
    ASSERT_TRUE(d.quote);
    // The missing rate becomes 0.0, and a total from the body is kept as sent, where multiplying
    // would give 10 * 0.0 = 0. The text in expiresAt likewise wins over expirationTime.
    EXPECT_DOUBLE_EQ(d.quote->ratePerShare, 0.0);
    EXPECT_DOUBLE_EQ(d.quote->totalCost, 1.25);
    EXPECT_EQ(d.quote->expiresAt, "later");

    test::Parsed none(R"({"symbol":"X"})");
    // The body decodes, but with neither id nor requestId there is nothing to identify the request
    // by, so conversion gives no value.
    EXPECT_FALSE(to_short_locate_request(*decode_short_locate_body(none.root()), 0));
}

}  // namespace
}  // namespace ambrel::dxtrade
