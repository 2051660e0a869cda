// The loop on a real key source (a pipe) and a terminal whose bytes the test reads back into a
// screen model: it wakes for the broker as for a key, draws a flood in a bounded number of
// frames, and writes nothing while nothing changes.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/app/fake_handle.hpp"
#include "tests/app/hand_fed_streamer.hpp"
#include "tests/test_util.hpp"
#include "tests/tui/screen_model.hpp"
#include "tui/app/app.hpp"

namespace ambrel::tui {
namespace {

using namespace std::chrono_literals;

// Frames as the terminal wrote them, read from another thread.
class SharedSink : public term::ByteSink {
public:
    Status write(std::string_view bytes) override {
        std::lock_guard lock(m_mutex);
        m_screen.feed(bytes);
        m_bytes += bytes.size();
        m_bells += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\a'));
        ++m_writes;
        return {};
    }
    std::size_t bells() {
        std::lock_guard lock(m_mutex);
        return m_bells;
    }
    bool shows(const std::string& text) {
        std::lock_guard lock(m_mutex);
        for (const std::string& row : m_screen.rows()) {
            if (row.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string text() {
        std::lock_guard lock(m_mutex);
        std::string out;
        for (const std::string& row : m_screen.rows()) out += row + "\n";
        return out;
    }
    std::size_t writes() {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }
    std::size_t bytes() {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }

private:
    std::mutex m_mutex;
    test::ScreenModel m_screen{120, 40};
    std::size_t m_bytes = 0;
    std::size_t m_bells = 0;
    std::size_t m_writes = 0;
};

Position position(const std::string& symbol, double quantity) {
    Position p;
    p.symbol = symbol;
    p.quantity = quantity;
    return p;
}

// The program's loop on its own thread, connected (by c) to a broker the test feeds by hand.
struct LoopRun {
    std::shared_ptr<ambrel::test::FakeHandle> broker = std::make_shared<ambrel::test::FakeHandle>();
    std::shared_ptr<std::optional<EventSender>> sender = std::make_shared<std::optional<EventSender>>();
    ambrel::test::TempDir dir;
    App app;
    SharedSink sink;
    term::Terminal terminal{sink, [] { return Result<ui::Rect>(ui::Rect{0, 0, 120, 40}); }};
    int keys[2] = {-1, -1};
    std::unique_ptr<term::InputReader> input;
    std::thread loop;
    std::atomic<bool> ended{false};
    std::atomic<int> attempts{0};
    std::atomic<int> failing_attempt{0};
    Status result;

    explicit LoopRun(std::uint64_t refresh_ms, Config config = {}) : app(std::move(config)) {
        app.refresh_ms = refresh_ms;
        app.reconnect_base = std::chrono::milliseconds(20);
        app.journal_path = dir.file("orders.db");
        app.connect = [this](const Config&) -> ConnectResult {
            if (++attempts == failing_attempt) return std::unexpected(Error::io("boom"));
            Account a;
            a.id = "ACC";
            a.paperMoney = true;
            AppState state;
            state.apply(event::Accounts{{a}, a});
            return BrokerSession{std::move(state), broker, std::make_unique<ambrel::test::HandFedStreamer>(sender)};
        };
        if (::pipe(keys) != 0) return;
        input = std::make_unique<term::InputReader>(keys[0]);
        loop = std::thread([this] {
            result = run_loop(app, terminal, *input);
            ended = true;
        });
    }
    ~LoopRun() {
        if (loop.joinable()) {
            press("q");
            loop.join();
        }
        // The quit disconnected: the session's journal writes what it has and ends.
        EXPECT_TRUE(finish_order_journals(std::chrono::seconds(10)).empty());
        input.reset();
        for (int fd : keys) {
            if (fd >= 0) ::close(fd);
        }
    }
    void press(const std::string& text) const { (void)!::write(keys[1], text.data(), text.size()); }
    // Waits for `done`; the bound only keeps a broken loop from hanging the test.
    template <class Done>
    bool eventually(Done done) {
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    bool send(BrokerEvent e) { return *sender && (**sender).send(std::move(e)); }
};

// With a clock that would draw once in ten minutes, the connect and every event still reach the
// screen as they arrive: the loop waits for the broker as it waits for a key.
TEST(Loop, WhatTheBrokerSendsIsDrawnWithoutWaitingForTheClock) {
    LoopRun run(600'000);
    ASSERT_TRUE(run.input);
    run.press("c");
    ASSERT_TRUE(run.eventually([&] { return run.sink.shows("Connected to fake"); }));
    for (const std::string symbol : {"WAKEA", "WAKEB", "WAKEC"}) {
        ASSERT_TRUE(run.send(event::Positions{"ACC", {position(symbol, 5)}}));
        EXPECT_TRUE(run.eventually([&] { return run.sink.shows(symbol); })) << symbol;
    }
    // A broker call's reply wakes it too: the refresh's reads run on the worker.
    run.broker->snapshots = true;
    run.press("r");
    EXPECT_TRUE(run.eventually([&] { return run.sink.shows("Refreshed"); }));
    // So does the stream's end, and the program connects again by itself.
    run.sender->reset();
    EXPECT_TRUE(run.eventually([&] { return run.sink.shows("RECONNECTING (attempt 1"); }));
    EXPECT_TRUE(run.eventually([&] { return run.sink.shows("Reconnected to fake"); }));
    EXPECT_EQ(run.attempts.load(), 2);
    EXPECT_FALSE(run.ended);
}

// Ten thousand quotes as fast as they can be sent: after a short burst the frames come no closer
// than the minimum interval, so they are bounded by the time the flood took, whatever the count
// of quotes.
TEST(Loop, AFloodIsDrawnInABoundedNumberOfFrames) {
    LoopRun run(600'000);
    ASSERT_TRUE(run.input);
    run.press("c");
    ASSERT_TRUE(run.eventually([&] { return run.sink.shows("Connected to fake"); }));
    ASSERT_TRUE(run.send(event::Positions{"ACC", {position("ACME", 5)}}));
    ASSERT_TRUE(run.eventually([&] { return run.sink.shows("ACME"); }));
    const std::size_t before = run.sink.writes();
    const auto start = std::chrono::steady_clock::now();
    constexpr int kQuotes = 10'000;
    for (int i = 0; i < kQuotes; ++i) {
        const double bid = 100.0 + (i % 500) * 0.01;
        ASSERT_TRUE(run.send(event::PriceUpdate{PriceQuote{"ACME", bid, bid + 0.01, std::nullopt, std::nullopt}}));
    }
    ASSERT_TRUE(run.send(event::Positions{"ACC", {position("ACME", 5), position("DONE", 1)}}));
    ASSERT_TRUE(run.eventually([&] { return run.sink.shows("DONE"); })) << run.sink.text();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::size_t frames = run.sink.writes() - before;
    // One per interval, a burst of a few, and the frame that shows the end.
    const auto most = static_cast<std::size_t>(took / kMinFrameInterval) + 5;
    EXPECT_LE(frames, most) << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_LT(frames, static_cast<std::size_t>(kQuotes));
}

// Nothing changes, nothing is written: a connected, quiet screen costs no terminal output
// however often the clock redraws it.
TEST(Loop, AQuietScreenWritesNothing) {
    LoopRun run(10);
    ASSERT_TRUE(run.input);
    run.press("c");
    ASSERT_TRUE(run.eventually([&] { return run.sink.shows("Connected to fake"); }));
    ASSERT_TRUE(run.send(event::Positions{"ACC", {position("ACME", 5)}}));
    ASSERT_TRUE(run.eventually([&] { return run.sink.shows("ACME"); }));
    std::this_thread::sleep_for(100ms);
    const std::size_t bytes = run.sink.bytes();
    // Some thirty clock frames.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(run.sink.bytes(), bytes);
}

Order order(const std::string& id, const std::string& status, double filled) {
    Order o;
    o.orderId = id;
    o.instrument = "ACME";
    o.side = "BUY";
    o.quantity = 1;
    o.filledQuantity = filled;
    o.status = status;
    o.issueTime = "2024-01-02T10:00:00Z";
    return o;
}

// The bell rings for what `[tui] bell` asks: a fill, a refusal, a lost link — for orders the
// broker had shown before, so a day's history arriving at once rings nothing.
TEST(Loop, TheBellRingsForWhatTheSettingAsksFor) {
    struct Case {
        BellSetting bell;
        std::size_t after_fill, after_refusal, after_loss;
    };
    for (const Case& c : {Case{BellSetting::Problems, 0, 1, 2}, Case{BellSetting::Fills, 1, 1, 1},
                          Case{BellSetting::All, 1, 2, 3}, Case{BellSetting::Off, 0, 0, 0}}) {
        SCOPED_TRACE(std::string(bell_name(c.bell)));
        Config config;
        config.tui.bell = c.bell;
        LoopRun run(600'000, config);
        ASSERT_TRUE(run.input);
        run.press("c");
        ASSERT_TRUE(run.eventually([&] { return run.sink.shows("Connected to fake"); }));
        const auto rings = [&](std::size_t n) {
            if (n > 0 && !run.eventually([&] { return run.sink.bells() >= n; })) return false;
            std::this_thread::sleep_for(50ms);
            return run.sink.bells() == n;
        };
        // The day's orders, one of them filled and one refused long ago.
        ASSERT_TRUE(run.send(event::Orders{"ACC", {order("OLD1", "FILLED", 1), order("OLD2", "REJECTED", 0)}}));
        ASSERT_TRUE(run.eventually([&] { return run.sink.shows("Orders (2)"); }));
        EXPECT_TRUE(rings(0));
        ASSERT_TRUE(run.send(event::Orders{"ACC", {order("O1", "WORKING", 0)}}));
        ASSERT_TRUE(run.send(event::Orders{"ACC", {order("O1", "FILLED", 1)}}));
        ASSERT_TRUE(run.eventually([&] { return run.sink.shows("Orders (3)"); }));
        EXPECT_TRUE(rings(c.after_fill));
        ASSERT_TRUE(run.send(event::Orders{"ACC", {order("O2", "WORKING", 0)}}));
        ASSERT_TRUE(run.send(event::Orders{"ACC", {order("O2", "REJECTED", 0)}}));
        ASSERT_TRUE(run.eventually([&] { return run.sink.shows("Orders (4)"); }));
        EXPECT_TRUE(rings(c.after_refusal));
        run.sender->reset();
        ASSERT_TRUE(run.eventually([&] { return run.sink.shows("RECONNECTING"); }));
        EXPECT_TRUE(rings(c.after_loss));
    }
}

// A reconnect that fails is tried again after a longer wait; d stops trying; a key priced from
// the quote while it waits sends nothing and says why.
TEST(Loop, AFailedReconnectIsTriedAgainAndDStopsTrying) {
    LoopRun run(600'000);
    ASSERT_TRUE(run.input);
    run.failing_attempt = 2;
    run.app.reconnect_base = std::chrono::milliseconds(200);
    run.press("c");
    ASSERT_TRUE(run.eventually([&] { return run.sink.shows("Connected to fake"); }));
    run.sender->reset();
    EXPECT_TRUE(run.eventually([&] { return run.sink.shows("Reconnect failed: IO error: boom"); }));
    EXPECT_TRUE(run.eventually([&] { return run.sink.shows("RECONNECTING (attempt 2"); }));
    EXPECT_TRUE(run.eventually([&] { return run.sink.shows("Reconnected to fake"); }));
    EXPECT_EQ(run.attempts.load(), 3);

    // Lost again at once: the waits go on from the attempt that brought it back.
    run.sender->reset();
    EXPECT_TRUE(run.eventually([&] { return run.sink.shows("RECONNECTING (attempt 3"); }));
    run.press("d");
    EXPECT_TRUE(run.eventually([&] { return run.sink.shows("DISCONNECTED"); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(run.attempts.load(), 3);
    EXPECT_FALSE(run.ended);
}

}  // namespace
}  // namespace ambrel::tui
