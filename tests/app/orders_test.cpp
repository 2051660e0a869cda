#include "tui/app/orders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ambrel::tui {
namespace {

Order order(std::optional<std::string> chain, std::optional<std::string> id, std::optional<std::string> time = {}) {
    Order o;
    o.orderChainId = std::move(chain);
    o.orderId = std::move(id);
    o.transactionTime = std::move(time);
    return o;
}

Order fill(const std::string& key, const std::string& time, const std::string& effect, const std::string& side,
           double qty, double price, const std::string& status = "FILLED", const std::string& symbol = "XYZ") {
    Order o;
    o.orderId = key;
    o.transactionTime = time;
    o.legs = std::vector<OrderLeg>{OrderLeg{symbol, effect, {}, {}, {}, {}, {}, {}}};
    o.side = side;
    o.filledQuantity = qty;
    o.averagePrice = price;
    o.status = status;
    o.instrument = symbol;
    return o;
}

TEST(SessionOrders, KeysAndMerging) {
    SessionOrders s;
    sync_session_orders(s, {order("C1", "1"), order("C1", "2"), order(std::nullopt, "3"),
                            order(std::nullopt, std::nullopt), order("", "4"), order(std::nullopt, "")});
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s.at("C1").orderId, "2");  // two revisions of one chain share a row
    EXPECT_TRUE(s.contains("3"));
    // Orders the broker no longer lists stay.
    sync_session_orders(s, {});
    EXPECT_EQ(s.size(), 2u);
}

TEST(SessionOrders, NewestFirstWithUntimedLast) {
    SessionOrders s;
    Order issued = order("B", "B");
    issued.issueTime = "2024-01-02T10:00:00Z";
    sync_session_orders(
        s, {order("A", "A", "2024-01-02T09:00:00Z"), issued, order("C", "C"), order("D", "D", "2024-01-02T11:00:00Z")});
    std::vector<std::string> ids;
    for (const auto& o : sorted_orders(s)) ids.push_back(*o.orderId);
    EXPECT_THAT(ids, ::testing::ElementsAre("D", "B", "A", "C"));
}

TEST(TerminalStatus, ExactWords) {
    for (const char* s : {"FILLED", "COMPLETED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED"}) {
        EXPECT_TRUE(is_terminal_status(s)) << s;
    }
    for (const char* s : {"filled", "WORKING", "PARTIALLY_FILLED", "", "FILLED "})
        EXPECT_FALSE(is_terminal_status(s)) << s;
}

// Average cost against the net position, as the broker books it, whatever position effect the
// legs were sent with: a hotkey's sell goes out "OPENING" and still closes a long position.
TEST(RealizedPnl, AverageCostAgainstTheNetPosition) {
    SessionOrders s;
    sync_session_orders(
        s, {fill("o1", "t1", "OPENING", "BUY", 100, 10.00), fill("o2", "t2", "OPENING", "BUY", 100, 10.50),
            fill("c1", "t3", "OPENING", "SELL", 150, 11.00), fill("c2", "t4", "CLOSING", "SELL", -50, 12.0),
            fill("c3", "t5", "CLOSING", "SELL", 10, 12.0)});
    const auto pnl = realized_pnl(s);
    EXPECT_DOUBLE_EQ(pnl.at("c1"), 112.5);  // (11.00 − 10.25) × 150
    EXPECT_DOUBLE_EQ(pnl.at("c2"), 87.5);   // the last 50 at the same average
    EXPECT_FALSE(pnl.contains("c3"));       // flat before it: it opens a short
    EXPECT_FALSE(pnl.contains("o1"));
    EXPECT_EQ(pnl.size(), 2u);
}

TEST(RealizedPnl, ShortsThroughFlatAndPartialFills) {
    SessionOrders s;
    sync_session_orders(
        s, {fill("short", "t1", "OPENING", "SELL", -100, 20.0), fill("cover", "t2", "CLOSING", "BUY", 40, 18.0),
            // Through flat: 60 covered at 19, 40 bought long at 19.
            fill("flip", "t3", "OPENING", "BUY", 100, 19.0), fill("sell", "t4", "OPENING", "SELL", 40, 21.0),
            // A working order's partial fill counts as far as it went; a cancelled one's too.
            fill("working", "t5", "OPENING", "BUY", 10, 1.0, "WORKING", "W"),
            fill("w-close", "t6", "OPENING", "SELL", 10, 2.0, "CANCELLED", "W"),
            fill("unfilled", "t7", "OPENING", "SELL", 0, 2.0, "CANCELLED", "W")});
    const auto pnl = realized_pnl(s);
    EXPECT_DOUBLE_EQ(pnl.at("cover"), 80.0);  // (20 − 18) × 40
    EXPECT_DOUBLE_EQ(pnl.at("flip"), 60.0);   // (20 − 19) × 60
    EXPECT_DOUBLE_EQ(pnl.at("sell"), 80.0);   // (21 − 19) × 40
    EXPECT_DOUBLE_EQ(pnl.at("w-close"), 10.0);
    EXPECT_EQ(pnl.size(), 4u);
}

