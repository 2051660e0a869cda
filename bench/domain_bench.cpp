// Domain hot paths: decoding a large ORDERS body, folding events into the state, and
// journal throughput on a real SQLite file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <thread>

#include "core/domain/decode.hpp"
#include "core/domain/state.hpp"
#include "core/domain/types.hpp"
#include "core/util/json_writer.hpp"
#include "tui/journal/order_logger.hpp"

namespace {

using namespace ambrel;

// The fields derive from i alone, so equal indexes give equal orders. The type, symbol, side and
// status pattern repeats every 12: i = 7 gives a WORKING LIMIT SELL of MSFT at 190.32 with version
// 2, i = 12 a FILLED MARKET BUY of AAPL.
Order sample_order(int i) {
    Order o;
    o.account = "ACC-1";
    o.orderId = std::to_string(100000 + i);
    o.orderCode = "OC" + std::to_string(i);
    o.version = i % 5;
    o.clientOrderId = "client-" + std::to_string(i);
    o.actionCode = "NEW";
    o.legCount = 1;
    o.type = i % 3 == 0 ? "MARKET" : "LIMIT";
    o.instrument = i % 2 == 0 ? "AAPL" : "MSFT";
    o.status = i % 4 == 0 ? "FILLED" : "WORKING";
    // Same test as for status, so the flag is set exactly on the FILLED orders.
    o.finalStatus = i % 4 == 0;
    o.side = i % 2 == 0 ? "BUY" : "SELL";
    o.tif = "DAY";
    o.legs = std::vector<OrderLeg>{OrderLeg{o.instrument, "OPENING", 190.25 + i * 0.01, 1.0, 100.0, 50.0, 50.0, 190.2}};
    o.issueTime = "2024-01-02T14:30:00Z";
    o.transactionTime = "2024-01-02T14:30:05Z";
    o.orderChainId = "chain-" + std::to_string(i);
    o.quantity = 100;
    o.limitPrice = 190.25 + i * 0.01;
    o.averagePrice = 190.2;
    o.filledQuantity = 50;
    o.remainingQuantity = 50;
    o.timeInForce = "DAY";
    return o;
}

// A JSON array of n encoded orders; the comma goes before each element but the first, so n = 0
// gives "[]".
std::string orders_body(int n) {
    std::string body = "[";
    for (int i = 0; i < n; ++i) {
        if (i > 0) body += ',';
        body += encode_order(sample_order(i));
    }
    return body + "]";
}

// The parse alone, on the same 5000-order body as BM_DecodeOrdersBody; the gap between the two is
// the cost of turning elements into Order values.
void BM_SimdjsonParseOrdersBody(benchmark::State& state) {
    // simdjson reads past the end of its input, hence the padded copy, made once outside the timed
    // loop.
    const simdjson::padded_string body(orders_body(5000));
    // One parser for all iterations, so its buffers are reused. An element points into them and is
    // valid only until the next parse.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(body).get(root) != simdjson::SUCCESS) state.SkipWithError("parse");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SimdjsonParseOrdersBody)->Unit(benchmark::kMillisecond);

void BM_DecodeOrdersBody(benchmark::State& state) {
    const simdjson::padded_string body(orders_body(5000));
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(body).get(root) != simdjson::SUCCESS) state.SkipWithError("parse");
        // Built and destroyed within each iteration, so its allocation is timed; the reserve keeps
        // regrowth out of the figure.
        std::vector<Order> orders;
        orders.reserve(5000);
        for (auto item : simdjson::dom::array(root)) {
            auto o = decode_order(item);
            if (!o) state.SkipWithError("decode");
            orders.push_back(std::move(*o));
        }
        benchmark::DoNotOptimize(orders);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
    // kIsRate divides the total by the measured time; the 5000 must match the size of the body
    // above.
    state.counters["orders/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 5000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeOrdersBody)->Unit(benchmark::kMillisecond);

void BM_EncodeOrder(benchmark::State& state) {
    const Order o = sample_order(7);
    for (auto _ : state) benchmark::DoNotOptimize(encode_order(o));
}
BENCHMARK(BM_EncodeOrder);

// A realistic mix: mostly quotes, some metrics and order updates, an occasional position list.
std::vector<BrokerEvent> event_mix(int n) {
    // A fixed seed, so each run replays the same sequence.
    std::mt19937 rng(7);
    std::vector<BrokerEvent> events;
    const char* symbols[] = {"AAPL", "MSFT", "TSLA", "NVDA", "AMD", "SPY"};
    for (int i = 0; i < n; ++i) {
        // r is 0 to 99: below 80 a quote, 80 to 89 metrics, 90 to 97 an order, 98 and 99
        // positions.
        const int r = static_cast<int>(rng() % 100);
        if (r < 80) {
            events.push_back(event::PriceUpdate{PriceQuote{symbols[rng() % 6], 100.0 + i * 0.01, 100.02, {}, i}});
        } else if (r < 90) {
            AccountMetrics m;
            m.equity = 100000.0 + i;
            events.push_back(event::Metrics{"ACC-1", m});
        } else if (r < 98) {
            events.push_back(event::Orders{"ACC-1", {sample_order(i)}});
        } else {
            Position p;
            p.symbol = symbols[rng() % 6];
            p.quantity = 100;
            events.push_back(event::Positions{"ACC-1", {p, p, p}});
        }
    }
    return events;
}

void BM_ApplyEvents(benchmark::State& state) {
    const auto events = event_mix(10000);
    // The state outlives the iterations: from the second pass on, the same events land on entries
    // that the first pass already applied.
    AppState s;
    Account a;
    a.id = "ACC-1";
    s.apply(event::Accounts{{a}, a});
    for (auto _ : state) {
        for (const auto& e : events) s.apply(e);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_ApplyEvents)->Unit(benchmark::kMillisecond);

// Journal throughput: batches of `range(0)` orders through the real thread into a file.
void BM_JournalRows(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "ambrel-bench-journal";
    // Leftovers of an earlier run go first; within this run the file stays, so it grows from one
    // iteration to the next.
    std::filesystem::remove_all(dir);
    const std::string path = (dir / "orders.db").string();
    const int batch = static_cast<int>(state.range(0));
    std::vector<Order> orders;
    for (int i = 0; i < batch; ++i) orders.push_back(sample_order(i));
    // Counts on across iterations: with a batch of 100 the first takes versions 1 to 100, the
    // second 101 to 200.
    std::int64_t version = 0;
    for (auto _ : state) {
        auto [tx, rx] = Channel<tui::LogEvent>::create();
        // The thread owns the receiver but borrows path, which is why the join must come before
        // the function returns. Starting the thread is part of the timed work.
        std::thread t([&, rx = std::move(rx)]() mutable { tui::run_order_journal(path, std::move(rx)); });
        for (auto& o : orders) o.version = ++version;  // new rows, not replacements
        tx.send(tui::log_event::Orders{"ACC-1", orders});
        tx.send(tui::log_event::Shutdown{});
        t.join();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
    std::filesystem::remove_all(dir);
}
// The writing happens on the journal thread, which the benchmark thread's CPU time would miss, so
// the rate is taken from wall-clock time.
BENCHMARK(BM_JournalRows)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
