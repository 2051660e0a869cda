#include "tui/journal/order_logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/test_util.hpp"

namespace ambrel::tui {
namespace {

using test::TempDir;

Order order(std::optional<std::string> id, std::optional<std::int64_t> version, std::string status = "WORKING") {
    Order o;
    o.orderId = std::move(id);
    o.version = version;
    o.status = std::move(status);
    o.instrument = "AAPL";
    o.side = "BUY";
    o.type = "LIMIT";
    o.quantity = 100;
    o.limitPrice = 190.25;
    return o;
}

// Runs the journal thread over a queue the test feeds, then stops it and waits for it.
class Journal {
public:
    explicit Journal(std::string path) {
        auto [tx, rx] = Channel<LogEvent>::create();
        m_tx = std::move(tx);
        m_thread = std::thread([path = std::move(path), rx = std::move(rx), status = m_status]() mutable {
            run_order_journal(path, std::move(rx), status);
        });
    }
    const JournalStatus& status() const { return *m_status; }
    ~Journal() { stop(); }
    bool log(const std::string& account, std::vector<Order> orders) {
        return m_tx.send(log_event::Orders{account, std::move(orders)});
    }
    void stop() {
        if (!m_thread.joinable()) return;
        m_tx.send(log_event::Shutdown{});
        m_thread.join();
    }

private:
    std::shared_ptr<JournalStatus> m_status = std::make_shared<JournalStatus>();
    Sender<LogEvent> m_tx;
    std::thread m_thread;
};

// A plain reader connection for checking what the journal wrote.
class Db {
public:
    explicit Db(const std::string& path) { sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr); }
    ~Db() { sqlite3_close_v2(m_db); }
    sqlite3* get() { return m_db; }
    void exec(const std::string& sql) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    }
    // Rows as "col|col|..." with NULL spelled out.
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return {"prepare failed"};
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                if (i > 0) row += '|';
                const auto* t = sqlite3_column_text(s, i);
                row += t ? reinterpret_cast<const char*>(t) : "NULL";
            }
            out.push_back(row);
        }
        sqlite3_finalize(s);
        return out;
    }

private:
    sqlite3* m_db = nullptr;
};

// Polls `done` until it holds or `bound` passes (a guard against a hang, not a measurement).
template <class Done>
bool eventually(Done done, std::chrono::seconds bound = std::chrono::seconds(15)) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void wait_for_file(const std::string& path) {
    eventually([&] { return std::filesystem::exists(path); });
}

