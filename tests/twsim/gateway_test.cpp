// The gateway's behaviour without sockets: handshake, session start, the order flow, accounts.
#include <gtest/gtest.h>

#include <set>

#include "tools/sim/scenario.hpp"
#include "tools/twsim/demo_scenario.hpp"
#include "tools/twsim/gateway.hpp"

namespace ambrel::twsim {
namespace {

// Milliseconds since 1970, which is 08:00 UTC on 15 January 2027. Time reaches the gateway as an
// argument, so the tests move it by adding to this value and never sleep.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Each test starts with its own gateway, and make() swaps in another with different options. The
// swap forgets everything: connections, client ids, orders and order ids. The helpers hand back
// what the gateway queued, so a test reads the answer to one step at a time.
class TwsimGateway : public ::testing::Test {
protected:
    TwsimGateway() { make({}); }

    // Taken by value because tick_ms is overwritten; whatever a test sets there has no effect.
    void make(GatewayOptions options) {
        options.tick_ms = 0;
        // The scenario is parsed afresh for each gateway, so fills in one case do not change
        // positions or cash in the next.
        m_gateway = std::make_unique<Gateway>(*sim::parse_scenario(kDemoScenario, "demo.toml"), options, kNow);
    }

    // Version handshake and startApi; what the gateway sent is dropped unless kept.
    std::vector<Outgoing> connect(std::uint64_t conn, std::int64_t client_id, std::string_view range = "v100..178") {
        // The range has to overlap what the gateway speaks, otherwise this check fails and the
        // session never starts.
        EXPECT_TRUE(m_gateway->handshake(conn, range, kNow).version);
        EXPECT_FALSE(m_gateway->request(conn, {"71", "2", std::to_string(client_id), ""}, kNow));
        // Holds the handshake reply as well as the session start: index 0 is the version, and by
        // default 1 is the account list and 2 the next order id.
        return m_gateway->take_outbox();
    }

    // For requests that keep to the protocol. A refusal such as an unknown symbol is an ordinary
    // error message in the result, while a fault means the client broke the protocol and fails the
    // test. The result covers every connection, not just the one that sent.
    std::vector<Outgoing> send(std::uint64_t conn, const Fields& fields) {
        const auto fault = m_gateway->request(conn, fields, kNow);
        EXPECT_FALSE(fault) << *fault;
        return m_gateway->take_outbox();
    }

    // Message id and, for orderStatus/openOrder/error, the status or code: "5:PreSubmitted".
    static std::vector<std::string> summary(const std::vector<Outgoing>& out, std::uint64_t conn = 1) {
        std::vector<std::string> s;
        for (const auto& o : out) {
            // One request can make the gateway write to several clients, so the messages of the
            // others are left out here.
            if (o.connection != conn) continue;
            const auto& f = o.fields;
            // The status sits at a different place in each message. Index 93 for openOrder belongs
            // to a session at 178, which is what the tests that look at order flow use. The
            // handshake reply has no message number, so its version stands in for one and shows as
            // "178".
            if (f[0] == "3")
                s.push_back("3:" + f[2]);
            else if (f[0] == "5")
                s.push_back("5:" + f[93]);
            else if (f[0] == "4")
                s.push_back("4:" + f[3]);
            else
                s.push_back(f[0]);
        }
        return s;
    }

    // Builds the 114 fields of version 178, so it suits connections at that version. The encoder
    // writes "0" in many places that stay empty here, for instance at index 2; the gateway has to
    // read both spellings as the default.
    static Fields order(std::int64_t id, const char* symbol, const char* action, const char* qty, const char* type,
                        const char* limit, const char* tif = "DAY", const char* account = "DU1234567") {
        // A 178 placeOrder in the community clients' style: empty for every default.
        Fields f(114, "");
        f[0] = "3";
        f[1] = std::to_string(id);
        f[3] = symbol;
        f[4] = "STK";
        f[9] = "SMART";
        f[11] = "USD";
        f[16] = action;
        f[17] = qty;
        f[18] = type;
        f[19] = limit;
        f[21] = tif;
        f[23] = account;
        f[27] = "1";
        f[81] = "0";
        f[89] = "0";
        return f;
    }

