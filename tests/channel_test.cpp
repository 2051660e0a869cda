/*
 * Checks a channel from both ends: values arrive in sending order, and a failed receive says
 * whether the queue is empty, the channel is closed or the wait ran out. An end is dropped by
 * moving it into a local of a nested block, which destroys it at the closing brace, while the
 * moved-from variable stays in scope. Some tests run on one thread for exact results; those with
 * producer threads check order, totals and shutdown under concurrency.
 */
#include "core/util/channel.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ambrel {
namespace {

TEST(Channel, DeliversInOrderAndReportsEmptyThenClosed) {
    auto [tx, rx] = Channel<int>::create();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.send(2));
    {
        auto tx2 = tx;  // a copy is another sender
        EXPECT_TRUE(tx2.send(3));
    }
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().value(), 3);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    { auto gone = std::move(tx); }
    // The copy tx2 died with its block and tx has just gone, so no sender is left and the drained
    // queue reads Closed instead of Empty.
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
    EXPECT_EQ(rx.recv().error(), RecvError::Closed);
}

// A zero timeout makes poll look without waiting. Looking does not consume the wakeup, so a test
// must call drain before it can see the next one.
bool readable(const Wakeup& w) {
    pollfd p{w.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// A receiver that watches a descriptor hears of every value sent, of a value merged into one
// still waiting, of one already waiting when it starts to watch, and of the last sender leaving.
TEST(Channel, AWatchedReceiverIsWokenByEverythingItCanTake) {
    auto wake = Wakeup::create();
    ASSERT_TRUE(wake);
    const Wakeup& w = **wake;
    ChannelPolicy<std::pair<std::string, int>> policy;
    // Values with an equal string share one slot: {"a", 1} followed by {"a", 2} leaves a single
    // waiting {"a", 2}.
    policy.key = [](const auto& v) { return std::optional(v.first); };
    policy.merge = [](auto& waiting, auto&& newer) { waiting.second = newer.second; };
    auto [tx, rx] = Channel<std::pair<std::string, int>>::create(policy);
    EXPECT_TRUE(tx.send({"a", 1}));
    rx.wake_on_send(*wake);
    EXPECT_TRUE(readable(w)) << "a value was waiting already";
    w.drain();
    EXPECT_FALSE(readable(w));
    EXPECT_TRUE(tx.send({"a", 2}));
    EXPECT_TRUE(readable(w)) << "merged into the waiting value";
    w.drain();
    EXPECT_EQ(rx.try_recv().value().second, 2);
    EXPECT_TRUE(tx.send({"b", 3}));
    EXPECT_TRUE(readable(w));
    w.drain();
    EXPECT_EQ(rx.try_recv().value().second, 3);
    { auto gone = std::move(tx); }
    EXPECT_TRUE(readable(w)) << "the last sender left";
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(Channel, QueuedValuesOutliveTheSenders) {
    auto [tx, rx] = Channel<std::string>::create();
    tx.send("last words");
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().value(), "last words");
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = Channel<int>::create();
    EXPECT_TRUE(tx.receiver_alive());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
    EXPECT_FALSE(tx.receiver_alive());
    // A default-constructed sender belongs to no channel, and its send reports failure.
    Channel<int>::Sender empty;
    EXPECT_FALSE(empty.send(1));
}

TEST(Channel, TimedReceiveTimesOutOrWakesOnValue) {
    auto [tx, rx] = Channel<int>::create();
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(20)).error(), RecvError::Timeout);
    std::thread t([tx = tx] { tx.send(42); });
    EXPECT_EQ(rx.recv_for(std::chrono::seconds(10)).value(), 42);
    t.join();
}

TEST(Channel, ManyProducersOneConsumerLoseNothing) {
    auto [tx, rx] = Channel<int>::create();
    constexpr int producers = 4, per = 5000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([p, tx = tx] {
            // The value encodes its producer: p = 2 and i = 7 send 10007, and 10007 / 5000 gives 2
            // back.
            for (int i = 0; i < per; ++i) tx.send(p * per + i);
        });
    }
    { auto drop = std::move(tx); }
    // Starting at -1 lets producer 0's first value, 0, pass the greater-than check.
    std::vector<int> last(producers, -1);
    int count = 0;
    // Ends when the queue is drained and the last producer's copy of the sender is gone.
    while (auto v = rx.recv()) {
        const int p = *v / per;
        EXPECT_GT(*v, last[p]);  // each producer's values arrive in the order sent
        last[p] = *v;
        ++count;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(count, producers * per);
}

TEST(Channel, ProducerStopsWhenReceiverDropsMidStream) {
    auto [tx, rx] = Channel<int>::create();
    std::atomic<int> sent{0};
    std::thread producer([&sent, tx = tx] {
        while (tx.send(1)) ++sent;
    });
    while (sent.load() < 100) std::this_thread::yield();
    { auto drop = std::move(rx); }
    producer.join();  // would hang if send kept succeeding
    SUCCEED();
}

}  // namespace
}  // namespace ambrel
