// The IBKR connector against the real twsim binary over loopback: connect with its client ids,
// hints, account choice and guard; the first state; orders through the order update stream;
// P&L metrics; the position poll after switch_account; disconnect and the thread endings; a
// gateway that disappears, refuses every request, or never confirms a cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/ibkr/connect.hpp"
#include "core/ibkr/handle.hpp"
#include "core/ibkr/types.hpp"
#include "tests/loopback_port.hpp"
#include "tests/twsim_run.hpp"

namespace ambrel::ibkr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The account the simulator's default scenario lists first, which a session without a configured
// account starts on. kLive is the account the switch tests move to.
constexpr const char* kPaper = "DU1234567";
constexpr const char* kLive = "U7654321";

// Short waits that keep the failing paths quick. Two of them are part of what the tests expect:
// ready_timeout shows up as "2000 ms" in an error text, and cancel_wait is how long an unconfirmed
// cancel blocks before it is reported.
ConnectOptions fast() {
    ConnectOptions o;
    o.client.connect_timeout = 5s;
    o.client.ready_timeout = 2s;
    o.client.request_timeout = 5s;
    o.timings.fetch_timeout = 5s;
    o.timings.cancel_wait = 1s;
    // A position poll several times a second lets a test see the poll follow an account switch, or
    // turn the health stale, well within a 5 s wait.
    o.timings.poll_interval = 400ms;
    o.timings.poll_step = 100ms;
    return o;
}

// Joins a thread that should be ending; false (and the thread left running) after `bound`.
bool join_within(std::thread thread, std::chrono::milliseconds bound) {
    // Shared with the waiter instead of held on the stack: after a timeout the waiter outlives
    // this call and still writes to it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // std::thread has no join with a timeout, so a second thread does the blocking join while this
    // one watches the flag. The thread is moved in because destroying a joinable std::thread ends
    // the process.
    std::thread waiter([t = std::move(thread), done]() mutable {
        // A thread that was already moved away is not joinable and counts as ended, so
        // Live::stop() still returns true after a test has joined the thread itself.
        if (t.joinable()) t.join();
        done->store(true);
    });
    const auto deadline = Clock::now() + bound;
    while (!done->load() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (done->load()) {
        // Does not block for long: the flag is the last thing the waiter sets before it returns.
        waiter.join();
        return true;
    }
    // The waiter is still stuck in its join. Letting it go out of scope without a detach would
    // terminate the whole test binary instead of failing one test.
    waiter.detach();
    return false;
}

// Counts occurrences of `line` anywhere in `text`, not whole lines. Callers end the pattern with a
// newline where a longer value could match too: without it "client_id=700" would also be found in
// "client_id=7001".
std::size_t count_of(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// The first event of kind E that `pred` accepts within `bound`; others are passed over.
template <class E>
std::optional<E> wait_for(EventReceiver& events, const std::function<bool(const E&)>& pred,
                          std::chrono::milliseconds bound = 5s) {
    // One deadline for the whole wait. A steady run of events that do not match cannot stretch it,
    // as a fresh timeout for each receive would.
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        // Waits only for what is left of the bound. The cast drops fractions of a millisecond, so
        // the last round may ask for 0 ms and then leave through the loop condition.
        auto got = events.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!got) {
            // A closed queue brings nothing more, so the wait ends early. A timeout goes back to
            // the deadline check instead.
            if (got.error() == RecvError::Closed) return std::nullopt;
            continue;
        }
        // Events passed over are taken off the queue and gone. Two waits in a row must therefore
        // ask for events in the order they arrive; a test that asks for the later one first loses
        // the earlier one.
        if (auto* e = std::get_if<E>(&*got); e && pred(*e)) return std::move(*e);
    }
    return std::nullopt;
}

// An order update of this client's order `id` (the id TWS knows it by) with `status`.
std::function<bool(const event::Orders&)> order_with(const std::string& id, const std::string& status) {
    // Captures copies, because the returned function outlives the arguments, which are often
    // temporaries.
    return [id, status](const event::Orders& e) {
        // The size is checked first, which guards orders[0] and also skips events that carry a
        // whole list or an empty one.
        return e.orders.size() == 1 && e.orders[0].clientOrderId == id && e.orders[0].status == status;
    };
}

// "Order 12 submitted" -> "12".
std::string order_id_of(const std::string& answer) {
    // For "Order 12 submitted" the first space is at 5, so `first` is 6; the next space is at 8,
    // and substr(6, 2) gives "12". Text after "submitted", such as the note about the tick, does
    // not matter. An answer without a space comes back whole.
    const auto first = answer.find(' ') + 1;
    return answer.substr(first, answer.find(' ', first) - first);
}

// A started session; stop() disconnects and waits for every thread of the streamer.
struct Live {
    // Also the mark of a running session: once it is null, stop() has nothing left to do.
    std::shared_ptr<BrokerHandle> handle;
    EventReceiver events;
    std::thread thread;
    std::shared_ptr<const StreamHealth> health;

    // The order matters. disconnect() asks the threads to end, dropping the receiver releases one
    // that waits on a full queue, and only then is the thread joined. A second call returns true
    // at once because the handle is gone, so a test may call it early and leave the destructor to
    // run later.
    bool stop() {
        if (!handle) return true;
        handle->disconnect();
        events = EventReceiver();
        handle.reset();
        return join_within(std::move(thread), 5s);
    }
    // Makes every test that uses run() also check that the session's threads end within 5 s. A
    // local Live is destroyed when the test body ends, before TearDown() stops the simulator, so
    // the shutdown happens with the gateway still there unless the test stopped it.
    ~Live() { EXPECT_TRUE(stop()); }
};

// Gives each test its own simulator process. A test calls start() first, since config(), address()
// and log_lines() read from the running process, then connected() to open a session and, where it
// needs events, run() to start the streamer.
class IbkrSim : public ::testing::Test {
protected:
    void start(std::vector<std::string> extra = {}, std::string scenario = {}) {
        // Ends the previous process before the new one is made. Assigning to m_sim alone would
        // construct the new one first and have both running for a moment.
        stop();
        // The scenario option and its value go in front of the caller's options, as two separate
        // arguments.
        if (!scenario.empty()) extra.insert(extra.begin(), {"--scenario", scenario});
        m_sim = std::make_unique<test::TwsimRun>(TWSIM_BINARY, "ibkr-sim", extra);
        ASSERT_GT(m_sim->port(), 0);
    }
    // Does nothing when no simulator runs. GatewayGoneMidSession also uses it to take the gateway
    // away under an open session.
    void stop() { m_sim.reset(); }
    void TearDown() override { stop(); }
    std::vector<std::string> log_lines() const { return m_sim->log_lines(); }
    std::string address() const { return m_sim->address(); }

