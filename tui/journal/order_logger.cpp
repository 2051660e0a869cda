#include "tui/journal/order_logger.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "tui/journal/sqlite_handles.hpp"
#include "tui/ui/unicode_width.hpp"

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

using sqlite::Db;
using sqlite::Stmt;

// The text columns hold broker text as the screen shows it: the README's own sqlite3 queries
// print them to a terminal, where an escape sequence from the broker would run. raw_json keeps
// the exact text, escaped as JSON.
int bind_text(sqlite3_stmt* s, int i, const std::string& v) {
    const std::string shown = ui::printable_text(v);
    return sqlite3_bind_text(s, i, shown.data(), static_cast<int>(shown.size()), SQLITE_TRANSIENT);
}
int bind_text(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (!v) return sqlite3_bind_null(s, i);
    return bind_text(s, i, *v);
}
int bind_json(sqlite3_stmt* s, int i, const std::string& v) {
    return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
int bind_double(sqlite3_stmt* s, int i, const std::optional<double>& v) {
    return v ? sqlite3_bind_double(s, i, *v) : sqlite3_bind_null(s, i);
}
int bind_int(sqlite3_stmt* s, int i, const std::optional<std::int64_t>& v) {
    return v ? sqlite3_bind_int64(s, i, *v) : sqlite3_bind_null(s, i);
}

// Returns the SQLite result of the insert: SQLITE_DONE on success.
int insert_order(sqlite3_stmt* s, const std::string& account_id, const Order& o, const std::string& json) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    const int rc[] = {
        bind_text(s, 1, account_id),
        bind_text(s, 2, o.orderId),
        bind_text(s, 3, o.orderChainId),
        bind_int(s, 4, o.version),
        bind_text(s, 5, o.instrument),
        bind_text(s, 6, o.side),
        bind_text(s, 7, o.type),
        bind_text(s, 8, o.status),
        (o.finalStatus ? sqlite3_bind_int(s, 9, *o.finalStatus ? 1 : 0) : sqlite3_bind_null(s, 9)),
        bind_double(s, 10, o.quantity),
        bind_double(s, 11, o.limitPrice),
        bind_double(s, 12, o.averagePrice),
        bind_double(s, 13, o.filledQuantity),
        bind_text(s, 14, o.tif),
        bind_text(s, 15, o.issueTime),
        bind_text(s, 16, o.transactionTime),
        bind_json(s, 17, json),
    };
    for (int r : rc) {
        if (r != SQLITE_OK) return r;
    }
    const int step = sqlite3_step(s);
    sqlite3_reset(s);
    return step;
}

bool is_busy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

constexpr int busy_wait_ms = 5000;
constexpr int busy_step_ms = 10;

// A busy timeout of 5 s, as sqlite3_busy_timeout would give, that a quitting program can
// cut short.
int wait_while_busy(void* status, int attempts) {
    if (static_cast<const JournalStatus*>(status)->abandoned()) return 0;
    if (attempts * busy_step_ms >= busy_wait_ms) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(busy_step_ms));
    return 1;
}

// The database connection of one journal thread and what it reports.
class JournalDb {
public:
    JournalDb(std::string path, std::shared_ptr<JournalStatus> status)
        : m_path(std::move(path)), m_status(std::move(status)) {}

