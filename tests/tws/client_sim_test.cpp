// Our TWS API client against the real twsim binary over loopback: every operation the
// connector uses, the order flow at several negotiated versions, the ways a cancel wait ends,
// a client id already in use and a refused connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/tws/client.hpp"
#include "tests/tws/stock.hpp"
#include "tests/twsim_run.hpp"

namespace ambrel::tws {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both names have to match what twsim reports at connect, this one first: the connect test
// compares the account list in that order, and the positions test repeats the names as plain text
// in its expected rows.
constexpr std::string_view paper = "DU1234567";
constexpr std::string_view live = "U7654321";

// All limits are equal and generous, so a twsim that stops answering turns into a failed check
// with an error text, while a normal run finishes long before any of them.
ConnectOptions bounded() {
    ConnectOptions o;
    o.connect_timeout = 5s;
    o.ready_timeout = 5s;
    o.request_timeout = 5s;
    return o;
}

using test::stock;

// twsim fills such an order at once, so a caller can wait for the commission report as the last
// event of the flow. The account is set because twsim serves two of them, and the flow test
// expects the same one back on the open order and on the execution.
Order market(std::string action, double quantity) {
    Order o;
    o.action = std::move(action);
    o.totalQuantity = quantity;
    o.orderType = "MKT";
    o.tif = "DAY";
    o.account = std::string(paper);
    return o;
}

// Far from the market, so it rests until cancelled.
Order resting_sell() {
    Order o;
    o.action = "SELL";
    o.totalQuantity = 5;
    o.orderType = "LMT";
    // A sell limit only trades at its price or better, so the order stays open as long as the
    // simulated price is below 999.5. The open-orders test reads this number and the GTC below
    // back from the snapshot.
    o.lmtPrice = 999.5;
    o.tif = "GTC";
    o.account = std::string(paper);
    return o;
}

// One line per order event, so whole flows compare as lists.
std::string describe(const OrderEvent& event) {
    // Prices, quantities and execution ids are left out of the text, so a test that cares about
    // them has to look at the event itself. A notice with id 40 and code 103 becomes "error 40
    // 103".
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            // The alternatives have different members, so the choice must be made at compile time:
            // with a plain if, every branch would have to compile for every type. The last branch
            // takes whatever is left, and a new alternative without `id` and `code` would stop the
            // build there.
            if constexpr (std::is_same_v<E, OpenOrder>)
                return fmt::format("open {} {}", e.orderId, e.orderState.status);
            else if constexpr (std::is_same_v<E, OrderStatus>)
                return fmt::format("status {} {}", e.orderId, e.status);
            else if constexpr (std::is_same_v<E, Execution>)
                return fmt::format("exec {} {}", e.orderId, e.side);
            else if constexpr (std::is_same_v<E, CommissionReport>)
                return "commission";
            else
                return fmt::format("error {} {}", e.id, e.code);
        },
        event);
}

// Reads a stream until `last` has been read, it ends, or 5 s have passed.
std::vector<OrderEvent> read_until(Stream<OrderEvent>& stream, const std::function<bool(const OrderEvent&)>& last) {
    std::vector<OrderEvent> out;
    // Fixed once for the whole read, so a stream that keeps delivering other events cannot stretch
    // the wait past 5 s.
    const auto deadline = Clock::now() + 5s;
    while (auto event = stream.next_until(deadline)) {
        // The event is moved into the list before it is tested, which is why `last` gets
        // out.back() and not the emptied local. The matching event is therefore part of the
        // result. After a timeout or an ended stream the result holds what came until then, with
        // no match at its end.
        out.push_back(std::move(*event));
        if (last(out.back())) break;
    }
    return out;
}

std::vector<std::string> descriptions(const std::vector<OrderEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(describe(e));
    return out;
}

auto is_status(int order_id, std::string status) {
    // Captured by value, because the predicate is used after the parameters of is_status are gone.
    // Any other kind of event gives a null pointer and so counts as no match.
    return [order_id, status](const OrderEvent& e) {
        const auto* s = std::get_if<OrderStatus>(&e);
        return s && s->orderId == order_id && s->status == status;
    };
}