    // Replaced as a whole by make(), so a reference into the old gateway does not outlive that
    // call.
    std::unique_ptr<Gateway> m_gateway;
};

TEST_F(TwsimGateway, VersionNegotiation) {
    struct Case {
        int max;
        const char* client;
        std::optional<int> version;
    };
    // The agreed version is the lower of the two maximums, provided it lies in both ranges: 178
    // against v100..145 or 145 against v100..178 would both give 145. With a maximum of 130 and a
    // client starting at 157 nothing is left. A word after the range is ignored, but a missing v,
    // a reversed range or text in place of numbers is refused.
    const Case cases[] = {
        {178, "v100..178", 178},
        {145, "v100..178", 145},
        {178, "v100..193", 178},
        {178, "v100..178 +PACEAPI", 178},
        {178, "v150", 150},
        {178, "v179..200", std::nullopt},
        {178, "v38..99", std::nullopt},
        {130, "v157..178", std::nullopt},
        {178, "100..178", std::nullopt},
        {178, "v178..100", std::nullopt},
        {178, "vx..y", std::nullopt},
    };
    for (const auto& c : cases) {
        GatewayOptions o;
        o.max_version = c.max;
        make(o);
        // Connection 1 can be used for every case because each one has a new gateway.
        const auto h = m_gateway->handshake(1, c.client, kNow);
        EXPECT_EQ(h.version, c.version) << c.client << " against " << c.max;
        const auto out = m_gateway->take_outbox();
        // Success sends a single message of two fields, version and time. Refusal sends nothing
        // and explains itself in the fault text.
        if (c.version) {
            ASSERT_EQ(out.size(), 1u);
            ASSERT_EQ(out[0].fields.size(), 2u);
            EXPECT_EQ(out[0].fields[0], std::to_string(*c.version));
            // Compares the date alone, so the test does not depend on how the time of day and the
            // zone are written.
            EXPECT_TRUE(out[0].fields[1].starts_with("20270115 ")) << out[0].fields[1];
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_FALSE(h.fault.empty());
        }
    }
}

TEST_F(TwsimGateway, SessionStartSendsAccountsIdsAndFarmNotices) {
    // The three entries starting with 4 are notices that travel as error messages; a client that
    // took every such message for a failure would give up on a healthy session.
    EXPECT_EQ(summary(connect(1, 7)), (std::vector<std::string>{"178", "15", "9", "4:2104", "4:2106", "4:2158"}));
    GatewayOptions o;
    o.ids_before_accounts = true;
    make(o);
    EXPECT_EQ(summary(connect(1, 7)), (std::vector<std::string>{"178", "9", "15", "4:2104", "4:2106", "4:2158"}));
    // Clears ids_before_accounts, so the last case shows the effect of the withheld id alone.
    o = {};
    o.withhold_next_valid_id = true;
    make(o);
    EXPECT_EQ(summary(connect(1, 7)), (std::vector<std::string>{"178", "15", "4:2104", "4:2106", "4:2158"}));
}

TEST_F(TwsimGateway, ManagedAccountsListPaperAndLive) {
    const auto out = connect(1, 7);
    // Index 0 is the version reply, so the account list comes second. The next line expects order
    // id 1, as no order has been placed on this gateway.
    EXPECT_EQ(out[1].fields, (Fields{"15", "1", "DU1234567,U7654321"}));
    EXPECT_EQ(out[2].fields, (Fields{"9", "1", "1"}));
}

TEST_F(TwsimGateway, DuplicateClientIdIsRefusedWith326ThenClosed) {
    connect(1, 7);
    // The handshake succeeds because the client id is not known until startApi.
    ASSERT_TRUE(m_gateway->handshake(2, "v100..178", kNow).version);
    // Throws the version reply away, so that the refusal is the one message left to look at.
    m_gateway->take_outbox();
    // No fault even though the client is turned away: the refusal is a message it can read before
    // the connection ends.
    EXPECT_FALSE(m_gateway->request(2, {"71", "2", "7", ""}, kNow));
    const auto out = m_gateway->take_outbox();
    ASSERT_EQ(out.size(), 1u);
    // The -1 stands where a request id would be, since the error concerns the whole connection.
    EXPECT_EQ(out[0].fields,
              (Fields{"4", "2", "-1", "326",
                      "Unable to connect as the client id is already in use. Retry with a unique client id.", ""}));
    // The gateway just marks the message; whoever owns the socket closes it after sending and then
    // reports that through closed().
    EXPECT_TRUE(out[0].close_after);
    // What the refused client sends before the close is ignored, not a protocol fault.
    EXPECT_FALSE(m_gateway->request(2, {"61", "1"}, kNow));
    EXPECT_TRUE(m_gateway->take_outbox().empty());
    // Once the first connection is gone the id is free again.
    m_gateway->closed(1);
    m_gateway->closed(2);
    // Six messages are a complete session start: version, accounts, next id and three notices. A
    // refusal would give two, the version and the error.
    EXPECT_EQ(summary(connect(3, 7), 3).size(), 6u);
}

TEST_F(TwsimGateway, RequestsOutOfOrderAreProtocolFaults) {
    // The handshake alone is not enough: the connection is known, but its session has not started.
    ASSERT_TRUE(m_gateway->handshake(1, "v100..178", kNow).version);
    EXPECT_TRUE(m_gateway->request(1, {"61", "1"}, kNow));  // before startApi
    connect(2, 8);
    EXPECT_TRUE(m_gateway->request(2, {"71", "2", "8", ""}, kNow));  // startApi twice
    EXPECT_TRUE(m_gateway->request(9, {"61", "1"}, kNow));           // no handshake at all
}

TEST_F(TwsimGateway, MarketOrderFillsWithExecutionAndCommission) {
    connect(1, 7);
    const auto out = send(1, order(1, "ACME", "BUY", "10", "MKT", ""));
    // The order is acknowledged before it fills, and the commission report comes last because it
    // refers to the execution. The openOrder leads its status at the start, while the final status
    // leads its openOrder.
    EXPECT_EQ(summary(out),
              (std::vector<std::string>{"5:PreSubmitted", "3:PreSubmitted", "11", "3:Filled", "5:Filled", "59"}));
    const auto& exec = out[2].fields;
    // Marks an execution that no request asked for; the order id follows in the next field.
    EXPECT_EQ(exec[1], "-1");
    EXPECT_EQ(exec[2], "1");
    EXPECT_EQ(exec[18], "BOT");
    EXPECT_EQ(exec[19], "10");
    // The first status comes before the execution: nothing filled yet, all of it remaining.
    const auto& first = out[1].fields;
    EXPECT_EQ(first[3], "0");   // filled
    EXPECT_EQ(first[4], "10");  // remaining
    EXPECT_EQ(first[5], "0");   // average fill price
    const auto& filled = out[3].fields;
    EXPECT_EQ(filled[3], "10");  // filled
    EXPECT_EQ(filled[4], "0");   // remaining
    // The order fills in one piece, so the average price must be the very text of the execution's
    // price.
    EXPECT_EQ(filled[5], exec[20]);
    // Prices are written as Java prints a double, with a decimal part even for zero, while
    // quantities are written as plain "10".
    EXPECT_EQ(out[4].fields[16], "0.0");  // a market order's limit price
    EXPECT_EQ(out[4].fields[103], "1.0");
    EXPECT_EQ(out[5].fields[2], exec[14]);  // the commission report names the execution
}

TEST_F(TwsimGateway, StatusCanComeBeforeTheFirstOpenOrder) {
    GatewayOptions o;
    o.status_before_open_order = true;
    make(o);
    connect(1, 7);
    // Just the first message is checked, since the option is about which of the two leads.
    EXPECT_EQ(summary(send(1, order(1, "ACME", "BUY", "10", "MKT", ""))).front(), "3:PreSubmitted");
}

TEST_F(TwsimGateway, RestingOrderCancelEndsInCancelledAnd202) {
    connect(1, 7);
    // The limit is far above the market, so the order passes through PreSubmitted to Submitted and
    // stays open for the cancel.
    EXPECT_EQ(summary(send(1, order(5, "GLBX", "SELL", "5", "LMT", "999.5", "GTC"))),
              (std::vector<std::string>{"5:PreSubmitted", "3:PreSubmitted", "5:Submitted", "3:Submitted"}));
    // A successful cancel also ends in an error message, code 202, so that code must not be read
    // as a failure.
    EXPECT_EQ(summary(send(1, {"4", "1", "5", ""})),
              (std::vector<std::string>{"3:PendingCancel", "3:Cancelled", "4:202"}));
    const auto again = send(1, {"4", "1", "5", ""});
    // A second cancel finds the order but in a final state, which is 10148 with the state in the
    // text. An id never used is 10147, as the next request shows.
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].fields[3], "10148");
    EXPECT_EQ(again[0].fields[4], "OrderId 5 that needs to be cancelled cannot be cancelled, state: Cancelled.");
    const auto unknown = send(1, {"4", "1", "999", ""});
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].fields,
              (Fields{"4", "2", "999", "10147", "OrderId 999 that needs to be cancelled is not found.", ""}));
}