    // Takes the address of the simulator that runs now, so a config made before a restart may
    // point at the old port. The client id is left at its default unless the test sets one.
    Config config(std::optional<std::string> account = std::nullopt, bool allow_live = false) const {
        Config c;
        c.broker.broker_type = BrokerType::Ibkr;
        c.broker.gateway_address = address();
        c.account.id = std::move(account);
        c.account.allow_live = allow_live;
        return c;
    }

    // A failed connect is recorded and gives an empty session, whose null handle the caller can
    // test before going on.
    BrokerSession connected(const Config& c, const ConnectOptions& options = fast()) {
        auto session = connect(c, options);
        EXPECT_TRUE(session) << session.error().text();
        return session ? std::move(*session) : BrokerSession{};
    }

    // Starts the streamer and takes over its queue and thread; the handle is shared with the
    // session. Live is returned by pointer because its destructor and its std::thread member leave
    // it neither movable nor copyable, and its stop() is meant to run on one object.
    static std::unique_ptr<Live> run(BrokerSession& session) {
        auto started = session.streamer->start();
        EXPECT_TRUE(started);
        auto live = std::make_unique<Live>();
        live->handle = session.handle;
        live->events = std::move(started->events);
        live->thread = std::move(started->thread);
        live->health = started->health;
        return live;
    }

    std::unique_ptr<test::TwsimRun> m_sim;
};

// A reconnect presents the client id of the last session TWS accepted, so the orders placed
// before it stay cancellable; only while TWS still holds that id (326) does the next one get a
// turn. A failed attempt uses up no id.
TEST_F(IbkrSim, AReconnectKeepsItsClientIdAndTakesTheNextOnlyWhileItIsInUse) {
    start();
    // Two bases show that the rule holds for each base and not just for the first one used. With
    // an offset of 4, the first round goes: first session 7004; second session 7004, refused, then
    // 7005; third session 7005.
    for (const std::int32_t base : {7000, 9000}) {
        SCOPED_TRACE(base);
        // Read again in each round, since the offset is state of the whole process and not of this
        // test.
        const std::int32_t offset = CLIENT_ID_OFFSET.load();
        const std::int32_t fresh = base + offset;
        Config cfg = config();
        cfg.broker.client_id = base;
        // The same client id against a port where nobody listens. The error must name `fresh`, and
        // the next connect must still present `fresh`, which shows that the failure used up
        // nothing.
        Config refused = cfg;
        refused.broker.gateway_address = fmt::format("127.0.0.1:{}", test::closed_loopback_port());
        auto failed = connect(refused, fast());
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().message().find(fmt::format("(client_id={})", fresh)), std::string::npos)
            << failed.error().message();

        const auto connecting = [&](std::int32_t id) {
            return fmt::format("[ibkr] connecting to {} with client_id={}\n", address(), id);
        };
        ::testing::internal::CaptureStderr();
        // Both results are kept in variables so that the sessions stay open; the second attempt
        // meets the 326 only because the first one still holds the id.
        auto first = connect(cfg, fast());
        // The first session still holds its id: the second takes the next.
        auto second = connect(cfg, fast());
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(first && second);
        // Twice: once for the first session and once for the second's refused attempt.
        EXPECT_EQ(count_of(err, connecting(fresh)), 2u) << err;
        EXPECT_EQ(count_of(err, fmt::format("[ibkr] client_id={} is in use at TWS; trying the next\n", fresh)), 1u)
            << err;
        EXPECT_EQ(count_of(err, connecting(fresh + 1)), 1u) << err;
        // Both ids have to be free before the third connect. If the second session still held
        // fresh + 1, the third would be pushed on to another id.
        first->handle->disconnect();
        second->handle->disconnect();

        // Both gone: the next connect presents the last accepted id again, and gets it.
        ::testing::internal::CaptureStderr();
        auto third = connect(cfg, fast());
        err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(third);
        // One attempt in total, so the accepted id was presented straight away and not reached by
        // way of `fresh`.
        EXPECT_EQ(count_of(err, "[ibkr] connecting to "), 1u) << err;
        EXPECT_EQ(count_of(err, connecting(fresh + 1)), 1u) << err;
        third->handle->disconnect();
    }
}

TEST_F(IbkrSim, FailedConnectsNameTheLikelyCause) {
    const std::string not_running = " — is TWS/Gateway running and accepting API connections?";
    const std::string rejected =
        " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that TWS "
        "is running and API connections are enabled.";
    struct Case {
        const char* what;
        std::vector<std::string> options;  // empty with `refused`: nothing listens
        bool refused;
        std::string ends_with;
    };
    const std::vector<Case> cases = {
        {"nothing listening", {}, true, not_running},
        {"closed during the handshake", {"--close-after-version"}, false, rejected},
        {"stuck at start-up", {"--no-next-valid-id"}, false, "TWS did not send nextValidId within 2000 ms of startApi"},
    };
    // A simulator is started even for the case where nothing listens; that case then replaces the
    // address with a closed port. None of the three attempts is accepted, so they can share one
    // base.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.options);
        Config cfg = config();
        // A base no session of this process used: the attempt presents base + offset.
        cfg.broker.client_id = 3000;
        if (c.refused) cfg.broker.gateway_address = fmt::format("127.0.0.1:{}", test::closed_loopback_port());
        // Read before connect() so that the expected id is the one the attempt starts from.
        const std::int32_t id = 3000 + CLIENT_ID_OFFSET.load();
        auto failed = connect(cfg, fast());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), ErrorKind::Config);
        const std::string& text = failed.error().message();
        // The address comes from cfg and not from the fixture, because in the first case it is the
        // closed port.
        EXPECT_TRUE(text.starts_with(
            fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): ", *cfg.broker.gateway_address, id)))
            << text;
        EXPECT_TRUE(text.ends_with(c.ends_with)) << text;
    }

    // Every client id tried is in use: TWS says so (326) each time and closes the socket.
    start();
    Config busy = config();
    busy.broker.client_id = 5000;
    // Keeps the clients alive. Letting go of one could free its id, and connect() might then get
    // in.
    std::vector<std::shared_ptr<tws::Client>> holders;
    // Takes twelve ids in a row from the first one connect() would present; with an offset of 2
    // that is 5002 to 5013. The range has to cover each id connect() tries: one free id among them
    // would make it succeed.
    for (std::int32_t i = 0; i < 12; ++i) {
        auto holder = tws::Client::connect(address(), 5000 + CLIENT_ID_OFFSET.load() + i, fast().client);
        ASSERT_TRUE(holder) << holder.error().message();
        holders.push_back(std::move(*holder));
    }
    auto failed = connect(busy, fast());
    ASSERT_FALSE(failed);
    // The last refusal is part of the message, followed by the same hint as for a connection
    // closed during the handshake.
    EXPECT_NE(failed.error().message().find("TWS error 326"), std::string::npos) << failed.error().message();
    EXPECT_TRUE(failed.error().message().ends_with(rejected)) << failed.error().message();
}

