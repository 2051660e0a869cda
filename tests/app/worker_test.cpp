// The session's broker worker: calls in the order given, answers applied by the loop, and a
// stop that never waits for the broker.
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
#include "tui/debug_log.hpp"

namespace ambrel::tui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

template <class F>
bool eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Orders wait until the test opens the gate, or at most `give_up`; the platform's answer is
// `place_result`.
class GatedHandle : public test::FakeHandle {
public:
    std::promise<void> gate;
    std::shared_future<void> opened{gate.get_future().share()};
    std::atomic<int> entered{0};
    std::atomic<int> placed{0};
    std::optional<std::chrono::milliseconds> give_up;

    Result<std::string> place_order(const std::string& symbol, const std::string& side, double quantity,
                                    const std::string& type, std::optional<double> price, const std::string& tif,
                                    const std::optional<std::string>& effect,
                                    const std::optional<std::string>& instrument) override {
        ++entered;
        if (give_up) {
            (void)opened.wait_for(*give_up);
        } else {
            opened.wait();
        }
        auto r = FakeHandle::place_order(symbol, side, quantity, type, price, tif, effect, instrument);
        ++placed;
        return r;
    }
};

BrokerCall place(double quantity) {
    return [quantity](BrokerHandle& h) -> Answer {
        auto r = h.place_order("ACME", "BUY", quantity, "LIMIT", 10.0, "DAY", std::nullopt, std::nullopt);
        return [r, quantity](App& app) {
            app.status_message +=
                r ? fmt::format("[{} → {}]", quantity, *r) : "[" + trading_failure("x", "Buy", r.error()) + "]";
        };
    };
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
    to_broker(app, "Buy 1 … sending", "Buy 1", place(1));
    to_broker(app, "Buy 2 … sending", "Buy 2", place(2));
    to_broker(app, "Buy 3 … sending", "Buy 3", place(3));
    // Pending: the footer says the last order handed over, nothing is answered yet.
    EXPECT_EQ(app.status_message, "Buy 3 … sending");
    EXPECT_EQ(app.session.worker->busy(), 3u);
    take_answers(app);
    EXPECT_EQ(app.status_message, "Buy 3 … sending");

    app.status_message.clear();
    broker->gate.set_value();
    test::settle(app);
    EXPECT_THAT(broker->calls, ElementsAre("place ACME BUY 1 LIMIT 10 DAY - -", "place ACME BUY 2 LIMIT 10 DAY - -",
                                           "place ACME BUY 3 LIMIT 10 DAY - -"));
    EXPECT_EQ(app.status_message, "[1 → ORD-1][2 → ORD-1][3 → ORD-1]");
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
    to_broker(app, "Buy 1 … sending", "Buy 1", place(1));
    ASSERT_TRUE(eventually([&] {
        take_answers(app);
        return app.status_message == "Buy 1 … sending[1 → ORD-1]";
    })) << app.status_message;
    EXPECT_EQ(app.session.worker->busy(), 1u);  // the refresh, still reading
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
    to_broker(app, "Buy ACME ×1 @ 10.00 … sending", "Buy ACME ×1 @ 10.00", place(1));
    test::settle(app);
    EXPECT_EQ(app.status_message, "Buy ACME ×1 @ 10.00 failed: boom — check the orders table");
    EXPECT_EQ(app.session.worker->busy(), 0u);
}

TEST(BrokerWorker, StopDoesNotWaitAndNamesTheOrdersItLeft) {
    test::TempDir dir;
    const std::string log = dir.file("debug.log");
    init_debug_log(log);
    auto broker = std::make_shared<GatedHandle>();
    App app = connected(broker);
    to_broker(app, "", "Buy ACME ×1 @ 10.00", place(1));
    ASSERT_TRUE(eventually([&] { return broker->entered == 1; }));
    to_broker(app, "", "Buy ACME ×2 @ 10.00", place(2));

    // The first order is on the wire and stays there: a disconnect returns at once.
    do_disconnect(app);
    EXPECT_EQ(app.status_message, "Disconnected");
    EXPECT_FALSE(app.session.worker);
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
    to_broker(app, "", "Buy ACME ×1 @ 10.00", place(1));
    ASSERT_TRUE(eventually([&] { return broker->entered == 1; }));
    do_disconnect(app);
    EXPECT_EQ(broker->placed, 0) << "the disconnect waited for the call on the wire";
    EXPECT_FALSE(app.session.worker);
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
