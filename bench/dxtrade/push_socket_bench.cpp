// Push frames from the socket to the event queue: a real session against dxsim while a driver
// thread moves the ACME quote through the simulator's control endpoint as fast as it answers
// (a quote burst). Counts the quotes driven, the frames the simulator logged as sent and the
// price events that reach the queue; the per-frame decode cost alone is push_frame_bench. Run it under `unshare -Ur`
// (it stores the demo credentials in the kernel keyring) with the dxsim binary as its first argument.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "bench/dxtrade/sim_bench_args.hpp"
#include "core/config/credentials.hpp"
#include "core/dxtrade/connect.hpp"
#include "core/net/http_client.hpp"
#include "tests/sim_process.hpp"

namespace {

using namespace ambrel;
using namespace std::chrono_literals;

std::string g_dxsim;
std::string g_scenario;

std::size_t frames_logged(const std::string& log) {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("\"kind\":\"frame\"") != std::string::npos;
    return n;
}

void BM_PushSocketToQueue(benchmark::State& state) {
    const std::string log = "/tmp/ambrel-push-bench.jsonl";
    std::remove(log.c_str());
    test::SimProcess sim({g_dxsim, "--port", "0", "--control-port", "0", "--scenario", g_scenario, "--tick-ms", "0",
                          "--lifetime-s", "120", "--log", log});
    Config config;
    config.broker.base_url = sim.http_base();
    if (sim.port() == 0 || !save_credentials(credential_platform(config.broker.base_url), "demo", "demo-pass")) {
        state.SkipWithError("simulator or keyring unavailable (run under unshare -Ur with the dxsim path)");
        return;
    }
    dxtrade::ConnectOptions options;
    options.push.settle_window = 200ms;
    options.switch_wait = 0ms;
    auto session = dxtrade::connect(config, options);
    if (!session) {
        state.SkipWithError(session.error().text().c_str());
        return;
    }
    (void)session->handle->subscribe_quotes({"ACME"});
    auto started = session->streamer->start();

    std::atomic<bool> driving{true};
    std::atomic<std::size_t> driven{0};
    std::thread driver([&] {
        net::HttpClient control;
        const std::string url = "http://127.0.0.1:" + std::to_string(sim.control_port()) + "/quote";
        for (int i = 0; driving.load(); ++i) {
            const double bid = 180.0 + (i % 100) * 0.01;
            auto r = control.post(url, {{"Content-Type", "application/json"}},
                                  fmt::format(R"({{"symbol":"ACME","bid":{:.2f},"ask":{:.2f}}})", bid, bid + 0.02));
            if (r && r->success()) ++driven;
        }
    });
    std::size_t events = 0;
    const std::size_t frames_before = frames_logged(log);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // One iteration: everything that arrives within 100 ms.
        const auto until = std::chrono::steady_clock::now() + 100ms;
        while (std::chrono::steady_clock::now() < until) {
            if (auto e = started->events.recv_for(10ms)) events += std::holds_alternative<event::PriceUpdate>(*e);
        }
    }
    driving = false;
    driver.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["quotes_driven/s"] = static_cast<double>(driven.load()) / seconds;
    state.counters["price_events/s"] = static_cast<double>(events) / seconds;
    state.counters["sim_frames/s"] = static_cast<double>(frames_logged(log) - frames_before) / seconds;
    { auto gone = std::move(started->events); }
    started->thread.join();
}
BENCHMARK(BM_PushSocketToQueue)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!ambrel::bench::take_sim_args(argc, argv, g_dxsim, g_scenario)) return 2;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
