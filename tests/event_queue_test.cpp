// The session's event queue: bounded, quotes superseded per symbol, nothing else dropped.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/domain/broker.hpp"
#include "core/domain/state.hpp"

namespace ambrel {
namespace {

using namespace std::chrono_literals;

// A price left as nullopt means that this update says nothing about it, so an older value may
// stand.
BrokerEvent quote(std::string symbol, std::optional<double> bid, std::optional<double> ask = std::nullopt,
                  std::optional<double> last = std::nullopt) {
    return event::PriceUpdate{PriceQuote{std::move(symbol), bid, ask, last, std::nullopt}};
}

BrokerEvent orders(std::string tag) {
    Order o;
    o.orderId = std::move(tag);
    return event::Orders{"A1", {o}};
}

// Takes what is queued right now without waiting, and stops at the first try_recv that has no
// event.
std::vector<BrokerEvent> drain(EventReceiver& rx) {
    std::vector<BrokerEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
}

// Gives an event a short text so that a whole queue can be compared at once: bid 3, ask 2, last 9
// of A is "Q A 3/2/9", with "-" for a missing price. Prices are cut to whole numbers, so the tests
// use whole ones.
std::string describe(const BrokerEvent& e) {
    if (const auto* q = std::get_if<event::PriceUpdate>(&e)) {
        auto num = [](std::optional<double> v) { return v ? std::to_string(static_cast<int>(*v)) : std::string("-"); };
        return "Q " + q->quote.symbol + " " + num(q->quote.bid) + "/" + num(q->quote.ask) + "/" + num(q->quote.last);
    }
    if (const auto* o = std::get_if<event::Orders>(&e)) return "O " + o->orders.at(0).orderId.value_or("?");
    return "other";
}

TEST(EventQueue, QuotesSupersedeAndEverythingElseKeepsItsTurn) {
    const std::vector<BrokerEvent> sent = {
        quote("A", 1, 2),
        orders("o1"),
        quote("B", 5),
        quote("A", 3),
        orders("o2"),
        quote("A", std::nullopt, std::nullopt, 9),
        quote("B", std::nullopt, 6),
    };
    auto [tx, rx] = make_event_queue();
    AppState direct;
    for (const auto& e : sent) {
        // apply gets a copy, since the same event is sent through the queue on the next line. The
        // two states are compared at the end.
        direct.apply(BrokerEvent(e));
        ASSERT_TRUE(tx.send(e));
    }
    auto got = drain(rx);
    std::vector<std::string> text;
    // A starts as 1/2, then takes bid 3, then last 9, which makes 3/2/9. B has bid 5 and then ask
    // 6, so 5/6/-.
    for (const auto& e : got) text.push_back(describe(e));
    // A's three quotes are one, in the first one's place, newest prices on top of older ones.
    EXPECT_EQ(text, (std::vector<std::string>{"Q A 3/2/9", "O o1", "Q B 5/6/-", "O o2"}));

    AppState queued;
    for (auto& e : got) queued.apply(std::move(e));
    // Merging must not change the outcome: the merged events lead to the same state as applying
    // all seven.
    EXPECT_EQ(queued.quotes, direct.quotes);
    EXPECT_EQ(queued.orders, direct.orders);

    // Once taken, a symbol's next quote queues afresh.
    ASSERT_TRUE(tx.send(quote("A", 4)));
    ASSERT_TRUE(tx.send(orders("o3")));
    ASSERT_TRUE(tx.send(quote("A", 5)));
    text.clear();
    for (const auto& e : drain(rx)) text.push_back(describe(e));
    // The merged quote holds only bids 4 and 5. Ask 2 and last 9 left the queue with the earlier
    // drain and are not brought back.
    EXPECT_EQ(text, (std::vector<std::string>{"Q A 5/-/-", "O o3"}));
}

TEST(EventQueue, AFullQueueHoldsTheSenderBackAndSaysSo) {
    auto [tx, rx] = make_event_queue(2);
    ASSERT_TRUE(tx.send(orders("o1")));
    ASSERT_TRUE(tx.send(orders("o2")));
    EXPECT_FALSE(rx.take_sender_waited());
    // A quote of a waiting symbol needs no room; a new one does.
    auto third = std::async(std::launch::async, [tx = tx] { return tx.send(orders("o3")); });
    EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
    // Taking o1 frees one of the two places, which lets the third send finish. The 5 s below is
    // only an upper limit for a slow machine.
    ASSERT_TRUE(rx.try_recv().has_value());
    ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(third.get());
    EXPECT_TRUE(rx.take_sender_waited());
    // Asking clears the flag, so the second call reports false until a sender has to wait again.
    EXPECT_FALSE(rx.take_sender_waited());
    std::vector<std::string> text;
    for (const auto& e : drain(rx)) text.push_back(describe(e));
    EXPECT_EQ(text, (std::vector<std::string>{"O o2", "O o3"}));
}

TEST(EventQueue, DroppingTheReceiverReleasesAWaitingSender) {
    auto [tx, rx] = make_event_queue(1);
    ASSERT_TRUE(tx.send(orders("o1")));
    auto blocked = std::async(std::launch::async, [tx = tx] { return tx.send(orders("o2")); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    { auto gone = std::move(rx); }
    // The receiver died at the end of the block above. The waiting send must then return false,
    // not hang on a place that will never come free.
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
}

TEST(EventQueue, ASlowReceiverLosesNoOrderEvent) {
    auto [tx, rx] = make_event_queue(4);
    constexpr int kCount = 5000;
    // The sender is moved into the thread and not copied, so the last one goes away when the
    // thread ends. That closes the queue and lets the loop below finish with Closed rather than a
    // timeout.
    std::thread producer([tx = std::move(tx)] {
        for (int i = 0; i < kCount; ++i) {
            (void)tx.send(quote("Q", i));
            (void)tx.send(orders(std::to_string(i)));
        }
    });
    int next = 0;
    std::optional<double> last_bid;
    while (true) {
        auto e = rx.recv_for(5s);
        if (!e) {
            EXPECT_EQ(e.error(), RecvError::Closed);
            break;
        }
        if (const auto* o = std::get_if<event::Orders>(&*e)) {
            EXPECT_EQ(o->orders.at(0).orderId, std::to_string(next));
            ++next;
        } else if (const auto* q = std::get_if<event::PriceUpdate>(&*e)) {
            if (last_bid) {
                // Quotes may be merged, so bids can skip numbers but must rise. Orders must arrive
                // without a gap, and the last quote, 4999, must arrive as well.
                EXPECT_GT(*q->quote.bid, *last_bid);
            }
            last_bid = q->quote.bid;
        }
    }
    producer.join();
    EXPECT_EQ(next, kCount);
    EXPECT_EQ(last_bid, kCount - 1);
}

}  // namespace
}  // namespace ambrel