TEST_F(IbkrSim, GatewayWithoutAccountsIsRefused) {
    start({"--no-accounts"});
    auto failed = connect(config(), fast());
    ASSERT_FALSE(failed);
    // text() puts the kind of the error in front, here "config error: ". message(), used in other
    // tests, is the part after it.
    EXPECT_EQ(failed.error().text(), "config error: No managed accounts returned by TWS");
}

// P&L requests came with server version 127; an older gateway cannot feed the P&L thread.
TEST_F(IbkrSim, GatewayTooOldForPnl) {
    // One below the first version that has P&L requests. The connect itself has to fail, instead
    // of giving a session whose P&L never comes.
    start({"--max-version", "126"});
    auto failed = connect(config(), fast());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("config error: Failed to start P&L stream: "))
        << failed.error().text();
}

TEST_F(IbkrSim, AccountChoiceAndTheLiveAccountGuard) {
    // This scenario has a paper account, DU111, listed first, and a live one, U222.
    start({}, AMBREL_SOURCE_DIR "/tests/ibkr/two_accounts.toml");
    auto guarded = connect(config("U222"), fast());
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error().kind(), ErrorKind::LiveAccountGuard);
    EXPECT_EQ(guarded.error().text(),
              "live account guard: account U222 is not a paper account (paperMoney=Some(false)). Set allow_live = "
              "true to trade on live accounts.");
    // The guard comes before any further request: nothing but the handshake and the accounts.
    for (const auto& line : log_lines()) {
        // Keeps only the messages the simulator received. Those may start with field 71 or 17 and
        // nothing else; a request for positions or orders sent before the guard would show up
        // here.
        if (line.find("\"kind\":\"in\"") == std::string::npos) continue;
        const bool allowed = line.find("\"fields\":[\"71\"") != std::string::npos ||
                             line.find("\"fields\":[\"17\"") != std::string::npos;
        EXPECT_TRUE(allowed) << line;
    }

    struct Case {
        std::optional<std::string> configured;
        bool allow_live;
        std::string chosen;
        std::size_t positions;
    };
    // The second and third rows differ in why the account is chosen: an unknown id falls back to
    // the first account, while a managed live one is taken as asked once live trading is allowed.
    const std::vector<Case> cases = {
        {std::nullopt, false, "DU111", 0},
        {"DU999", false, "DU111", 0},  // not managed: the first one
        {"U222", true, "U222", 1},
    };
    // All three sessions run against the same simulator, one after the other.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured.value_or("none"));
        auto session = connected(config(c.configured, c.allow_live));
        ASSERT_TRUE(session.handle);
        ASSERT_TRUE(session.state.current_account);
        EXPECT_EQ(session.state.current_account->id, c.chosen);
        // Both accounts are listed whichever one was chosen.
        EXPECT_EQ(session.state.accounts,
                  (std::vector<Account>{account_from_ibkr("DU111"), account_from_ibkr("U222")}));
        EXPECT_EQ(session.state.positions.size(), c.positions);
        // Nothing open: no Orders event, and no Positions event for an account without any.
        EXPECT_TRUE(session.state.orders.empty());
        EXPECT_TRUE(session.state.pending_positions.empty() && session.state.pending_orders.empty());
        EXPECT_TRUE(session.state.metrics);
        session.handle->disconnect();
    }
}

// The streamer is never started here, so what is checked comes from connect() alone and from the
// handle's own requests.
TEST_F(IbkrSim, FirstStateHoldsPositionsAndMetrics) {
    start();
    auto session = connected(config());
    ASSERT_TRUE(session.handle);
    const AppState& s = session.state;
    ASSERT_TRUE(s.current_account);
    EXPECT_EQ(s.current_account->id, kPaper);
    EXPECT_EQ(s.current_account->paperMoney, true);
    // Must stop the test on a mismatch, since positions[1] is read below.
    ASSERT_EQ(s.positions.size(), 2u);
    std::vector<std::string> symbols;
    for (const auto& p : s.positions) {
        symbols.push_back(p.symbol.value_or("?"));
        EXPECT_EQ(p.accountId, kPaper);
        ASSERT_TRUE(p.quantity && p.costBasis && p.cost);
        // The cost of a short position is positive too: -50 shares at a basis of 20 cost 1000, not
        // -1000.
        EXPECT_DOUBLE_EQ(*p.cost, std::abs(*p.quantity) * *p.costBasis);
        // Account and instrument together, so the same instrument held in two accounts gives two
        // different uids.
        EXPECT_EQ(p.uid, fmt::format("{}-{}", kPaper, *p.positionKey->instrumentId));
    }
    EXPECT_EQ(symbols, (std::vector<std::string>{"ACME", "GLBX"}));
    EXPECT_EQ(s.positions[1].quantity, -50.0);  // short

    ASSERT_TRUE(s.metrics);
    const AccountMetrics& m = *s.metrics;
    EXPECT_TRUE(m.netLiquidation && m.equity && m.stockBuyingPower && m.availableFunds && m.initialMargin &&
                m.maintenanceMargin && m.cashWithoutLoan && m.openPl && m.dayClosedPl);
    // dayNetPl is still unknown at this point; it comes with the metrics of the P&L stream, as
    // PnlUpdatesBecomeMetrics checks.
    EXPECT_FALSE(m.settledFunds || m.dayNetPl || m.dayOpenPl);

    auto positions = session.handle->get_positions();
    ASSERT_TRUE(positions);
    // Compares the whole list, order included, so a refresh does not shuffle the rows.
    EXPECT_EQ(*positions, s.positions);
    auto orders = session.handle->get_orders();
    ASSERT_TRUE(orders);
    EXPECT_TRUE(orders->empty());
    session.handle->disconnect();
}