TEST(OrderJournal, CreatesTheTableAndStoresEveryColumn) {
    TempDir dir;
    const std::string path = dir.file("deep/er/orders.db");
    Order full = order("O1", 2, "FILLED");
    full.orderChainId = "CH1";
    full.finalStatus = true;
    full.averagePrice = 190.0;
    full.filledQuantity = 100;
    full.tif = "DAY";
    full.issueTime = "2024-01-02T14:30:00Z";
    full.transactionTime = "2024-01-02T14:30:05Z";
    full.account = "the-orders-own-account";
    Order bare;
    bare.finalStatus = false;
    {
        Journal j(path);
        j.log("ACC-1", {full, bare, Order{}});
    }
    Db db(path);
    EXPECT_EQ(db.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(db.rows("SELECT account_id, order_id, order_chain_id, version, instrument, side, order_type, status, "
                      "final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, "
                      "transaction_time FROM orders ORDER BY id"),
              (std::vector<std::string>{
                  "ACC-1|O1|CH1|2|AAPL|BUY|LIMIT|FILLED|1|100.0|190.25|190.0|100.0|DAY|2024-01-02T14:30:00Z|"
                  "2024-01-02T14:30:05Z",
                  "ACC-1|NULL|NULL|NULL|NULL|NULL|NULL|NULL|0|NULL|NULL|NULL|NULL|NULL|NULL|NULL",
                  "ACC-1|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL"}));
    EXPECT_EQ(db.rows("SELECT raw_json FROM orders WHERE order_id = 'O1'"),
              std::vector<std::string>{encode_order(full)});
    auto logged = db.rows("SELECT logged_at FROM orders LIMIT 1");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
    const auto schema = db.rows("SELECT sql FROM sqlite_master WHERE name = 'orders'");
    ASSERT_EQ(schema.size(), 1u);
    EXPECT_NE(schema[0].find("UNIQUE(order_id, version)"), std::string::npos);
}

// A revision replaces its row and the next revision adds one; an order without versions gets
// a row per change, and the same order sent again unchanged (as TWS repeats its order messages)
// adds nothing, however often it comes.
TEST(OrderJournal, SameOrderRevisionIsReplacedAndUnchangedRepeatsAreNotWritten) {
    TempDir dir;
    const std::string path = dir.file("orders.db");
    {
        Journal j(path);
        j.log("A", {order("O1", 1, "WORKING")});
        j.log("A", {order("O1", 1, "FILLED")});  // same revision: replaces
        j.log("A", {order("O1", 2, "FILLED")});  // next revision: new row
        j.log("A", {order("IB7", std::nullopt), order("IB7", std::nullopt)});
        for (int i = 0; i < 500; ++i) j.log("A", {order("IB7", std::nullopt)});
        j.log("A", {order("IB7", std::nullopt, "FILLED")});
        j.log("A", {order("IB7", std::nullopt, "FILLED")});
        j.log("B", {order("IB7", std::nullopt, "FILLED")});  // another account's order 7
    }
    Db db(path);
    EXPECT_EQ(db.rows("SELECT id, version, status FROM orders WHERE order_id = 'O1' ORDER BY id"),
              (std::vector<std::string>{"2|1|FILLED", "3|2|FILLED"}));
    EXPECT_EQ(db.rows("SELECT account_id, status FROM orders WHERE order_id = 'IB7' ORDER BY id"),
              (std::vector<std::string>{"A|WORKING", "A|FILLED", "B|FILLED"}));
}

// Broker text in the text columns is stored as the screen shows it, so the README's sqlite3
// queries cannot clear the trader's screen or write to the clipboard; raw_json keeps the exact
// text as JSON escapes.
TEST(OrderJournal, TextColumnsHoldBrokerTextAsTheScreenShowsIt) {
    TempDir dir;
    const std::string path = dir.file("orders.db");
    {
        Journal j(path);
        Order o = order("O\x1b[2J1", 1, "WORK\aING");
        o.instrument = "EV\x1b]52;c;cHduZWQ=\x07IL";
        j.log("A\u202e", {o});
    }
    Db db(path);
    EXPECT_EQ(db.rows("SELECT account_id, order_id, instrument, status FROM orders"),
              (std::vector<std::string>{"A\xef\xbf\xbd|O\xe2\x90\x9b[2J1|EV\xe2\x90\x9b]52;c;cHduZWQ=\xe2\x90\x87IL|"
                                        "WORK\xe2\x90\x87ING"}));
    const auto json = db.rows("SELECT raw_json FROM orders");
    ASSERT_EQ(json.size(), 1u);
    EXPECT_THAT(json[0], ::testing::HasSubstr("\"instrument\":\"EV\\u001b]52;c;cHduZWQ=\\u0007IL\""));
    for (const auto& row : db.rows("SELECT account_id || order_id || instrument || status FROM orders")) {
        for (const unsigned char c : row) EXPECT_GE(c, 0x20) << row;
    }
}

TEST(OrderJournal, FrontEndSkipsEmptyBatchesAndIgnoresSendsAfterShutdown) {
    TempDir dir;
    const std::string path = dir.file("orders.db");
    auto logger = OrderLogger::start(path);
    ASSERT_TRUE(logger);
    logger->log_orders("A", {});
    logger->log_orders("A", {order("O1", 1)});
    logger->shutdown();
    logger->log_orders("A", {order("O2", 1)});  // after shutdown: dropped, no crash

    EXPECT_EQ(finish_order_journals(std::chrono::seconds(30)), std::vector<std::string>{});
    Db db(path);
    EXPECT_EQ(db.rows("SELECT order_id FROM orders"), std::vector<std::string>{"O1"});
}

TEST(OrderJournal, ReadersRunBesideTheWriter) {
    TempDir dir;
    const std::string path = dir.file("orders.db");
    Journal j(path);
    j.log("A", {order("O1", 1)});
    wait_for_file(path);
    Db reader(path);
    eventually([&] { return reader.rows("SELECT count(*) FROM orders") == std::vector<std::string>{"1"}; });
    // A long read transaction holds its snapshot while the journal keeps writing.
    reader.exec("BEGIN");
    EXPECT_EQ(reader.rows("SELECT count(*) FROM orders"), std::vector<std::string>{"1"});
    j.log("A", {order("O2", 1)});
    j.stop();
    EXPECT_EQ(reader.rows("SELECT count(*) FROM orders"), std::vector<std::string>{"1"});
    reader.exec("COMMIT");
    EXPECT_EQ(reader.rows("SELECT count(*) FROM orders"), std::vector<std::string>{"2"});
}

TEST(OrderJournal, WaitsOutAnotherWriterHoldingTheLock) {
    TempDir dir;
    const std::string path = dir.file("orders.db");
    { Journal j(path); }  // create the file and table
    Db other(path);
    other.exec("BEGIN IMMEDIATE");
    Journal j(path);
    j.log("A", {order("O1", 1)});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    other.exec("COMMIT");
    j.stop();
    EXPECT_EQ(other.rows("SELECT order_id FROM orders"), std::vector<std::string>{"O1"});
}

TEST(OrderJournal, AFailingRowDoesNotDropTheRestOfItsBatch) {
    TempDir dir;
    const std::string path = dir.file("orders.db");
    { Journal j(path); }
    {
        Db db(path);
        db.exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.order_id = 'BAD' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    {
        Journal j(path);
        j.log("A", {order("O1", 1), order("BAD", 1), order("O2", 1)});
        j.log("A", {order("O3", 1)});
        j.stop();
        // The one lost row keeps the journal reported off for the session.
        EXPECT_EQ(j.status().lost(), 1u);
        EXPECT_EQ(j.status().off_reason(), "1 order update not written: refused");
    }
    Db db(path);
    EXPECT_EQ(db.rows("SELECT order_id FROM orders ORDER BY id"), (std::vector<std::string>{"O1", "O2", "O3"}));
}

// A journal that cannot write says why, from its start on, and counts what it loses; the
// files it cannot use are left as they were.
TEST(OrderJournal, SetUpFailuresTurnTheJournalOffWithTheReason) {
    TempDir dir;
    test::write_file(dir.file("plain"), "x");
    test::write_file(dir.file("junk.db"), std::string(4096, 'J'));
    const std::string other = dir.file("other.db");
    {
        sqlite3* raw = nullptr;
        sqlite3_open(other.c_str(), &raw);
        sqlite3_exec(raw, "CREATE TABLE orders (x INTEGER)", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
    }
    struct Case {
        const char* name;
        std::string path;
        std::string reason_prefix;
        std::size_t lost;
    };
    const Case cases[] = {
        // The directory cannot be created: its parent is a plain file.
        {"no directory", dir.file("plain/sub/orders.db"), "cannot create " + dir.file("plain/sub") + ": ", 2},
        {"not a database", dir.file("junk.db"), "cannot use " + dir.file("junk.db") + ": file is not a database", 2},
        // A table of another shape: the journal runs, rows that do not fit are lost.
        {"another table", other, "cannot use " + other + ": table orders has no column named account_id", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal j(c.path);
        j.log("A", {order("O1", 1)});
        j.log("A", {order("O2", 1)});
        j.stop();
        ASSERT_TRUE(j.status().off_reason());
        EXPECT_THAT(*j.status().off_reason(), ::testing::StartsWith(c.reason_prefix));
        EXPECT_EQ(j.status().lost(), c.lost);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("plain/sub")));
    EXPECT_EQ(test::read_file(dir.file("junk.db")), std::string(4096, 'J'));
    Db db(other);
    EXPECT_EQ(db.rows("SELECT count(*) FROM orders"), std::vector<std::string>{"0"});
}

// A database whose pages were damaged after it was made: inserts fail, and say so.
TEST(OrderJournal, ACorruptedDatabaseIsReported) {
    TempDir dir;
    const std::string path = dir.file("orders.db");
    {
        Journal j(path);
        j.log("A", {order("O1", 1)});
    }  // the last connection closing checkpoints the WAL into the file
    {
        const auto size = std::filesystem::file_size(path);
        ASSERT_GE(size, 3u * 4096);
        // Everything after the schema page: the table and its index.
        std::string bytes = test::read_file(path);
        std::fill(bytes.begin() + 4096, bytes.end(), '\xA5');
        test::write_file(path, bytes);
    }
    Journal j(path);
    j.log("A", {order("O2", 1)});
    j.stop();
    EXPECT_EQ(j.status().lost(), 1u);
    ASSERT_TRUE(j.status().off_reason());
    EXPECT_THAT(*j.status().off_reason(), ::testing::HasSubstr("malformed"));
}

TEST(OrderJournal, AJournalThatWritesEverythingIsNotReportedOff) {
    TempDir dir;
    Journal j(dir.file("orders.db"));
    j.log("A", {order("O1", 1), order("O2", 1)});
    j.stop();
    EXPECT_EQ(j.status().off_reason(), std::nullopt);
    EXPECT_EQ(j.status().lost(), 0u);
    EXPECT_TRUE(j.status().ended());
}

// The journal holds account ids and order payloads: its files are the trader's alone,
// whatever the umask allows.
TEST(OrderJournal, FilesAreCreatedForTheOwnerOnly) {
    TempDir dir;
    const std::string path = dir.file("orders.db");
    const mode_t old_umask = ::umask(0);
    Journal j(path);
    j.log("A", {order("O1", 1)});
    // The open journal keeps its -wal and -shm files; they appear with the first write.
    wait_for_file(path + "-wal");
    ::umask(old_umask);
    for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
}

// Another program holds the write lock for longer than the busy timeout: the row waits,
// the journal says it is locked meanwhile, and the row is written once the lock goes.
TEST(OrderJournal, ALockHeldPastTheBusyTimeoutIsRetriedAndReported) {
    TempDir dir;
    const std::string path = dir.file("orders.db");
    { Journal j(path); }
    Db other(path);
    other.exec("BEGIN IMMEDIATE");
    Journal j(path);
    j.log("A", {order("O1", 1)});
    ASSERT_TRUE(eventually([&] { return j.status().off_reason().has_value(); }));
    EXPECT_EQ(j.status().off_reason(), path + " is locked by another program; retrying");
    other.exec("COMMIT");
    EXPECT_TRUE(eventually([&] { return !j.status().off_reason(); }));
    j.stop();
    EXPECT_EQ(j.status().lost(), 0u);
    EXPECT_EQ(other.rows("SELECT order_id FROM orders"), std::vector<std::string>{"O1"});
}

// Quitting right after a burst: everything queued before the shutdown is on disk when
// finish_order_journals returns, and it has nothing to report.
TEST(OrderJournal, QuitWritesEveryQueuedRow) {
    TempDir dir;
    const std::string path = dir.file("orders.db");
    {
        auto logger = OrderLogger::start(path);
        ASSERT_TRUE(logger);
        for (int batch = 0; batch < 300; ++batch) {
            std::vector<Order> orders;
            for (int k = 0; k < 5; ++k) orders.push_back(order(fmt::format("B{}-{}", batch, k), 1));
            logger->log_orders("A", orders);
        }
        logger->shutdown();
    }
    EXPECT_EQ(finish_order_journals(std::chrono::seconds(30)), std::vector<std::string>{});
    Db db(path);
    EXPECT_EQ(db.rows("SELECT count(*) FROM orders"), std::vector<std::string>{"1500"});
}

// A burst of 50,000 snapshots in pushes of a hundred: every one is a row, and a snapshot
// that repeats an order's version inside a push still replaces the earlier one.
TEST(OrderJournal, ABurstIsWrittenCompletely) {
    TempDir dir;
    const std::string path = dir.file("orders.db");
    {
        Journal j(path);
        for (int push = 0; push < 500; ++push) {
            std::vector<Order> orders;
            for (int k = 0; k < 100; ++k) orders.push_back(order(fmt::format("P{}-{}", push, k), 1));
            orders.push_back(order(fmt::format("P{}-0", push), 1, "FILLED"));
            ASSERT_TRUE(j.log("A", std::move(orders)));
        }
        j.stop();
        EXPECT_EQ(j.status().lost(), 0u);
        EXPECT_EQ(j.status().off_reason(), std::nullopt);
    }
    Db db(path);
    EXPECT_EQ(db.rows("SELECT count(*), count(DISTINCT order_id) FROM orders"),
              std::vector<std::string>{"50000|50000"});
    EXPECT_EQ(db.rows("SELECT count(*) FROM orders WHERE status = 'FILLED'"), std::vector<std::string>{"500"});
}

// Quitting while another program holds the lock: the wait is cut short and what could not
// be written is said, row count and reason.
TEST(OrderJournal, QuitWithTheLockHeldReportsWhatWasNotWritten) {
    TempDir dir;
    const std::string path = dir.file("orders.db");
    { Journal j(path); }
    Db other(path);
    other.exec("BEGIN IMMEDIATE");
    {
        auto logger = OrderLogger::start(path);
        ASSERT_TRUE(logger);
        logger->log_orders("A", {order("O1", 1), order("O2", 1)});
        logger->log_orders("A", {order("O3", 1)});
        logger->shutdown();
    }
    const auto messages = finish_order_journals(std::chrono::milliseconds(300));
    other.exec("COMMIT");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0], ::testing::StartsWith(path + ": 3 order updates not written: database is locked"));
    EXPECT_EQ(other.rows("SELECT count(*) FROM orders"), std::vector<std::string>{"0"});
}

TEST(OrderJournal, ThreadEndsWhenTheLoggerIsDropped) {
    TempDir dir;
    const std::string path = dir.file("orders.db");
    {
        auto logger = OrderLogger::start(path);
        ASSERT_TRUE(logger);
        logger->log_orders("A", {order("O1", 1)});
    }  // dropping the only sender closes the queue; the thread writes what it has and ends
    wait_for_file(path);
    Db db(path);
    // "prepare failed" until the table exists.
    EXPECT_TRUE(eventually([&] { return db.rows("SELECT order_id FROM orders") == std::vector<std::string>{"O1"}; }));
    EXPECT_EQ(finish_order_journals(std::chrono::seconds(30)), std::vector<std::string>{});
}

}  // namespace
}  // namespace ambrel::tui