auto is_kind(const std::string& kind) {
    // This is a prefix match on the text of describe(), so "error" accepts any id and code. An id
    // at the end of the prefix would be ambiguous, as "open 4" also matches "open 40 Filled";
    // is_status compares the number itself.
    return [kind](const OrderEvent& e) { return describe(e).starts_with(kind); };
}

// Each test owns one twsim process at a time through m_sim. Table tests call start() once per row,
// so no row sees orders, ids or subscriptions left by the row before it.
class TwsClientSim : public ::testing::Test {
protected:
    void start(std::vector<std::string> extra = {}) {
        // The old process has to go first: make_unique builds the new one before the assignment
        // would destroy the old one, and two runs of the same name would then overlap.
        stop();
        // The tick option goes in front, so the options of the case follow it on the command line.
        extra.insert(extra.begin(), {"--tick-ms", "0"});
        m_sim = std::make_unique<ambrel::test::TwsimRun>(TWSIM_BINARY, "tws-client-sim", extra);
        ASSERT_GT(m_sim->port(), 0);
    }
    void stop() { m_sim.reset(); }
    // gtest calls this after a failed ASSERT as well, so the process ends on that path too. The
    // clients are locals of the test body and are already gone by then.
    void TearDown() override { stop(); }
    std::string address() const { return m_sim->address(); }
    // The default id 7 is the one the order flow test expects in OpenOrder::clientId. A second
    // connection to the same twsim needs another id, or it is refused.
    Result<std::shared_ptr<Client>> connect(int client_id = 7) {
        return Client::connect(address(), client_id, bounded());
    }

    std::unique_ptr<ambrel::test::TwsimRun> m_sim;
};

// A round trip after the last request: the connection survived everything sent before.
void expect_still_served(Client& client) {
    // TCP keeps the order of the bytes, so twsim has read every earlier request by the time it
    // answers this one. A request that made it drop the connection shows up here, even if that
    // request has no answer of its own.
    auto accounts = client.req_managed_accounts();
    EXPECT_TRUE(accounts) << accounts.error().message();
    EXPECT_TRUE(client.connected());
}

TEST_F(TwsClientSim, ConnectsAtEveryNegotiatedVersion) {
    struct Case {
        std::vector<std::string> options;
        int version;
        int first_order_id;
    };
    // 100 and 178 are the two ends of the range the client offers, and without a cap both sides
    // settle on 178. The last row starts the ids at 500, so a counter that simply began at 1 would
    // be noticed.
    const std::vector<Case> cases = {
        {{}, 178, 1},
        {{"--max-version", "178"}, 178, 1},
        {{"--max-version", "166"}, 166, 1},
        {{"--max-version", "145"}, 145, 1},
        {{"--max-version", "100"}, 100, 1},
        {{"--ids-first", "--first-order-id", "500"}, 178, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.options, " ")));
        start(c.options);
        auto client = connect();
        // gtest evaluates the streamed text only when the check fails, so error() is not called on
        // a result that holds a value. The same pattern is used throughout.
        ASSERT_TRUE(client) << client.error().message();
        EXPECT_EQ((*client)->server_version(), c.version);
        EXPECT_TRUE((*client)->connection_time().ends_with("Greenwich Mean Time"));
        EXPECT_EQ((*client)->managed_accounts(), (std::vector<std::string>{std::string(paper), std::string(live)}));
        // The list compared above was collected during the handshake; this one is asked for again
        // over the wire, and both have to name two accounts.
        auto asked = (*client)->req_managed_accounts();
        ASSERT_TRUE(asked) << asked.error().message();
        EXPECT_EQ(asked->size(), 2u);
        // Each call hands out the current id and moves the counter on, so the last row gives 500
        // and then 501 with no request in between.
        EXPECT_EQ((*client)->next_order_id(), c.first_order_id);
        EXPECT_EQ((*client)->next_order_id(), c.first_order_id + 1);
        EXPECT_TRUE((*client)->connected());
        EXPECT_EQ((*client)->decode_faults(), 0u);
    }
}

