#include "tui/journal/order_logger.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <thread>

namespace ambrel::tui {

namespace {

constexpr const char* create_table_sql =
    "CREATE TABLE IF NOT EXISTS orders ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "logged_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "account_id TEXT, "
    "order_id TEXT, "
    "order_chain_id TEXT, "
    "version INTEGER, "
    "instrument TEXT, "
    "side TEXT, "
    "order_type TEXT, "
    "status TEXT, "
    "final_status INTEGER, "
    "quantity REAL, "
    "limit_price REAL, "
    "average_price REAL, "
    "filled_quantity REAL, "
    "tif TEXT, "
    "issue_time TEXT, "
    "transaction_time TEXT, "
    "raw_json TEXT, "
    "UNIQUE(order_id, version))";

constexpr const char* insert_sql =
    "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, side, order_type, "
    "status, final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, "
    "transaction_time, raw_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

int bind_text(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (!v) return sqlite3_bind_null(s, i);
    return sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
}
int bind_text(sqlite3_stmt* s, int i, const std::string& v) {
    return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
int bind_double(sqlite3_stmt* s, int i, const std::optional<double>& v) {
    return v ? sqlite3_bind_double(s, i, *v) : sqlite3_bind_null(s, i);
}
int bind_int(sqlite3_stmt* s, int i, const std::optional<std::int64_t>& v) {
    return v ? sqlite3_bind_int64(s, i, *v) : sqlite3_bind_null(s, i);
}

bool insert_order(sqlite3_stmt* s, const std::string& account_id, const Order& o) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    const int rc[] = {
        bind_text(s, 1, account_id),       bind_text(s, 2, o.orderId),         bind_text(s, 3, o.orderChainId),
        bind_int(s, 4, o.version),         bind_text(s, 5, o.instrument),      bind_text(s, 6, o.side),
        bind_text(s, 7, o.type),           bind_text(s, 8, o.status),          (o.finalStatus ? sqlite3_bind_int(s, 9, *o.finalStatus ? 1 : 0) : sqlite3_bind_null(s, 9)),
        bind_double(s, 10, o.quantity),    bind_double(s, 11, o.limitPrice),   bind_double(s, 12, o.averagePrice),
        bind_double(s, 13, o.filledQuantity), bind_text(s, 14, o.tif),         bind_text(s, 15, o.issueTime),
        bind_text(s, 16, o.transactionTime), bind_text(s, 17, encode_order(o)),
    };
    for (int r : rc) {
        if (r != SQLITE_OK) return false;
    }
    const int step = sqlite3_step(s);
    sqlite3_reset(s);
    return step == SQLITE_DONE;
}

Db open_journal(const std::string& path) {
    const std::filesystem::path p(path);
    if (p.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(p.parent_path(), ec);
        if (ec) return nullptr;
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) return nullptr;
    sqlite3_busy_timeout(db.get(), 5000);
    // WAL lets other programs read the file while the journal writes.
    if (sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK) return nullptr;
    if (sqlite3_exec(db.get(), create_table_sql, nullptr, nullptr, nullptr) != SQLITE_OK) return nullptr;
    return db;
}

}  // namespace

void run_order_journal(const std::string& path, Receiver<LogEvent> events) {
    Db db = open_journal(path);
    if (!db) return;  // the receiver goes with us: every later send fails and is ignored
    Stmt insert;
    while (true) {
        auto next = events.recv();
        if (!next || std::holds_alternative<log_event::Shutdown>(*next)) return;
        auto& batch = std::get<log_event::Orders>(*next);
        if (!insert) {
            sqlite3_stmt* raw = nullptr;
            if (sqlite3_prepare_v3(db.get(), insert_sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
                sqlite3_finalize(raw);
                continue;
            }
            insert.reset(raw);
        }
        // A failed row does not take the rest of the batch with it: every other snapshot is
        // still journaled.
        for (const Order& o : batch.orders) insert_order(insert.get(), batch.account_id, o);
    }
}

std::expected<OrderLogger, std::string> OrderLogger::start(const std::string& path) {
    auto [sender, receiver] = Channel<LogEvent>::create();
    try {
        std::thread t([path, rx = std::move(receiver)]() mutable {
            pthread_setname_np(pthread_self(), "order-logger");
            run_order_journal(path, std::move(rx));
        });
        t.detach();
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.what()));
    }
    return OrderLogger(std::move(sender));
}

void OrderLogger::log_orders(const std::string& account_id, const std::vector<Order>& orders) const {
    if (orders.empty()) return;
    (void)m_sender.send(log_event::Orders{account_id, orders});
}

void OrderLogger::shutdown() const { (void)m_sender.send(log_event::Shutdown{}); }

}  // namespace ambrel::tui