TEST_F(TwsimGateway, RestingOrderFillsWhenTheMarketReachesIt) {
    connect(1, 7);
    send(1, order(5, "ACME", "BUY", "10", "LMT", "180.0", "GTC"));
    // With the ask at 179.5 a buy limit of 180.0 can trade. Changing the quote goes to the engine
    // directly; the test collects the resulting messages after the tick below.
    ASSERT_TRUE(m_gateway->engine().set_quote("ACME", 179.0, 179.5, std::nullopt, kNow + 1000));
    m_gateway->tick(kNow + 1000);
    const auto out = m_gateway->take_outbox();
    // Nobody asked: the fill arrives as unsolicited order flow.
    std::vector<std::string> flow;
    // P&L updates are left out, so the comparison covers the order flow alone.
    for (const auto& s : summary(out)) {
        if (s != "94") flow.push_back(s);
    }
    EXPECT_EQ(flow, (std::vector<std::string>{"11", "3:Filled", "5:Filled", "59"}));
    // The limit is the price even though the ask was lower, at 179.5. Index 0 is the execution,
    // the first entry of the flow above.
    EXPECT_EQ(out[0].fields[20], "180.0");  // a resting limit fills at its limit
}

TEST_F(TwsimGateway, OrdersGoToTheirClientAndAllOpenOrdersListsEveryClients) {
    connect(1, 7);
    connect(2, 8);
    const auto out = send(1, order(5, "GLBX", "SELL", "5", "LMT", "999.5", "GTC"));
    // The order's messages go to the client that placed it; the other one hears nothing.
    EXPECT_TRUE(summary(out, 2).empty());
    // Another client cannot cancel it: for that client the id is unknown.
    EXPECT_EQ(summary(send(2, {"4", "1", "5", ""}), 2), (std::vector<std::string>{"4:10147"}));
    // Request 16 lists the orders of every client, closed by message 53.
    EXPECT_EQ(summary(send(2, {"16", "1"}), 2), (std::vector<std::string>{"5:Submitted", "3:Submitted", "53"}));
    // Request 5 lists the asking client's own orders. This client has none, so the end marker
    // comes alone; an empty list is still answered.
    EXPECT_EQ(summary(send(2, {"5", "1"}), 2), (std::vector<std::string>{"53"}));
}