TEST_F(IbkrSim, OrdersReportedByTheStream) {
    // A fixed first id lets the test spell out "Order 101" and "Order 102".
    start({"--first-order-id", "101"});
    auto session = connected(config());
    auto live = run(session);
    BrokerHandle& h = *live->handle;

    // Far below the market: it rests. Consecutive ids from nextValidId.
    auto resting = h.place_order("ACME", "BUY", 3, "LIMIT", 100.0, "GTC", std::nullopt, std::nullopt);
    ASSERT_TRUE(resting) << resting.error().text();
    EXPECT_EQ(*resting, "Order 101 submitted");
    // The answer to place_order() says only that the order was sent. Its status comes through the
    // stream, where a first PENDING update is passed over until WORKING arrives.
    auto working = wait_for<event::Orders>(live->events, order_with("101", "WORKING"));
    ASSERT_TRUE(working);
    EXPECT_EQ(working->account_id, kPaper);
    const Order& w = working->orders[0];
    EXPECT_EQ(w.type, "LIMIT");
    EXPECT_EQ(w.limitPrice, 100.0);
    EXPECT_EQ(w.tif, "GTC");
    EXPECT_EQ(w.side, "BUY");
    EXPECT_EQ(w.quantity, 3.0);
    EXPECT_EQ(w.remainingQuantity, 3.0);

    // A market order with a price: sent without one, and shown without one.
    auto market = h.place_order("ACME", "BUY", 2, "MARKET", 1.0, "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(market);
    EXPECT_EQ(*market, "Order 102 submitted");
    auto filled = wait_for<event::Orders>(live->events, order_with("102", "FILLED"));
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->orders[0].type, "MARKET");
    // The 1.0 given above must not appear as a limit on the row.
    EXPECT_EQ(filled->orders[0].limitPrice, std::nullopt);
    EXPECT_GT(filled->orders[0].averagePrice.value_or(0), 0);
    EXPECT_EQ(filled->orders[0].filledQuantity, 2.0);

    // A lower-case side sells.
    auto sold = h.place_order("ACME", "buy", 1, "MARKET", std::nullopt, "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(sold);
    auto sell = wait_for<event::Orders>(live->events, order_with(order_id_of(*sold), "FILLED"));
    ASSERT_TRUE(sell);
    EXPECT_EQ(sell->orders[0].side, "SELL");

    // The id is read as a number: "+101" names order 101, and the answer gives it without the
    // sign.
    auto cancelled = h.cancel_order(kPaper, "+101");
    ASSERT_TRUE(cancelled) << cancelled.error().text();
    EXPECT_EQ(*cancelled, "Order 101 cancelled");
    // The cancel shows up twice, as the answer to the call and as an update in the stream, where
    // it waited while cancel_order() was blocking.
    EXPECT_TRUE(wait_for<event::Orders>(live->events, order_with("101", "CANCELLED")));

    auto open = h.get_orders();
    ASSERT_TRUE(open);
    // Only working orders are returned: 101 is cancelled and the other two are filled.
    EXPECT_TRUE(open->empty());
}

// A cancel is done only when TWS says Cancelled: an order that is no longer working (10148)
// or that TWS does not know (10147) is a failure in TWS's words, and the row keeps its status.
TEST_F(IbkrSim, ACancelIsDoneOnlyWhenTwsSaysSo) {
    start();
    auto session = connected(config());
    auto live = run(session);
    BrokerHandle& h = *live->handle;
    auto placed = h.place_order("ACME", "BUY", 1, "MARKET", std::nullopt, "DAY", {}, {});
    ASSERT_TRUE(placed);
    auto filled = wait_for<event::Orders>(live->events, order_with(order_id_of(*placed), "FILLED"));
    ASSERT_TRUE(filled);
    // The cancel is given the row's orderId, while the refusal below names the id from the submit
    // answer, which order_with() matches as clientOrderId. Waiting for FILLED first is what makes
    // this cancel too late.
    auto late = h.cancel_order(kPaper, *filled->orders[0].orderId);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(),
              fmt::format("TWS error 10148: OrderId {} that needs to be cancelled cannot be cancelled, state: Filled.",
                          order_id_of(*placed)));
    // An id that was not placed in this session.
    auto unknown = h.cancel_order(kPaper, "4242");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "TWS error 10147: OrderId 4242 that needs to be cancelled is not found.");
}

TEST_F(IbkrSim, TimeInForceTexts) {
    start();
    auto session = connected(config());
    auto live = run(session);
    // GTC and IOC go through as given. The other texts here become DAY, among them the empty one
    // and "gtc", so the match is case-sensitive.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"DAY", "DAY"}, {"GTD", "DAY"}, {"FOK", "DAY"}, {"", "DAY"}, {"gtc", "DAY"}, {"GTC", "GTC"}, {"IOC", "IOC"},
    };
    for (const auto& [given, sent] : cases) {
        auto placed = live->handle->place_order("ACME", "BUY", 1, "LIMIT", 100.0, given, std::nullopt, std::nullopt);
        ASSERT_TRUE(placed);
        // Accepts an update with any status, because the time in force is already on the order's
        // first one.
        auto seen = wait_for<event::Orders>(live->events, [&](const event::Orders& e) {
            return e.orders.size() == 1 && e.orders[0].clientOrderId == order_id_of(*placed);
        });
        ASSERT_TRUE(seen) << given;
        EXPECT_EQ(seen->orders[0].tif, sent) << "'" << given << "'";
    }
}

// TWS refuses a limit off the contract's tick (error 110). The tick is learned when the symbol
// becomes active (and reported as the instrument's price increment); a limit goes to the tick,
// never to a worse price, and the answer says where it went.
TEST_F(IbkrSim, LimitPricesGoOnTheTickNeverToAWorsePrice) {
    start();
    auto session = connected(config());
    auto live = run(session);
    ASSERT_TRUE(live->handle->subscribe_quotes({"ACME"}));
    // The tick has to be known before the first order is placed; an order sent earlier would race
    // with the lookup.
    auto learned = wait_for<event::Instruments>(live->events, [](const event::Instruments&) { return true; });
    ASSERT_TRUE(learned);
    ASSERT_EQ(learned->instruments.size(), 1u);
    EXPECT_EQ(learned->instruments[0].symbol, "ACME");
    EXPECT_EQ(learned->instruments[0].priceIncrement, 0.01);
    struct Case {
        std::string side;
        double asked, sent;
        std::string told;
    };
    // With a tick of 0.01, 100.457 is 10045.7 ticks: a buy goes down to 10045, or 100.45. 300.451
    // is 30045.1 ticks: a sell goes up to 30046, or 300.46. The sum 100.35 + 0.1 may miss 100.45
    // by a rounding error of the doubles; it has to count as on the tick and not drop to 100.44,
    // and no note is added.
    for (const Case& c : {Case{"BUY", 100.457, 100.45, " (limit 100.45 on the 0.01 tick)"},
                          Case{"SELL", 300.451, 300.46, " (limit 300.46 on the 0.01 tick)"},
                          Case{"BUY", 100.35 + 0.1, 100.45, ""}, Case{"BUY", 100.0, 100.0, ""}}) {
        SCOPED_TRACE(fmt::format("{} {}", c.side, c.asked));
        auto placed = live->handle->place_order("ACME", c.side, 1, "LIMIT", c.asked, "DAY", {}, {});
        ASSERT_TRUE(placed) << placed.error().text();
        // With an empty `told` the answer must end right after "submitted", so this also proves
        // that no note was added.
        EXPECT_TRUE(placed->ends_with("submitted" + c.told)) << *placed;
        auto seen = wait_for<event::Orders>(live->events, [&](const event::Orders& e) {
            return e.orders.size() == 1 && e.orders[0].clientOrderId == order_id_of(*placed);
        });
        ASSERT_TRUE(seen);
        // An order refused for its price would read REJECTED here, with the reason on the row.
        EXPECT_EQ(seen->orders[0].status, "PENDING") << "refused: " << seen->orders[0].rejectReason.value_or("");
        // An exact comparison: the price shown must be the same double as the literal, not one a
        // rounding error away.
        EXPECT_EQ(seen->orders[0].limitPrice, c.sent);
    }
}

