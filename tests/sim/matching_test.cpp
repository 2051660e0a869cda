/*
 * Drives the simulated matching engine through its public calls and checks what becomes of an
 * order: filled, working, expired, cancelled, rejected, or refused without leaving an order. Tests
 * on one engine go through the fixture's helpers, which step a shared clock; tests that need a
 * fresh book per case or other limits build their own Engine from small_scenario. The market is
 * still, so ACME stands at 99.99 / 100.01 until a test sets a quote. Orders are looked up again by
 * id after a quote, since the Order returned by placing is a copy from that moment.
 */
#include "tests/sim/sim_fixture.hpp"

namespace ambrel::sim::test {
namespace {

TEST_F(EngineTest, MarketOrdersFillAtTheTouch) {
    struct Case {
        Side side;
        double price;
        double position;
    };
    const Case cases[] = {{Side::Buy, 100.01, 100}, {Side::Sell, 99.99, -100}};
    for (const auto& c : cases) {
        // A new engine for each case keeps the positions apart. On a shared one, the sell of 100
        // would close the 100 just bought and leave no short position of -100 to check.
        Engine e(small_scenario(), 1, kT0);
        const auto o = e.place(request("ACME", c.side, 100), kT0 + 1);
        ASSERT_TRUE(o.has_value());
        EXPECT_EQ(o->status, OrderStatus::Filled);
        EXPECT_DOUBLE_EQ(o->average_price.value(), c.price);
        EXPECT_DOUBLE_EQ(o->filled_quantity, 100);
        EXPECT_EQ(o->last_fill_ms, kT0 + 1);
        const auto positions = e.positions("A1");
        // Fatal on purpose: the lines below index positions[0], which must not be read when the
        // list is empty.
        ASSERT_EQ(positions.size(), 1u);
        EXPECT_DOUBLE_EQ(positions[0].quantity, c.position);
        EXPECT_DOUBLE_EQ(positions[0].average_price, c.price);
    }
}

TEST_F(EngineTest, LimitOrdersFillAtTheTouchWhenMarketableOnArrival) {
    struct Case {
        Side side;
        double limit;
        OrderStatus status;
        std::optional<double> fill;
    };
    // The book is 99.99 / 100.01.
    const Case cases[] = {
        {Side::Buy, 100.50, OrderStatus::Filled, 100.01},  // marketable: pays the ask, not the limit
        {Side::Buy, 100.01, OrderStatus::Filled, 100.01},  // at the ask
        {Side::Buy, 100.00, OrderStatus::Working, std::nullopt},  {Side::Sell, 99.50, OrderStatus::Filled, 99.99},
        {Side::Sell, 100.00, OrderStatus::Working, std::nullopt},
    };
    for (const auto& c : cases) {
        Engine e(small_scenario(), 1, kT0);
        const auto o = e.place(request("ACME", c.side, 10, OrderType::Limit, c.limit), kT0 + 1);
        ASSERT_TRUE(o.has_value());
        EXPECT_EQ(o->status, c.status) << c.limit;
        // Compares the optionals as a whole, so a working order must have no average price at all,
        // and a filled one must have exactly the touch price from the table.
        EXPECT_EQ(o->average_price, c.fill) << c.limit;
        EXPECT_EQ(o->limit_price, c.limit);
    }
}

// A resting order fills at its own limit and not at the better touch, unlike a limit order that is
// marketable on arrival. The buy at 99.50 ignores an ask of 99.51 and fills at 99.50 when the ask
// drops to 99.45; the sell at 100.60 needs a bid at or above that and fills at 100.60 when the bid
// is 100.70.
TEST_F(EngineTest, RestingLimitFillsAtItsLimitOnceTheMarketCrossesIt) {
    const auto buy = place(request("ACME", Side::Buy, 10, OrderType::Limit, 99.50));
    const auto sell = place(request("ACME", Side::Sell, 5, OrderType::Limit, 100.60));
    quote(99.49, 99.51);  // the ask is still above the buy limit
    EXPECT_EQ(engine.order(buy.id)->status, OrderStatus::Working);
    quote(99.40, 99.45);  // crossed
    EXPECT_EQ(engine.order(buy.id)->status, OrderStatus::Filled);
    EXPECT_DOUBLE_EQ(engine.order(buy.id)->average_price.value(), 99.50);
    EXPECT_EQ(engine.order(sell.id)->status, OrderStatus::Working);
    quote(100.70, 100.72);
    EXPECT_EQ(engine.order(sell.id)->status, OrderStatus::Filled);
    EXPECT_DOUBLE_EQ(engine.order(sell.id)->average_price.value(), 100.60);
    // Both fills land on the same account and symbol, so they net: 10 bought less 5 sold leaves 5.
    EXPECT_DOUBLE_EQ(engine.positions("A1").at(0).quantity, 5);
}

TEST_F(EngineTest, StopOrdersTriggerAndThenTakeTheTouch) {
    auto stop = request("ACME", Side::Buy, 10, OrderType::Stop);
    stop.stop_price = 100.50;
    // The limit of 99.00 is already marketable against the opening bid of 99.99. The order can
    // therefore stay working only because its untouched stop at 99.50 holds it back.
    auto stop_limit = request("ACME", Side::Sell, 10, OrderType::StopLimit, 99.00);
    stop_limit.stop_price = 99.50;
    const auto up = place(stop);
    const auto down = place(stop_limit);
    EXPECT_EQ(up.status, OrderStatus::Working);
    EXPECT_FALSE(up.triggered);
    // The bid of 100.49 is still under the buy stop of 100.50 while the ask of 100.55 is over it,
    // so the bid alone is not what decides. Once triggered, the order pays the ask, 0.05 more than
    // its stop price.
    quote(100.49, 100.55);
    EXPECT_EQ(engine.order(up.id)->status, OrderStatus::Filled);
    EXPECT_TRUE(engine.order(up.id)->triggered);
    EXPECT_DOUBLE_EQ(engine.order(up.id)->average_price.value(), 100.55);
    EXPECT_EQ(engine.order(down.id)->status, OrderStatus::Working);
    quote(99.20, 99.22);  // bid under the stop, above the limit: sells at the bid
    EXPECT_EQ(engine.order(down.id)->status, OrderStatus::Filled);
    EXPECT_DOUBLE_EQ(engine.order(down.id)->average_price.value(), 99.20);
}

TEST_F(EngineTest, CancelEndsAWorkingOrderOnly) {
    const auto working = place(request("ACME", Side::Buy, 10, OrderType::Limit, 90.0));
    const auto filled = place(request("ACME", Side::Buy, 10));
    // Discards the events of the two placements, so that the count after the cancel covers the
    // cancel alone.
    engine.drain_events();

    // Cancelling takes the account and the chain id, whereas engine.order() takes the order id.
    // The two must not be swapped, even where their values happen to agree.
    const auto cancelled = engine.cancel("A1", working.chain_id, ++now);
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(cancelled->status, OrderStatus::Cancelled);
    EXPECT_EQ(cancelled->version, working.version + 1);
    EXPECT_EQ(cancelled->modified_ms, now);
    // A successful cancel raises exactly one OrderChanged. Draining here also empties the queue,
    // which the check at the end of the test relies on.
    const auto changed = events_of<OrderChanged>(engine.drain_events());
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].order_id, working.id);

