// Key to wire: from a hotkey's byte written into the terminal to the order request arriving at
// the platform, through the whole program — the terminal's input, the key decoder, the hotkey's
// price from the live quote, the session's broker worker, the pre-check and the order on the
// kept-alive connection. The real binary runs on a pseudo-terminal against dxsim over loopback;
// the simulator's log stamps each request's arrival (tsUs) on the same wall clock as the key.
//
// Beside it, the round trips it is measured against: a kept-alive HTTP exchange with the same
// simulator (what the pre-check costs at least) and a bare loopback TCP ping-pong.
//
// Run it under `unshare -Ur` (start-up moves the demo credentials into the kernel keyring):
//   unshare -Ur build/bench/app/key_to_wire_bench build/ambrel-tui build/tools/dxsim/dxsim
//       tools/dxsim/scenarios/demo.toml [presses]
// Any ambrel-tui binary can be given, so that two builds can be compared on one simulator.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/app/whole_process.hpp"
#include "core/net/http_client.hpp"
#include "tests/sim_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ambrel::bench::figures;
using ambrel::bench::LogTail;
using ambrel::bench::print;
using ambrel::bench::Terminal;
using ambrel::bench::wall_us;

// A bare TCP round trip on loopback: one byte there and back, Nagle off, as libcurl sets it.
std::vector<double> tcp_round_trips(int count) {
    std::vector<double> out;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listener);
        return out;
    }
    std::thread echo([listener, count] {
        const int s = ::accept(listener, nullptr, nullptr);
        char c;
        for (int i = 0; i < count && ::read(s, &c, 1) == 1; ++i) (void)!::write(s, &c, 1);
        ::close(s);
    });
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        char c = 'x';
        for (int i = 0; i < count; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            if (::write(client, &c, 1) != 1 || ::read(client, &c, 1) != 1) break;
            out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    ::close(client);
    echo.join();
    ::close(listener);
    return out;
}

// A kept-alive HTTP POST to the simulator's pre-check address without a session: the same
// server, client library and connection kind as the program's, with no trading work behind it.
std::vector<double> http_round_trips(const std::string& base, int count) {
    std::vector<double> out;
    ambrel::net::HttpClient client{ambrel::net::HttpClientOptions{}};
    const ambrel::net::Headers headers = {{"Content-Type", "application/json"}};
    const std::string url = base + "/api/prospectiveMetrics/orders/single";
    (void)client.post(url, headers, "{}", {});
    for (int i = 0; i < count; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!client.post(url, headers, "{}", {})) break;
        out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return out;
}

struct Samples {
    std::vector<double> to_check;         // key -> the pre-check arrives
    std::vector<double> check_handling;   // the platform's own time on the pre-check
    std::vector<double> answer_to_order;  // the pre-check's answer leaves -> the order arrives
    std::vector<double> to_order;         // key -> the order arrives: key to wire
};

double ms_between(std::int64_t from_us, std::int64_t to_us) { return static_cast<double>(to_us - from_us) / 1000.0; }