TEST_F(TwsimGateway, OrderRefusals) {
    struct Case {
        const char* what;
        GatewayOptions options;
        Fields order;
        std::vector<std::string> expected;
    };
    GatewayOptions read_only;
    read_only.read_only = true;
    GatewayOptions rejecting;
    rejecting.reject_orders = "Simulated reject";
    // Two kinds of refusal. A lone error means the order never came into being; 201 followed by
    // Inactive means it was taken in and then rejected, so the client has an order to close. The
    // last case needs a million shares at more than 180 each, over 180 million in all.
    const Case cases[] = {
        {"unknown symbol", {}, order(1, "NOPE", "BUY", "1", "MKT", ""), {"4:200"}},
        {"unsupported type", {}, order(1, "ACME", "BUY", "1", "TRAIL", ""), {"4:321"}},
        {"zero quantity", {}, order(1, "ACME", "BUY", "0", "MKT", ""), {"4:434"}},
        {"limit off the tick", {}, order(1, "ACME", "BUY", "1", "LMT", "182.457"), {"4:110"}},
        {"unknown account", {}, order(1, "ACME", "BUY", "1", "MKT", "", "DAY", "DU999"), {"4:321"}},
        {"read-only API", read_only, order(1, "ACME", "BUY", "1", "MKT", ""), {"4:321"}},
        {"rejecting gateway",
         rejecting,
         order(1, "ACME", "BUY", "1", "MKT", ""),
         {"4:201", "5:Inactive", "3:Inactive"}},
        {"insufficient funds",
         {},
         order(1, "ACME", "BUY", "1000000", "MKT", ""),
         {"4:201", "5:Inactive", "3:Inactive"}},
    };
    for (const auto& c : cases) {
        // A new gateway for each case keeps order id 1 unused, otherwise the later cases could end
        // in 103 for a repeated id.
        make(c.options);
        connect(1, 7);
        EXPECT_EQ(summary(send(1, c.order)), c.expected) << c.what;
    }
    make({});
    connect(1, 7);
    send(1, order(4, "ACME", "BUY", "1", "MKT", ""));
    // After id 4 is used both 4 and 3 are refused. 3 was never sent, but it lies below the highest
    // id seen, and ids have to rise.
    EXPECT_EQ(summary(send(1, order(4, "ACME", "BUY", "1", "MKT", ""))), (std::vector<std::string>{"4:103"}));
    EXPECT_EQ(summary(send(1, order(3, "ACME", "BUY", "1", "MKT", ""))), (std::vector<std::string>{"4:103"}));
    // One above the highest accepted id, 4 + 1; the two refused orders did not move it.
    EXPECT_EQ(send(1, {"8", "1", "1"})[0].fields, (Fields{"9", "1", "5"}));
    // Order ids never go back, whichever client id asks: a new connection under another id
    // starts above every id used so far.
    const auto other = connect(2, 8);
    // The id message is the third of the session start, so the length is checked before it is
    // indexed.
    ASSERT_GE(other.size(), 3u);
    EXPECT_EQ(other[2].fields, (Fields{"9", "1", "5"}));
}

// A login without accounts and a gateway refusing every request: what the connector's
// bad-input tests run against.
TEST_F(TwsimGateway, NoAccountsAndRefusedRequests) {
    GatewayOptions hidden;
    hidden.no_accounts = true;
    make(hidden);
    const auto start = connect(1, 7);
    ASSERT_GE(start.size(), 2u);
    // The account message is still sent, with an empty list, so a client waiting for it is not
    // left hanging.
    EXPECT_EQ(start[1].fields, (Fields{"15", "1", ""}));
    EXPECT_EQ(send(1, {"17", "1"})[0].fields, (Fields{"15", "1", ""}));

    GatewayOptions refusing;
    refusing.refuse_requests = true;
    make(refusing);
    // The session start is exempt from the refusal, or connect() would not get this far.
    connect(1, 7);
    struct Case {
        const char* what;
        Fields request;
        std::string id;  // the id the error names
    };
    // The id lies in a different field from message to message: index 2 for the summary and index
    // 1 for P&L. Requests without an id are answered with -1. The cancel also gets 322 and not
    // 10147, so the refusal comes before the order is looked up.
    const Case cases[] = {
        {"positions", {"61", "1"}, "-1"},
        {"all open orders", {"16", "1"}, "-1"},
        {"summary", {"62", "1", "9", "All", "NetLiquidation"}, "9"},
        {"P&L", {"92", "11", "DU1234567", ""}, "11"},
        {"matching symbols", {"81", "12", "AC"}, "12"},
        {"order", order(3, "ACME", "BUY", "1", "MKT", ""), "3"},
        {"cancel", {"4", "1", "3", ""}, "3"},
    };
    for (const auto& c : cases) {
        const auto out = send(1, c.request);
        ASSERT_EQ(summary(out), (std::vector<std::string>{"4:322"})) << c.what;
        EXPECT_EQ(out[0].fields[2], c.id) << c.what;
    }
    // The session itself still answers.
    EXPECT_EQ(send(1, {"17", "1"})[0].fields, (Fields{"15", "1", "DU1234567,U7654321"}));
    EXPECT_EQ(summary(send(1, {"49", "1"})), (std::vector<std::string>{"49"}));
}