    struct Case {
        std::string account;
        std::int64_t id;
        RequestErrorCode code;
    };
    // An order that exists but has ended gives Conflict. An id the account does not own gives
    // NotFound, the same answer as for an id that was never issued, so the caller does not learn
    // that the order exists elsewhere.
    const Case refused[] = {
        {"A1", working.chain_id, RequestErrorCode::Conflict},  // already cancelled
        {"A1", filled.chain_id, RequestErrorCode::Conflict},
        {"A1", 42, RequestErrorCode::NotFound},
        {"SMALL", filled.chain_id, RequestErrorCode::NotFound},  // someone else's order
    };
    for (const auto& c : refused) {
        const auto r = engine.cancel(c.account, c.id, ++now);
        ASSERT_FALSE(r.has_value()) << c.id;
        EXPECT_EQ(r.error().code, c.code) << c.id;
    }
    // Refused cancels must stay invisible to listeners: four calls, no event.
    EXPECT_TRUE(engine.drain_events().empty());
}

TEST_F(EngineTest, ImmediateOrdersExpireWhatDoesNotFillAtOnce) {
    auto ioc = request("ACME", Side::Buy, 10, OrderType::Limit, 99.00);
    ioc.tif = TimeInForce::Ioc;
    // Copied after the limit and the first time in force are set, so the two orders differ in the
    // time in force alone. Their limit of 99.00 is below the ask of 100.01, so neither can fill on
    // arrival.
    auto fok = ioc;
    fok.tif = TimeInForce::Fok;
    // The counterpart: a limit of 101.00 reaches the ask, and the same Ioc setting then ends in a
    // fill instead of an expiry.
    auto marketable_ioc = request("ACME", Side::Buy, 10, OrderType::Limit, 101.00);
    marketable_ioc.tif = TimeInForce::Ioc;
    EXPECT_EQ(place(ioc).status, OrderStatus::Expired);
    EXPECT_EQ(place(fok).status, OrderStatus::Expired);
    EXPECT_EQ(place(marketable_ioc).status, OrderStatus::Filled);
}

