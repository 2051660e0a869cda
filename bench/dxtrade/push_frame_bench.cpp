// Push frames through split -> decode -> events, against simdjson's bare parse of the same
// message bytes. The mix is shaped like a trading session: mostly quotes and trades, some
// metrics, order and position updates, a few summaries.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/dxtrade/frame.hpp"

namespace {

using namespace ambrel;

// Puts each message's byte count before it: {"ab", "X"} becomes 2|ab|1|X. With the count a reader
// can step over a '|' inside a message, so it has to be the size in bytes.
std::string framed(const std::vector<std::string>& messages) {
    std::string out;
    for (const auto& m : messages) {
        if (!out.empty()) out += '|';
        out += std::to_string(m.size()) + "|" + m;
    }
    return out;
}

// The bid runs from 100.00 to 199.99 in steps of a cent, with the mark 0.01 and the ask 0.02 above
// it. The argument i only moves the date, so quotes made for the same frame share one.
std::string quote(std::mt19937& rng, int i) {
    const char* syms[] = {"AAPL", "MSFT", "TSLA", "NVDA", "AMD", "SPY", "QQQ", "META"};
    const double bid = 100.0 + static_cast<double>(rng() % 10000) / 100.0;
    // The modulus must equal the number of symbols in the array.
    return std::string(R"({"symbol":")") + syms[rng() % 8] + R"(","bid":)" + std::to_string(bid) + R"(,"ask":)" +
           std::to_string(bid + 0.02) + R"(,"markPrice":)" + std::to_string(bid + 0.01) + R"(,"date":)" +
           std::to_string(1765722600000 + i) + "}";
}

// The same JSON twice, wrapped as frames and bare, so both lists have to be filled from the same
// messages.
struct Mix {
    std::vector<std::string> frames;
    std::vector<std::string> messages;  // the JSON of every message, for the bare parse
    // Sum of the frame sizes, with length prefixes, separators and heartbeats.
    std::size_t bytes = 0;
};

Mix session_mix(int n) {
    // mt19937 yields the same sequence for a given seed on every standard library, so runs stay
    // comparable. Adding or moving a draw changes all that is generated after it.
    std::mt19937 rng(42);
    Mix mix;
    for (int i = 0; i < n; ++i) {
        const int r = static_cast<int>(rng() % 100);
        std::vector<std::string> msgs;
        // The bounds are cumulative over 0 to 99: 60 % quotes, 15 % trades, 8 % metrics, 8 %
        // orders, 5 % positions, 4 % summaries. So r = 80 fails the first two tests and gives
        // metrics.
        if (r < 60) {
            std::string body = "[" + quote(rng, i);
            // Zero to two further quotes, so a QUOTE message carries one to three.
            for (auto k = rng() % 3; k > 0; --k) {
                body += ',';
                body += quote(rng, i);
            }
            msgs.push_back(R"({"type":"QUOTE","accountId":"D-1001","body":)" + body + "]}");
        } else if (r < 75) {
            msgs.push_back(R"({"type":"TRADE","body":[{"symbol":"AAPL","last":190.23,"volume":1200,"quantity":100,)"
                           R"("time":1765722600200,"lastDirection":1}]})");
        } else if (r < 83) {
            msgs.push_back(R"({"type":"ACCOUNT_METRICS","accountId":"D-1001","body":{"allMetrics":{)"
                           R"("availableFunds":98000.5,"openPl":-120.25,"equity":100250.0,"initialMargin":5000,)"
                           R"("maintenanceMargin":2500,"netLiquidation":100250.0,"cashWithoutLoan":95000,)"
                           R"("stockBuyingPower":392000,"settledFunds":90000,"dayClosedPl":125.0,"dayNetPl":4.75,)"
                           R"("dayOpenPl":-120.25}}})");
        } else if (r < 91) {
            msgs.push_back(R"({"type":"ORDERS","accountId":"D-1001","body":[{"account":"D-1001","orderId":)" +
                           std::to_string(5000 + i) +
                           R"(,"version":2,"type":"LIMIT","instrument":"AAPL","status":"WORKING","finalStatus":false,)"
                           R"("side":"BUY","tif":"DAY","legs":[{"instrument":"AAPL","positionEffect":"OPENING",)"
                           R"("price":190.25,"quantity":100}],"orderChainId":"c1","quantity":100,"limitPrice":190.25,)"
                           R"("filledQuantity":0,"remainingQuantity":100,"createdTime":1765722600000}]})");
        } else if (r < 96) {
            std::string p = R"({"uid":"p","accountId":"D-1001","positionKey":{"instrumentId":1,"positionCode":"PC"},)"
                            R"("quantity":200,"cost":38000,"costBasis":190,"symbol":"AAPL"})";
            std::string body = R"({"type":"POSITIONS","accountId":"D-1001","body":[)";
            body += p;
            body += ',';
            body += p;
            body += ']';
            body += '}';
            msgs.push_back(std::move(body));
        } else {
            msgs.push_back(R"({"type":"SUMMARY","body":[{"symbol":"AAPL","dayHigh":192,"dayLow":188.5,"dayOpen":189,)"
                           R"("dayClosePrice":190,"prevDayClose":189.5,"openInterest":0,"quantity":1000000}]})");
        }
        if (rng() % 10 == 0) msgs.push_back("X");  // heartbeat part
        mix.frames.push_back(framed(msgs));
        mix.bytes += mix.frames.back().size();
        for (auto& m : msgs) {
            // The heartbeat is not JSON and would fail the bare parse.
            if (m != "X") mix.messages.push_back(m);
        }
    }
    return mix;
}

const Mix& mix() {
    // Built on the first call, which both benchmarks make before their timed loop, so generating
    // the frames is not measured.
    static const Mix m = session_mix(10000);
    return m;
}

void BM_PushFramesToEvents(benchmark::State& state) {
    const Mix& m = mix();
    std::size_t events = 0;
    for (auto _ : state) {
        for (const auto& f : m.frames) {
            for (auto& msg : dxtrade::parse_atmosphere_frame(f).messages) {
                // The message is given away to the decoder, so each iteration has to split the
                // frames again.
                events += dxtrade::into_broker_events(std::move(msg)).size();
            }
        }
    }
    // Using the sum keeps the compiler from discarding the decoding as dead work.
    benchmark::DoNotOptimize(events);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * m.frames.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PushFramesToEvents)->Unit(benchmark::kMillisecond);

void BM_SimdjsonBareParseOfTheSameMessages(benchmark::State& state) {
    const Mix& m = mix();
    // Kept across messages so that its buffers are reused. A parsed element is valid only until
    // the next parse.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        for (const auto& msg : m.messages) {
            simdjson::dom::element root;
            // The last argument lets simdjson copy the text into a padded buffer, because a
            // std::string does not promise the readable bytes simdjson needs past the end.
            if (parser.parse(msg.data(), msg.size(), true).get(root) != simdjson::SUCCESS) state.SkipWithError("parse");
            benchmark::DoNotOptimize(root);
        }
    }
    // The frame total here too, so both benchmarks divide the same number of bytes by their time
    // and the rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * m.frames.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimdjsonBareParseOfTheSameMessages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