TEST_F(TwsimGateway, PositionsOfEveryAccountAndZeroRowsOnceClosed) {
    connect(1, 7);
    const auto snapshot = send(1, {"61", "1"});
    // Requests and answers are numbered separately: 61 is both the request and a row, and 62 as an
    // answer ends the list, though as a request it asks for an account summary. Two rows belong to
    // the first account and one to the second.
    EXPECT_EQ(summary(snapshot), (std::vector<std::string>{"61", "61", "61", "62"}));
    EXPECT_EQ(snapshot[0].fields[2], "DU1234567");
    EXPECT_EQ(snapshot[2].fields[2], "U7654321");
    // Selling the whole position: a live update with 0 shares after positionEnd.
    const auto sold = send(1, order(1, "ACME", "SELL", "100", "MKT", ""));
    bool zero_row = false;
    for (const auto& o : sold)
        zero_row = zero_row || (o.fields[0] == "61" && o.fields[4] == "ACME" && o.fields[14] == "0");
    EXPECT_TRUE(zero_row);
    // Ends the live updates that the request for the snapshot had started.
    send(1, {"64", "1"});
    // No updates once cancelled; a new snapshot still lists the closed position, with 0.
    for (const auto& o : send(1, order(2, "GLBX", "BUY", "50", "MKT", ""))) EXPECT_NE(o.fields[0], "61");
    const auto later = send(1, {"61", "1"});
    // Still three rows and the end marker: the closed position keeps its place at the front and is
    // not dropped from the list.
    ASSERT_EQ(summary(later), (std::vector<std::string>{"61", "61", "61", "62"}));
    EXPECT_EQ(later[0].fields[4], "ACME");
    EXPECT_EQ(later[0].fields[14], "0");
}

TEST_F(TwsimGateway, AccountSummaryLinesLimitAndUnknownTags) {
    connect(1, 7);
    const auto lines = send(1, {"62", "1", "1", "All", "AccountType,NetLiquidation,PreviousEquityWithLoanValue"});
    ASSERT_EQ(lines.size(), 5u);  // two tags for two accounts, the unknown one passed over, End
    // After the request id come account, tag, value and currency. The currency is empty for a
    // value that is not money, while NetLiquidation below carries USD.
    EXPECT_EQ(lines[0].fields, (Fields{"63", "1", "1", "DU1234567", "AccountType", "INDIVIDUAL", ""}));
    EXPECT_EQ(lines[1].fields[4], "NetLiquidation");
    EXPECT_EQ(lines[1].fields[6], "USD");
    EXPECT_EQ(lines[4].fields, (Fields{"64", "1", "1"}));
    // The second summary that stays open. The third is refused with 322 until request 1 is
    // cancelled, so two can be open at a time.
    send(1, {"62", "1", "2", "All", "NetLiquidation"});
    EXPECT_EQ(summary(send(1, {"62", "1", "3", "All", "NetLiquidation"})), (std::vector<std::string>{"4:322"}));
    send(1, {"63", "1", "1"});
    // The last message is the end marker, so the place freed by the cancel was really given to the
    // new request.
    EXPECT_EQ(summary(send(1, {"62", "1", "3", "All", "NetLiquidation"})).back(), "64");
}

TEST_F(TwsimGateway, PnlFollowsTheAccount) {
    connect(1, 7);
    // Settles on 130, below the version where realized P&L was added.
    connect(2, 8, "v100..130");
    const auto old = send(2, {"92", "9", "DU1234567", ""});
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].fields.size(), 4u);  // no realized P&L below 135
    const auto first = send(1, {"92", "10", "DU1234567", ""});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].fields.size(), 5u);
    // An unknown account is an error for this request and leaves the subscriptions in place.
    EXPECT_EQ(summary(send(1, {"92", "11", "DU999", ""})), (std::vector<std::string>{"4:321"}));
    // A fill changes the daily P&L by its spread: both subscriptions hear of it at once.
    const auto fill = send(1, order(1, "ACME", "BUY", "100", "MKT", ""));
    // The fill happens on connection 1, but the outbox holds the messages of both connections: one
    // update for request 10 and one for request 9 make 2.
    int updates = 0;
    for (const auto& o : fill) updates += o.fields[0] == "94" ? 1 : 0;
    EXPECT_EQ(updates, 2);
    // Each cancel goes out on the connection that owns the request. The sale below fills as
    // before, but nobody is told about P&L any more.
    send(1, {"93", "10"});
    send(2, {"93", "9"});
    for (const auto& o : send(1, order(2, "ACME", "SELL", "100", "MKT", ""))) {
        EXPECT_NE(o.fields[0], "94");
    }
}

