// What sending an order at most once costs a hotkey. One iteration is what place_order puts on
// the wire: the pre-check on the kept-alive connection, then the order on the same connection,
// either as a plain POST (which libcurl would send again if the connection died unanswered)
// or with the at-most-once body that refuses the re-send. Against dxsim over http and https
// (a CA made at start-up), on loopback.
// Run it under `unshare -Ur` (it stores the demo credentials in the kernel keyring):
//   unshare -Ur build/bench/dxtrade/order_latency_bench build/tools/dxsim/dxsim tools/dxsim/scenarios/demo.toml
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bench/dxtrade/sim_bench_args.hpp"
#include "core/config/credentials.hpp"
#include "core/dxtrade/connect.hpp"
#include "core/dxtrade/handle.hpp"
#include "core/net/http_client.hpp"
#include "tests/sim_process.hpp"

namespace {

using namespace ambrel;
using namespace std::chrono_literals;

std::string g_dxsim;
std::string g_scenario;
std::string g_pki;  // directory with ca.pem, server.pem and server.key

// One simulator and session per scheme for the whole run.
struct Platform {
    std::unique_ptr<test::SimProcess> sim;
    std::shared_ptr<BrokerHandle> session_handle;
    std::string error;
};

Platform& platform(bool tls) {
    static Platform plain, secure;
    Platform& p = tls ? secure : plain;
    if (p.sim || !p.error.empty()) return p;
    std::vector<std::string> argv = {g_dxsim, "--port",       "0",  "--scenario", g_scenario, "--tick-ms",
                                     "0",     "--lifetime-s", "600"};
    if (tls) argv.insert(argv.end(), {"--tls-cert", g_pki + "/server.pem", "--tls-key", g_pki + "/server.key"});
    p.sim = std::make_unique<test::SimProcess>(argv);
    Config config;
    config.broker.base_url = (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(p.sim->port());
    if (p.sim->port() == 0 || !save_credentials(credential_platform(config.broker.base_url), "demo", "demo-pass")) {
        p.error = "simulator or keyring unavailable (run under unshare -Ur with the dxsim path)";
        return p;
    }
    dxtrade::ConnectOptions options;
    options.push.settle_window = 200ms;
    options.switch_wait = 0ms;
    if (tls) options.ca_file = g_pki + "/ca.pem";
    auto session = dxtrade::connect(config, options);
    if (!session) {
        p.error = session.error().text();
        return p;
    }
    p.session_handle = session->handle;
    return p;
}

void BM_OrderToWire(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    const bool once = state.range(1) != 0;
    Platform& p = platform(tls);
    if (!p.error.empty()) {
        state.SkipWithError(p.error.c_str());
        return;
    }
    auto* handle = dynamic_cast<dxtrade::DxTradeHandle*>(p.session_handle.get());
    net::HttpClientOptions client_options;
    if (tls) client_options.ca_file = g_pki + "/ca.pem";
    net::HttpClient client(client_options);
    const net::Headers headers = handle->auth_headers();
    const std::string base = handle->base_url();
    const net::RequestOptions api{.follow_redirects = false, .at_most_once = false};
    const net::RequestOptions order{.follow_redirects = false, .at_most_once = once};
    // A limit far below the market: the orders stay working, nothing fills.
    const std::string body =
        dxtrade::order_body(handle->account_id().value_or(""), dxtrade::request_id(handle->tracking_id()), "ACME",
                            "BUY", 1, "LIMIT", 1.0, "DAY", std::nullopt, std::nullopt);
    (void)client.post(base + "/api/prospectiveMetrics/orders/single", headers, body, api);  // a warm connection
    for (auto _ : state) {
        auto pre = client.post(base + "/api/prospectiveMetrics/orders/single", headers, body, api);
        auto sent = client.exchange(net::HttpMethod::Post, base + "/api/orders/single", headers, body, order);
        if (!pre || !sent || !sent->success()) {
            state.SkipWithError(sent ? ("order answered " + std::to_string(sent->status)).c_str()
                                     : sent.error().error.message().c_str());
            return;
        }
    }
    state.SetLabel(std::string(tls ? "https" : "http") + (once ? " order at most once" : " order re-sendable"));
}
BENCHMARK(BM_OrderToWire)->ArgsProduct({{0, 1}, {0, 1}})->Iterations(400)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (!ambrel::bench::take_sim_args(argc, argv, g_dxsim, g_scenario)) return 2;
    char pki_template[] = "/tmp/ambrel-order-bench-XXXXXX";
    if (::mkdtemp(pki_template) == nullptr) return 2;
    g_pki = pki_template;
    const std::string script = std::string(AMBREL_SOURCE_DIR) + "/tests/net/make_test_pki.sh";
    if (std::system(("/bin/sh '" + script + "' '" + g_pki + "'").c_str()) != 0) {
        std::fprintf(stderr, "making test certificates failed\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::filesystem::remove_all(g_pki);
    return 0;
}
