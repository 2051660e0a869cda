/*
 * Runs the simulator from its command line: options, scenario, log and listening socket are set up
 * in turn, then the gateway is built and handed to the server loop. Each step that fails prints
 * its reason to stderr and ends the process, with status 2 for bad options, scenario or log and 1
 * when the port cannot be opened.
 */
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/sim/scenario.hpp"
#include "tools/twsim/demo_scenario.hpp"
#include "tools/twsim/frame_log.hpp"
#include "tools/twsim/gateway.hpp"
#include "tools/twsim/options.hpp"
#include "tools/twsim/server.hpp"

int main(int argc, char** argv) {
    using namespace ambrel;
    // A write to a socket whose peer has gone would otherwise kill the process; with the signal
    // ignored the write returns an error.
    std::signal(SIGPIPE, SIG_IGN);
    // A stop by signal ends like the lifetime does: connections closed, everything released.
    std::signal(SIGTERM, [](int) { twsim::Server::request_stop(); });
    std::signal(SIGINT, [](int) { twsim::Server::request_stop(); });
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto options = twsim::parse_options(args);
    if (!options) {
        std::fprintf(stderr, "twsim: %s\n(see twsim --help)\n", options.error().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(twsim::usage().c_str(), stdout);
        return 0;
    }
    const auto scenario = options->scenario_path.empty() ? sim::parse_scenario(twsim::kDemoScenario, "demo.toml")
                                                         : sim::load_scenario_file(options->scenario_path);
    if (!scenario) {
        std::fprintf(stderr, "twsim: %s\n", scenario.error().c_str());
        return 2;
    }
    if (scenario->accounts.empty()) {
        std::fprintf(stderr, "twsim: the scenario has no accounts\n");
        return 2;
    }
    twsim::FrameLog log;
    if (!options->log_path.empty() && !log.open(options->log_path)) {
        std::fprintf(stderr, "twsim: cannot open the log %s\n", options->log_path.c_str());
        return 2;
    }
    twsim::Server server(options->faults, log);
    if (const auto opened = server.open(options->port); !opened) {
        std::fprintf(stderr, "twsim: %s\n", opened.error().c_str());
        return 1;
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // An explicit --tick-ms 0 counts as set and wins over the scenario. The gateway takes its
    // options by value, so this must come before its construction.
    options->gateway.tick_ms = options->tick_ms.value_or(scenario->tick_ms);
    twsim::Gateway gateway(*scenario, options->gateway, now);

    // The port line is the simulator's only output on stdout: tests and scripts read it.
    std::printf("port=%u\n", static_cast<unsigned>(server.port()));
    // Into a pipe stdout is fully buffered; without the flush a waiting script would not see the
    // port while the server runs.
    std::fflush(stdout);
    log.event(0, "start", "port=" + std::to_string(server.port()), now);
    server.run(gateway, options->lifetime_s * 1000);
    return 0;
}