// A position's P&L is marked as the account's is, so the positions add up to the account; a
// contract not held today has no figures, and one closed today keeps what it realized.
TEST_F(TwsimGateway, PositionPnlAddsUpToTheAccount) {
    connect(1, 7);
    connect(2, 8, "v100..130");
    // at() throws when a field is missing, so a short message fails the test and nothing is read
    // past its end.
    const auto figure = [](const Outgoing& o, std::size_t i) { return std::stod(o.fields.at(i)); };
    // The last field is the contract's number, 265598 for ACME and 272093 for GLBX. The answer
    // holds the position at 2, then daily, unrealized and realized P&L, and the market value at 6.
    const auto acme = send(1, {"94", "20", "DU1234567", "", "265598"});
    const auto glbx = send(1, {"94", "21", "DU1234567", "", "272093"});
    const auto account = send(1, {"92", "22", "DU1234567", ""});
    ASSERT_EQ(summary(acme), (std::vector<std::string>{"95"}));
    ASSERT_EQ(summary(glbx), (std::vector<std::string>{"95"}));
    ASSERT_EQ(acme[0].fields.size(), 7u);
    EXPECT_EQ(acme[0].fields[2], "100");
    EXPECT_EQ(glbx[0].fields[2], "-50");
    // The cost is 100 * 178.25 = 17825. The margin of 0.011 lets figures rounded to cents differ
    // by one cent.
    EXPECT_NEAR(figure(acme[0], 4), figure(acme[0], 6) - 100 * 178.25, 0.011);  // unrealized = value - cost
    // A short position has a negative value, so its cost is added back: 50 * 48.10 = 2405. A value
    // of -2350, for example, would be a gain of 55.
    EXPECT_NEAR(figure(glbx[0], 4), figure(glbx[0], 6) + 50 * 48.10, 0.011);
    EXPECT_EQ(figure(acme[0], 5), 0.0);                 // nothing realized yet
    EXPECT_EQ(figure(acme[0], 3), figure(acme[0], 4));  // daily = unrealized + realized
    // Index 3 of the account's message is unrealized P&L, whereas in a position's message that is
    // index 4, because the position itself takes up a field.
    EXPECT_NEAR(figure(acme[0], 4) + figure(glbx[0], 4), figure(account[0], 3), 0.011);

    // The largest double as Java writes it, which stands for "no figure". A client that read it as
    // an amount would show an absurd profit.
    const std::string unset = "1.7976931348623157E308";
    const auto init = send(1, {"94", "23", "DU1234567", "", "76792991"});
    // Position 0 is a real answer, while the four figures are marked as absent and not given as
    // zero.
    EXPECT_EQ(init[0].fields, (Fields{"95", "23", "0", unset, unset, unset, unset}));
    EXPECT_EQ(summary(send(1, {"94", "24", "DU999", "", "265598"})), (std::vector<std::string>{"4:321"}));
    const auto old = send(2, {"94", "25", "DU1234567", "", "265598"});
    EXPECT_EQ(old[0].fields.size(), 6u);  // no realized P&L below 135

    // A round trip in INIT: its line hears the position at once, and then what it realized.
    std::vector<Fields> heard;
    // The lines for ACME and GLBX are still open on this connection, so the updates are narrowed
    // to request 23.
    const auto listen = [&](const std::vector<Outgoing>& out) {
        for (const auto& o : out) {
            if (o.fields[0] == "95" && o.fields[1] == "23") heard.push_back(o.fields);
        }
    };
    listen(send(1, order(1, "INIT", "BUY", "100", "MKT", "")));
    // One fill gives exactly one update on this line; the second fill below brings the count to 2.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0][2], "100");
    listen(send(1, order(2, "INIT", "SELL", "100", "MKT", "")));
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1][2], "0");
    EXPECT_LT(std::stod(heard[1][5]), 0.0);  // bought at the ask, sold at the bid
    // With the position closed nothing is unrealized, so the daily figure is the realized loss
    // alone.
    EXPECT_EQ(std::stod(heard[1][3]), std::stod(heard[1][5]));
    EXPECT_EQ(std::stod(heard[1][4]), 0.0);
    EXPECT_EQ(std::stod(heard[1][6]), 0.0);

    // As a request 95 cancels the line opened by 94; as an answer 95 is the line's data.
    send(1, {"95", "23"});
    for (const auto& o : send(1, order(3, "INIT", "BUY", "100", "MKT", ""))) {
        EXPECT_FALSE(o.fields[0] == "95" && o.fields[1] == "23");
    }
}

