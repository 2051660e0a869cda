/*
 * Gives the simulator tests a small fixed market, a short way to build orders, and a fixture that
 * owns one engine and its clock. small_scenario feeds the engine, request builds what place
 * submits, and events_of sorts out what the engine reports. The fixture's helpers advance `now`
 * before each call, so the engine sees strictly rising times as long as tests calling it directly
 * do the same.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "tools/sim/engine.hpp"

namespace ambrel::sim::test {

inline constexpr std::int64_t kT0 = 1'700'000'000'000;

// A still market (no random walk) with one instrument of each borrow kind, a closed one, and
// two accounts: a large margin account and a small cash account.
inline Scenario small_scenario() {
    Scenario s;
    s.trade_probability = 0.0;
    s.locates.destinations = {"DESK1", "DESK2"};
    s.locates.quote_delay_ms = 2000;
    s.locates.quote_ttl_ms = 10000;
    const auto add = [&](std::int64_t id, std::string symbol, double price, Borrow borrow, bool open = true) {
        InstrumentSpec i;
        i.id = id;
        i.symbol = std::move(symbol);
        i.start_price = price;
        // Split evenly around the start price: ACME at 100 is quoted 99.99 / 100.01, the prices
        // that the matching tests expect.
        i.spread = 0.02;
        i.volatility = 0.0;
        i.borrow = borrow;
        i.borrow_available = 300;
        i.borrow_rate = 0.05;
        i.open = open;
        s.instruments.push_back(i);
    };
    add(1, "ACME", 100.0, Borrow::Easy);
    add(2, "HTB", 20.0, Borrow::Hard);
    add(3, "NOSH", 50.0, Borrow::None);
    add(4, "SHUT", 10.0, Borrow::Easy, false);
    AccountSpec big;
    big.id = "A1";
    big.cash = 100000.0;
    big.leverage = 4.0;
    AccountSpec small;
    small.id = "SMALL";
    small.cash = 1000.0;
    small.leverage = 1.0;
    small.cash_type = "CASH";
    s.accounts = {big, small};
    return s;
}

// Leaves stop_price, tif and effect at their defaults; tests that need them set them on the
// returned request.
inline OrderRequest request(std::string symbol, Side side, double quantity, OrderType type = OrderType::Market,
                            std::optional<double> limit = std::nullopt, std::string account = "A1") {
    OrderRequest r;
    r.account = std::move(account);
    r.symbol = std::move(symbol);
    r.side = side;
    r.quantity = quantity;
    r.type = type;
    r.limit_price = limit;
    return r;
}

template <class E>
std::vector<E> events_of(const std::vector<Event>& events) {
    std::vector<E> out;
    for (const auto& e : events) {
        // get_if gives null when the event holds another type, so those are skipped and the
        // matches are copied out in their original order.
        if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
}

class EngineTest : public ::testing::Test {
protected:
    EngineTest() : engine(small_scenario(), 1, kT0) {}

    // Puts ACME at the given bid and ask.
    void quote(double bid, double ask, const std::string& symbol = "ACME") {
        // A failed ASSERT leaves this helper only; the calling test carries on.
        ASSERT_TRUE(engine.set_quote(symbol, bid, ask, std::nullopt, ++now));
    }
    Order place(const OrderRequest& r) {
        auto o = engine.place(r, ++now);
        // ASSERT cannot be used in a function that returns a value. A refused request is therefore
        // recorded as a failure and the test goes on with a default Order.
        EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().message);
        return o.value_or(Order{});
    }

    Engine engine;
    std::int64_t now = kT0;
};

}  // namespace ambrel::sim::test
