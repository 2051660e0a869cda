// `ambrel-tui report` over real journal files: the journal's writer fills them as sessions on
// both back ends do (DXtrade: sells with negative quantities, a transaction time; TWS: no
// transaction time), and the report reads them back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "tests/test_util.hpp"
#include "tui/journal/order_logger.hpp"
#include "tui/journal/report.hpp"

namespace ambrel::tui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string today_utc() {
    const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return fmt::format("{:%F}", std::chrono::sys_days{day});
}

Order fill(const std::string& id, const std::string& symbol, const std::string& side, double filled, double price,
           std::optional<std::string> time) {
    Order o;
    o.orderId = id;
    o.instrument = symbol;
    o.side = side;
    o.type = "LIMIT";
    o.quantity = filled;
    o.filledQuantity = filled;
    o.averagePrice = price;
    o.status = "FILLED";
    o.transactionTime = std::move(time);
    return o;
}

class JournalReport : public ::testing::Test {
protected:
    // The day is the local one; the test sets the zone so that UTC midnight is the day's too.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void write(const std::string& account, std::vector<Order> orders) {
        auto logger = OrderLogger::start(path);
        ASSERT_TRUE(logger) << logger.error();
        logger->log_orders(account, orders);
        logger->shutdown();
        ASSERT_EQ(finish_order_journals(std::chrono::seconds(30)), std::vector<std::string>{});
    }
    ReportOptions options() const {
        ReportOptions o;
        o.journal_path = path;
        o.date = *parse_report_date(today_utc());
        o.busy_timeout = std::chrono::milliseconds(100);
        return o;
    }
    test::TempDir dir;
    std::string path = dir.file("orders.db");
};

TEST_F(JournalReport, FillsAndRealizedPnlOfBothBackEnds) {
    const std::string t = today_utc();
    // DXtrade: a buy and a sell of ACME journalled with a negative quantity, then a working
    // order with nothing filled and a version of the buy that repeats it.
    write("DX-PAPER-01", {fill("1", "ACME", "BUY", 10, 100.0, t + "T14:00:00.000Z"),
                          fill("2", "ACME", "SELL", -10, 101.5, t + "T14:05:00.000Z"),
                          fill("3", "GLBX", "BUY", 0, 0, t + "T14:06:00.000Z")});
    // TWS: no transaction time; the day is when the journal wrote it.
    write("DU1234567",
          {fill("700", "INIT", "SELL", 5, 20.0, std::nullopt), fill("701", "INIT", "BUY", 5, 19.0, std::nullopt)});
    // Another day's fill stays out.
    write("DX-PAPER-01", {fill("9", "ACME", "BUY", 1, 50.0, "2020-01-02T10:00:00.000Z")});

    auto all = journal_report(options());
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_THAT(*all, HasSubstr("Fills on " + t + "\n"));
    EXPECT_THAT(*all, HasSubstr("14:05:00  DX-PAPER-01     ACME      SELL          10      101.50      +15.00\n"));
    EXPECT_THAT(*all, HasSubstr("DX-PAPER-01     ACME           2        10        10         0      +15.00\n"));
    EXPECT_THAT(*all, HasSubstr("DU1234567       INIT           2         5         5         0       +5.00\n"));
    EXPECT_THAT(*all, HasSubstr("Total realized: +20.00\n"));
    EXPECT_THAT(*all, Not(HasSubstr("GLBX")));
    EXPECT_THAT(*all, Not(HasSubstr("50.00")));

    ReportOptions one = options();
    one.account = "DU1234567";
    auto ibkr = journal_report(one);
    ASSERT_TRUE(ibkr);
    EXPECT_THAT(*ibkr, Not(HasSubstr("ACME")));
    EXPECT_THAT(*ibkr, HasSubstr("Total realized: +5.00\n"));

    one.csv = true;
    auto csv = journal_report(one);
    ASSERT_TRUE(csv);
    EXPECT_THAT(*csv, ::testing::StartsWith("date,time,account,symbol,side,quantity,price,realized_pnl\n"));
    EXPECT_THAT(*csv, HasSubstr(",DU1234567,INIT,BUY,5,19.00,5.00\n"));

    one.account = "NOBODY";
    one.csv = false;
    EXPECT_EQ(*journal_report(one), "No fills on " + t + " in NOBODY.\n");
    ReportOptions other_day = options();
    other_day.date = *parse_report_date("2020-01-02");
    EXPECT_THAT(*journal_report(other_day), HasSubstr("Total realized: +0.00\n"));
}

TEST_F(JournalReport, WhatCannotBeReadIsSaid) {
    ReportOptions o = options();
    o.journal_path = dir.file("missing.db");
    auto missing = journal_report(o);
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().text(), HasSubstr("cannot open the journal"));

    // Another program's file of that name.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("other.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE orders (id INTEGER, what TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    o.journal_path = dir.file("other.db");
    auto other = journal_report(o);
    ASSERT_FALSE(other);
    EXPECT_THAT(other.error().text(), HasSubstr("is not an order journal this version can read"));

    // A journal another program holds locked past the wait: one in rollback mode (readers of
    // the write-ahead log the writer uses are never locked out) under an exclusive lock.
    write("A", {fill("1", "ACME", "BUY", 1, 1.0, today_utc() + "T10:00:00Z")});
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto locked = journal_report(options());
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_FALSE(locked);
    EXPECT_THAT(locked.error().text(), HasSubstr("is locked"));
    EXPECT_TRUE(journal_report(options())) << "readable again once the lock is gone";

    for (const char* bad : {"2027-02-30", "today", "2027-1-4", "20270104", "2027-01-04x", ""}) {
        EXPECT_FALSE(parse_report_date(bad)) << bad;
    }
    EXPECT_TRUE(parse_report_date("2024-02-29"));
}

}  // namespace
}  // namespace ambrel::tui