TEST_F(IbkrSim, StatusesOfRejectedAndEarlyStatusOrders) {
    struct Case {
        std::vector<std::string> options;
        std::string first_status;
        std::optional<double> first_filled;  // present only when a status came first
    };
    const std::vector<Case> cases = {
        {{}, "PENDING", std::nullopt},
        {{"--status-first"}, "PENDING", 0.0},
        {{"--reject-orders", "No trading permissions"}, "REJECTED", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.options, " ")));
        // Each case gets a fresh simulator. The session of the case before was stopped when its
        // Live left the loop body.
        start(c.options);
        auto session = connected(config());
        auto live = run(session);
        auto placed = live->handle->place_order("ACME", "BUY", 4, "LIMIT", 100.0, "DAY", std::nullopt, std::nullopt);
        ASSERT_TRUE(placed);
        // Accepts whatever order event comes first, as the test is about the first status shown
        // and not about one that arrives later.
        auto first = wait_for<event::Orders>(live->events, [](const event::Orders&) { return true; });
        ASSERT_TRUE(first);
        EXPECT_EQ(first->orders[0].clientOrderId, order_id_of(*placed));
        EXPECT_EQ(first->orders[0].status, c.first_status);
        // With no status yet the filled quantity is unknown, not 0. With --status-first a real 0
        // has been reported, and all 4 remain.
        EXPECT_EQ(first->orders[0].filledQuantity, c.first_filled);
        if (c.first_filled) {
            EXPECT_EQ(first->orders[0].remainingQuantity, 4.0);
        }
    }
}

TEST_F(IbkrSim, PnlUpdatesBecomeMetrics) {
    struct Case {
        std::string max_version;
        bool unrealized;
        bool realized;
    };
    // Unrealized P&L comes from servers of version 129 on, realized from 135 on.
    for (const Case& c : {Case{"178", true, true}, Case{"130", true, false}, Case{"128", false, false}}) {
        SCOPED_TRACE(c.max_version);
        start({"--max-version", c.max_version});
        auto session = connected(config());
        auto live = run(session);
        // Takes the first metrics event, so even that one must already hold the day's P&L together
        // with the account summary.
        auto metrics = wait_for<event::Metrics>(live->events, [](const event::Metrics&) { return true; });
        ASSERT_TRUE(metrics);
        EXPECT_EQ(metrics->account_id, kPaper);
        const AccountMetrics& m = metrics->metrics;
        EXPECT_EQ(m.openPl.has_value(), c.unrealized);
        // Below 135 TWS sends no realized P&L: unknown, never 0.
        EXPECT_EQ(m.dayClosedPl.has_value(), c.realized);
        EXPECT_TRUE(m.dayNetPl);
        EXPECT_TRUE(m.equity && m.netLiquidation);  // from the summary round trip
        EXPECT_FALSE(m.settledFunds || m.dayOpenPl);
    }
}

// A switch moves the account, its positions, its orders, its metrics and the P&L subscription
// together: the screen hears of the switch and the new account's data at once, the poll and
// the P&L follow, and orders go to the new account.
TEST_F(IbkrSim, ASwitchMovesEverythingTogether) {
    start();
    // No account is configured, so the session starts on the paper one; live accounts are allowed
    // because the switch goes to one.
    auto session = connected(config(std::nullopt, true));
    auto live = run(session);
    // Shows that the stream reports the old account before the switch is asked for.
    auto first = wait_for<event::Positions>(live->events, [](const event::Positions&) { return true; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->account_id, kPaper);
    EXPECT_EQ(first->positions.size(), 2u);

    ASSERT_TRUE(live->handle->switch_account(kLive));
    // In this order: the switch, then the new account's positions, orders and metrics.
    std::vector<std::string> seen;
    // Until the switch is seen, `seen` is empty and the other branches ignore what they get:
    // events of the old account may still be waiting in the queue. After it, each event of these
    // kinds is recorded, and the loop ends at four or after 5 s.
    for (auto deadline = Clock::now() + 5s; seen.size() < 4 && Clock::now() < deadline;) {
        auto got = live->events.recv_for(100ms);
        if (!got) continue;
        if (const auto* s = std::get_if<event::AccountSwitched>(&*got)) {
            seen.push_back("switched " + s->account_id);
        } else if (const auto* p = std::get_if<event::Positions>(&*got); p && !seen.empty()) {
            // A paper position list after the switch fails here, which is the mix of two accounts
            // the test is meant to catch.
            ASSERT_EQ(p->account_id, kLive);
            ASSERT_EQ(p->positions.size(), 1u);
            EXPECT_EQ(p->positions[0].symbol, "SOYL");
            seen.push_back("positions " + p->account_id);
        } else if (const auto* o = std::get_if<event::Orders>(&*got); o && !seen.empty()) {
            seen.push_back("orders " + o->account_id);
        } else if (const auto* m = std::get_if<event::Metrics>(&*got); m && !seen.empty()) {
            seen.push_back("metrics " + m->account_id);
        }
    }
    // Compares order and account ids at once; a late order or metrics event of the old account
    // would appear in the list as an extra or wrong entry.
    EXPECT_EQ(seen, (std::vector<std::string>{"switched U7654321", "positions U7654321", "orders U7654321",
                                              "metrics U7654321"}));
    // The poll and the P&L follow the new account.
    EXPECT_TRUE(wait_for<event::Positions>(
        live->events, [](const event::Positions& e) { return e.account_id == kLive && e.positions.size() == 1; }));
    // Asking for dayNetPl is what proves that the P&L subscription moved; metrics made from the
    // account summary alone do not have it.
    EXPECT_TRUE(wait_for<event::Metrics>(
        live->events, [](const event::Metrics& e) { return e.account_id == kLive && e.metrics.dayNetPl; }));
    // An order now carries the new account.
    auto placed = live->handle->place_order("SOYL", "BUY", 1, "LIMIT", 1.0, "DAY", {}, {});
    ASSERT_TRUE(placed) << placed.error().text();
    auto shown = wait_for<event::Orders>(live->events, order_with(order_id_of(*placed), "WORKING"));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->account_id, kLive);
    // The account is on the event and on the order itself, and both have to have moved.
    EXPECT_EQ(shown->orders[0].account, kLive);
    EXPECT_FALSE(live->health->stale());
    // The P&L requests in the log: the paper account's, cancelled, then the live one's.
    std::vector<std::string> pnl;
    for (const auto& line : log_lines()) {
        // reqPnL is message 92, cancelPnL 93.
        if (line.find("\"kind\":\"in\",\"fields\":[\"92\"") != std::string::npos ||
            line.find("\"kind\":\"in\",\"fields\":[\"93\"") != std::string::npos) {
            pnl.push_back(line);
        }
    }
    // Exactly three, in the order they arrived. A missing cancel or a second subscription for
    // either account changes the count, and the indexes below rely on it.
    ASSERT_EQ(pnl.size(), 3u);
    EXPECT_NE(pnl[0].find(kPaper), std::string::npos) << pnl[0];
    EXPECT_NE(pnl[1].find("[\"93\""), std::string::npos) << pnl[1];
    EXPECT_NE(pnl[2].find(kLive), std::string::npos) << pnl[2];
}