    // Opens the database when it is not open yet, waiting out locks unless abandoned.
    bool ready() {
        while (!m_db) {
            const int rc = open();
            if (m_db) break;
            if (!is_busy(rc) || m_status->abandoned()) return false;
            m_status->set_problem(locked_text());
        }
        if (!m_insert) {
            sqlite3_stmt* raw = nullptr;
            if (sqlite3_prepare_v3(m_db.get(), insert_sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
                sqlite3_finalize(raw);
                m_failure = fmt::format("cannot use {}: {}", m_path, sqlite3_errmsg(m_db.get()));
                m_status->set_problem(m_failure);
                return false;
            }
            m_insert.reset(raw);
        }
        return true;
    }

    void write(const log_event::Orders& batch) {
        if (!ready()) {
            m_status->add_lost(batch.orders.size(), m_failure);
            return;
        }
        // One transaction per push instead of one per row: a burst drains many times faster.
        // Without one (the lock was not to be had) every row commits on its own as before.
        bool in_transaction = run_while_busy("BEGIN IMMEDIATE") == SQLITE_OK;
        std::size_t written = 0;
        // What this push wrote, remembered as written once it is committed.
        std::unordered_map<std::string, std::string> pushed;
        // A failed row does not take the rest of the batch with it: every other snapshot is
        // still journaled.
        for (const Order& o : batch.orders) {
            std::string json = encode_order(o);
            // An order sent again unchanged (a broker without versions repeats every order
            // message) is already in the journal: one row per change, not per message.
            std::optional<std::string> key;
            if (o.orderId) {
                key = batch.account_id + '\x1f' + *o.orderId;
                const auto here = pushed.find(*key);
                const auto before = m_last_written.find(*key);
                if ((here != pushed.end() && here->second == json) ||
                    (here == pushed.end() && before != m_last_written.end() && before->second == json)) {
                    continue;
                }
            }
            while (true) {
                const int rc = insert_order(m_insert.get(), batch.account_id, o, json);
                if (rc == SQLITE_DONE) {
                    ++written;
                    if (key) pushed.insert_or_assign(*key, json);
                    if (!in_transaction) {
                        m_status->clear_problem();
                        if (key) remember_written(*key, json);
                    }
                    break;
                }
                // Another program holds the lock past the busy timeout: keep the row and try
                // again, and say so meanwhile.
                if (is_busy(rc) && !m_status->abandoned()) {
                    m_status->set_problem(locked_text());
                    continue;
                }
                m_status->add_lost(1, sqlite3_errmsg(m_db.get()));
                // Some failures (a full disk, an I/O error) roll the whole transaction back:
                // what it held is lost, and the rest of the push commits row by row.
                if (in_transaction && sqlite3_get_autocommit(m_db.get()) != 0) {
                    m_status->add_lost(written, sqlite3_errmsg(m_db.get()));
                    written = 0;
                    pushed.clear();
                    in_transaction = false;
                }
                break;
            }
        }
        if (!in_transaction) return;
        if (run_while_busy("COMMIT") == SQLITE_OK) {
            m_status->clear_problem();
            for (auto& [key, json] : pushed) remember_written(key, std::move(json));
            return;
        }
        // The rows written in the transaction are gone with it.
        m_status->add_lost(written, sqlite3_errmsg(m_db.get()));
        (void)sqlite3_exec(m_db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }

private:
    void remember_written(const std::string& key, std::string json) {
        // Bounded: past this many orders the memory starts over, and an unchanged repeat of an
        // order forgotten here is written once more.
        constexpr std::size_t kRemembered = 100000;
        if (m_last_written.size() >= kRemembered && !m_last_written.contains(key)) m_last_written.clear();
        m_last_written.insert_or_assign(key, std::move(json));
    }

    // Runs a statement, waiting out another program's lock as an insert does.
    int run_while_busy(const char* sql) {
        while (true) {
            const int rc = sqlite3_exec(m_db.get(), sql, nullptr, nullptr, nullptr);
            if (!is_busy(rc) || m_status->abandoned()) return rc;
            m_status->set_problem(locked_text());
        }
    }

    std::string locked_text() const { return fmt::format("{} is locked by another program; retrying", m_path); }

    int fail(std::string why, int rc) {
        m_failure = std::move(why);
        m_status->set_problem(m_failure);
        m_db.reset();
        return rc;
    }

    int open() {
        const std::filesystem::path p(m_path);
        if (p.has_parent_path()) {
            std::error_code ec;
            std::filesystem::create_directories(p.parent_path(), ec);
            if (ec) {
                return fail(fmt::format("cannot create {}: {}", p.parent_path().string(), ec.message()),
                            SQLITE_CANTOPEN);
            }
        }
        // The journal holds account ids and order payloads: created for the trader only.
        // SQLite gives its -wal and -shm files the mode of the database file.
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);

        sqlite3* raw = nullptr;
        int rc = sqlite3_open_v2(m_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        m_db.reset(raw);
        if (rc != SQLITE_OK) {
            return fail(fmt::format("cannot open {}: {}", m_path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)), rc);
        }
        sqlite3_busy_handler(m_db.get(), wait_while_busy, m_status.get());
        // A read-only file opens without complaint and fails only at the first insert.
        if (sqlite3_db_readonly(m_db.get(), "main") == 1) {
            return fail(fmt::format("{} is read-only", m_path), SQLITE_READONLY);
        }
        // WAL lets other programs read the file while the journal writes.
        for (const char* sql : {"PRAGMA journal_mode=WAL;", create_table_sql}) {
            rc = sqlite3_exec(m_db.get(), sql, nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK) return fail(fmt::format("cannot use {}: {}", m_path, sqlite3_errmsg(m_db.get())), rc);
        }
        m_status->clear_problem();
        return SQLITE_OK;
    }

    std::string m_path;
    std::shared_ptr<JournalStatus> m_status;
    std::string m_failure;
    Db m_db;
    Stmt m_insert;
    // The JSON last written for each account and order id.
    std::unordered_map<std::string, std::string> m_last_written;
};

struct RunningJournal {
    std::thread thread;
    std::shared_ptr<JournalStatus> status;
    std::string path;
};

struct Registry {
    std::mutex mutex;
    std::vector<RunningJournal> running;
};

// Never destroyed: a journal still running at exit must not meet a destroyed registry.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// How long an abandoned journal gets to notice and end before it is left behind.
constexpr std::chrono::seconds abandon_grace{2};

}  // namespace

