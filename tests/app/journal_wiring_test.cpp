// The order journal as the program wires it: a connect starts it, and every order the
// dashboard sees, pushed by the broker or fetched by r, lands in the SQLite file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "tests/app/fake_handle.hpp"
#include "tests/app/hand_fed_streamer.hpp"
#include "tests/app/settle.hpp"
#include "tests/test_util.hpp"
#include "tui/app/app.hpp"

namespace ambrel::tui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

using test::HandFedStreamer;

Order order(const std::string& id, const std::string& status, int version) {
    Order o;
    o.orderId = id;
    o.orderChainId = "chain-" + id;
    o.version = version;
    o.instrument = "ACME";
    o.side = "BUY";
    o.type = "LIMIT";
    o.status = status;
    o.quantity = 5;
    o.limitPrice = 10.25;
    o.issueTime = "2024-01-02T10:00:00Z";
    return o;
}

// "account order_id version status" for every row, in id order; empty while the file or
// its table does not exist yet.
std::vector<std::string> journal_rows(const std::string& path) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT account_id, order_id, version, status FROM orders ORDER BY id", -1, &stmt,
                           nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < 4; ++c) {
                const auto* text = sqlite3_column_text(stmt, c);
                row += (c ? " " : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

App journaling_to(const std::string& path) {
    Config config;
    config.broker.base_url = "https://dx.test";
    App app(config);
    app.journal_path = path;
    return app;
}

// Connects `app` as c does, to `broker`, with a stream the test feeds through `sender`.
void connect_fed(App& app, const std::shared_ptr<test::FakeHandle>& broker,
                 const std::shared_ptr<std::optional<EventSender>>& sender) {
    app.connect = [=](const Config&) -> ConnectResult {
        Account a;
        a.id = "ACC";
        a.paperMoney = true;
        AppState state;
        state.apply(event::Accounts{{a}, a});
        return BrokerSession{std::move(state), broker, std::make_unique<HandFedStreamer>(sender)};
    };
    normal_key(app, term::KeyCode::character(U'c'), term::Modifiers::None);
    for (int i = 0; i < 500 && !app.session.handle; ++i) {
        std::this_thread::sleep_for(5ms);
        take_connect_result(app);
    }
}

TEST(JournalWiring, PushedAndRefreshedOrdersReachTheFile) {
    test::TempDir dir;
    const std::string path = dir.file("journal/orders.db");
    App app = journaling_to(path);
    auto broker = std::make_shared<test::FakeHandle>();
    broker->orders_result = std::vector<Order>{order("R1", "WORKING", 1)};
    auto sender = std::make_shared<std::optional<EventSender>>();
    connect_fed(app, broker, sender);
    ASSERT_TRUE(app.session.handle) << app.status_message;
    ASSERT_TRUE(*sender);

    // Two versions of a pushed order, then what r fetches.
    ASSERT_TRUE((*sender)->send(event::Orders{"ACC", {order("P1", "WORKING", 1)}}));
    ASSERT_TRUE((*sender)->send(event::Orders{"ACC", {order("P1", "FILLED", 2)}}));
    drain_events(app);
    after_events(app);
    normal_key(app, term::KeyCode::character(U'r'), term::Modifiers::None);
    test::settle(app);
    EXPECT_EQ(app.status_message, "Refreshed");

    // A disconnect, then what quitting does: the journal writes what it was given and ends.
    do_disconnect(app);
    EXPECT_EQ(finish_order_journals(std::chrono::seconds(10)), std::vector<std::string>{});
    EXPECT_THAT(journal_rows(path), ElementsAre("ACC P1 1 WORKING", "ACC P1 2 FILLED", "ACC R1 1 WORKING"));

    // What arrives after a disconnect belongs to no session and is not journaled.
    EXPECT_FALSE((*sender)->send(event::Orders{"ACC", {order("LATE", "WORKING", 1)}}));
    EXPECT_EQ(journal_rows(path).size(), 3u);
}

// A journal that cannot keep up holds the broker's events back instead of piling them up in
// memory: the loop takes none while the journal is far behind, and every order still reaches
// the file once it catches up.
TEST(JournalWiring, AJournalFarBehindHoldsBrokerEventsBackAndLosesNone) {
    test::TempDir dir;
    const std::string path = dir.file("orders.db");
    App app = journaling_to(path);
    auto broker = std::make_shared<test::FakeHandle>();
    auto sender = std::make_shared<std::optional<EventSender>>();
    connect_fed(app, broker, sender);
    ASSERT_TRUE(app.session.handle) << app.status_message;
    ASSERT_TRUE(*sender);
    ASSERT_TRUE((*sender)->send(event::Orders{"ACC", {order("FIRST", "WORKING", 1)}}));
    drain_events(app);
    for (int i = 0; i < 500 && journal_rows(path).empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(journal_rows(path).size(), 1u);

    // Another program holds the write lock: the journal waits for it, keeping what it has.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto push = [&](int first, int events) {
        for (int e = 0; e < events; ++e) {
            std::vector<Order> orders;
            for (int i = 0; i < 100; ++i)
                orders.push_back(order("O" + std::to_string(first + e * 100 + i), "WORKING", 1));
            ASSERT_TRUE((*sender)->send(event::Orders{"ACC", std::move(orders)}));
        }
    };
    const int behind = static_cast<int>(kJournalBacklog / 100) + 1;
    push(0, behind);
    drain_events(app);
    ASSERT_GE(app.session.order_logger->backlog(), kJournalBacklog);
    EXPECT_EQ(app.session.orders.size(), 1u + behind * 100);
    push(behind * 100, 3);
    drain_events(app);
    drain_events(app);
    EXPECT_EQ(app.session.orders.size(), 1u + behind * 100) << "events taken while the journal was behind";

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    for (int i = 0; i < 1000 && app.session.orders.size() < 1u + (behind + 3) * 100; ++i) {
        std::this_thread::sleep_for(10ms);
        drain_events(app);
    }
    EXPECT_EQ(app.session.orders.size(), 1u + (behind + 3) * 100);
    do_disconnect(app);
    EXPECT_EQ(finish_order_journals(std::chrono::seconds(10)), std::vector<std::string>{});
    EXPECT_EQ(journal_rows(path).size(), 1u + (behind + 3) * 100);
}

}  // namespace
}  // namespace ambrel::tui