// Every position gets TWS's own P&L line: the ones held at connect, one opened later (once the
// poll lists it), and after a switch the new account's, with the old account's lines cancelled.
TEST_F(IbkrSim, EachPositionHearsItsOwnPnl) {
    start();
    auto session = connected(config(std::nullopt, true));
    auto live = run(session);
    std::map<std::string, PositionPnl> heard;  // by instrument id, of the account asked for
    const auto hear_until = [&](const std::string& account, const std::function<bool()>& done) {
        for (auto deadline = Clock::now() + 5s; !done() && Clock::now() < deadline;) {
            auto got = live->events.recv_for(100ms);
            if (!got) continue;
            const auto* e = std::get_if<event::PositionPnls>(&*got);
            if (!e || e->account_id != account) continue;
            for (const auto& f : e->figures) heard[f.instrumentId] = f;
        }
        return done();
    };
    ASSERT_TRUE(hear_until(kPaper, [&] { return heard.contains("265598") && heard.contains("272093"); }));
    const PositionPnl& acme = heard["265598"];
    EXPECT_EQ(acme.quantity, 100.0);
    ASSERT_TRUE(acme.marketValue && acme.unrealizedPl && acme.price && acme.realizedPl && acme.dailyPl);
    EXPECT_NEAR(*acme.price, *acme.marketValue / 100, 1e-9);
    EXPECT_NEAR(*acme.unrealizedPl, *acme.marketValue - 100 * 178.25, 0.02);
    EXPECT_EQ(heard["272093"].quantity, -50.0);

    auto bought = live->handle->place_order("INIT", "BUY", 100, "MARKET", std::nullopt, "DAY", {}, {});
    ASSERT_TRUE(bought) << bought.error().text();
    ASSERT_TRUE(hear_until(kPaper, [&] { return heard.contains("76792991"); }));
    EXPECT_EQ(heard["76792991"].quantity, 100.0);

    // What the simulator read: reqPnLSingle is message 94, cancelPnLSingle 95.
    std::vector<std::string> asked, cancelled;
    const auto read_log = [&](std::size_t cancels) {
        for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
            asked.clear();
            cancelled.clear();
            for (const auto& line : log_lines()) {
                if (line.find("\"kind\":\"in\",\"fields\":[\"94\"") != std::string::npos) asked.push_back(line);
                if (line.find("\"kind\":\"in\",\"fields\":[\"95\"") != std::string::npos) {
                    cancelled.push_back(line);
                }
            }
            if (cancelled.size() >= cancels) return;
            std::this_thread::sleep_for(100ms);
        }
    };
    // Closed: once the poll no longer lists INIT, its line is cancelled, and only its.
    auto sold = live->handle->place_order("INIT", "SELL", 100, "MARKET", std::nullopt, "DAY", {}, {});
    ASSERT_TRUE(sold) << sold.error().text();
    read_log(1);
    ASSERT_EQ(asked.size(), 3u);
    ASSERT_EQ(cancelled.size(), 1u);
    // ["94","<request id>","DU1234567","","76792991"] and then ["95","<request id>"].
    const auto request_id = [](const std::string& line) {
        const std::string head = "\"fields\":[\"";
        auto at = line.find(head) + head.size();  // the message id
        at = line.find("\",\"", at) + 3;          // the request id after it
        return line.substr(at, line.find('"', at) - at);
    };
    EXPECT_GE(request_id(asked[2]).size(), 10u) << asked[2];
    EXPECT_NE(asked[2].find("\"76792991\"]"), std::string::npos) << asked[2];
    EXPECT_EQ(request_id(cancelled[0]), request_id(asked[2])) << cancelled[0] << " for " << asked[2];

    ASSERT_TRUE(live->handle->switch_account(kLive));
    heard.clear();
    ASSERT_TRUE(hear_until(kLive, [&] { return heard.contains("4065"); }));
    EXPECT_EQ(heard["4065"].quantity, 20.0);
    EXPECT_EQ(heard.size(), 1u);
    // The paper account's two other lines cancelled, then the live one's asked for.
    read_log(3);
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(cancelled.size(), 3u);
    EXPECT_NE(asked[3].find(kLive), std::string::npos) << asked[3];
}

// A switch to an account TWS does not list changes nothing, and says which two accounts.
TEST_F(IbkrSim, ASwitchThatCannotBeMadeKeepsTheAccount) {
    start();
    auto session = connected(config());
    auto live = run(session);
    auto refused = live->handle->switch_account("U0000000");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Could not switch from DU1234567 to U0000000: TWS does not list that account");
    // A limit far from the market rests, so the order stays WORKING and shows which account it
    // went to.
    auto placed = live->handle->place_order("ACME", "BUY", 1, "LIMIT", 1.0, "DAY", {}, {});
    ASSERT_TRUE(placed);
    auto shown = wait_for<event::Orders>(live->events, order_with(order_id_of(*placed), "WORKING"));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->orders[0].account, kPaper);
}

TEST_F(IbkrSim, ClosedPositionsAreLeftOut) {
    start();
    auto session = connected(config());
    // Sells the whole ACME holding, which leaves a position of zero. Any other quantity would
    // leave a row, long or short, and the loop below would not get down to one.
    auto sold = session.handle->place_order("ACME", "SELL", 100, "MARKET", std::nullopt, "DAY", {}, {});
    ASSERT_TRUE(sold);
    std::vector<Position> positions;
    // No stream runs here to report the fill, so the test asks again every 50 ms. Until the fill
    // is booked the list may still have both rows.
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        auto got = session.handle->get_positions();
        ASSERT_TRUE(got);
        positions = *got;
        if (positions.size() == 1) break;
    }
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].symbol, "GLBX");
    // There is no Live in this test to do it.
    session.handle->disconnect();
}

// What TWS said of `symbol`'s market data instead of prices: the note of the first quote update
// that carries one (and no bid with it), or nothing within the wait.
std::optional<std::string> refusal_of(EventReceiver& events, const std::string& symbol) {
    const auto update = wait_for<event::PriceUpdate>(
        events, [&](const event::PriceUpdate& e) { return e.quote.symbol == symbol && e.quote.note.has_value(); });
    if (!update || update->quote.bid || update->quote.ask) return std::nullopt;
    return update->quote.note;
}

// How many requests the simulator read whose fields begin with `fields` (JSON, e.g. "\"1\",\"11\"").
std::size_t requests_in(const std::vector<std::string>& log, const std::string& fields) {
    std::size_t n = 0;
    for (const auto& line : log) {
        n += line.find("\"kind\":\"in\"") != std::string::npos &&
             line.find("\"fields\":[" + fields) != std::string::npos;
    }
    return n;
}