TEST(EnginePartialFills, LargeOrdersFillOverSeveralSteps) {
    auto s = small_scenario();
    // Caps each fill at 30 shares. Placing takes the first 30 at once, then each market step adds
    // up to 30 more: 60, 90, and a last fill of just the 10 that remain, giving 100.
    s.max_fill_per_tick = 30;
    Engine e(s, 1, kT0);
    const auto o = e.place(request("ACME", Side::Buy, 100), kT0);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->status, OrderStatus::Working);
    EXPECT_DOUBLE_EQ(o->filled_quantity, 30);
    const double expected[] = {60, 90, 100};
    for (const double filled : expected) {
        // The timestamp is the same in all three steps, so the progress comes from the calls
        // themselves and not from time passing.
        e.step_market(kT0 + 1);
        EXPECT_DOUBLE_EQ(e.order(o->id)->filled_quantity, filled);
    }
    EXPECT_EQ(e.order(o->id)->status, OrderStatus::Filled);
    EXPECT_DOUBLE_EQ(e.positions("A1").at(0).quantity, 100);

    // The order is marketable, but the cap lets 30 of its 100 shares fill at once. A Fok order
    // takes all or nothing, so it expires where the plain order above would have been left
    // working.
    auto fok = request("ACME", Side::Buy, 100);
    fok.tif = TimeInForce::Fok;
    EXPECT_EQ(e.place(fok, kT0 + 2)->status, OrderStatus::Expired);  // cannot fill whole at once
}

// These requests can be understood but break a trading rule. The engine still returns an order,
// with status Rejected and a reason, and not an error; requests that make no sense are covered by
// the next test.
TEST_F(EngineTest, BrokenRulesGiveRejectedOrders) {
    struct Case {
        std::string name;
        OrderRequest request;
        std::string reason;
    };
    auto closing = request("ACME", Side::Sell, 10);
    closing.effect = PositionEffect::Closing;
    // The buying power case needs 11 * 100.01 = 1100.11 against 1000 of cash at leverage 1. The
    // HTB case is a short sale with no locate obtained beforehand, and the closing sale runs on an
    // account that holds no ACME.
    const Case cases[] = {
        {"fraction", request("ACME", Side::Buy, 0.5), "Quantity must be a multiple of 1"},
        {"off tick", request("ACME", Side::Buy, 1, OrderType::Limit, 100.005), "is not a multiple of the tick size"},
        {"closing nothing", closing, "No position in ACME to close"},
        {"closed market", request("SHUT", Side::Buy, 1), "Market is closed for SHUT"},
        {"no borrow", request("NOSH", Side::Sell, 1), "NOSH cannot be sold short"},
        {"no locate", request("HTB", Side::Sell, 100), "A locate for 100 shares of HTB is required"},
        {"buying power", request("ACME", Side::Buy, 11, OrderType::Market, std::nullopt, "SMALL"),
         "Insufficient buying power"},
    };
    for (const auto& c : cases) {
        const auto o = engine.place(c.request, ++now);
        ASSERT_TRUE(o.has_value()) << c.name;
        EXPECT_EQ(o->status, OrderStatus::Rejected) << c.name;
        EXPECT_NE(o->reject_reason.find(c.reason), std::string::npos) << c.name << ": " << o->reject_reason;
        EXPECT_EQ(o->filled_quantity, 0) << c.name;
    }
    EXPECT_TRUE(engine.positions("A1").empty());
    EXPECT_TRUE(engine.positions("SMALL").empty());
    // 9 shares fit the small account's 1000 of cash at 100.01.
    EXPECT_EQ(place(request("ACME", Side::Buy, 9, OrderType::Market, std::nullopt, "SMALL")).status,
              OrderStatus::Filled);
}