TEST_F(TwsClientSim, AccountSummaryEndsAtItsMarkerAndCancelFreesTheSubscription) {
    start();
    auto client = connect();
    ASSERT_TRUE(client) << client.error().message();
    // twsim allows two open subscriptions per connection: three in a row only work when every
    // cancel reached it.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto summary = (*client)->req_account_summary("All", "AccountType,NetLiquidation");
        ASSERT_TRUE(summary) << summary.error().message();
        std::vector<AccountSummaryLine> lines;
        while (auto line = summary->next_for(5s)) lines.push_back(std::move(*line));
        // next_for gives nothing both on a timeout and at the end, so ended() is what tells the
        // marker from a twsim that went quiet. An empty reason stands for a regular end.
        ASSERT_TRUE(summary->ended());
        EXPECT_EQ(summary->end_reason(), "");
        // Two accounts times two tags make four lines.
        ASSERT_EQ(lines.size(), 4u);
        for (const auto& line : lines) {
            EXPECT_EQ(line.reqId, summary->id());
            EXPECT_TRUE(line.account == paper || line.account == live) << line.account;
            if (line.tag == "AccountType") {
                EXPECT_EQ(line.value, "INDIVIDUAL");
                EXPECT_EQ(line.currency, "");
            } else {
                EXPECT_EQ(line.tag, "NetLiquidation");
                double value = 0;
                const auto parsed = std::from_chars(line.value.data(), line.value.data() + line.value.size(), value);
                // Comparing the end pointer makes sure the whole text is a number: "12.5x" would
                // stop one character early and fail. If nothing can be parsed, value stays 0 and
                // the next check fails too.
                EXPECT_EQ(parsed.ptr, line.value.data() + line.value.size()) << line.value;
                EXPECT_GT(value, 0);
                EXPECT_EQ(line.currency, "USD");
            }
        }
        ASSERT_TRUE((*client)->cancel_account_summary(summary->id()));
    }
    expect_still_served(**client);
}

TEST_F(TwsClientSim, PositionsOfEveryManagedAccountThenAgainAfterTheCancel) {
    start();
    auto client = connect();
    ASSERT_TRUE(client) << client.error().message();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto positions = (*client)->req_positions();
        ASSERT_TRUE(positions) << positions.error().message();
        std::vector<std::string> seen;
        while (auto p = positions->next_for(5s)) {
            // Size and cost are optional. A missing one prints as 0, which matches none of the
            // expected rows, so it fails the comparison instead of throwing.
            seen.push_back(fmt::format("{} {} {} {} @ {}", p->account, p->contract.symbol, p->contract.conId,
                                       p->position.value_or(0), p->avgCost.value_or(0)));
        }
        EXPECT_TRUE(positions->ended());
        EXPECT_EQ(positions->end_reason(), "");
        // Sorting makes the comparison independent of the order in which accounts and positions
        // arrive; the expected rows are written in text order for the same reason.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{"DU1234567 ACME 265598 100 @ 178.25",
                                                  "DU1234567 GLBX 272093 -50 @ 48.1", "U7654321 SOYL 4065 20 @ 64"}));
        ASSERT_TRUE((*client)->cancel_positions());
    }
    expect_still_served(**client);
}