void run_order_journal(const std::string& path, Receiver<LogEvent> events,
                       const std::shared_ptr<JournalStatus>& status) {
    // Writing the journal is background work: when the cores are busy, say with a burst of
    // fills being written, the interface thread's frames come first. Only this thread's
    // priority is lowered (Linux applies it per thread); failing to lower it changes nothing.
    constexpr int kJournalNice = 10;
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kJournalNice);
    {
        JournalDb db(path, status);
        (void)db.ready();
        // Pushes of one account that queued up meanwhile go into one transaction.
        constexpr std::size_t kMostPerTransaction = 2048;
        const auto take = [&events]() -> std::optional<LogEvent> {
            auto got = events.recv();
            if (!got) return std::nullopt;
            return std::move(*got);
        };
        std::optional<LogEvent> next = take();
        while (next && !std::holds_alternative<log_event::Shutdown>(*next)) {
            auto batch = std::get<log_event::Orders>(std::move(*next));
            next.reset();
            while (batch.orders.size() < kMostPerTransaction) {
                auto more = events.try_recv();
                if (!more) break;
                auto* orders = std::get_if<log_event::Orders>(&*more);
                if (orders == nullptr || orders->account_id != batch.account_id) {
                    next = std::move(*more);
                    break;
                }
                std::move(orders->orders.begin(), orders->orders.end(), std::back_inserter(batch.orders));
            }
            db.write(batch);
            status->take_queued(batch.orders.size());
            if (!next) next = take();
        }
    }
    status->mark_ended();
}

std::expected<OrderLogger, std::string> OrderLogger::start(const std::string& path) {
    auto [sender, receiver] = Channel<LogEvent>::create();
    auto status = std::make_shared<JournalStatus>();
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // Journals of earlier sessions that have ended are joined here, so the list stays short.
    std::erase_if(reg.running, [](RunningJournal& j) {
        if (!j.status->ended()) return false;
        j.thread.join();
        return j.status->lost() == 0;
    });
    try {
        std::thread t([path, status, rx = std::move(receiver)]() mutable {
            pthread_setname_np(pthread_self(), "order-logger");
            run_order_journal(path, std::move(rx), status);
        });
        reg.running.push_back(RunningJournal{std::move(t), status, path});
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.what()));
    }
    return OrderLogger(std::move(sender), std::move(status));
}

void OrderLogger::log_orders(const std::string& account_id, const std::vector<Order>& orders) const {
    if (orders.empty()) return;
    m_status->add_queued(orders.size());
    if (!m_sender.send(log_event::Orders{account_id, orders})) m_status->take_queued(orders.size());
}

void OrderLogger::shutdown() const { (void)m_sender.send(log_event::Shutdown{}); }

std::vector<std::string> finish_order_journals(std::chrono::milliseconds limit) {
    std::vector<RunningJournal> journals;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        journals = std::move(reg.running);
        reg.running.clear();
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto& j : journals) {
        if (!j.status->wait_ended(deadline)) j.status->abandon();
    }
    const auto grace = std::chrono::steady_clock::now() + abandon_grace;
    std::vector<std::string> messages;
    for (auto& j : journals) {
        if (!j.status->wait_ended(grace)) {
            // Stuck beyond what a lock explains (a hung disk): leave it, and say what that costs.
            j.thread.detach();
            messages.push_back(fmt::format(
                "the journal {} did not finish writing; order updates still queued for it are lost", j.path));
            continue;
        }
        if (j.thread.joinable()) j.thread.join();
        if (j.status->lost() > 0) messages.push_back(fmt::format("{}: {}", j.path, *j.status->off_reason()));
    }
    return messages;
}

}  // namespace ambrel::tui