// The subscribed symbol's quote streams: prices with their sizes as TWS ticks them. A new
// subscription cancels the line it replaces, so one line is open at a time.
TEST_F(IbkrSim, QuotesOfTheSubscribedSymbolAndOneLineAtATime) {
    start();
    auto session = connected(config());
    auto live = run(session);
    ASSERT_TRUE(live->handle->subscribe_quotes({"ACME"}));
    const auto acme = wait_for<event::PriceUpdate>(live->events, [](const event::PriceUpdate& e) {
        return e.quote.symbol == "ACME" && e.quote.bid && e.quote.bidSize;
    });
    ASSERT_TRUE(acme);
    EXPECT_GT(*acme->quote.bid, 0);
    EXPECT_FALSE(acme->quote.delayed.value_or(false));
    ASSERT_TRUE(wait_for<event::PriceUpdate>(live->events, [](const event::PriceUpdate& e) {
        return e.quote.symbol == "ACME" && e.quote.ask && e.quote.askSize;
    }));
    ASSERT_TRUE(live->handle->subscribe_quotes({"GLBX"}));
    ASSERT_TRUE(wait_for<event::PriceUpdate>(
        live->events, [](const event::PriceUpdate& e) { return e.quote.symbol == "GLBX" && e.quote.bid; }));
    // The same symbol again opens nothing.
    ASSERT_TRUE(live->handle->subscribe_quotes({"GLBX"}));
    EXPECT_TRUE(live->stop());
    EXPECT_EQ(requests_in(log_lines(), "\"1\",\"11\""), 2u);
    EXPECT_EQ(requests_in(log_lines(), "\"2\",\"2\""), 1u);
}

// Without a live subscription TWS's answer reaches the screen instead of quotes: 354 for live
// data; delayed data, asked for with `[ibkr] market_data = 3`, comes marked as delayed with
// TWS's 10167 warning.
TEST_F(IbkrSim, WithoutASubscriptionTwsSaysSoAndDelayedDataIsMarked) {
    start({"--market-data", "delayed"});
    {
        auto session = connected(config());
        auto live = run(session);
        ASSERT_TRUE(live->handle->subscribe_quotes({"ACME"}));
        const auto refused = refusal_of(live->events, "ACME");
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->find("(354)"), std::string::npos) << *refused;
    }
    Config delayed = config();
    delayed.ibkr.market_data = 3;
    auto session = connected(delayed);
    auto live = run(session);
    ASSERT_TRUE(live->handle->subscribe_quotes({"ACME"}));
    const auto warned = wait_for<event::Notice>(
        live->events, [](const event::Notice& n) { return n.text.find("(10167)") != std::string::npos; });
    ASSERT_TRUE(warned);
    const auto quote = wait_for<event::PriceUpdate>(
        live->events, [](const event::PriceUpdate& e) { return e.quote.symbol == "ACME" && e.quote.bid; });
    ASSERT_TRUE(quote);
    EXPECT_EQ(quote->quote.delayed, true);
}

// An account without any market data: even delayed data is refused (10168), and said.
TEST_F(IbkrSim, WithoutAnyMarketDataTwsSaysSo) {
    start({"--market-data", "none"});
    Config delayed = config();
    delayed.ibkr.market_data = 3;
    auto session = connected(delayed);
    auto live = run(session);
    ASSERT_TRUE(live->handle->subscribe_quotes({"ACME"}));
    const auto refused = refusal_of(live->events, "ACME");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("(10168)"), std::string::npos) << *refused;
}

// A symbol TWS does not know: its answer (200) on the quote line, and no price.
TEST_F(IbkrSim, AnUnknownSymbolsQuoteSaysWhy) {
    start();
    auto session = connected(config());
    auto live = run(session);
    ASSERT_TRUE(live->handle->subscribe_quotes({"NOPE"}));
    const auto refused = refusal_of(live->events, "NOPE");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("(200)"), std::string::npos) << *refused;
}

// TWS loses its link to IB (1100): the stream counts as stale and the footer says why; when it
// comes back with the subscriptions lost (1101) the quote line is asked for again and ticks.
TEST_F(IbkrSim, TheLinkToIbGoesAndComesBack) {
    start({"--link-flap", "400:1101"});
    auto session = connected(config());
    auto live = run(session);
    ASSERT_TRUE(live->handle->subscribe_quotes({"ACME"}));
    ASSERT_TRUE(wait_for<event::Notice>(
        live->events, [](const event::Notice& n) { return n.text.find("(1100)") != std::string::npos; }));
    EXPECT_TRUE(live->health->stale());
    EXPECT_TRUE(live->health->link_lost());
    ASSERT_TRUE(wait_for<event::Notice>(
        live->events, [](const event::Notice& n) { return n.text.find("(1101)") != std::string::npos; }));
    EXPECT_FALSE(live->health->link_lost());
    ASSERT_TRUE(wait_for<event::PriceUpdate>(
        live->events, [](const event::PriceUpdate& e) { return e.quote.symbol == "ACME" && e.quote.bid; }));
    EXPECT_TRUE(live->stop());
    EXPECT_EQ(requests_in(log_lines(), "\"1\",\"11\""), 2u);  // the line, and the line again after 1101
}

TEST_F(IbkrSim, ContractLookups) {
    start();
    auto session = connected(config());
    BrokerHandle& h = *session.handle;
    // Part of a symbol is enough to find it. The id is text and is the same one the instrument
    // lookup returns below.
    auto found = h.search_symbol("ACM");
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_FALSE(found->empty());
    EXPECT_EQ((*found)[0].name, "ACME");
    EXPECT_EQ((*found)[0].id, "265598");
    EXPECT_EQ((*found)[0].type, "Stock");

    auto info = h.get_instrument_info("ACME");
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->id, "265598");
    EXPECT_EQ(info->symbol, "ACME");
    EXPECT_EQ(info->type, "Stock");
    EXPECT_EQ(info->currency, "USD");
    EXPECT_TRUE(info->description && !info->description->empty());
    EXPECT_TRUE(info->tradingHours);

    auto unknown = h.get_instrument_info("NOPE");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "config error: No contract found for NOPE");
    h.disconnect();
}

