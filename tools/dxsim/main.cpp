#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/dxsim/demo_scenario.hpp"
#include "tools/dxsim/options.hpp"
#include "tools/dxsim/platform.hpp"
#include "tools/dxsim/request_log.hpp"
#include "tools/dxsim/server.hpp"
#include "tools/sim/scenario.hpp"

int main(int argc, char** argv) {
    using namespace ambrel;
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto options = dxsim::parse_options(args);
    if (!options) {
        std::fprintf(stderr, "dxsim: %s\n(see dxsim --help)\n", options.error().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(dxsim::usage().c_str(), stdout);
        return 0;
    }
    const auto scenario = options->scenario_path.empty() ? sim::parse_scenario(dxsim::kDemoScenario, "demo.toml")
                                                         : sim::load_scenario_file(options->scenario_path);
    if (!scenario) {
        std::fprintf(stderr, "dxsim: %s\n", scenario.error().c_str());
        return 2;
    }
    dxsim::RequestLog log;
    if (!options->log_path.empty() && !log.open(options->log_path)) {
        std::fprintf(stderr, "dxsim: cannot open the log %s\n", options->log_path.c_str());
        return 2;
    }
    dxsim::FaultPlan faults = options->faults;

    dxsim::ServerOptions server_options;
    server_options.port = options->port;
    server_options.control_port = options->control_port;
    server_options.tls_cert = options->tls_cert;
    server_options.tls_key = options->tls_key;
    server_options.lifetime_s = options->lifetime_s;
    server_options.heartbeat_ms = options->heartbeat_ms;
    server_options.gzip_min_bytes = options->gzip_min_bytes;
    server_options.push_queue_limit = static_cast<std::size_t>(options->push_queue_limit);
    dxsim::Server server(server_options, faults, log);
    if (const auto opened = server.open(); !opened) {
        std::fprintf(stderr, "dxsim: %s\n", opened.error().c_str());
        return 1;
    }

    dxsim::PlatformOptions platform_options;
    platform_options.base_path = options->base_path;
    platform_options.heartbeat_ms = options->heartbeat_ms;
    platform_options.tls = !options->tls_cert.empty();
    platform_options.seed = options->seed;
    platform_options.strict_headers = options->strict_headers;
    platform_options.tick_ms = options->tick_ms.value_or(scenario->tick_ms);
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    dxsim::Platform platform(*scenario, platform_options, faults, server, now);

    // The port lines are the simulator's only output on stdout: tests and scripts read them.
    std::printf("port=%u\n", static_cast<unsigned>(server.port()));
    if (const auto control = server.control_port()) std::printf("control-port=%u\n", static_cast<unsigned>(*control));
    std::fflush(stdout);
    log.event(0, "start", "port=" + std::to_string(server.port()), now);

    server.run(platform);
    return 0;
}