TEST_F(TwsClientSim, MarketOrderFlowAtEachVersionWithStatusEitherSide) {
    struct Case {
        std::string version;
        bool status_first;
        bool subscribe_after_placing;
    };
    // These are eight of the sixteen possible combinations. Each version has at least one row with
    // the status first, and the late subscriber is tried with both orders of the first two
    // messages.
    const std::vector<Case> cases = {
        {"178", false, false}, {"178", true, false}, {"178", true, true},  {"166", false, false},
        {"166", true, true},   {"145", false, true}, {"145", true, false}, {"100", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("version {} status first {} late subscriber {}", c.version, c.status_first,
                                 c.subscribe_after_placing));
        std::vector<std::string> options = {"--max-version", c.version};
        if (c.status_first) options.emplace_back("--status-first");
        start(options);
        auto client = connect();
        ASSERT_TRUE(client) << client.error().message();
        // Optional, because the stream is taken at one of two points: before the order is placed,
        // or after it.
        std::optional<Stream<OrderEvent>> updates;
        if (!c.subscribe_after_placing) updates = (*client)->order_updates();
        const int id = (*client)->next_order_id();
        ASSERT_TRUE((*client)->place_order(id, stock("ACME"), market("BUY", 10)));
        // What arrives before anyone subscribed is kept for the first subscriber.
        if (c.subscribe_after_placing) updates = (*client)->order_updates();

        // The commission report is the last message of a fill, so stopping there leaves the
        // complete flow of six events in the list.
        const auto events = read_until(*updates, is_kind("commission"));
        std::vector<std::string> expected = {
            fmt::format("open {} PreSubmitted", id), fmt::format("status {} PreSubmitted", id),
            fmt::format("exec {} BOT", id),          fmt::format("status {} Filled", id),
            fmt::format("open {} Filled", id),       "commission"};
        // Only the first pair changes places. At the fill the status comes before its open order
        // in both modes, so entries 3 and 4 stay as they are.
        if (c.status_first) std::swap(expected[0], expected[1]);
        // This has to be an ASSERT: the checks below use fixed positions and std::get, which
        // throws on another kind of event. Once the texts match, every kind is known.
        ASSERT_EQ(descriptions(events), expected);

        const auto& opened = std::get<OpenOrder>(events[c.status_first ? 1 : 0]);
        EXPECT_EQ(opened.contract.symbol, "ACME");
        EXPECT_EQ(opened.contract.conId, 265598);
        EXPECT_EQ(opened.totalQuantity, 10);
        EXPECT_EQ(opened.orderType, "MKT");
        EXPECT_EQ(opened.account, paper);
        EXPECT_EQ(opened.clientId, 7);
        const auto& exec = std::get<Execution>(events[2]);
        EXPECT_EQ(exec.shares, 10);
        EXPECT_EQ(exec.acctNumber, paper);
        EXPECT_GT(exec.price, 0);
        const auto& filled = std::get<OrderStatus>(events[3]);
        EXPECT_EQ(filled.filled, 10);
        EXPECT_EQ(filled.remaining, 0);
        // A single execution covers all 10 shares, so the average must equal its price exactly and
        // no tolerance is needed.
        EXPECT_EQ(filled.avgFillPrice, exec.price);
        EXPECT_EQ(filled.permId, exec.permId);
        EXPECT_EQ(std::get<OpenOrder>(events[4]).orderState.commission, 1.0);
        const auto& report = std::get<CommissionReport>(events[5]);
        EXPECT_EQ(report.execId, exec.execId);
        EXPECT_EQ(report.commission, 1.0);
        EXPECT_EQ(report.currency, "USD");
        // This checks that the optional is empty, not that it is zero: a buy that reported a
        // realized result of 0 would fail here.
        EXPECT_FALSE(report.realizedPNL);
        EXPECT_EQ((*client)->decode_faults(), 0u);
    }
}

TEST_F(TwsClientSim, OrderIdsComeFromNextValidIdAndAReusedIdIsRefused) {
    start({"--first-order-id", "40"});
    auto client = connect();
    ASSERT_TRUE(client) << client.error().message();
    auto updates = (*client)->order_updates();
    const int first = (*client)->next_order_id();
    const int second = (*client)->next_order_id();
    EXPECT_EQ(first, 40);
    EXPECT_EQ(second, 41);
    // The higher id goes first on purpose. Once 41 has been used, 40 counts as too low although no
    // order ever carried it.
    ASSERT_TRUE((*client)->place_order(second, stock("GLBX"), market("BUY", 1)));
    // Reading up to the commission also empties the stream of the first order, so the next read
    // starts with the answer to id 40.
    EXPECT_FALSE(read_until(updates, is_kind("commission")).empty());
    ASSERT_TRUE((*client)->place_order(first, stock("GLBX"), market("BUY", 1)));
    const auto refused = read_until(updates, is_kind("error"));
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(describe(refused.back()), "error 40 103");
}

