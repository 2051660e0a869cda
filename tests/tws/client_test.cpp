/*
 * Checks the client's wire behaviour against a scripted peer on loopback, which can send messages
 * in any order, cut frames short or stay silent at a chosen point. Each script runs beside the
 * test and mostly alternates between reading a request and sending the answer, so the test has to
 * make its calls in the order the script reads them. Requests recorded by a script are compared
 * only after peer.join(). The client is declared after the peer and is released first, because
 * many scripts end by waiting for the connection to close.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/tws/client.hpp"
#include "tests/loopback_port.hpp"
#include "tests/tws/order_fields.hpp"
#include "tests/tws/scripted_peer.hpp"
#include "tests/tws/stock.hpp"

namespace ambrel::tws {
namespace {

using namespace std::chrono_literals;
using test::open_order_fields;
using test::order_status_fields;
using test::PeerConn;
using test::ScriptedPeer;
using test::stock;

// Long enough for a loaded machine. The handshake failure test shortens ready_timeout, because
// some of its cases have to wait it out.
ConnectOptions quick() {
    ConnectOptions o;
    o.connect_timeout = 3s;
    o.ready_timeout = 3s;
    o.request_timeout = 3s;
    return o;
}

TEST(TwsClient, OpenOrderFixtureIsACompleteMessage) {
    auto decoded = decode(test::payload(open_order_fields("7", "Submitted")), 178);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // The decoder must use up exactly the fields the fixture has. With a field too few or too
    // many, the tests built on this message would exercise the handling of bad messages instead of
    // the order flow.
    EXPECT_EQ(decoded->field_count, 135u);
    EXPECT_EQ(decoded->fields_used, 135u);
}

TEST(TwsClient, HandshakeWithNoticesUnknownIdsAndSplitWrites) {
    // Declared before the peer, because its script writes to them by reference and must not
    // outlive them.
    std::string hello;
    std::vector<std::string> start, accounts_request;
    ScriptedPeer peer([&](PeerConn& c) {
        hello = c.read_hello().value_or("");
        // The version reply coalesced with a message of an id the client does not know.
        c.write_raw(PeerConn::framed({"176", "20260101 12:00:00 British Summer Time"}) +
                    PeerConn::framed({"10000", "1", "whatever", "it", "is"}));
        start = c.read_frame().value_or(std::vector<std::string>{});
        // The notice, the news message and nextValidId all come before the accounts. Connecting
        // must not depend on a fixed order, and ends only when both the ids and the accounts are
        // there.
        c.send({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""});
        c.send({"14", "1", "news"});
        // nextValidId first, one byte per write, then the accounts.
        for (char ch : PeerConn::framed({"9", "1", "101"})) c.write_raw(std::string(1, ch));
        // The list ends with a comma, which must not produce a third account with an empty name.
        c.send({"15", "1", "DU111,DU222,"});
        accounts_request = c.read_frame().value_or(std::vector<std::string>{});
        c.send({"15", "1", "DU333"});
        c.sees_close();
    });
    auto client = Client::connect(peer.address(), 2001, quick());
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ((*client)->server_version(), 176);
    EXPECT_EQ((*client)->connection_time(), "20260101 12:00:00 British Summer Time");
    EXPECT_EQ((*client)->managed_accounts(), (std::vector<std::string>{"DU111", "DU222"}));
    EXPECT_EQ((*client)->next_order_id(), 101);
    EXPECT_EQ((*client)->next_order_id(), 102);
    // The message with the unknown id was skipped without counting as a fault; the counter is for
    // messages the client knows but cannot read.
    EXPECT_EQ((*client)->decode_faults(), 0u);
    auto again = (*client)->req_managed_accounts();
    ASSERT_TRUE(again) << again.error().message();
    // The request returns what this answer says, DU333, and not the two accounts remembered from
    // the handshake.
    EXPECT_EQ(*again, (std::vector<std::string>{"DU333"}));
    // The script is waiting for the connection to close, so the client has to be released before
    // the join, or the join would wait for it.
    client->reset();
    peer.join();
    EXPECT_EQ(accounts_request, (std::vector<std::string>{"17", "1"}));
    EXPECT_EQ(hello, "v100..178 +PACEAPI");
    // The client id given to connect() appears here as text, in the first message after the
    // version reply.
    EXPECT_EQ(start, (std::vector<std::string>{"71", "2", "2001", ""}));
}

// One way a handshake can fail: what the peer does, and what the caller must be told about it.
struct FailureCase {
    const char* name;
    std::function<void(PeerConn&)> script;
    const char* expected;  // a part of the error text
};

TEST(TwsClient, HandshakeFailuresEndWithAClearError) {
    const FailureCase cases[] = {
        {"closed at once", [](PeerConn& c) { c.close(); }, "connection reset"},
        {"closed after the hello",
         [](PeerConn& c) {
             c.read_hello();
             c.close();
         },
         "connection reset"},
        {"closed in the middle of the version reply",
         [](PeerConn& c) {
             c.read_hello();
             // Nine bytes are the four of the length, the text 178 with its terminator and the
             // first digit of the date. The announced length is never reached, so the client must
             // not treat the part it has as a version.
             c.write_raw(PeerConn::framed({"178", "20260101 12:00:00 EST"}).substr(0, 9));
             c.close();
         },
         "connection reset"},
        {"client id in use",
         [](PeerConn& c) {
             c.read_hello();
             c.send({"178", "20260101 12:00:00 EST"});
             c.read_frame();
             c.send({"4", "2", "-1", "326",
                     "Unable to connect as the client id is already in use. Retry with a unique client id.", ""});
             c.close();
         },
         "client id is already in use"},
        {"client id in use, as the connector's hint sees it",
         [](PeerConn& c) {
             c.read_hello();
             c.send({"178", "20260101 12:00:00 EST"});
             c.read_frame();
             // The row before looks for the words of TWS; this one looks for the reset in the same
             // kind of ending. Together they show that the error text carries both.
             c.send({"4", "2", "-1", "326", "Unable to connect as the client id is already in use.", ""});
             c.close();
         },
         "connection reset"},
        {"closed after startApi",
         [](PeerConn& c) {
             c.read_hello();
             c.send({"178", "20260101 12:00:00 EST"});
             c.read_frame();
             c.send({"15", "1", "DU111"});
             c.close();
         },
         "connection reset"},
        {"never sends nextValidId",
         [](PeerConn& c) {
             c.read_hello();
             c.send({"178", "20260101 12:00:00 EST"});
             c.read_frame();
             // The accounts alone are not enough to be ready. The wait runs into ready_timeout,
             // and the error has to name the message that did not come.
             c.send({"15", "1", "DU111"});
             c.sees_close();
         },
         "nextValidId"},
        {"redirect",
         [](PeerConn& c) {
             c.read_hello();
             // A redirect is reported as an error; the client does not follow it to the other
             // address.
             c.send({"-1", "10.0.0.1:4001"});
             c.sees_close();
         },
         "redirect"},
        {"version out of range",
         [](PeerConn& c) {
             c.read_hello();
             // One below the lowest version the client offers in its hello, and the error quotes
             // it.
             c.send({"99", "20260101 12:00:00 EST"});
             c.sees_close();
         },
         "server version \"99\""},
        {"oversized frame during the handshake",
         [](PeerConn& c) {
             c.read_hello();
             // The count of 4 is needed because the literal contains zero bytes; without it the
             // string would end after the first byte. Read as a length this is 16777216, which is
             // refused at once, with no payload behind it.
             c.write_raw(std::string("\x01\x00\x00\x00", 4));
             c.sees_close();
         },
         "Bad message length"},
    };
    for (const auto& fc : cases) {
        SCOPED_TRACE(fc.name);
        ScriptedPeer peer(fc.script);
        ConnectOptions options = quick();
        // Short, because a case in which the peer just stays silent lasts this long on every run.
        options.ready_timeout = 300ms;
        const auto started = std::chrono::steady_clock::now();
        auto client = Client::connect(peer.address(), 2001, options);
        ASSERT_FALSE(client);
        EXPECT_NE(client.error().message().find(fc.expected), std::string::npos) << client.error().message();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // a guard against hangs
    }
}

TEST(TwsClient, RefusedConnectionSaysSo) {
    auto client = Client::connect("127.0.0.1:" + std::to_string(ambrel::test::closed_loopback_port()), 1, quick());
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().message().find("Connection refused"), std::string::npos) << client.error().message();
    // Without a port the text is refused for its form, and the message tells the caller which form
    // is expected.
    auto bad = Client::connect("nonsense", 1, quick());
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("host:port"), std::string::npos);
}

TEST(TwsClient, AccountSummaryAndPnl) {
    std::vector<std::string> summary_request, cancel_request, pnl_request;
    ScriptedPeer peer([&](PeerConn& c) {
        c.greet();
        summary_request = c.read_frame().value_or(std::vector<std::string>{});
        // If the request never came, the vector is empty. The id then stays blank and the checks
        // after the join fail, instead of the script reading past the end.
        const std::string id = summary_request.size() > 2 ? summary_request[2] : "";
        c.send({"63", "1", id, "DU111", "NetLiquidation", "246447.83", "USD"});
        c.send({"63", "1", "999", "DU111", "NetLiquidation", "1", "USD"});  // someone else's request
        c.send({"63", "1", id, "DU111", "AccountType", "INDIVIDUAL", ""});
        c.send({"64", "1", id});
        cancel_request = c.read_frame().value_or(std::vector<std::string>{});
        // The cancel is read before this request, so the test must cancel the summary before it
        // asks for the profit and loss.
        pnl_request = c.read_frame().value_or(std::vector<std::string>{});
        const std::string pnl_id = pnl_request.size() > 1 ? pnl_request[1] : "";
        // The last number is the largest double, which TWS uses for "no value"; the test expects
        // that field to be empty. The first one is in exponent form and has to come out as
        // 12345678.
        c.send({"94", pnl_id, "1.2345678E7", "-5.5", "1.7976931348623157E308"});
        c.sees_close();
    });
    auto client = Client::connect(peer.address(), 5, quick());
    ASSERT_TRUE(client) << client.error().message();
    auto summary = (*client)->req_account_summary("All", "NetLiquidation,AccountType");
    ASSERT_TRUE(summary);
    EXPECT_GE(summary->id(), kFirstRequestId);  // request ids stay clear of order ids
    std::vector<AccountSummaryLine> lines;
    while (auto line = summary->next_for(5s)) lines.push_back(*line);
    EXPECT_TRUE(summary->ended());
    EXPECT_EQ(summary->end_reason(), "");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].value, "246447.83");
    EXPECT_EQ(lines[1].value, "INDIVIDUAL");
    ASSERT_TRUE((*client)->cancel_account_summary(summary->id()));

    auto pnl = (*client)->req_pnl("DU111");
    ASSERT_TRUE(pnl);
    auto update = pnl->next_for(5s);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->dailyPnL, 12345678.0);
    EXPECT_EQ(update->unrealizedPnL, -5.5);
    EXPECT_FALSE(update->realizedPnL);
    // Releasing the client ends the subscription a blocked thread waits on.
    auto waiter = std::async(std::launch::async, [&] { return pnl->next(); });
    // Gives the other thread time to block in next(), which has no time limit of its own. Only the
    // release of the client can end that wait.
    std::this_thread::sleep_for(50ms);
    client->reset();
    // Waiting with a limit first reports a release that fails to wake the thread as a failed
    // check; get() alone would simply hang.
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    EXPECT_TRUE(pnl->ended());
    EXPECT_EQ(pnl->end_reason(), "TWS API client released");
    peer.join();

    // The ids come from the streams, so this also shows that the id a caller sees is the one that
    // went over the wire.
    EXPECT_EQ(summary_request, (std::vector<std::string>{"62", "1", std::to_string(summary->id()), "All",
                                                         "NetLiquidation,AccountType"}));
    EXPECT_EQ(cancel_request, (std::vector<std::string>{"63", "1", std::to_string(summary->id())}));
    EXPECT_EQ(pnl_request, (std::vector<std::string>{"92", std::to_string(pnl->id()), "DU111", ""}));
}

TEST(TwsClient, OverlappingPositionRequestsAreSerialized) {
    // Position messages carry no request id, so the answers to two overlapping requests could not
    // be told apart. The client therefore holds the second request back until the first one has
    // been cancelled.
    std::vector<std::vector<std::string>> seen;
    std::atomic<bool> second_before_end{false};
    ScriptedPeer peer([&](PeerConn& c) {
        c.greet();
        for (int round = 0; round < 2; ++round) {
            auto request = c.read_frame();
            if (!request) return;
            seen.push_back(*request);
            // Nothing else may arrive while this request is unanswered.
            if (auto early = c.read_frame(300ms)) {
                second_before_end = true;
                seen.push_back(*early);
            }
            // The size is 10 in the first round and 20 in the second, so the test can tell whether
            // each caller got the answer of a different round.
            c.send({"61", "3", "DU111", "265598", "AAPL", "STK", "", "0.0", "", "", "NASDAQ", "USD", "AAPL", "NMS",
                    std::to_string(10 * (round + 1)), "201.5"});
            c.send({"62", "1"});
            auto cancel = c.read_frame();
            if (cancel) seen.push_back(*cancel);
        }
        c.sees_close();
    });
    auto client = Client::connect(peer.address(), 5, quick());
    ASSERT_TRUE(client) << client.error().message();
    // A failed request gives an empty list, which the size checks below report. The cancel after
    // the loop is part of the procedure: it is what lets the other caller's request go out.
    auto collect = [&] {
        std::vector<Position> out;
        auto stream = (*client)->req_positions();
        if (!stream) return out;
        while (auto p = stream->next_for(5s)) out.push_back(*p);
        (*client)->cancel_positions();
        return out;
    };
    auto a = std::async(std::launch::async, collect);
    auto b = std::async(std::launch::async, collect);
    const auto first = a.get();
    const auto second = b.get();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // Which thread goes first is open, so the test only asks for different sizes and not for 10
    // before 20.
    EXPECT_NE(first[0].position, second[0].position);
    client->reset();
    peer.join();
    EXPECT_FALSE(second_before_end);
    using V = std::vector<std::string>;
    // Strict alternation of request and cancel. Two requests in a row would mean that the second
    // did not wait.
    EXPECT_EQ(seen, (std::vector<V>{V{"61", "1"}, V{"64", "1"}, V{"61", "1"}, V{"64", "1"}}));
}

TEST(TwsClient, OrderFlowIncludingUnsolicitedMessages) {
    std::vector<std::string> place, cancel, cancel_unknown;
    ScriptedPeer peer([&](PeerConn& c) {
        c.read_hello();
        c.send({"178", "20260101 12:00:00 EST"});
        c.read_frame();
        // Orders TWS sends at connect, a status before its openOrder, before nextValidId.
        c.send(order_status_fields("5", "Submitted"));
        c.send({"15", "1", "DU111"});
        c.send(open_order_fields("5", "Submitted"));
        c.send({"9", "1", "40"});
        place = c.read_frame().value_or(std::vector<std::string>{});
        // Only the open order, the execution and the commission are sent for this order, with no
        // status. The client must pass on what arrives and not wait for a complete set.
        c.send(open_order_fields("40", "PreSubmitted"));
        c.send({"11",    "-1",     "40",     "265598", "AAPL",  "STK", "",      "0.0",
                "",      "",       "ISLAND", "USD",    "AAPL",  "NMS", "e1.01", "20260101 10:00:00",
                "DU111", "ISLAND", "BOT",    "10",     "100.5", "1",   "2001",  "0",
                "10",    "100.5",  "",       "",       "",      "",    "1",     "0"});
        c.send({"59", "1", "e1.01", "1.0", "USD", "1.7976931348623157E308", "1.7976931348623157E308", ""});
        cancel = c.read_frame().value_or(std::vector<std::string>{});
        c.send(order_status_fields("5", "PendingCancel"));
        // A warning for the same order between the two statuses. It belongs on the cancel stream
        // but must not end it, as the Cancelled status is still to come.
        c.send({"4", "2", "5", "399", "Order message: warning", ""});
        c.send(order_status_fields("5", "Cancelled"));
        // Sent after the Cancelled status has ended the cancel stream, so it is expected on the
        // order updates and missing from cancel_seen.
        c.send({"4", "2", "5", "202", "Order Canceled - reason:", ""});
        cancel_unknown = c.read_frame().value_or(std::vector<std::string>{});
        c.send({"4", "2", "999", "10147", "OrderId 999 that needs to be cancelled is not found.", ""});
        c.sees_close();
    });
    auto client = Client::connect(peer.address(), 2001, quick());
    ASSERT_TRUE(client) << client.error().message();
    // Taken after connecting, yet the messages sent during the handshake must still be in it,
    // because they are kept for the first subscriber.
    auto updates = (*client)->order_updates();
    const int id = (*client)->next_order_id();
    EXPECT_EQ(id, 40);
    Order order;
    order.action = "BUY";
    order.totalQuantity = 10;
    order.orderType = "MKT";
    order.tif = "DAY";
    order.account = "DU111";
    ASSERT_TRUE((*client)->place_order(id, stock("AAPL"), order));

    // Order 5 was not placed by this client; it is known only from the messages TWS sent at
    // connect. Cancelling needs nothing but the id.
    auto cancel_stream = (*client)->cancel_order(5);
    ASSERT_TRUE(cancel_stream);
    std::vector<std::string> cancel_seen;
    while (auto event = cancel_stream->next_for(5s)) {
        if (auto* s = std::get_if<OrderStatus>(&*event)) cancel_seen.push_back(s->status);
        if (auto* n = std::get_if<Notice>(&*event)) cancel_seen.push_back(std::to_string(n->code));
    }
    EXPECT_TRUE(cancel_stream->ended());
    EXPECT_EQ(cancel_seen, (std::vector<std::string>{"PendingCancel", "399", "Cancelled"}));

    auto unknown = (*client)->cancel_order(999);
    ASSERT_TRUE(unknown);
    auto notice = unknown->next_for(5s);
    ASSERT_TRUE(notice);
    EXPECT_EQ(std::get<Notice>(*notice).code, 10147);
    // The refusal itself is delivered first and then ends the stream, so a consumer sees the
    // reason before the end.
    EXPECT_FALSE(unknown->next_for(5s));
    EXPECT_TRUE(unknown->ended());

    // Everything, in arrival order, the connect-time messages included.
    std::vector<std::string> kinds;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Ten is the number of events expected below. The cancel streams took their own copies, so
    // reading them has removed nothing from this one. The deadline turns a missing event into a
    // failed comparison instead of an endless loop.
    while (kinds.size() < 10 && std::chrono::steady_clock::now() < deadline) {
        auto event = updates.try_next();
        if (!event) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, OpenOrder>) kinds.push_back("open " + std::to_string(e.orderId));
                if constexpr (std::is_same_v<E, OrderStatus>) kinds.push_back(e.status);
                if constexpr (std::is_same_v<E, Execution>) kinds.push_back("exec " + e.execId);
                if constexpr (std::is_same_v<E, CommissionReport>) kinds.push_back("commission " + e.execId);
                if constexpr (std::is_same_v<E, Notice>) kinds.push_back(std::to_string(e.code));
            },
            *event);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"Submitted", "open 5", "open 40", "exec e1.01", "commission e1.01",
                                               "PendingCancel", "399", "Cancelled", "202", "10147"}));
    // An eleventh event would mean that something was delivered twice.
    EXPECT_FALSE(updates.try_next());

    client->reset();
    peer.join();
    // The size is checked with an ASSERT because the next lines index into the request.
    ASSERT_EQ(place.size(), 114u);
    EXPECT_EQ(place[1], "40");
    EXPECT_EQ(place[3], "AAPL");
    EXPECT_EQ(cancel, (std::vector<std::string>{"4", "1", "5", ""}));
    EXPECT_EQ(cancel_unknown, (std::vector<std::string>{"4", "1", "999", ""}));
}

TEST(TwsClient, OpenOrdersSnapshotEndsAtItsMarker) {
    ScriptedPeer peer([&](PeerConn& c) {
        c.greet();
        c.read_frame();
        c.send(open_order_fields("7", "Submitted"));
        c.send(order_status_fields("7", "Submitted"));
        // Notices that arrive for an order while the snapshot is open are part of it, which is why
        // three events are expected and not two.
        c.send({"4", "2", "7", "399", "warning", ""});
        c.send({"53", "1"});
        // This comes after the marker, so it must not be counted, although it names the same
        // order.
        c.send(order_status_fields("7", "Filled"));  // a live update after the snapshot
        c.sees_close();
    });
    auto client = Client::connect(peer.address(), 1, quick());
    ASSERT_TRUE(client) << client.error().message();
    auto snapshot = (*client)->req_all_open_orders();
    ASSERT_TRUE(snapshot);
    std::size_t count = 0;
    while (snapshot->next_for(5s)) ++count;
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(snapshot->ended());
    EXPECT_EQ(snapshot->end_reason(), "");
}

TEST(TwsClient, SymbolSearchAndContractDetails) {
    ScriptedPeer peer([&](PeerConn& c) {
        c.greet(178);
        // The fallback has as many fields as are indexed below, so a missing request leads to an
        // answer with a blank id and not to a read past the end.
        auto search = c.read_frame().value_or(std::vector<std::string>{"", ""});
        // The answer repeats the id of the request, which is how the client finds the caller it
        // belongs to. It holds two rows, and the second is the bond placeholder with contract id
        // -1.
        c.send({"79",        search[1], "2",  "265598", "AAPL", "STK", "NASDAQ", "USD", "1", "OPT",
                "APPLE INC", "",        "-1", "",       "BOND", "",    "",       "0",   "",  "e1"});
        auto details = c.read_frame().value_or(std::vector<std::string>{"", "", ""});
        c.send({"10",
                details[2],
                "AAPL",
                "STK",
                "",
                "0",
                "",
                "SMART",
                "USD",
                "AAPL",
                "NMS",
                "NMS",
                "265598",
                "0.01",
                "",
                "LMT,MKT",
                "SMART,NASDAQ",
                "1",
                "0",
                "APPLE INC",
                "NASDAQ",
                "",
                "Technology",
                "Computers",
                "Computers",
                "US/Eastern",
                "20260101:0400-20260101:2000",
                "20260101:0930-20260101:1600",
                "",
                "",
                "1",
                "ISIN",
                "US0378331005",
                "1",
                "",
                "",
                "26",
                "",
                "COMMON",
                "0.0001",
                "0.0001",
                "100"});
        // The details are complete only with this marker. The client collects until then, as one
        // request can match several contracts.
        c.send({"52", "1", details[2]});
        auto unknown = c.read_frame().value_or(std::vector<std::string>{"", "", ""});
        // For contract details this error means that nothing matched, and the client returns an
        // empty list for it.
        c.send({"4", "2", unknown[2], "200", "No security definition has been found for the request", ""});
        auto failing = c.read_frame().value_or(std::vector<std::string>{"", ""});
        // The code decides and not the id alone: this warning must leave the request waiting, so
        // that the error after it is the one the caller gets.
        c.send({"4", "2", failing[1], "2104", "a farm notice for this id is only a warning", ""});
        c.send({"4", "2", failing[1], "162", "Historical market data Service error message", ""});
        c.sees_close();
    });
    auto client = Client::connect(peer.address(), 1, quick());
    ASSERT_TRUE(client) << client.error().message();
    auto found = (*client)->req_matching_symbols("AAPL");
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].description, "APPLE INC");
    EXPECT_EQ((*found)[1].contract.conId, -1);
    auto details = (*client)->req_contract_details(stock("AAPL"));
    ASSERT_TRUE(details) << details.error().message();
    ASSERT_EQ(details->size(), 1u);
    EXPECT_EQ((*details)[0].longName, "APPLE INC");
    EXPECT_EQ((*details)[0].minTick, 0.01);
    auto none = (*client)->req_contract_details(stock("NOPE"));
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());
    auto failed = (*client)->req_matching_symbols("X");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("162"), std::string::npos) << failed.error().message();
}

// One number tells an order id from a request id: a notice naming the id just below the first
// request id is an order's, one naming an unknown request id is nobody's.
// A market-data line gets its own ticks and what TWS says of it: a warning (10167) and ticks
// after it, then a line TWS will not serve (354) ends with its words; a cancel ends a line.
TEST(TwsClient, MarketDataLinesGetTheirTicksAndTheirNotices) {
    std::vector<std::string> type_request, first_request, second_request, cancel_request;
    ScriptedPeer peer([&](PeerConn& c) {
        if (!c.greet()) return;
        type_request = c.read_frame().value_or(std::vector<std::string>{});
        first_request = c.read_frame().value_or(std::vector<std::string>{});
        const std::string id = first_request.size() > 2 ? first_request[2] : "";
        // The last field is the market data type, 3 for delayed, the same value the client sends
        // in its own type request.
        c.send({"58", "1", id, "3"});
        c.send({"4", "2", id, "10167", "Requested market data is not subscribed. Displaying delayed market data.", ""});
        c.send({"1", "6", "999", "66", "1.0", "1", "0"});  // another line's tick
        c.send({"1", "6", id, "66", "185.5", "300", "0"});
        c.send({"2", "6", id, "70", "200"});
        c.send({"46", "6", id, "88", "1767225600"});
        c.send({"4", "2", "-1", "2119", "Market data farm is connecting:usfarm", ""});
        second_request = c.read_frame().value_or(std::vector<std::string>{});
        const std::string other = second_request.size() > 2 ? second_request[2] : "";
        // Unlike 10167, this code means that no data will follow. The notice is delivered, then
        // the line ends with the same words as its reason.
        c.send({"4", "2", other, "354", "Requested market data is not subscribed.", ""});
        cancel_request = c.read_frame().value_or(std::vector<std::string>{});
        c.sees_close(10s);
    });
    auto client = Client::connect(peer.address(), 5, quick());
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE((*client)->req_market_data_type(market_data_type::delayed));
    auto line = (*client)->req_mkt_data(test::stock("AAPL"));
    ASSERT_TRUE(line);
    EXPECT_GE(line->id(), kFirstRequestId);
    std::vector<MarketDataEvent> got;
    // Seven messages come before the second request, but the tick with id 999 is not for this
    // line, so six arrive. A stray tick would take the place of an expected event and std::get
    // would throw.
    while (got.size() < 6) {
        auto e = line->next_for(5s);
        ASSERT_TRUE(e);
        got.push_back(*e);
    }
    EXPECT_EQ(std::get<MarketDataType>(got[0]).marketDataType, market_data_type::delayed);
    EXPECT_EQ(std::get<Notice>(got[1]).code, 10167);
    EXPECT_EQ(std::get<TickPrice>(got[2]).price, 185.5);
    EXPECT_EQ(std::get<TickSize>(got[3]).size, 200.0);
    EXPECT_EQ(std::get<TickString>(got[4]).value, "1767225600");
    EXPECT_EQ(std::get<Notice>(got[5]).code, 2119);  // the farm's notice reaches every line
    EXPECT_FALSE(line->ended());

    auto refused = (*client)->req_mkt_data(test::stock("MSFT"));
    // The request itself succeeds as soon as it is sent; that TWS will not serve it is learned
    // from the stream.
    ASSERT_TRUE(refused);
    auto notice = refused->next_for(5s);
    ASSERT_TRUE(notice);
    EXPECT_EQ(std::get<Notice>(*notice).code, 354);
    EXPECT_FALSE(refused->next_for(5s));
    EXPECT_TRUE(refused->ended());
    EXPECT_NE(refused->end_reason().find("not subscribed"), std::string::npos) << refused->end_reason();

    ASSERT_TRUE((*client)->cancel_mkt_data(line->id()));
    // The script sends nothing in answer to the cancel, so the client has to end the line by
    // itself.
    EXPECT_FALSE(line->next_for(5s));
    EXPECT_TRUE(line->ended());
    client->reset();
    peer.join();
    EXPECT_EQ(type_request, (std::vector<std::string>{"59", "1", "3"}));
    ASSERT_EQ(first_request.size(), 20u);
    EXPECT_EQ(first_request[4], "AAPL");
    EXPECT_EQ(cancel_request, (std::vector<std::string>{"2", "2", std::to_string(line->id())}));
}

TEST(TwsClient, NoticesGoToOrdersOnlyBelowTheFirstRequestId) {
    ScriptedPeer peer([](PeerConn& c) {
        if (!c.greet()) return;
        // Sent first on purpose: if it went to the orders by mistake, it would be the first event
        // the test reads and the id check would fail.
        c.send({"4", "2", std::to_string(kFirstRequestId + 5), "201", "for a request nobody made", ""});
        c.send({"4", "2", std::to_string(kFirstRequestId - 1), "201", "Order rejected - reason:late", ""});
        c.sees_close(10s);
    });
    auto client = Client::connect(peer.address(), 5, quick());
    ASSERT_TRUE(client) << client.error().message();
    auto updates = (*client)->order_updates();
    auto first = updates.next_for(5s);
    ASSERT_TRUE(first);
    const auto* notice = std::get_if<Notice>(&*first);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->id, kFirstRequestId - 1);
    // The wait of 200 ms runs in full on every good run. It gives a wrongly routed second notice
    // time to arrive.
    EXPECT_FALSE(updates.next_for(200ms));
    client->reset();
    peer.join();
}

// A stream holds a bounded number of unread messages; when it is full the reader thread waits
// for the consumer. Releasing the client must still end at once, even with the consumer gone
// quiet, and the consumer then finds the stream ended after what it held.
TEST(TwsClient, ReleasingTheClientEndsAReaderWaitingOnAFullStream) {
    ScriptedPeer peer([](PeerConn& c) {
        if (!c.greet()) return;
        // Many more messages than the test reads, so that the stream fills up. Once the client has
        // gone, send() fails and the script stops early.
        for (int i = 0; i < 20000; ++i) {
            if (!c.send(open_order_fields("7", "Submitted"))) return;
        }
        c.sees_close(10s);
    });
    auto client = Client::connect(peer.address(), 5, quick());
    ASSERT_TRUE(client) << client.error().message();
    auto updates = (*client)->order_updates();
    ASSERT_TRUE(updates.next_for(5s));
    std::this_thread::sleep_for(300ms);  // the stream fills up, the reader waits
    // Released on another thread, so that a reader which does not let go is reported after 5 s.
    auto released = std::async(std::launch::async, [&] { client->reset(); });
    ASSERT_EQ(released.wait_for(5s), std::future_status::ready);
    std::size_t held = 0;
    while (updates.try_next()) ++held;
    EXPECT_GT(held, 0u);
    // At most one full stream is left over. More would mean that the bound was not kept while the
    // reader waited.
    EXPECT_LE(held, StreamBound{}.capacity);
    EXPECT_TRUE(updates.ended());
    peer.join();
}

TEST(TwsClient, BrokenStreamsEndEverythingAndLaterRequestsFail) {
    const struct {
        const char* name;
        // The first row sends the four length bytes and the text 94, then closes inside the frame.
        // The second sends only a length, 2130706432, which is refused before any payload is
        // awaited.
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"closed mid-frame", PeerConn::framed({"94", "1", "1.0"}).substr(0, 6), "connection reset"},
        {"oversized frame", std::string("\x7f\x00\x00\x00", 4), "Bad message length"},
    };
    for (const auto& bc : cases) {
        SCOPED_TRACE(bc.name);
        // Holds the broken bytes back until both streams are open. Sent earlier, they could end
        // the connection before the request and the test would see a failed request instead of an
        // ended stream. The script's own wait is bounded, so it also finishes when the test stops
        // early.
        std::promise<void> go;
        auto go_future = go.get_future();
        ScriptedPeer peer([&](PeerConn& c) {
            c.greet();
            go_future.wait_for(5s);
            c.write_raw(bc.bytes);
            c.close();
        });
        auto client = Client::connect(peer.address(), 1, quick());
        ASSERT_TRUE(client) << client.error().message();
        auto updates = (*client)->order_updates();
        auto pnl = (*client)->req_pnl("DU111");
        ASSERT_TRUE(pnl);
        go.set_value();
        EXPECT_FALSE(pnl->next_for(5s));
        EXPECT_TRUE(pnl->ended());
        EXPECT_NE(pnl->end_reason().find(bc.reason), std::string::npos) << pnl->end_reason();
        EXPECT_FALSE(updates.next_for(5s));
        // The order updates end as well, although the broken frame had nothing to do with orders:
        // a lost connection ends every stream.
        EXPECT_TRUE(updates.ended());
        EXPECT_FALSE((*client)->connected());
        auto later = (*client)->req_positions();
        ASSERT_FALSE(later);
        EXPECT_NE(later.error().message().find("Not connected"), std::string::npos);
        EXPECT_EQ(later.error().delivery(), Delivery::NotSent);
        const auto order = (*client)->place_order(1, stock("AAPL"), Order{});
        ASSERT_FALSE(order);
        EXPECT_EQ(order.error().delivery(), Delivery::NotSent);  // the request never left
    }
}

TEST(TwsClient, BadMessagesAreSkippedNotFatal) {
    ScriptedPeer peer([&](PeerConn& c) {
        c.greet();
        auto request = c.read_frame().value_or(std::vector<std::string>{"", ""});
        c.send({"94", request[1], "not a number", "", ""});  // refused, skipped
        c.send({"94", request[1]});                          // too short
        c.send({"77777"});                                   // unknown id
        c.send({"9", "1", "500"});                           // a later nextValidId raises the counter
        c.send({"9", "1", "7"});                             // but never lowers it
        // Arriving intact, this shows that the skipped messages did not upset the framing: the
        // client had found the start of each following message.
        c.send({"94", request[1], "2.5", "", ""});
        c.sees_close();
    });
    auto client = Client::connect(peer.address(), 1, quick());
    ASSERT_TRUE(client) << client.error().message();
    auto pnl = (*client)->req_pnl("DU111");
    ASSERT_TRUE(pnl);
    // The good message was sent last and messages are read in order, so once it is here the
    // earlier ones have been handled and the counters below are final.
    auto update = pnl->next_for(5s);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->dailyPnL, 2.5);
    // The bad number and the short message count; the unknown id does not.
    EXPECT_EQ((*client)->decode_faults(), 2u);
    EXPECT_EQ((*client)->next_order_id(), 500);
    EXPECT_EQ((*client)->next_order_id(), 501);
}

}  // namespace
}  // namespace ambrel::tws
