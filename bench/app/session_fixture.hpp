#pragma once

// The dashboard of a connected session holding n orders, for the benchmarks.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "tui/app/app.hpp"

namespace ambrel::bench {

using namespace ambrel::tui;

// Order i of a session: opening and closing fills on a dozen symbols, a few working ones,
// with the members a broker fills in.
inline Order session_order(std::size_t i) {
    static const char* syms[] = {"AAPL", "MSFT", "TSLA", "NVDA", "AMD",  "SPY",
                                 "QQQ",  "META", "AMZN", "GOOG", "NFLX", "INTC"};
    Order o;
    o.orderId = std::to_string(i);
    o.instrument = syms[i % 12];
    const bool opening = (i / 12) % 2 == 0;
    o.side = opening ? "BUY" : "SELL";
    o.type = "LIMIT";
    o.status = i % 50 == 0 ? "WORKING" : "FILLED";
    o.quantity = 10;
    o.filledQuantity = 10;
    o.averagePrice = 100.0 + static_cast<double>(i % 97) / 10;
    o.limitPrice = o.averagePrice;
    o.legs = std::vector<OrderLeg>{OrderLeg{o.instrument, opening ? "OPENING" : "CLOSING", {}, {}, {}, {}, {}, {}}};
    o.transactionTime = fmt::format("2024-01-02T{:02}:{:02}:{:02}.{:03}Z", 9 + (i / 3600000) % 8, (i / 60000) % 60,
                                    (i / 1000) % 60, i % 1000);
    return o;
}

// A session of n orders: opening and closing fills on a dozen symbols, a few working ones.
inline App session_app(std::size_t n) {
    Config c;
    c.broker.base_url = "https://dx.test";
    App app(c);
    Account a;
    a.id = "ACC";
    a.paperMoney = true;
    app.session.state.apply(event::Accounts{{a}, a});
    AccountMetrics m;
    m.equity = 100000;
    app.session.state.metrics = m;
    static const char* syms[] = {"AAPL", "MSFT", "TSLA", "NVDA", "AMD",  "SPY",
                                 "QQQ",  "META", "AMZN", "GOOG", "NFLX", "INTC"};
    for (int i = 0; i < 20; ++i) {
        Position p;
        p.symbol = syms[i % 12];
        p.quantity = 100 + i;
        p.cost = 1000.0 * i;
        app.session.state.positions.push_back(p);
    }
    std::vector<Order> orders;
    orders.reserve(n);
    for (std::size_t i = 0; i < n; ++i) orders.push_back(session_order(i));
    sync_session_orders(app.session.orders, orders);
    app.session.state.quotes["AAPL"] = PriceQuote{"AAPL", 190.0, 190.05, 190.02, {}};
    app.positions_view.selected = 0;
    after_events(app);
    return app;
}

}  // namespace ambrel::bench
