/*
 * Follows a request to borrow shares from issue to its end. It stays pending for 2000 ms, is then
 * quoted or fails, and a quote can be accepted, declined or left to expire after another 10000 ms.
 * Accepted shares are added to what the account may sell short, and short sales use them up. Time
 * comes from the timestamps passed in, so advance() moves the desk and no test has to wait.
 */
#include "tests/sim/sim_fixture.hpp"

namespace ambrel::sim::test {
namespace {

TEST_F(EngineTest, LocateIsQuotedAfterTheDelayThenAcceptedAndUsedByAShortSale) {
    const auto issued = engine.issue_locate("A1", "HTB", 200, kT0);
    ASSERT_TRUE(issued.has_value());
    EXPECT_EQ(issued->status, LocateStatus::Pending);
    EXPECT_EQ(issued->destination, "DESK1");
    EXPECT_EQ(issued->requested_quantity, 200);
    EXPECT_EQ(events_of<LocateChanged>(engine.drain_events()).size(), 1u);

    // One millisecond before the delay is over nothing changes and no event is queued. At 2000
    // exactly the quote is there.
    engine.advance(kT0 + 1999);
    EXPECT_EQ(engine.locate(issued->id)->status, LocateStatus::Pending);
    EXPECT_TRUE(engine.drain_events().empty());

    engine.advance(kT0 + 2000);
    const Locate* quoted = engine.locate(issued->id);
    EXPECT_EQ(quoted->status, LocateStatus::Quoted);
    EXPECT_DOUBLE_EQ(quoted->available_quantity, 200);
    EXPECT_DOUBLE_EQ(quoted->rate_per_share, 0.05);
    // The cost covers all offered shares: 200 x 0.05 = 10.
    EXPECT_DOUBLE_EQ(quoted->total_cost(), 10.0);
    // The lifetime counts from the moment of the quote, not from the issue, so it ends at kT0 +
    // 12000.
    EXPECT_EQ(quoted->expires_ms, kT0 + 2000 + 10000);
    EXPECT_EQ(events_of<LocateChanged>(engine.drain_events()).size(), 1u);

    // place() takes its time from this clock, so it is moved along with the times given to the
    // desk.
    now = kT0 + 3000;
    const auto accepted = engine.accept_locate("A1", issued->id, now);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->status, LocateStatus::Accepted);
    EXPECT_DOUBLE_EQ(engine.located("A1", "HTB"), 200);

