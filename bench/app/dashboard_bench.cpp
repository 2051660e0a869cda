// One dashboard frame on a 200x60 terminal: draw the App, diff against the last frame and
// encode the bytes, against the number of session orders. Also the bytes an idle screen
// writes per second at the default refresh.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "tui/app/app.hpp"
#include "tui/term/byte_sink.hpp"
#include "tui/term/terminal.hpp"

namespace {

using namespace ambrel;
using namespace ambrel::tui;

// A session of n orders: opening and closing fills on a dozen symbols, a few working ones.
App session_app(std::size_t n) {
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
    const char* syms[] = {"AAPL", "MSFT", "TSLA", "NVDA", "AMD", "SPY", "QQQ", "META", "AMZN", "GOOG", "NFLX", "INTC"};
    for (int i = 0; i < 20; ++i) {
        Position p;
        p.symbol = syms[i % 12];
        p.quantity = 100 + i;
        p.cost = 1000.0 * i;
        app.session.state.positions.push_back(p);
    }
    std::vector<Order> orders;
    orders.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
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
        orders.push_back(std::move(o));
    }
    sync_session_orders(app.session.orders, orders);
    app.session.state.quotes["AAPL"] = PriceQuote{"AAPL", 190.0, 190.05, 190.02, {}};
    app.positions_view.selected = 0;
    after_events(app);
    return app;
}

void BM_DashboardFrame(benchmark::State& state) {
    App app = session_app(static_cast<std::size_t>(state.range(0)));
    term::StringSink sink;
    term::Terminal terminal(sink, [] { return Result<ui::Rect>(ui::Rect{0, 0, 200, 60}); });
    double tick = 0;
    for (auto _ : state) {
        // A quote moves every frame, as it does in a live session.
        tick += 0.01;
        app.session.state.quotes["AAPL"].bid = 190.0 + tick;
        sink.clear();
        if (!terminal.draw([&](ui::Buffer& buf) { render(buf, buf.area(), app); })) state.SkipWithError("draw");
        benchmark::DoNotOptimize(sink.bytes().size());
    }
    state.counters["orders"] = static_cast<double>(state.range(0));
    state.counters["bytes/frame"] = static_cast<double>(sink.bytes().size());
}
BENCHMARK(BM_DashboardFrame)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_IdleBytesPerSecond(benchmark::State& state) {
    App app = session_app(1000);
    term::StringSink sink;
    term::Terminal terminal(sink, [] { return Result<ui::Rect>(ui::Rect{0, 0, 200, 60}); });
    (void)terminal.draw([&](ui::Buffer& buf) { render(buf, buf.area(), app); });
    sink.clear();
    std::size_t frames = 0;
    for (auto _ : state) {
        (void)terminal.draw([&](ui::Buffer& buf) { render(buf, buf.area(), app); });
        ++frames;
    }
    // At the default refresh of 100 ms an idle screen redraws ten times a second.
    state.counters["idle_bytes/s"] = static_cast<double>(sink.bytes().size()) / static_cast<double>(frames) * 10.0;
}
BENCHMARK(BM_IdleBytesPerSecond)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
