// The order journal on file systems that refuse to write: a read-only mount and a full
// one. Runs in a private user and mount namespace (unshare -Urm), where the test may mount
// a small tmpfs of its own.
#include <sys/mount.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/test_util.hpp"
#include "tests/userns_guard.hpp"
#include "tui/journal/order_logger.hpp"

namespace ambrel::tui {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

Order order(const std::string& id, std::size_t payload = 0) {
    Order o;
    o.orderId = id;
    o.version = 1;
    o.instrument = std::string(payload, 'I');
    o.status = "WORKING";
    return o;
}

// Runs the journal thread to its end over the given batches.
std::shared_ptr<JournalStatus> run_journal(const std::string& path, const std::vector<std::vector<Order>>& batches) {
    auto status = std::make_shared<JournalStatus>();
    auto [tx, rx] = Channel<LogEvent>::create();
    std::thread t([&, rx = std::move(rx)]() mutable { run_order_journal(path, std::move(rx), status); });
    for (const auto& b : batches) tx.send(log_event::Orders{"A", b});
    tx.send(log_event::Shutdown{});
    t.join();
    return status;
}

long count_rows(const std::string& path);

// Every row sent is either in the file or counted as lost, with the full disk as the reason.
void expect_every_row_accounted_for(const std::string& path, const JournalStatus& status, std::size_t sent) {
    ASSERT_GT(status.lost(), 0u);
    ASSERT_TRUE(status.off_reason());
    EXPECT_THAT(*status.off_reason(), HasSubstr("database or disk is full"));
    const long written = count_rows(path);
    ASSERT_GE(written, 0);
    EXPECT_EQ(static_cast<std::size_t>(written) + status.lost(), sent)
        << written << " written, " << status.lost() << " counted as lost";
}

long count_rows_of(const std::string& uri) {
    sqlite3* db = nullptr;
    long n = -1;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM orders", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            n = sqlite3_column_int64(s, 0);
        }
        sqlite3_finalize(s);
    }
    sqlite3_close_v2(db);
    return n;
}

// Rows in the file, its write-ahead log included; a file on a read-only mount (which has
// no -shm file to share) is read as immutable.
long count_rows(const std::string& path) {
    const long n = count_rows_of("file:" + path);
    return n >= 0 ? n : count_rows_of("file:" + path + "?immutable=1");
}

class JournalOnMount : public ::testing::Test {
protected:
    void mount_tmpfs(const char* options, unsigned long flags = 0) {
        ASSERT_EQ(::mount("tmpfs", m_dir.path().c_str(), "tmpfs", flags, options), 0) << std::strerror(errno);
        m_mounted = true;
    }
    void remount_read_only() {
        ASSERT_EQ(::mount(nullptr, m_dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=1m"), 0)
            << std::strerror(errno);
    }
    void TearDown() override {
        if (m_mounted) ::umount2(m_dir.path().c_str(), MNT_DETACH);
    }
    std::string file(const std::string& name) const { return m_dir.file(name); }

private:
    test::TempDir m_dir;
    bool m_mounted = false;
};

TEST_F(JournalOnMount, AReadOnlyDirectoryTurnsTheJournalOff) {
    mount_tmpfs("size=1m", MS_RDONLY);
    const std::string path = file("orders.db");
    auto status = run_journal(path, {{order("O1"), order("O2")}});
    ASSERT_TRUE(status->off_reason());
    EXPECT_THAT(*status->off_reason(), StartsWith("cannot open " + path + ": "));
    EXPECT_EQ(status->lost(), 2u);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(JournalOnMount, AJournalOnAMountTurnedReadOnlyIsReportedNotTrusted) {
    mount_tmpfs("size=1m");
    const std::string path = file("orders.db");
    ASSERT_EQ(run_journal(path, {{order("O1")}})->lost(), 0u);
    remount_read_only();
    auto status = run_journal(path, {{order("O2")}});
    ASSERT_TRUE(status->off_reason());
    EXPECT_THAT(*status->off_reason(), HasSubstr(path)) << *status->off_reason();
    EXPECT_EQ(status->lost(), 1u);
    EXPECT_EQ(count_rows(path), 1);
}

// A full disk: every row is either in the file or counted as lost with the reason; none
// goes missing without a word.
TEST_F(JournalOnMount, AFullFileSystemLosesNothingSilently) {
    mount_tmpfs("size=256k");
    const std::string path = file("orders.db");
    std::vector<std::vector<Order>> batches;
    constexpr int rows = 60;
    for (int i = 0; i < rows; ++i) batches.push_back({order(fmt::format("O{}", i), 8000)});
    expect_every_row_accounted_for(path, *run_journal(path, batches), rows);
}

// Pushes larger than SQLite's page cache spill to the file inside their transaction, so the
// disk fills up in the middle of a push and SQLite rolls the whole transaction back: the rows
// the push had written before are gone too, and they must be counted as lost with the rest.
TEST_F(JournalOnMount, APushRolledBackByAFullDiskCountsEveryRowItHeld) {
    mount_tmpfs("size=256k");
    const std::string path = file("orders.db");
    std::vector<std::vector<Order>> batches;
    constexpr int pushes = 4;
    constexpr int rows_per_push = 200;
    for (int p = 0; p < pushes; ++p) {
        std::vector<Order> batch;
        for (int i = 0; i < rows_per_push; ++i) batch.push_back(order(fmt::format("P{}-{}", p, i), 12000));
        batches.push_back(std::move(batch));
    }
    expect_every_row_accounted_for(path, *run_journal(path, batches), pushes * rows_per_push);
}

}  // namespace
}  // namespace ambrel::tui

int main(int argc, char** argv) { return ambrel::test::run_tests_in_private_user_namespace(argc, argv); }