TEST_F(TwsClientSim, AllOpenOrdersListsTheRestingOrderOnly) {
    start();
    auto client = connect();
    ASSERT_TRUE(client) << client.error().message();
    auto updates = (*client)->order_updates();
    const int filled = (*client)->next_order_id();
    ASSERT_TRUE((*client)->place_order(filled, stock("ACME"), market("BUY", 10)));
    // The fill has to be over before the snapshot is asked for; otherwise the order could still be
    // open and rightly be listed.
    ASSERT_FALSE(read_until(updates, is_kind("commission")).empty());
    const int resting = (*client)->next_order_id();
    ASSERT_TRUE((*client)->place_order(resting, stock("GLBX"), resting_sell()));
    // The snapshot below is compared with the status Submitted, so the order must have got past
    // PreSubmitted first.
    ASSERT_FALSE(read_until(updates, is_status(resting, "Submitted")).empty());

    auto snapshot = (*client)->req_all_open_orders();
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    std::vector<OrderEvent> events;
    while (auto e = snapshot->next_for(5s)) events.push_back(std::move(*e));
    ASSERT_TRUE(snapshot->ended());
    EXPECT_EQ(snapshot->end_reason(), "");
    // One open order and one status for the resting id, and nothing for the filled one.
    EXPECT_EQ(descriptions(events), (std::vector<std::string>{fmt::format("open {} Submitted", resting),
                                                              fmt::format("status {} Submitted", resting)}));
    const auto& open = std::get<OpenOrder>(events.at(0));
    EXPECT_EQ(open.contract.symbol, "GLBX");
    EXPECT_EQ(open.lmtPrice, 999.5);
    EXPECT_EQ(open.tif, "GTC");
    EXPECT_EQ(open.action, "SELL");

    // The slot frees at openOrderEnd: a second snapshot needs no cancel.
    auto again = (*client)->req_all_open_orders();
    ASSERT_TRUE(again) << again.error().message();
    std::size_t count = 0;
    while (again->next_for(5s)) ++count;
    EXPECT_TRUE(again->ended());
    EXPECT_EQ(count, 2u);
}

// How a cancel wait ends: on the Cancelled status, on a notice that the order cannot be
// cancelled, or at the bound its consumer sets when the gateway says nothing.
TEST_F(TwsClientSim, CancelWaitsEndOnCancelledOnRefusalsOrAtTheBound) {
    enum class Target { Resting, Unknown, Filled };
    struct Case {
        std::string name;
        std::vector<std::string> options;
        Target target;
        std::vector<std::string> cancel_events;  // "ID" stands for the order id
        // Whether the cancel stream ends by itself. When false, the consumer's own time limit ends
        // the wait and the stream is still open afterwards.
        bool ends;
    };
    // Session start is five frames: managedAccounts, nextValidId and three data-farm notices.
    const std::vector<Case> cases = {
        {"resting order", {}, Target::Resting, {"status ID PendingCancel", "status ID Cancelled"}, true},
        {"resting order at 145",
         {"--max-version", "145"},
         Target::Resting,
         {"status ID PendingCancel", "status ID Cancelled"},
         true},
        {"unknown order id", {}, Target::Unknown, {"error ID 10147"}, true},
        {"filled order", {}, Target::Filled, {"error ID 10148"}, true},
        {"silent gateway", {"--stall-after", "5", "--stall-ms", "0"}, Target::Resting, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.options);
        auto client = connect();
        ASSERT_TRUE(client) << client.error().message();
        auto updates = (*client)->order_updates();
        // A fresh twsim counts its order ids from 1, so 999 belongs to no order. The client still
        // sends the cancel, and the refusal comes from twsim.
        int id = 999;
        if (c.target != Target::Unknown) {
            id = (*client)->next_order_id();
            const bool resting = c.target == Target::Resting;
            ASSERT_TRUE((*client)->place_order(id, stock("GLBX"), resting ? resting_sell() : market("BUY", 1)));
            // The order must have reached the state the case is about before the cancel goes out:
            // resting, or completely filled. The silent gateway sends nothing after the session
            // start, so waiting there would only use up the 5 s.
            if (c.ends) {
                // The two predicates are different lambda types, so one is turned into a
                // std::function by hand to give the conditional a common type.
                ASSERT_FALSE(
                    read_until(updates, resting ? std::function<bool(const OrderEvent&)>(is_status(id, "Submitted"))
                                                : is_kind("commission"))
                        .empty());
            }
        }
        auto cancel = (*client)->cancel_order(id);
        ASSERT_TRUE(cancel) << cancel.error().message();
        EXPECT_EQ(cancel->id(), id);
        std::vector<OrderEvent> events;
        // The 5 s are only an upper limit, as those streams end by themselves. The silent case
        // always runs to its bound, hence the short 500 ms.
        const auto bound = Clock::now() + (c.ends ? 5s : 500ms);
        while (auto e = cancel->next_until(bound)) events.push_back(std::move(*e));
        std::vector<std::string> expected;
        // The loop takes a copy because replace() works in place. With id 1, "status ID Cancelled"
        // becomes "status 1 Cancelled". Every template needs its "ID", since replace() throws when
        // find() comes back empty-handed.
        for (auto e : c.cancel_events) expected.push_back(e.replace(e.find("ID"), 2, std::to_string(id)));
        EXPECT_EQ(descriptions(events), expected);
        EXPECT_EQ(cancel->ended(), c.ends);
        if (c.ends) {
            EXPECT_EQ(cancel->end_reason(), "");
        }
        // The cancel stream is over with the Cancelled status, so this later notice can only be
        // seen on the order updates, which carry the whole flow.
        if (c.target == Target::Resting && c.ends) {
            // The 202 that follows the Cancelled status reaches the order updates.
            const auto rest = read_until(updates, is_kind("error"));
            ASSERT_FALSE(rest.empty());
            EXPECT_EQ(describe(rest.back()), fmt::format("error {} 202", id));
        }
        if (!c.ends) {
            // A wait given up on is ended by releasing the client, never left hanging.
            client->reset();
            EXPECT_FALSE(cancel->next_for(5s));
            EXPECT_TRUE(cancel->ended());
            EXPECT_EQ(cancel->end_reason(), "TWS API client released");
        }
    }
}