    const auto sale = place(request("HTB", Side::Sell, 150));
    EXPECT_EQ(sale.status, OrderStatus::Filled) << sale.reject_reason;
    EXPECT_DOUBLE_EQ(engine.located("A1", "HTB"), 50);  // the short used 150 of the located shares
    // With 50 shares left, a sale of 100 is rejected whole instead of being cut down. It uses up
    // none of them, so the sale of 50 that follows still fills.
    EXPECT_EQ(place(request("HTB", Side::Sell, 100)).status, OrderStatus::Rejected);
    EXPECT_EQ(place(request("HTB", Side::Sell, 50)).status, OrderStatus::Filled);
}

TEST_F(EngineTest, LocateEndings) {
    struct Case {
        std::string name;
        std::string symbol;
        double quantity;
        bool decline;          // declined right after the quote
        std::int64_t wait_ms;  // how long after issuing the desk is advanced
        LocateStatus status;
        double offered;
    };
    // The expired row advances to the very millisecond the quote ends, so that instant already
    // counts as expired. A request for 500 HTB is offered the 300 there are. Declining or expiring
    // leaves the offered quantity in the record.
    const Case cases[] = {
        {"declined", "HTB", 100, true, 2000, LocateStatus::Declined, 100},
        {"expired", "HTB", 100, false, 2000 + 10000, LocateStatus::Expired, 100},
        {"partly available", "HTB", 500, false, 2000, LocateStatus::Quoted, 300},
        {"easy to borrow", "ACME", 1000, false, 2000, LocateStatus::Quoted, 1000},
        {"nothing to borrow", "NOSH", 10, false, 2000, LocateStatus::Failed, 0},
    };
    for (const auto& c : cases) {
        // A new engine for each row keeps the requests of one case from affecting the next.
        Engine e(small_scenario(), 1, kT0);
        const auto l = e.issue_locate("A1", c.symbol, c.quantity, kT0);
        ASSERT_TRUE(l.has_value()) << c.name;
        // Brings the desk to the quote first, because declining comes one millisecond later and
        // needs a quote to act on.
        e.advance(kT0 + 2000);
        if (c.decline) {
            ASSERT_TRUE(e.decline_locate("A1", l->id, kT0 + 2001).has_value()) << c.name;
        }
        e.advance(kT0 + c.wait_ms);
        EXPECT_EQ(e.locate(l->id)->status, c.status) << c.name;
        EXPECT_DOUBLE_EQ(e.locate(l->id)->available_quantity, c.offered) << c.name;
        if (c.status != LocateStatus::Quoted) {
            // Once a request has ended it cannot be accepted. The error is Conflict and not
            // NotFound, because the record is still there.
            const auto late = e.accept_locate("A1", l->id, kT0 + c.wait_ms + 1);
            ASSERT_FALSE(late.has_value()) << c.name;
            EXPECT_EQ(late.error().code, RequestErrorCode::Conflict) << c.name;
        }
    }
}

TEST_F(EngineTest, LocateRequestsThatCannotBeServed) {
    struct Case {
        std::string account;
        std::string symbol;
        double quantity;
        RequestErrorCode code;
    };
    // An unknown symbol makes the request invalid, while an unknown account is not found.
    // Quantities must be whole and above zero, so both 0 and 2.5 fail.
    const Case cases[] = {
        {"A1", "NOPE", 10, RequestErrorCode::Invalid},
        {"A1", "HTB", 0, RequestErrorCode::Invalid},
        {"A1", "HTB", 2.5, RequestErrorCode::Invalid},
        {"ZZ", "HTB", 10, RequestErrorCode::NotFound},
    };
    for (const auto& c : cases) {
        const auto l = engine.issue_locate(c.account, c.symbol, c.quantity, kT0);
        ASSERT_FALSE(l.has_value()) << c.symbol << c.quantity;
        EXPECT_EQ(l.error().code, c.code) << c.symbol << c.quantity;
    }
    const auto mine = engine.issue_locate("A1", "HTB", 10, kT0);
    ASSERT_TRUE(mine.has_value());
    // Pending: not yet acceptable; another account cannot touch it.
    EXPECT_EQ(engine.accept_locate("A1", mine->id, kT0 + 1).error().code, RequestErrorCode::Conflict);
    // Another account's locate gives the same answer as an id that does not exist, such as "L999"
    // below.
    EXPECT_EQ(engine.accept_locate("SMALL", mine->id, kT0 + 1).error().code, RequestErrorCode::NotFound);
    EXPECT_EQ(engine.decline_locate("SMALL", mine->id, kT0 + 1).error().code, RequestErrorCode::NotFound);
    EXPECT_EQ(engine.accept_locate("A1", "L999", kT0 + 1).error().code, RequestErrorCode::NotFound);
    // The three refused requests for A1 left no record behind.
    EXPECT_EQ(engine.locates("A1").size(), 1u);
}

TEST(LocateDeskLimits, OldFinishedRequestsMakeRoom) {
    auto s = small_scenario();
    s.locates.max_per_account = 2;
    Engine e(s, 1, kT0);
    const auto first = e.issue_locate("A1", "ACME", 1, kT0);
    const auto second = e.issue_locate("A1", "ACME", 1, kT0);
    ASSERT_TRUE(first && second);
    // Two pending requests fill the limit of 2, and neither can be dropped to make room.
    EXPECT_EQ(e.issue_locate("A1", "ACME", 1, kT0).error().code, RequestErrorCode::LimitReached);
    ASSERT_TRUE(e.decline_locate("A1", first->id, kT0).has_value());
    const auto third = e.issue_locate("A1", "ACME", 1, kT0);
    ASSERT_TRUE(third.has_value());
    // Declining finished the first request, and issuing the third then removed it, so its id no
    // longer resolves and the count stays at 2.
    EXPECT_EQ(e.locate(first->id), nullptr);
    EXPECT_EQ(e.locates("A1").size(), 2u);
}

}  // namespace
}  // namespace ambrel::sim::test
