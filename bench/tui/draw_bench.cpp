// Frame cost of the terminal layer on a 200x60 screen: drawing into the buffer, the diff
// and the ANSI bytes, with few, many or no changed cells. The "bytes" counter is what a
// frame writes to the terminal; with nothing changed it must be 0.
#include <benchmark/benchmark.h>

#include <string>

#include "tui/term/terminal.hpp"
#include "tui/ui/block.hpp"
#include "tui/ui/table.hpp"

namespace {

using namespace ambrel::tui;

constexpr ui::Rect kScreen{0, 0, 200, 60};

// A screen full of styled table text; `tick` changes `changed_rows` rows of it.
void draw_frame(ui::Buffer& buf, std::size_t tick, std::size_t changed_rows) {
    std::vector<ui::Row> rows;
    for (std::size_t i = 0; i < 56; ++i) {
        const std::size_t value = i < changed_rows ? i * 7 + tick : i * 7;
        rows.push_back(
            ui::Row({ui::Line("SYM" + std::to_string(i), ui::Style::fg_of(ui::Color::White).with_bold()),
                     ui::Line(i % 2 ? "BUY" : "SELL", ui::Style::fg_of(i % 2 ? ui::Color::Green : ui::Color::Red)),
                     ui::Line(std::to_string(value) + ".00"), ui::Line("WORKING", ui::Style::fg_of(ui::Color::Cyan)),
                     ui::Line("12:00:00")}));
    }
    ui::Table table(std::move(rows), {20, 20, 20, 20, 20});
    table.with_header(ui::Row({"Symbol", "Side", "Price", "Status", "Time"}, ui::Style::fg_of(ui::Color::Yellow)))
        .with_block(ui::Block{ui::Style::fg_of(ui::Color::Cyan), ui::Line(" Orders ")})
        .with_highlight_style(ui::Style::colors(ui::Color::White, ui::Color::Blue).with_bold());
    ui::TableView view{3, 0};
    table.render(buf, kScreen, view);
}

void frames(benchmark::State& state, std::size_t changed_rows) {
    term::StringSink sink;
    term::Terminal terminal(sink, [] { return ambrel::Result<ui::Rect>(kScreen); });
    std::size_t tick = 0;
    (void)terminal.draw([&](ui::Buffer& buf) { draw_frame(buf, tick, changed_rows); });
    std::size_t bytes = 0;
    for (auto _ : state) {
        ++tick;
        sink.clear();
        if (!terminal.draw([&](ui::Buffer& buf) { draw_frame(buf, tick, changed_rows); })) state.SkipWithError("write");
        bytes += sink.bytes().size();
    }
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_FrameNothingChanged(benchmark::State& state) { frames(state, 0); }
void BM_FrameFewChanges(benchmark::State& state) { frames(state, 2); }
void BM_FrameManyChanges(benchmark::State& state) { frames(state, 56); }

// The diff and the ANSI writer alone, every cell different between two full buffers.
void BM_DiffAndEncodeFullScreen(benchmark::State& state) {
    ui::Buffer a(kScreen);
    ui::Buffer b(kScreen);
    for (std::uint16_t y = 0; y < kScreen.height; ++y) {
        a.set_string(0, y, std::string(200, 'a'), ui::Style::fg_of(ui::Color::Green));
        b.set_string(0, y, std::string(200, 'b'), ui::Style::fg_of(ui::Color::Red).with_bold());
    }
    term::AnsiWriter writer;
    std::string out;
    for (auto _ : state) {
        out.clear();
        writer.assume_reset();
        writer.encode(ui::diff(a, b), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}

BENCHMARK(BM_FrameNothingChanged);
BENCHMARK(BM_FrameFewChanges);
BENCHMARK(BM_FrameManyChanges);
BENCHMARK(BM_DiffAndEncodeFullScreen);

}  // namespace

BENCHMARK_MAIN();
