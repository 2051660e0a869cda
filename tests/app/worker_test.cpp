// The session's broker worker and the executor's replies: calls in the order given, replies
// applied by the loop, and a stop that never waits for the broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tests/app/fake_handle.hpp"
#include "tests/app/settle.hpp"
#include "tests/test_util.hpp"
#include "tui/app/app.hpp"
#include "tui/app/worker.hpp"
#include "tui/debug_log.hpp"

namespace ambrel::tui {
namespace {

using namespace std::chrono_literals;
using test::buy;
using test::GatedHandle;
using ::testing::ElementsAre;

template <class F>
bool eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

App connected(std::shared_ptr<BrokerHandle> broker) {
    Config c;
    c.broker.base_url = "https://dx.test";
    App app(c);
    test::attach_broker(app, std::move(broker));
    return app;
}

TEST(BrokerWorker, CallsRunInOrderAndAnswersWaitForTheLoop) {
    auto broker = std::make_shared<GatedHandle>();
    App app = connected(broker);
    execute(app, buy(1));
    execute(app, buy(2));
    execute(app, buy(3));
    // Pending: the footer says the last order handed over, nothing is answered yet.
    EXPECT_EQ(app.status_message, "Buy ACME ×3 @ 10.00 … sending");
    EXPECT_EQ(broker_calls_busy(app), 3u);
    EXPECT_EQ(app.session.orders_in_flight.size(), 3u);
    take_replies(app);
    EXPECT_EQ(app.status_message, "Buy ACME ×3 @ 10.00 … sending");

    broker->gate.set_value();
    test::settle(app);
    EXPECT_THAT(broker->calls, ElementsAre("place ACME BUY 1 LIMIT 10 DAY - -", "place ACME BUY 2 LIMIT 10 DAY - -",
                                           "place ACME BUY 3 LIMIT 10 DAY - -"));
    // The replies were applied in the order of the calls: the last one says the last word.
    EXPECT_EQ(app.status_message, "Buy ACME ×3 @ 10.00 → ORD-1");
    EXPECT_TRUE(app.session.orders_in_flight.empty());
}

// The worker itself: replies carry the number the executor gave each call, in call order per
// lane, and a call that throws still replies.
TEST(BrokerWorker, RepliesCarryTheirCallsNumber) {
    auto broker = std::make_shared<test::FakeHandle>();
    auto worker = BrokerWorker::start(broker);
    ASSERT_TRUE(worker);
    const auto call = [](std::string text) {
        return [text](BrokerHandle&) {
            Reply r;
            r.text = text;
            return r;
        };
    };
    ASSERT_TRUE((*worker)->submit({7, "Buy 1", call("a"), Lane::Trading}));
    ASSERT_TRUE(
        (*worker)->submit({8, "", [](BrokerHandle&) -> Reply { throw std::runtime_error("boom"); }, Lane::Data}));
    ASSERT_TRUE((*worker)->submit({9, "Buy 2", call("b"), Lane::Trading}));
    ASSERT_TRUE((*worker)->wait_idle(10s));
    std::vector<Reply> replies = (*worker)->take_replies();
    ASSERT_EQ(replies.size(), 3u);
    std::vector<std::uint64_t> trading;
    for (const Reply& r : replies) {
        if (r.request == 8) {
            EXPECT_EQ(r.threw, "boom");
        } else {
            trading.push_back(r.request);
            EXPECT_FALSE(r.threw);
        }
    }
    EXPECT_THAT(trading, ElementsAre(7u, 9u));
    (*worker)->stop();
    EXPECT_FALSE((*worker)->submit({10, "", call("c"), Lane::Trading}));
}

// A read that never ends (a position list without its end) holds the snapshots until the
// test lets it go.
class SlowReadHandle : public test::FakeHandle {
public:
    std::promise<void> gate;
    std::shared_future<void> opened{gate.get_future().share()};
    std::atomic<int> reading{0};