TEST_F(TwsClientSim, PnlSubscription) {
    struct Case {
        std::vector<std::string> options;
        std::string account;
        bool values;
        // The beginning of the end reason when twsim refuses the account. Empty means that the
        // subscriptions are served.
        std::string error;
        int held_con_id;  // a position of the account, and its size
        double held;
    };
    const std::vector<Case> cases = {
        {{}, std::string(paper), true, "", 265598, 100},
        {{"--max-version", "145"}, std::string(live), true, "", 4065, 20},
        {{"--pnl-unset"}, std::string(paper), false, "", 272093, -50},
        {{}, "DU999", false, "TWS error 321: ", 265598, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.account, fmt::join(c.options, " ")));
        start(c.options);
        auto client = connect();
        ASSERT_TRUE(client) << client.error().message();
        auto pnl = (*client)->req_pnl(c.account);
        ASSERT_TRUE(pnl) << pnl.error().message();
        auto first = pnl->next_for(5s);
        // Both subscriptions are open at once and both first answers are read before the outcomes
        // split, so the refused account is checked on each of them.
        auto position = (*client)->req_pnl_single(c.account, "", c.held_con_id);
        ASSERT_TRUE(position) << position.error().message();
        auto held = position->next_for(5s);
        if (!c.error.empty()) {
            EXPECT_FALSE(first);
            EXPECT_TRUE(pnl->ended());
            EXPECT_TRUE(pnl->end_reason().starts_with(c.error)) << pnl->end_reason();
            EXPECT_FALSE(held);
            EXPECT_TRUE(position->ended());
            EXPECT_TRUE(position->end_reason().starts_with(c.error)) << position->end_reason();
            // An error that names a request ends that request only; the connection goes on. There
            // is nothing left to cancel, so the row stops here.
            EXPECT_TRUE((*client)->connected());
            continue;
        }
        ASSERT_TRUE(held);
        EXPECT_EQ(held->reqId, position->id());
        // The size is present in every served row, also with --pnl-unset, where only the money
        // fields are missing. That row expects -50 with an empty value and an empty unrealizedPnL.
        EXPECT_EQ(held->pos, c.held);
        EXPECT_EQ(held->value.has_value(), c.values);
        EXPECT_EQ(held->unrealizedPnL.has_value(), c.values);
        ASSERT_TRUE((*client)->cancel_pnl_single(position->id()));
        EXPECT_FALSE(position->next_for(5s));
        EXPECT_TRUE(position->ended());
        ASSERT_TRUE(first);
        EXPECT_EQ(first->reqId, pnl->id());
        EXPECT_EQ(first->dailyPnL.has_value(), c.values);
        EXPECT_EQ(first->unrealizedPnL.has_value(), c.values);
        EXPECT_EQ(first->realizedPnL.has_value(), c.values);
        // Cancelling the single position must leave the account's stream open; that one ends with
        // its own cancel just below.
        EXPECT_FALSE(pnl->ended());
        ASSERT_TRUE((*client)->cancel_pnl(pnl->id()));
        EXPECT_FALSE(pnl->next_for(5s));
        EXPECT_TRUE(pnl->ended());
        expect_still_served(**client);
    }
}

