/*
 * Builds an App as if a session were already running, with no connection made. A fake handle goes
 * in first, then accounts and metrics pass through the state's apply, and positions, orders and
 * one quote are written straight into the state. after_events runs last, when all the data is in
 * place, and the App is returned by value, so a test may change its own.
 */
#pragma once

// A dashboard with data in every part, for the tests that draw it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/fake_handle.hpp"
#include "tui/app/app.hpp"

namespace ambrel::tui::test_dashboard {

inline Config config() {
    Config c;
    c.broker.base_url = "https://dx.test";
    return c;
}

inline Order order(const std::string& id, const std::string& symbol, const std::string& side, const std::string& effect,
                   const std::string& status, double qty, std::optional<double> limit, std::optional<double> fill,
                   const std::string& time) {
    Order o;
    o.orderId = id;
    o.instrument = symbol;
    o.side = side;
    o.type = "LIMIT";
    o.status = status;
    o.quantity = qty;
    o.limitPrice = limit;
    o.averagePrice = fill;
    // A fill price means the whole quantity filled: c1 gets 150, while w1 passes nullopt and keeps
    // filledQuantity unset.
    if (fill) o.filledQuantity = qty;
    o.legs = std::vector<OrderLeg>{OrderLeg{symbol, effect, {}, {}, {}, {}, {}, {}}};
    o.transactionTime = time;
    return o;
}

// Connected to a paper account with metrics, two positions, the average-cost example's orders and
// one working order.
inline App connected_app() {
    App app(config());
    app.session.handle = std::make_shared<test::FakeHandle>();
    app.session.broker_label = "dxtrade";
    Account a, b;
    a.id = "D-1001";
    a.accountCode = "PAPER1";
    a.paperMoney = true;
    b.id = "L-2";
    // The second argument is the current account; the metrics below carry the same id, D-1001.
    app.session.state.apply(event::Accounts{{a, b}, a});
    AccountMetrics m;
    m.equity = 100250.0;
    m.stockBuyingPower = 392000.0;
    m.openPl = -120.25;
    // First in, first out over the orders below: 100 × 1.00 + 50 × 0.50 = 125.
    m.dayClosedPl = 125.0;
    m.initialMargin = 5000.0;
    app.session.state.apply(event::Metrics{"D-1001", m});
    Position p1;
    p1.symbol = "XYZ";
    // The orders below leave these 50: 200 bought less 150 sold.
    p1.quantity = 50;
    p1.cost = 525.0;
    p1.costBasis = 10.5;
    Position p2;
    // This position has a key but no symbol, and its negative quantity makes it short.
    p2.positionKey = PositionKey{"9", "PC-9"};
    p2.quantity = -3;
    app.session.state.positions = {p1, p2};
    app.session.state.orders = {
        order("o1", "XYZ", "BUY", "OPENING", "FILLED", 100, 10.0, 10.0, "2024-03-05T14:00:00.000Z"),
        order("o2", "XYZ", "BUY", "OPENING", "FILLED", 100, 10.5, 10.5, "2024-03-05T14:01:00.000Z"),
        order("c1", "XYZ", "SELL", "CLOSING", "FILLED", 150, 11.0, 11.0, "2024-03-05T14:02:00.000Z"),
        order("w1", "ABC", "BUY", "OPENING", "WORKING", 10, 5.25, std::nullopt, "14:03")};
    app.session.state.quotes["XYZ"] = PriceQuote{"XYZ", 10.95, 11.05, 11.0, std::nullopt};
    app.positions_view.selected = 0;
    after_events(app);
    return app;
}

}  // namespace ambrel::tui::test_dashboard
