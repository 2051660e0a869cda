/*
 * Drives the simulated trading engine through its public calls and checks positions, profit,
 * margins, events and order history. The fixture tests set quotes, place orders that fill against
 * them, and read the state back from the engine. Orders placed without a limit buy at the ask and
 * sell at the bid, while open positions are valued at the mid, so a new position starts with half
 * the spread as a loss. Position quantities are signed, with shorts negative. Draining events
 * empties the queue, so a later drain returns just what happened since.
 */
#include "tests/sim/sim_fixture.hpp"

namespace ambrel::sim::test {
namespace {

TEST_F(EngineTest, RealizedProfitUsesTheAverageCostOfSeveralLots) {
    quote(9.99, 10.00);
    place(request("ACME", Side::Buy, 100));  // 100 at 10.00
    quote(10.49, 10.50);
    place(request("ACME", Side::Buy, 100));  // 100 at 10.50: average 10.25
    // Kept to show further down that reducing a position does not give it a new code.
    const std::string code = engine.positions("A1").at(0).code;
    EXPECT_DOUBLE_EQ(engine.positions("A1").at(0).average_price, 10.25);

    quote(11.00, 11.01);
    place(request("ACME", Side::Sell, 150));  // realizes (11.00 - 10.25) x 150
    auto m = engine.metrics("A1");
    EXPECT_DOUBLE_EQ(m.day_closed_pl, 112.5);
    // The balance moves by realized profit alone, 100000 + 112.5. The 50 shares still held count
    // towards open_pl instead.
    EXPECT_DOUBLE_EQ(m.balance, 100112.5);
    ASSERT_EQ(engine.positions("A1").size(), 1u);
    EXPECT_DOUBLE_EQ(engine.positions("A1")[0].quantity, 50);
    EXPECT_DOUBLE_EQ(engine.positions("A1")[0].average_price, 10.25);  // reducing keeps the average
    EXPECT_EQ(engine.positions("A1")[0].code, code);

    quote(9.00, 9.01);
    place(request("ACME", Side::Sell, 50));  // the rest at a loss: (9.00 - 10.25) x 50
    m = engine.metrics("A1");
    // Closed profit adds up over the day: the gain of 112.5 and the loss of 62.5 leave 50.
    EXPECT_DOUBLE_EQ(m.day_closed_pl, 112.5 - 62.5);
    EXPECT_TRUE(engine.positions("A1").empty());
    EXPECT_DOUBLE_EQ(m.open_pl, 0.0);
}

TEST_F(EngineTest, ShortPositionsRealizeTheOtherWay) {
    quote(20.00, 20.02);
    place(request("ACME", Side::Sell, 100));  // short 100 at 20.00
    quote(18.98, 19.00);
    place(request("ACME", Side::Buy, 40));  // cover 40 at 19.00
    // A short earns its average price less the cover price: (20.00 - 19.00) x 40 = 40. The
    // quantity goes from -100 to -60.
    EXPECT_DOUBLE_EQ(engine.metrics("A1").day_closed_pl, 40.0);
    EXPECT_DOUBLE_EQ(engine.positions("A1").at(0).quantity, -60);
}

TEST_F(EngineTest, CrossingZeroOpensANewPosition) {
    place(request("ACME", Side::Buy, 100));  // long at 100.01
    const std::string first = engine.positions("A1").at(0).code;
    // One order does two things here: it closes the long of 100, then opens a short with the
    // remaining 50. The short takes the sale price as its average instead of blending it with the
    // old cost, and gets its own code.
    place(request("ACME", Side::Sell, 150));  // 100 closed, 50 short at 99.99
    const auto positions = engine.positions("A1");
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_DOUBLE_EQ(positions[0].quantity, -50);
    EXPECT_DOUBLE_EQ(positions[0].average_price, 99.99);
    EXPECT_NE(positions[0].code, first);
    // Profit is realized on the 100 closed shares and not on all 150 sold: -0.02 x 100 = -2.
    EXPECT_NEAR(engine.metrics("A1").day_closed_pl, (99.99 - 100.01) * 100, 1e-9);
}

TEST_F(EngineTest, ClosingAPositionPartlyOrWhole) {
    place(request("ACME", Side::Buy, 100));
    const std::string code = engine.positions("A1").at(0).code;

    // Closing goes through an ordinary market order on the opposite side, so it fills at the bid
    // of 99.99 and leaves 100 - 40 = 60.
    const auto part = engine.close_position("A1", code, 40.0, "close-1", ++now);
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(part->type, OrderType::Market);
    EXPECT_EQ(part->side, Side::Sell);
    EXPECT_EQ(part->effect, PositionEffect::Closing);
    EXPECT_EQ(part->client_order_id, "close-1");
    EXPECT_EQ(part->status, OrderStatus::Filled);
    EXPECT_DOUBLE_EQ(engine.positions("A1").at(0).quantity, 60);
    EXPECT_NEAR(engine.metrics("A1").day_closed_pl, (99.99 - 100.01) * 40, 1e-9);

    struct Case {
        std::string account;
        std::string code;
        std::optional<double> quantity;
        RequestErrorCode error;
    };
    // 61 is one more than the 60 held, so a close cannot flip the position. Zero is refused and
    // does not mean "all"; nullopt does. The SMALL row uses a code that exists, to show that
    // another account's position is reported as not found.
    const Case refused[] = {
        {"A1", code, 61.0, RequestErrorCode::Invalid},
        {"A1", code, 0.0, RequestErrorCode::Invalid},
        {"A1", "nope", std::nullopt, RequestErrorCode::NotFound},
        {"SMALL", code, std::nullopt, RequestErrorCode::NotFound},
    };
    for (const auto& c : refused) {
        const auto r = engine.close_position(c.account, c.code, c.quantity, "", ++now);
        ASSERT_FALSE(r.has_value()) << c.code;
        EXPECT_EQ(r.error().code, c.error) << c.code;
    }

    const auto rest = engine.close_position("A1", code, std::nullopt, "close-2", ++now);
    ASSERT_TRUE(rest.has_value());
    EXPECT_DOUBLE_EQ(rest->filled_quantity, 60);
    EXPECT_TRUE(engine.positions("A1").empty());
}

TEST_F(EngineTest, MetricsMarkPositionsAtTheMid) {
    const Metrics flat = engine.metrics("A1");
    EXPECT_DOUBLE_EQ(flat.equity, 100000);
    // Buying power is four times the available funds, and with no position those equal the equity.
    EXPECT_DOUBLE_EQ(flat.buying_power, 400000);
    EXPECT_DOUBLE_EQ(flat.initial_margin, 0);

    place(request("ACME", Side::Buy, 100));  // at 100.01; the mid is 100.00
    const Metrics m = engine.metrics("A1");
    EXPECT_NEAR(m.open_pl, -1.0, 1e-9);
    EXPECT_NEAR(m.equity, 99999.0, 1e-9);
    EXPECT_DOUBLE_EQ(m.initial_margin, 2500.0);  // 10000 of stock at 4x
    EXPECT_DOUBLE_EQ(m.maintenance_margin, 1250.0);
    // Available funds are equity less initial margin, 99999 - 2500 = 97499, and four times that
    // gives the buying power of 389996.
    EXPECT_NEAR(m.available_funds, 97499.0, 1e-9);
    EXPECT_NEAR(m.buying_power, 389996.0, 1e-6);
    // Cash falls by the full cost at the fill price, 100 x 100.01, and not by the margin.
    EXPECT_NEAR(m.cash_without_loan, 100000.0 - 10001.0, 1e-9);
    EXPECT_DOUBLE_EQ(m.day_closed_pl, 0.0);
    EXPECT_NEAR(m.day_net_pl, -1.0, 1e-9);

    quote(101.00, 101.02);
    EXPECT_NEAR(engine.metrics("A1").open_pl, (101.01 - 100.01) * 100, 1e-9);
    EXPECT_DOUBLE_EQ(engine.metrics("SMALL").equity, 1000);  // untouched
}

TEST_F(EngineTest, EveryChangeIsReportedInOrder) {
    // Clears the queue so that indexes 0 to 3 below belong to this order.
    engine.drain_events();
    const auto o = place(request("ACME", Side::Buy, 10));
    const auto events = engine.drain_events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(std::get<OrderChanged>(events[0]).order_id, o.id);  // accepted
    EXPECT_EQ(std::get<OrderChanged>(events[1]).order_id, o.id);  // filled
    EXPECT_EQ(std::get<PositionsChanged>(events[2]).account, "A1");
    EXPECT_EQ(std::get<MetricsChanged>(events[3]).account, "A1");

    quote(100.10, 100.12);
    const auto after_quote = engine.drain_events();
    EXPECT_EQ(events_of<QuoteChanged>(after_quote).size(), 1u);
    ASSERT_EQ(events_of<MetricsChanged>(after_quote).size(), 1u);  // A1 holds ACME, SMALL does not
    EXPECT_EQ(events_of<MetricsChanged>(after_quote)[0].account, "A1");
    // No position in HTB was opened here, so its quote must not report metrics, even though A1
    // holds another symbol.
    quote(1.00, 1.02, "HTB");
    EXPECT_TRUE(events_of<MetricsChanged>(engine.drain_events()).empty());
}

TEST_F(EngineTest, OrderHistoryCoversTheOrdersAliveInARange) {
    const auto old_filled = place(request("ACME", Side::Buy, 1));                           // t0+1, final
    const auto old_working = place(request("ACME", Side::Buy, 1, OrderType::Limit, 50.0));  // t0+2
    now = kT0 + 1000;
    const auto recent = place(request("ACME", Side::Buy, 1));  // t0+1001
    // An order counts when its lifetime overlaps the range, wherever it was placed. The first was
    // final at t0+1, before the range starts at t0+500. The limit order at 50.0 dates from t0+2
    // but is still working, so it is included.
    const auto in_range = engine.orders_between("A1", kT0 + 500, kT0 + 2000);
    std::vector<std::int64_t> ids;
    for (const auto& o : in_range) ids.push_back(o.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{old_working.id, recent.id}));
    EXPECT_TRUE(engine.orders_between("A1", kT0 - 100, kT0 - 1).empty());
    // The plain list has no time filter and keeps the order of placing, so the old filled order is
    // still first.
    EXPECT_EQ(engine.orders("A1").size(), 3u);
    EXPECT_EQ(engine.orders("A1")[0].id, old_filled.id);
}

TEST_F(EngineTest, PreviewShowsTheEffectWithoutPlacing) {
    // The estimate uses the limit price, not the ask of 100.01: 100 x 100.00 at 4x gives a margin
    // change of 2500.
    const auto p = engine.preview(request("ACME", Side::Buy, 100, OrderType::Limit, 100.00));
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->reject_reason.has_value());
    EXPECT_DOUBLE_EQ(p->estimated_price, 100.00);
    EXPECT_DOUBLE_EQ(p->margin_change, 2500.0);
    EXPECT_DOUBLE_EQ(p->before.initial_margin, 0.0);
    EXPECT_TRUE(engine.orders("A1").empty());
    EXPECT_TRUE(engine.drain_events().empty());

    // Lack of funds still yields a preview, with the reason inside it: the order costs about 10000
    // against SMALL's equity of 1000. An unknown symbol yields no preview at all.
    const auto refused = engine.preview(request("ACME", Side::Buy, 100, OrderType::Market, std::nullopt, "SMALL"));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->reject_reason, "Insufficient buying power");
    EXPECT_FALSE(engine.preview(request("NOPE", Side::Buy, 1)).has_value());
}

TEST(EngineScenario, StartsWithTheScenarioPositions) {
    auto s = small_scenario();
    // Positions must be in the scenario before the engine is built from it, so this test makes its
    // own engine. A short of 30 at 95 with the mid at 100 starts with (95 - 100) x 30 = -150.
    s.positions.push_back({"A1", "ACME", -30, 95.0});
    Engine e(s, 1, kT0);
    const auto positions = e.positions("A1");
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_DOUBLE_EQ(positions[0].quantity, -30);
    EXPECT_DOUBLE_EQ(positions[0].average_price, 95.0);
    EXPECT_EQ(positions[0].instrument_id, 1);
    EXPECT_NEAR(e.metrics("A1").open_pl, (95.0 - 100.0) * 30, 1e-9);
}

}  // namespace
}  // namespace ambrel::sim::test