TEST_F(TwsClientSim, MatchingSymbols) {
    start();
    auto client = connect();
    ASSERT_TRUE(client) << client.error().message();
    auto found = (*client)->req_matching_symbols("ac");
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_GE(found->size(), 2u);
    // The pattern is in lower case and the symbol is not, so the search has to ignore case.
    EXPECT_EQ(found->front().contract.symbol, "ACME");
    EXPECT_EQ(found->front().contract.conId, 265598);
    EXPECT_EQ(found->front().contract.secType, "STK");
    EXPECT_EQ(found->front().contract.currency, "USD");
    // TWS ends every non-empty answer with its bond placeholder.
    EXPECT_EQ(found->back().contract.conId, -1);
    EXPECT_EQ(found->back().contract.secType, "BOND");

    auto none = (*client)->req_matching_symbols("zzzz");
    // No match is a successful, empty answer and not an error, and it comes without the
    // placeholder row.
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());
}

TEST_F(TwsClientSim, ContractDetailsAndAnUnknownSymbolEndingEmpty) {
    struct Case {
        std::string version;
        std::string long_name;
    };
    // Long names are \u-escaped on the wire from 153 on; before, the bytes pass as they are.
    for (const auto& c : std::vector<Case>{{"178", "Zürich Rückversicherung AG"},
                                           {"145", "Zürich Rückversicherung AG"},
                                           {"100", "Zürich Rückversicherung AG"}}) {
        SCOPED_TRACE(c.version);
        start({"--max-version", c.version});
        auto client = connect();
        ASSERT_TRUE(client) << client.error().message();
        auto details = (*client)->req_contract_details(stock("ZURH"));
        ASSERT_TRUE(details) << details.error().message();
        ASSERT_EQ(details->size(), 1u);
        EXPECT_EQ(details->front().contract.conId, 13905);
        EXPECT_EQ(details->front().contract.primaryExchange, "NYSE");
        EXPECT_EQ(details->front().longName, c.long_name);
        EXPECT_GT(details->front().minTick, 0);

        // TWS reports an unknown symbol as an error for the request. The client turns that into an
        // empty list, so callers can tell "no such contract" from a failed request.
        auto unknown = (*client)->req_contract_details(stock("NOPE"));
        ASSERT_TRUE(unknown) << unknown.error().message();
        EXPECT_TRUE(unknown->empty());
        EXPECT_TRUE((*client)->connected());
    }
}