// A hostile gateway's flood: only what the client asked for, without end, and none of it
// logged frame by frame.
TEST_F(TwsimGateway, FloodsSendTheirKindWithoutEnd) {
    struct Case {
        Flood flood;
        Fields request;
        std::string message;
    };
    // Each case pairs a kind of flood with the request that switches it on and the message it is
    // made of.
    for (const Case& c :
         {Case{Flood::Orders, order(5, "GLBX", "SELL", "5", "LMT", "999.5", "GTC"), "5"},
          Case{Flood::Pnl, {"92", "10", "DU1234567", ""}, "94"}, Case{Flood::Positions, {"61", "1"}, "61"}}) {
        GatewayOptions options;
        options.flood = c.flood;
        make(options);
        connect(1, 7);
        // The flood is asked for before the client has requested anything and must stay silent, so
        // its content depends on the client's own requests.
        m_gateway->flood(1);
        EXPECT_TRUE(m_gateway->take_outbox().empty()) << "nothing asked for, nothing sent";
        // Message 62 would end the positions list, and a client waiting for it has to cope with
        // its absence.
        for (const auto& o : send(1, c.request)) EXPECT_NE(o.fields[0], "62") << "a positions flood never ends";
        std::set<std::string> seen;
        // Several rounds, because a flood that ran dry after the first would pass a single check.
        for (int round = 0; round < 3; ++round) {
            m_gateway->flood(1);
            const auto out = m_gateway->take_outbox();
            ASSERT_GE(out.size(), 64u);
            for (const auto& o : out) {
                EXPECT_TRUE(o.unlogged);
                // Positions are told apart by their symbol, everything else by the message number.
                seen.insert(o.fields[0] == "61" ? o.fields[4] : o.fields[0]);
                if (o.fields[0] != "61") {
                    EXPECT_TRUE(o.fields[0] == c.message || o.fields[0] == "3") << o.fields[0];
                }
            }
        }
        // A new contract on every positions line.
        if (c.flood == Flood::Positions) {
            // 3 rounds of 64 lines make 192 different symbols; a repeated one would leave the set
            // smaller. A client that stores positions by contract therefore grows with every line.
            EXPECT_EQ(seen.size(), 3u * 64u);
        }
    }
}

TEST_F(TwsimGateway, PnlWithoutValues) {
    GatewayOptions o;
    o.pnl_unset = true;
    make(o);
    connect(1, 7);
    EXPECT_EQ(send(1, {"92", "9", "DU1234567", ""})[0].fields,
              (Fields{"94", "9", "1.7976931348623157E308", "1.7976931348623157E308", "1.7976931348623157E308"}));
    const std::string unset = "1.7976931348623157E308";
    // The position is still known and sent as 100; just the money figures are marked as absent.
    EXPECT_EQ(send(1, {"94", "10", "DU1234567", "", "265598"})[0].fields,
              (Fields{"95", "10", "100", unset, unset, unset, unset}));
}

TEST_F(TwsimGateway, ContractLookup) {
    connect(1, 7);
    // The symbol is given in lower case and still finds its contract.
    const auto found =
        send(1, {"9", "8", "6", "0", "zurh", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "0", "", "", ""});
    ASSERT_EQ(summary(found), (std::vector<std::string>{"10", "52"}));
    // The ü arrives as six plain characters, a backslash followed by u00fc, so the message stays
    // within ASCII and the client has to turn them back.
    EXPECT_EQ(found[0].fields[19], "Z\\u00fcrich R\\u00fcckversicherung AG");
    const auto unknown =
        send(1, {"9", "8", "7", "0", "NOPE", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "0", "", "", ""});
    // An unknown symbol gives the error alone, without the end marker 52, so a client must take
    // either one as the end of its request.
    EXPECT_EQ(summary(unknown), (std::vector<std::string>{"4:200"}));
    EXPECT_EQ(unknown[0].fields[2], "7");
    const auto samples = send(1, {"81", "5", "glob"});
    // All matches share one message with their number in field 2. No match is a count of 0 and not
    // an error, as the last check shows.
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].fields[2], "2");  // GLBX by its description, then the bond placeholder
    EXPECT_EQ(samples[0].fields[4], "GLBX");
    EXPECT_EQ(send(1, {"81", "6", "zzzz"})[0].fields, (Fields{"79", "6", "0"}));
}

// A market-data line: the kind of data first, the line's parameters from 114 on, then a tick
// for each price with its size; later only what moved, a size alone as a size tick; a cancel
// of a line nobody has is error 300, a second line on the same id 322.
TEST_F(TwsimGateway, MarketDataLinesTickWhatMoves) {
    // The two ranges settle on 113 and 178, on either side of the version that brought the line's
    // parameters.
    for (const char* range : {"v100..113", "v100..178"}) {
        SCOPED_TRACE(range);
        make({});
        connect(1, 7, range);
        const bool params = std::string_view(range) == "v100..178";
        Fields request = {"1", "11",    "1000000001", "0",   "ACME", "STK", "",  "0", "",
                          "",  "SMART", "",           "USD", "",     "",    "0", "",  "0"};
        // Adds the field that exists from 114 on. It has to go in before the final empty one,
        // which gives 19 fields at 113 and 20 at 178.
        if (params) request.push_back("0");
        request.push_back("");
        // Fixes bid and ask before the line opens, so the first ticks have known prices.
        ASSERT_TRUE(m_gateway->engine().set_quote("ACME", 179.0, 179.5, std::nullopt, kNow));
        (void)m_gateway->take_outbox();
        const auto first = send(1, request);
        std::vector<std::string> want = {"58"};
        if (params) want.push_back("81");
        want.insert(want.end(), {"1", "1"});
        auto kinds = summary(first);
        // More ticks may follow the bid and the ask, so just the start is compared. The smaller of
        // the two sizes keeps a short answer from being padded with empty entries.
        kinds.resize(std::min(kinds.size(), want.size()));
        EXPECT_EQ(kinds, want);
        EXPECT_EQ(first[0].fields, (Fields{"58", "1", "1000000001", "1"}));
        // Without the parameters message the bid moves up from index 2 to 1.
        const auto& bid = first[params ? 2 : 1].fields;
        EXPECT_EQ(bid[3], "1");
        EXPECT_EQ(bid[4], "179.0");
        EXPECT_EQ(bid[6], "1");

        // Only the ask moves: one ask tick.
        ASSERT_TRUE(m_gateway->engine().set_quote("ACME", 179.0, 179.25, std::nullopt, kNow + 1000));
        m_gateway->tick(kNow + 1000);
        std::vector<Fields> ticks;
        for (const auto& o : m_gateway->take_outbox()) {
            if (o.fields[0] == "1" || o.fields[0] == "2") ticks.push_back(o.fields);
        }
        // The bid is set to 179.0 again and has not moved, so it must not be sent a second time.
        ASSERT_EQ(ticks.size(), 1u);
        EXPECT_EQ(ticks[0][3], "2");
        EXPECT_EQ(ticks[0][4], "179.25");

        // The refused second request leaves the first line open, as the silent cancel that follows
        // confirms.
        EXPECT_EQ(summary(send(1, request)), (std::vector<std::string>{"4:322"}));
        EXPECT_TRUE(send(1, {"2", "2", "1000000001"}).empty());
        EXPECT_EQ(summary(send(1, {"2", "1", "1000000001"})), (std::vector<std::string>{"4:300"}));
    }
}