TEST_F(IbkrSim, DisconnectEndsEveryThreadOnceAndLaterCallsFail) {
    start();
    ::testing::internal::CaptureStderr();
    auto session = connected(config());
    auto live = run(session);
    // A second reference, so that calls can be made after the Live has given up its own.
    std::shared_ptr<BrokerHandle> handle = live->handle;
    // Makes sure the session is delivering before it is ended.
    EXPECT_TRUE(wait_for<event::Positions>(live->events, [](const event::Positions&) { return true; }));
    handle->disconnect();
    // The second call is the point of the test: it sets the flag again but finds the client gone,
    // hence the counts 2, 1 and 1 below.
    handle->disconnect();
    // The receiver is still held, so it is disconnect() that ends the threads and not a closed
    // queue. The join comes before the captured text is read, or an exit line could be missing.
    const bool ended = join_within(std::move(live->thread), 5s);
    // With the handle gone, the destructor's stop() returns at once and does not disconnect a
    // third time.
    live->handle.reset();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_EQ(count_of(err, "[ibkr] disconnect: setting shutdown flag\n"), 2u) << err;
    EXPECT_EQ(count_of(err, "[ibkr] disconnect: client dropped, subscriptions will unblock\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "[ibkr] disconnect: client already gone\n"), 1u) << err;
    for (const char* line : {"[ibkr] position polling thread exited\n", "[ibkr] order stream thread exited\n",
                             "[ibkr] P&L stream thread exited\n"}) {
        EXPECT_EQ(count_of(err, line), 1u) << line << err;
    }

    // Every kind of call has to report the same plain error instead of waiting for an answer that
    // cannot come.
    const std::vector<Error> failures = {
        handle->place_order("ACME", "BUY", 1, "MARKET", std::nullopt, "DAY", {}, {}).error(),
        handle->cancel_order(kPaper, "5").error(),
        handle->get_positions().error(),
        handle->get_orders().error(),
        handle->search_symbol("AC").error(),
        handle->get_instrument_info("ACME").error(),
    };
    for (const auto& e : failures) EXPECT_EQ(e.text(), "config error: IBKR client disconnected");
    auto switched = handle->switch_account(kLive);
    ASSERT_FALSE(switched);
    // A failed switch is worded differently: it names both accounts, so the trader knows which one
    // stays.
    EXPECT_EQ(switched.error().message(), "Could not switch from DU1234567 to U7654321: IBKR client disconnected");
    EXPECT_EQ(handle->broker_name(), "ibkr");
}

TEST_F(IbkrSim, DroppedReceiverEndsTheThreadsWithoutDisconnect) {
    start();
    auto session = connected(config());
    auto live = run(session);
    // Assigning an empty receiver destroys the old one and closes the queue from the reading side.
    // Nobody calls disconnect() before the join below.
    live->events = EventReceiver();
    EXPECT_TRUE(join_within(std::move(live->thread), 5s));
}

// When TWS goes away the session's threads end and the event queue closes (the screen says
// STREAM LOST), with the positions last reported left as they were: no empty list is sent.
TEST_F(IbkrSim, GatewayGoneMidSession) {
    start();
    ::testing::internal::CaptureStderr();
    auto session = connected(config());
    auto live = run(session);
    ASSERT_TRUE(wait_for<event::Positions>(live->events, [](const event::Positions&) { return true; }));
    // The fixture's stop(), which ends the simulator; the session itself is still open.
    stop();  // the gateway goes away
    bool closed = false;
    bool emptied = false;
    // Reads on until the queue closes instead of stopping at the first event, so an empty position
    // list sent late would be caught as well.
    for (auto deadline = Clock::now() + 5s; !closed && Clock::now() < deadline;) {
        auto got = live->events.recv_for(100ms);
        if (!got) {
            closed = got.error() == RecvError::Closed;
            continue;
        }
        if (const auto* p = std::get_if<event::Positions>(&*got); p && p->positions.empty()) emptied = true;
    }
    EXPECT_TRUE(closed);
    EXPECT_FALSE(emptied);
    // The handle still has its client here, so the error is that of a lost connection and not
    // "IBKR client disconnected".
    auto placed = live->handle->place_order("ACME", "BUY", 1, "MARKET", std::nullopt, "DAY", {}, {});
    ASSERT_FALSE(placed);
    EXPECT_TRUE(placed.error().message().starts_with("Failed to place order: Not connected")) << placed.error().text();
    auto cancel = live->handle->cancel_order(kPaper, "1");
    ASSERT_FALSE(cancel);
    EXPECT_TRUE(cancel.error().message().starts_with("Failed to cancel order: ")) << cancel.error().text();
    auto positions = live->handle->get_positions();
    ASSERT_FALSE(positions);
    // Called by hand so that the threads have exited while stderr is still being captured.
    EXPECT_TRUE(live->stop());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[ibkr] P&L stream thread exited\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "[ibkr] position polling thread exited\n"), 1u) << err;
}

TEST_F(IbkrSim, GatewayRefusingEveryRequest) {
    start({"--refuse-requests"});
    ConnectOptions options = fast();
    // Positions and orders each run into this bound, about 2 s together. With the 5 s of fast()
    // they would take 10 s and fail the 8 s check below.
    options.timings.fetch_timeout = 1s;
    // Positions and open orders never end (the refusal names no request): each waits its bound.
    const auto began = Clock::now();
    auto session = connected(config(), options);
    EXPECT_LT(Clock::now() - began, 8s);
    ASSERT_TRUE(session.handle);
    // Refused requests do not fail the connect; the session opens with nothing in it.
    EXPECT_TRUE(session.state.positions.empty());
    EXPECT_FALSE(session.state.metrics);
    auto live = run(session);
    BrokerHandle& h = *live->handle;

    auto placed = h.place_order("ACME", "BUY", 1, "LIMIT", 100.0, "DAY", {}, {});
    ASSERT_TRUE(placed) << placed.error().text();  // no acknowledgement is awaited
    // The refusal turns the order into a rejected one, and the trader reads why.
    auto told = wait_for<event::Notice>(live->events, [](const event::Notice&) { return true; });
    ASSERT_TRUE(told);
    EXPECT_EQ(told->text, fmt::format("Order {} ACME rejected: Error processing request.-'bN' : cause - Service "
                                      "temporarily unavailable (TWS error 322)",
                                      order_id_of(*placed)));
    auto rejected = wait_for<event::Orders>(live->events, order_with(order_id_of(*placed), "REJECTED"));
    ASSERT_TRUE(rejected);
    // The cancel is answered with a notice that is no answer to it: the wait ends at its bound,
    // and the cancel is not called done.
    auto cancelled = h.cancel_order(kPaper, order_id_of(*placed));
    // The call returns after cancel_wait, 1 s here, and leaves the outcome open instead of
    // guessing it.
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(),
              fmt::format("TWS did not confirm the cancel of order {} in time — check the orders table",
                          order_id_of(*placed)));

    auto search = h.search_symbol("AC");
    ASSERT_FALSE(search);
    // Unlike the position list, this request gets the refusal as its own answer, so it fails with
    // TWS's words instead of running into a timeout.
    EXPECT_TRUE(search.error().message().starts_with("Symbol search failed: TWS error 322")) << search.error().text();
    auto details = h.get_instrument_info("ACME");
    ASSERT_FALSE(details);
    EXPECT_TRUE(details.error().message().starts_with("Contract details failed: TWS error 322"))
        << details.error().text();
    bool stale = false;
    // The health turns stale only once polling has failed, so it is checked again every 50 ms.
    // Each failing poll takes up to the 1 s fetch bound, which leaves room for several within 5 s.
    for (auto deadline = Clock::now() + 5s; !stale && Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        stale = live->health->stale();
    }
    EXPECT_TRUE(stale);
}

}  // namespace
}  // namespace ambrel::ibkr