// One session per gated version, every operation in turn: whatever twsim writes our decoder
// reads in full, and whatever we write twsim accepts (stop() checks its log).
TEST_F(TwsClientSim, EveryOperationAtEachGatedVersion) {
    for (const int version : {100, 130, 144, 145, 153, 163, 166, 169, 176, 177, 178}) {
        SCOPED_TRACE(version);
        start({"--max-version", std::to_string(version)});
        auto client = connect();
        ASSERT_TRUE(client) << client.error().message();
        ASSERT_EQ((*client)->server_version(), version);
        auto updates = (*client)->order_updates();

        auto summary = (*client)->req_account_summary("All", "NetLiquidation,Cushion,$LEDGER:ALL");
        ASSERT_TRUE(summary) << summary.error().message();
        std::size_t lines = 0;
        while (summary->next_for(5s)) ++lines;
        EXPECT_TRUE(summary->ended());
        // The two plain tags make at most four lines for two accounts, so a fifth proves that the
        // ledger lines came through as well.
        EXPECT_GT(lines, 4u);
        ASSERT_TRUE((*client)->cancel_account_summary(summary->id()));

        auto positions = (*client)->req_positions();
        ASSERT_TRUE(positions) << positions.error().message();
        std::size_t held = 0;
        while (positions->next_for(5s)) ++held;
        EXPECT_EQ(held, 3u);
        ASSERT_TRUE((*client)->cancel_positions());

        // reqPnL needs server version 127: below it the client refuses before sending.
        auto pnl = (*client)->req_pnl(paper);
        // Of the versions listed, only 100 is below the limit. The subscription then stays open
        // through the order flow, so its updates mix with the order messages until the cancel
        // further down.
        ASSERT_EQ(pnl.has_value(), version >= 127) << (pnl ? "" : pnl.error().message());
        if (pnl) {
            EXPECT_TRUE(pnl->next_for(5s));
        }

        const int bought = (*client)->next_order_id();
        ASSERT_TRUE((*client)->place_order(bought, stock("INIT"), market("BUY", 300)));
        // The same six events as in the flow test: 300 shares are also filled by one execution.
        EXPECT_EQ(read_until(updates, is_kind("commission")).size(), 6u);
        const int resting = (*client)->next_order_id();
        ASSERT_TRUE((*client)->place_order(resting, stock("GLBX"), resting_sell()));
        ASSERT_FALSE(read_until(updates, is_status(resting, "Submitted")).empty());
        auto open = (*client)->req_all_open_orders();
        ASSERT_TRUE(open) << open.error().message();
        std::size_t listed = 0;
        while (open->next_for(5s)) ++listed;
        // The open order and the status of the resting sell; the filled buy is no longer listed.
        EXPECT_EQ(listed, 2u);
        auto cancel = (*client)->cancel_order(resting);
        ASSERT_TRUE(cancel) << cancel.error().message();
        // Only the end matters here, so the events are dropped. Reading on until nothing comes
        // lets the cancel finish before the next request.
        while (cancel->next_for(5s)) {
        }
        EXPECT_TRUE(cancel->ended());
        if (pnl) {
            ASSERT_TRUE((*client)->cancel_pnl(pnl->id()));
        }

        // Symbol search needs 108, like reqPnL refused before sending below it.
        auto symbols = (*client)->req_matching_symbols("z");
        ASSERT_EQ(symbols.has_value(), version >= 108) << (symbols ? "" : symbols.error().message());
        if (symbols) {
            EXPECT_FALSE(symbols->empty());
        }
        auto details = (*client)->req_contract_details(stock("SOYL"));
        ASSERT_TRUE(details) << details.error().message();
        EXPECT_EQ(details->size(), 1u);

        expect_still_served(**client);
        EXPECT_EQ((*client)->decode_faults(), 0u);
    }
}

TEST_F(TwsClientSim, ClientIdInUseIsRefusedWithTwsText) {
    start();
    auto first = connect(11);
    ASSERT_TRUE(first) << first.error().message();
    auto twin = connect(11);
    ASSERT_FALSE(twin);
    const std::string text = twin.error().message();
    // The error has to carry two things: how the connection ended, and the last words TWS sent
    // before it. The reset alone would not tell a user that the id is taken.
    EXPECT_NE(text.find("connection reset"), std::string::npos) << text;
    EXPECT_NE(text.find("TWS error 326: Unable to connect as the client id is already in use."), std::string::npos)
        << text;
    // The session already there is untouched.
    EXPECT_TRUE((*first)->connected());
    EXPECT_TRUE((*first)->req_managed_accounts());
    // Another id gets in while the first session is still open, so the refusal was about the id
    // and not about a second connection.
    auto other = connect(12);
    EXPECT_TRUE(other) << other.error().message();
}

TEST_F(TwsClientSim, RefusedConnectionSaysSo) {
    // A port that is bound but not listening refuses for certain, unlike a guessed free one.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero, which lets the kernel pick a free one; getsockname then
    // reads back which one it was.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const auto address = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
    // The socket stays open until connect has returned. Closed earlier, the port would be free
    // again and another process could start to listen on it.
    auto client = Client::connect(address, 7, bounded());
    ::close(fd);
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().message().find("Connection refused"), std::string::npos) << client.error().message();
    EXPECT_NE(client.error().message().find(address), std::string::npos) << client.error().message();
}

}  // namespace
}  // namespace ambrel::tws