// Without a live subscription a live request is refused with 354; a client that asked for
// delayed data gets marketDataType 3, the 10167 warning and delayed tick types; without any
// data a delayed request is refused with 10168.
TEST_F(TwsimGateway, MarketDataWithoutASubscription) {
    const Fields request = {"1",     "11", "1000000002", "0", "ACME", "STK", "", "0", "",  "",
                            "SMART", "",   "USD",        "",  "",     "0",   "", "0", "0", ""};
    for (const auto access : {MarketDataAccess::Delayed, MarketDataAccess::None}) {
        GatewayOptions options;
        options.market_data = access;
        make(options);
        connect(1, 7);
        // Both gateways refuse at first, because the client has not yet said that delayed data
        // will do.
        EXPECT_EQ(summary(send(1, request)), (std::vector<std::string>{"4:354"}));
        EXPECT_TRUE(send(1, {"59", "1", "3"}).empty());
        Fields again = request;
        // Uses a fresh id, so the answer cannot be confused with that of the refused request.
        again[2] = "1000000003";
        const auto out = send(1, again);
        if (access == MarketDataAccess::None) {
            EXPECT_EQ(summary(out), (std::vector<std::string>{"4:10168"}));
            // Without any data there are no ticks to examine, so the remaining checks are for the
            // delayed gateway.
            continue;
        }
        auto kinds = summary(out);
        ASSERT_GE(kinds.size(), 4u);
        EXPECT_EQ(out[0].fields, (Fields{"58", "1", "1000000003", "3"}));
        EXPECT_EQ(kinds[1], "4:10167");
        for (const auto& o : out) {
            if (o.fields[0] == "1") {
                // The delayed counterparts of bid, ask and last price. With the live numbers 1, 2
                // and 4 a client would take old prices for current ones.
                EXPECT_TRUE(o.fields[3] == "66" || o.fields[3] == "67" || o.fields[3] == "68");
            }
        }
    }
}

// TWS's link to IB going and coming back: 1100 after the flap time, then 1101 (subscriptions
// lost: the open line ticks no more) or 1102 (kept).
TEST_F(TwsimGateway, TheLinkToIbGoesAndComesBack) {
    for (const int code : {1101, 1102}) {
        SCOPED_TRACE(code);
        GatewayOptions options;
        options.link_flap_ms = 300;
        options.link_back_code = code;
        make(options);
        connect(1, 7);
        // Opens a line whose later ticks tell the two codes apart; the first ticks are drained
        // here so they do not show up below.
        send(1, {"1",     "11", "1000000001", "0", "ACME", "STK", "", "0", "",  "",
                 "SMART", "",   "USD",        "",  "",     "0",   "", "0", "0", ""});
        // One millisecond early nothing may be sent. The link drops at 300 and is back after the
        // same time again, at 600.
        m_gateway->tick(kNow + 299);
        EXPECT_TRUE(m_gateway->take_outbox().empty());
        m_gateway->tick(kNow + 300);
        EXPECT_EQ(summary(m_gateway->take_outbox()), (std::vector<std::string>{"4:1100"}));
        m_gateway->tick(kNow + 600);
        EXPECT_EQ(summary(m_gateway->take_outbox()), (std::vector<std::string>{"4:" + std::to_string(code)}));
        // Moves the price well away from the earlier one, so a line that is still open has
        // something to send.
        ASSERT_TRUE(m_gateway->engine().set_quote("ACME", 150.0, 150.5, std::nullopt, kNow + 700));
        m_gateway->tick(kNow + 700);
        bool ticked = false;
        for (const auto& o : m_gateway->take_outbox()) ticked = ticked || o.fields[0] == "1";
        // After 1101 the client has to subscribe again; after 1102 the same line carries on
        // without a new request.
        EXPECT_EQ(ticked, code == 1102);
    }
}

}  // namespace
}  // namespace ambrel::twsim
