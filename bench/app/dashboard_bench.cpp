// One dashboard frame on a 200x60 terminal: draw the App, diff against the last frame and
// encode the bytes, against the number of session orders. Also the bytes an idle screen
// writes per second at the default refresh.
#include <benchmark/benchmark.h>

#include "bench/app/session_fixture.hpp"
#include "tui/term/byte_sink.hpp"
#include "tui/term/terminal.hpp"

namespace {

using namespace ambrel;
using namespace ambrel::tui;
using namespace ambrel::bench;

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

// The loop's part of a frame when one order arrives per frame: merging the broker's last
// push, following the selection, and drawing. The new fill lands in one symbol of twelve.
void BM_FrameWithNewFill(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    App app = session_app(n);
    term::StringSink sink;
    term::Terminal terminal(sink, [] { return Result<ui::Rect>(ui::Rect{0, 0, 200, 60}); });
    app.focus = Focus::OrdersTable;
    app.orders_view.selected = 3;
    std::size_t next = n;
    for (auto _ : state) {
        app.session.state.orders = {session_order(next++)};
        after_events(app);
        sink.clear();
        if (!terminal.draw([&](ui::Buffer& buf) { render(buf, buf.area(), app); })) state.SkipWithError("draw");
        benchmark::DoNotOptimize(sink.bytes().size());
    }
    state.counters["orders"] = static_cast<double>(n);
}
BENCHMARK(BM_FrameWithNewFill)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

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