// Connects the terminal, makes a position's symbol active and presses the limit-buy hotkey
// `warm_up + presses` times, each after the previous order's answer.
std::optional<Samples> press_hotkeys(Terminal& terminal, LogTail& tail, int warm_up, int presses) {
    const auto request_to = [](std::string_view path) {
        return [path](const LogTail::Line& l) { return l.kind == "request" && l.path == path; };
    };
    const auto response_on = [](std::int64_t conn) {
        return [conn](const LogTail::Line& l) { return l.kind == "response" && l.conn == conn; };
    };
    if (!terminal.wait_for("DISCONNECTED", 20s)) return std::nullopt;
    terminal.type("c");
    if (!tail.wait([](const LogTail::Line& l) { return l.event == "push-open"; }, 30s)) return std::nullopt;
    if (!terminal.wait_for("x:close", 30s)) return std::nullopt;  // the positions are on screen
    // The long position's symbol becomes the active one (buying never closes it), then its quotes come.
    terminal.type("j");
    std::this_thread::sleep_for(300ms);
    terminal.type("k");
    std::this_thread::sleep_for(2s);
    while (tail.next()) {
    }
    Samples out;
    int missing = 0;
    for (int i = 0; i < warm_up + presses; ++i) {
        // Not in step with the refresh: the loop may be anywhere in its wait when the key comes.
        std::this_thread::sleep_for(std::chrono::microseconds(20'000 + (i * 7919) % 30'000));
        const std::int64_t key = wall_us();
        terminal.type("!");  // Shift+! is the default hotkey "limit buy 1"
        const auto check = tail.wait(request_to("/api/prospectiveMetrics/orders/single"), 5s);
        const auto answer = check ? tail.wait(response_on(check->conn), 5s) : std::nullopt;
        const auto order = answer ? tail.wait(request_to("/api/orders/single"), 5s) : std::nullopt;
        if (!order) {
            if (++missing == 5) return std::nullopt;
            continue;
        }
        (void)tail.wait(response_on(order->conn), 5s);
        if (i < warm_up) continue;
        out.to_check.push_back(ms_between(key, check->ts_us));
        out.check_handling.push_back(ms_between(check->ts_us, answer->ts_us));
        out.answer_to_order.push_back(ms_between(answer->ts_us, order->ts_us));
        out.to_order.push_back(ms_between(key, order->ts_us));
    }
    return out;
}

int run(const std::string& binary, const std::string& dxsim, const std::string& scenario, int presses,
        const fs::path& dir) {
    const std::string log = (dir / "sim.jsonl").string();
    ambrel::test::SimProcess sim(
        {dxsim, "--port", "0", "--scenario", scenario, "--tick-ms", "100", "--lifetime-s", "900", "--log", log});
    if (sim.port() == 0) {
        std::fprintf(stderr, "the simulator did not start\n");
        return 2;
    }
    const std::string config = (dir / "config.toml").string();
    std::ofstream(config) << "[broker]\nbase_url = \"" << sim.http_base()
                          << "\"\nusername = \"demo\"\npassword = \"demo-pass\"\n";
    Terminal terminal(binary, config, (dir / "home").string());
    LogTail tail(log);
    const auto samples = terminal.started() ? press_hotkeys(terminal, tail, 10, presses) : std::nullopt;
    if (!samples) {
        std::ofstream(dir / "screen.bytes") << terminal.all();
        std::fprintf(stderr, "the presses did not reach the platform (run under unshare -Ur)\n");
        return 1;
    }
    const auto http = http_round_trips(sim.http_base(), 300);
    const auto tcp = tcp_round_trips(1000);
    std::printf("%s, %zu presses (ms)                      median       p90       p99       max\n", binary.c_str(),
                samples->to_order.size());
    print("key -> pre-check at the platform", samples->to_check);
    print("  the platform answers the pre-check", samples->check_handling);
    print("  its answer -> the order at the platform", samples->answer_to_order);
    print("key -> order at the platform (key to wire)", samples->to_order);
    if (!http.empty()) print("HTTP round trip, same simulator, kept alive", http);
    if (!tcp.empty()) print("TCP round trip, loopback", tcp);
    if (!http.empty()) {
        const double goal = 2 * figures(http).median + 1.0;
        std::printf("goal: median key to wire within 1 ms of two HTTP round trips (%.3f ms): %s\n", goal,
                    figures(samples->to_order).median <= goal ? "met" : "NOT met");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: unshare -Ur %s AMBREL_TUI DXSIM SCENARIO [presses]\n", argv[0]);
        return 2;
    }
    char dir_template[] = "/tmp/ambrel-key-to-wire-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return 2;
    const fs::path dir = dir_template;
    fs::create_directories(dir / "home");
    const int status =
        run(argv[1], argv[2], argv[3],
            argc > 4 ? static_cast<int>(std::clamp(std::strtol(argv[4], nullptr, 10), 10L, 100'000L)) : 300, dir);
    // A failed run keeps the simulator's log and the terminal's output for a look.
    if (status == 0) {
        fs::remove_all(dir);
    } else {
        std::fprintf(stderr, "kept %s\n", dir.c_str());
    }
    return status;
}
