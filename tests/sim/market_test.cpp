/*
 * Steps the simulated market and checks that its random course repeats for a given seed, keeps its
 * books valid and reports what it changes. The stepping tests share a scenario with price movement
 * and trades switched on, while the set_quote test uses the small scenario as it is. Each test
 * builds its own engine, so the seed and the sequence of calls decide the outcome.
 */
#include "tests/sim/sim_fixture.hpp"

namespace ambrel::sim::test {
namespace {

Scenario moving_scenario() {
    auto s = small_scenario();
    s.trade_probability = 0.5;
    // Taken by reference, as a copy would leave the scenario unchanged.
    for (auto& i : s.instruments) i.volatility = 0.002;
    return s;
}

// The sequence of books and trades an engine goes through over some steps, with one order
// placed half way.
std::vector<double> run(std::uint64_t seed) {
    Engine e(moving_scenario(), seed, kT0);
    // The caller compares traces exactly, so one differing value anywhere shows up. The quotes
    // alone give 200 steps x 2 symbols x 6 values = 2400 entries.
    std::vector<double> trace;
    for (int i = 0; i < 200; ++i) {
        e.step_market(kT0 + i);
        // The order goes in half way, so the remaining 99 steps also show whether it is matched
        // the same way against the moving books.
        if (i == 100) {
            const auto o = e.place(request("ACME", Side::Buy, 10, OrderType::Limit, 99.0), kT0 + i);
            trace.push_back(static_cast<double>(o->id));
        }
        for (const auto& s : {"ACME", "HTB"}) {
            const Quote* q = e.quote(s);
            trace.insert(trace.end(), {q->bid, q->ask, q->last, q->volume, q->day_high, q->day_low});
        }
    }
    for (const auto& o : e.orders("A1")) trace.insert(trace.end(), {o.filled_quantity, o.average_price.value_or(0)});
    trace.push_back(e.metrics("A1").equity);
    return trace;
}

TEST(Market, TheSameSeedGivesTheSameSession) {
    EXPECT_EQ(run(7), run(7));
    // Without this check, an engine that ignored its seed would pass the line above.
    EXPECT_NE(run(7), run(8));
}

TEST(Market, BooksStayOnTheTickWithTheSpreadAndTheDayRange) {
    Engine e(moving_scenario(), 3, kT0);
    for (int i = 0; i < 500; ++i) {
        e.step_market(kT0 + i);
        const Quote* q = e.quote("ACME");
        ASSERT_NEAR(q->ask - q->bid, 0.02, 1e-9);
        // The bid must equal itself rounded to whole cents. The spread above gets a tolerance,
        // because subtracting two such doubles is not exact.
        ASSERT_DOUBLE_EQ(q->bid, std::round(q->bid * 100) / 100);
        ASSERT_GT(q->bid, 0.0);
        ASSERT_LE(q->day_low, q->last);
        ASSERT_GE(q->day_high, q->last);
    }
    EXPECT_GT(e.quote("ACME")->volume, 0.0);
    EXPECT_DOUBLE_EQ(e.quote("ACME")->prev_close, 100.0);
}

TEST(Market, StepsReportQuotesTradesAndNewDayRanges) {
    Engine e(moving_scenario(), 5, kT0);
    std::size_t quotes = 0, trades = 0, summaries = 0;
    for (int i = 0; i < 100; ++i) {
        // Drained after every step, so the events can be compared with the current book and time.
        // Trades from earlier steps would be held against a newer quote.
        e.step_market(kT0 + i);
        const auto events = e.drain_events();
        quotes += events_of<QuoteChanged>(events).size();
        trades += events_of<TradePrinted>(events).size();
        summaries += events_of<SummaryChanged>(events).size();
        for (const auto& t : events_of<TradePrinted>(events)) {
            const Quote* q = e.quote(t.symbol);
            ASSERT_TRUE(t.price == q->bid || t.price == q->ask);
            ASSERT_EQ(t.time_ms, kT0 + i);
        }
    }
    EXPECT_GT(quotes, 0u);
    // Also proves that the loop over trades had something to check.
    EXPECT_GT(trades, 0u);
    EXPECT_GT(summaries, 0u);
}

TEST(Market, SetQuoteRefusesNonsense) {
    Engine e(small_scenario(), 1, kT0);
    // Refused in turn: an unknown symbol, a bid above the ask, a bid of zero and a negative last
    // price.
    EXPECT_FALSE(e.set_quote("NOPE", 1, 2, std::nullopt, kT0));
    EXPECT_FALSE(e.set_quote("ACME", 2, 1, std::nullopt, kT0));
    EXPECT_FALSE(e.set_quote("ACME", 0, 1, std::nullopt, kT0));
    EXPECT_FALSE(e.set_quote("ACME", 1, 2, -3.0, kT0));
    EXPECT_TRUE(e.set_quote("ACME", 1, 2, 1.5, kT0));
    EXPECT_DOUBLE_EQ(e.quote("ACME")->last, 1.5);
    // An accepted last price also widens the day range, here pulling the low down to 1.5.
    EXPECT_DOUBLE_EQ(e.quote("ACME")->day_low, 1.5);
}

}  // namespace
}  // namespace ambrel::sim::test