    Result<std::vector<Position>> get_positions() override {
        ++reading;
        opened.wait();
        return FakeHandle::get_positions();
    }
};

// An order never waits behind a refresh or a history request: reads run beside the orders.
TEST(BrokerWorker, AnOrderGoesOutWhileARefreshIsStillReading) {
    auto broker = std::make_shared<SlowReadHandle>();
    broker->snapshots = true;
    App app = connected(broker);
    normal_key(app, term::KeyCode::character(U'r'), term::Modifiers::None);
    ASSERT_TRUE(eventually([&] { return broker->reading.load() == 1; }));
    execute(app, buy(1));
    ASSERT_TRUE(eventually([&] {
        take_replies(app);
        return app.status_message == "Buy ACME ×1 @ 10.00 → ORD-1";
    })) << app.status_message;
    EXPECT_EQ(broker_calls_busy(app), 1u);  // the refresh, still reading
    broker->gate.set_value();
    test::settle(app);
    EXPECT_EQ(app.status_message, "Refreshed");
    // Each call is recorded when it returns: the order was done before the positions were.
    EXPECT_THAT(broker->calls,
                ElementsAre("place ACME BUY 1 LIMIT 10 DAY - -", "get_positions", "get_orders", "history"));
}

// A broker call that throws does not leave "… sending" in the footer for ever.
TEST(BrokerWorker, ACallThatThrowsEndsInAnErrorAnswer) {
    struct Throwing : test::FakeHandle {
        Result<std::string> place_order(const std::string&, const std::string&, double, const std::string&,
                                        std::optional<double>, const std::string&, const std::optional<std::string>&,
                                        const std::optional<std::string>&) override {
            throw std::runtime_error("boom");
        }
    };
    App app = connected(std::make_shared<Throwing>());
    execute(app, buy(1));
    test::settle(app);
    EXPECT_EQ(app.status_message, "Buy ACME ×1 @ 10.00 failed: boom — check the orders table");
    EXPECT_EQ(broker_calls_busy(app), 0u);
    // It no longer counts as on its way to the broker.
    EXPECT_TRUE(app.session.orders_in_flight.empty());
}

TEST(BrokerWorker, StopDoesNotWaitAndNamesTheOrdersItLeft) {
    test::TempDir dir;
    const std::string log = dir.file("debug.log");
    init_debug_log(log);
    auto broker = std::make_shared<GatedHandle>();
    App app = connected(broker);
    execute(app, buy(1));
    ASSERT_TRUE(eventually([&] { return broker->entered == 1; }));
    execute(app, buy(2));

    // The first order is on the wire and stays there: a disconnect returns at once.
    do_disconnect(app);
    EXPECT_EQ(app.status_message, "Disconnected");
    EXPECT_FALSE(app.session.calls);
    broker->gate.set_value();
    // The abandoned call ends on its own; its answer reaches no session.
    ASSERT_TRUE(eventually([&] { return broker->placed == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(broker->entered, 1);
    EXPECT_THAT(broker->calls, ElementsAre("disconnect", "place ACME BUY 1 LIMIT 10 DAY - -"));
    EXPECT_EQ(app.status_message, "Disconnected");

    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), ::testing::HasSubstr("possibly sent: Buy ACME ×1 @ 10.00"));
    EXPECT_THAT(text.str(), ::testing::HasSubstr("not sent: Buy ACME ×2 @ 10.00"));
}

// A disconnect stops the worker and does not wait for it: here the call on the wire ends by
// itself after two seconds, and it must still be on the wire when the disconnect is done.
TEST(BrokerWorker, DisconnectReturnsWhileACallIsStillOnTheWire) {
    auto broker = std::make_shared<GatedHandle>();
    broker->give_up = 2s;
    App app = connected(broker);
    execute(app, buy(1));
    ASSERT_TRUE(eventually([&] { return broker->entered == 1; }));
    do_disconnect(app);
    EXPECT_EQ(broker->placed, 0) << "the disconnect waited for the call on the wire";
    EXPECT_FALSE(app.session.calls);
    EXPECT_EQ(app.status_message, "Disconnected");
    // The abandoned call ends on its own.
    ASSERT_TRUE(eventually([&] { return broker->placed == 1; }));
}

// A request that got no answer in time may have been carried out: the footer does not call
// it an error.
// The footer follows what became of the request, never the words of the message: a time-out
// before anything left is "not sent", and "timed out" in a refusal changes nothing.
TEST(BrokerWorker, TheFooterFollowsWhatBecameOfTheRequest) {
    const std::string unknown =
        "Buy ACME ×1 @ 10.00: no answer in time — it may or may not have gone through; check the orders table";
    const struct {
        Error error;
        std::string footer;
    } cases[] = {
        {Error::http("Operation timed out after 30000 milliseconds with 0 bytes received").delivered(Delivery::Unknown),
         unknown},
        {Error::io("sending to TWS failed: Broken pipe").delivered(Delivery::Unknown), unknown},
        {Error::io("timed out waiting for an earlier request of the same kind").delivered(Delivery::NotSent),
         "Buy ACME ×1 @ 10.00: not sent — IO error: timed out waiting for an earlier request of the same kind"},
        {Error::config("IBKR client disconnected").delivered(Delivery::NotSent),
         "Buy ACME ×1 @ 10.00: not sent — config error: IBKR client disconnected"},
        {Error::http("HTTP 400 from u: timed out").delivered(Delivery::Refused, 400),
         "Buy error: HTTP error: HTTP 400 from u: timed out"},
        {Error::http("HTTP 500: boom").delivered(Delivery::Failed, 500), "Buy error: HTTP error: HTTP 500: boom"},
        {Error::login("timed out"), "Buy error: login failed: timed out"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trading_failure("Buy ACME ×1 @ 10.00", "Buy", c.error), c.footer);
    }
}

}  // namespace
}  // namespace ambrel::tui