// Shares held from before the session have a cost the session never saw: what takes them off
// shows "--", not a figure made up from the session's own fills; once flat, it knows again.
TEST(RealizedPnl, APositionFromBeforeTheSessionIsNotGuessed) {
    SessionOrders s;
    sync_session_orders(
        s, {fill("add", "t1", "OPENING", "BUY", 50, 10.0), fill("sell", "t2", "OPENING", "SELL", 120, 11.0),
            fill("rest", "t3", "OPENING", "SELL", 30, 11.0), fill("buy", "t4", "OPENING", "BUY", 10, 12.0),
            fill("out", "t5", "OPENING", "SELL", 10, 13.0)});
    // Without a word of the positions every share is the session's own: the sale of 120 turned
    // the 50 bought into a short, which the buy of 10 partly covers.
    EXPECT_DOUBLE_EQ(realized_pnl(s).at("buy"), -10.0);
    // The broker holds nothing now: 100 were held before the session.
    s.set_positions({});
    const auto pnl = realized_pnl(s);
    EXPECT_FALSE(pnl.contains("sell"));
    EXPECT_FALSE(pnl.contains("rest"));
    EXPECT_DOUBLE_EQ(pnl.at("out"), 10.0);
    std::vector<std::string> unknown;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.row_pnl_unknown(i)) unknown.push_back(s.row_key(i));
    }
    EXPECT_THAT(unknown, ::testing::UnorderedElementsAre("sell", "rest"));
    // A short of 100 now is what the session's fills add up to: nothing from before.
    Position short_now;
    short_now.symbol = "XYZ";
    short_now.quantity = -100;
    s.set_positions({short_now});
    const auto all = realized_pnl(s);
    EXPECT_DOUBLE_EQ(all.at("sell"), 50.0);  // 50 bought at 10 sold at 11; 70 more sold short
    EXPECT_DOUBLE_EQ(all.at("buy"), -10.0);  // 10 of the short at 11 bought back at 12
    EXPECT_FALSE(all.contains("out"));       // adds to the short
}

// The broker reports positions in its own time (TWS every few seconds): a fill that arrives
// before its position does is the session's own, and the day's history, which the positions
// reported at connect already hold, is not taken for a second holding.
TEST(RealizedPnl, FillsAheadOfTheirPositionReportAreTheSessionsOwn) {
    SessionOrders s;
    Position xyz;
    xyz.symbol = "XYZ";
    xyz.quantity = 100;
    s.set_positions({xyz});
    sync_session_orders(s, {fill("history", "t1", "OPENING", "BUY", 100, 10.0)});
    Order sale = fill("sale", "t2", "OPENING", "SELL", 40, 11.0, "WORKING");
    sync_session_orders(s, {sale});
    sale.status = "FILLED";
    sync_session_orders(s, {sale});
    EXPECT_DOUBLE_EQ(realized_pnl(s).at("sale"), 40.0);
    // The report catches up: nothing changes.
    xyz.quantity = 60;
    s.set_positions({xyz});
    EXPECT_DOUBLE_EQ(realized_pnl(s).at("sale"), 40.0);
    EXPECT_FALSE(s.row_pnl_unknown(0));
}

TEST(SessionOrders, TheLastTransactionOrdersOrdersNotTheirIssue) {
    // Placed early and filled late, placed late and filled early: the table, its newest row
    // and the sequence the fills are booked in all go by the fill, the order's last transaction.
    auto timed = [](Order o, const std::string& issued) {
        o.issueTime = issued;
        return o;
    };
    SessionOrders s;
    sync_session_orders(
        s, {timed(fill("early", "2024-01-02T11:00:00Z", "OPENING", "BUY", 10, 10.0), "2024-01-02T09:00:00Z"),
            timed(fill("late", "2024-01-02T10:30:00Z", "OPENING", "BUY", 10, 12.0), "2024-01-02T10:00:00Z"),
            timed(fill("close", "2024-01-02T11:30:00Z", "CLOSING", "SELL", 10, 15.0), "2024-01-02T11:30:00Z")});
    std::vector<std::string> ids;
    for (const Order* o : sorted_order_refs(s)) ids.push_back(*o->orderId);
    EXPECT_THAT(ids, ::testing::ElementsAre("close", "early", "late"));
    // Sold against the average of both buys.
    EXPECT_DOUBLE_EQ(realized_pnl(s).at("close"), 40.0);
}

TEST(OrderRange, NewYorkMidnight) {
    using namespace std::chrono;
    // 2024-01-15 03:30 UTC is 22:30 on the 14th in New York (UTC-5): from 2024-01-14 05:00 UTC.
    const sys_time<milliseconds> winter{milliseconds{1705289400000}};
    auto [from, to] = today_order_range_ms(winter);
    EXPECT_EQ(to, 1705289400000);
    EXPECT_EQ(from, 1705208400000);
    // 2024-07-15 16:00 UTC is noon in New York (UTC-4): from 2024-07-15 04:00 UTC.
    const sys_time<milliseconds> summer{milliseconds{1721059200000}};
    EXPECT_EQ(today_order_range_ms(summer).first, 1721016000000);
    // The day daylight saving starts still has a midnight.
    const sys_time<milliseconds> spring{milliseconds{1710086400000}};  // 2024-03-10 16:00 UTC
    EXPECT_EQ(today_order_range_ms(spring).first, 1710046800000);      // 05:00 UTC
}

}  // namespace
}  // namespace ambrel::tui