TEST_F(EngineTest, UnintelligibleRequestsLeaveNoOrder) {
    struct Case {
        std::string name;
        OrderRequest request;
        RequestErrorCode code;
    };
    // Has its limit price but no stop_price, so the missing stop is the one thing wrong with it.
    auto stop_without_price = request("ACME", Side::Buy, 1, OrderType::StopLimit, 100.0);
    // NaN has its own row because it compares false with every number, so a test such as `quantity
    // <= 0` would let it through.
    const Case cases[] = {
        {"unknown symbol", request("NOPE", Side::Buy, 1), RequestErrorCode::Invalid},
        {"zero quantity", request("ACME", Side::Buy, 0), RequestErrorCode::Invalid},
        {"negative quantity", request("ACME", Side::Buy, -5), RequestErrorCode::Invalid},
        {"not a number", request("ACME", Side::Buy, std::nan("")), RequestErrorCode::Invalid},
        {"limit without price", request("ACME", Side::Buy, 1, OrderType::Limit), RequestErrorCode::Invalid},
        {"stop limit without stop", stop_without_price, RequestErrorCode::Invalid},
        {"unknown account", request("ACME", Side::Buy, 1, OrderType::Market, std::nullopt, "ZZ"),
         RequestErrorCode::NotFound},
    };
    for (const auto& c : cases) {
        const auto o = engine.place(c.request, ++now);
        ASSERT_FALSE(o.has_value()) << c.name;
        EXPECT_EQ(o.error().code, c.code) << c.name;
    }
    // Separates these refusals from rejected orders: nothing is stored for the account and no
    // event is raised.
    EXPECT_TRUE(engine.orders("A1").empty());
    EXPECT_TRUE(engine.drain_events().empty());
}

TEST(EngineLimits, OrdersPerAccountAreBounded) {
    auto s = small_scenario();
    s.max_orders_per_account = 3;
    Engine e(s, 1, kT0);
    // These are market orders that fill on arrival, so the limit of 3 counts finished orders too,
    // not just the working ones.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(e.place(request("ACME", Side::Buy, 1), kT0).has_value());
    const auto fourth = e.place(request("ACME", Side::Buy, 1), kT0);
    ASSERT_FALSE(fourth.has_value());
    EXPECT_EQ(fourth.error().code, RequestErrorCode::LimitReached);
    // The count is kept per account: SMALL can still place an order after A1 has used up its
    // three.
    EXPECT_TRUE(e.place(request("ACME", Side::Buy, 1, OrderType::Market, std::nullopt, "SMALL"), kT0).has_value());
}

TEST_F(EngineTest, EndOfDayExpiresDayOrdersOnly) {
    // Sets no time in force, so this test relies on the default of OrderRequest being a day order.
    // The limit of 90.0 is far below the ask, which keeps both orders working until the day ends.
    const auto day = place(request("ACME", Side::Buy, 1, OrderType::Limit, 90.0));
    auto gtc_request = request("ACME", Side::Buy, 1, OrderType::Limit, 90.0);
    gtc_request.tif = TimeInForce::Gtc;
    const auto gtc = place(gtc_request);
    engine.expire_day_orders(++now);
    EXPECT_EQ(engine.order(day.id)->status, OrderStatus::Expired);
    EXPECT_EQ(engine.order(gtc.id)->status, OrderStatus::Working);
}

}  // namespace
}  // namespace ambrel::sim::test
