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

#include "core/net/http_client.hpp"
#include "tests/pty.hpp"
#include "tests/sim_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::int64_t wall_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The program under test on the slave side of a pty, its screen drained by a thread so that it
// never waits on a full terminal.
class Terminal {
public:
    Terminal(const std::string& binary, const std::string& config, const std::string& home) {
        m_pty = ambrel::test::Pty::open();
        if (!m_pty.ok()) return;
        winsize size{};
        size.ws_row = 40;
        size.ws_col = 120;
        ::ioctl(m_pty.slave, TIOCSWINSZ, &size);
        m_child = ::fork();
        if (m_child == 0) {
            ::setsid();
            ::ioctl(m_pty.slave, TIOCSCTTY, 0);
            ::dup2(m_pty.slave, 0);
            ::dup2(m_pty.slave, 1);
            ::dup2(m_pty.slave, 2);
            ::close(m_pty.master);
            const std::string home_env = "HOME=" + home;
            char* const argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>("-c"),
                                  const_cast<char*>(config.c_str()), nullptr};
            char* const envp[] = {const_cast<char*>(home_env.c_str()), const_cast<char*>("LANG=C.UTF-8"),
                                  const_cast<char*>("TERM=xterm-256color"), const_cast<char*>("PATH=/usr/bin:/bin"),
                                  nullptr};
            ::execve(binary.c_str(), argv, envp);
            ::_exit(127);
        }
        ::close(m_pty.slave);
        m_pty.slave = -1;
        m_reader = std::thread([this] { drain(); });
    }

    ~Terminal() {
        if (m_child > 0) {
            type("q");
            for (int i = 0; i < 50 && ::waitpid(m_child, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(100ms);
            if (::waitpid(m_child, nullptr, WNOHANG) == 0) {
                ::kill(m_child, SIGKILL);
                ::waitpid(m_child, nullptr, 0);
            }
        }
        m_stop = true;
        if (m_reader.joinable()) m_reader.join();
        if (m_pty.master >= 0) ::close(m_pty.master);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool started() const { return m_child > 0; }
    void type(std::string_view bytes) const { (void)!::write(m_pty.master, bytes.data(), bytes.size()); }

    bool wait_for(std::string_view text, std::chrono::seconds bound) {
        const auto give_up = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < give_up) {
            {
                std::lock_guard lock(m_mutex);
                if (m_screen.find(text) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::string all() {
        std::lock_guard lock(m_mutex);
        return m_screen;
    }

private:
    void drain() {
        while (!m_stop) {
            pollfd p{m_pty.master, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[8192];
            const ssize_t n = ::read(m_pty.master, buf, sizeof buf);
            if (n <= 0) {
                if (n < 0 && errno != EINTR && errno != EAGAIN) return;
                continue;
            }
            std::lock_guard lock(m_mutex);
            m_screen.append(buf, static_cast<std::size_t>(n));
            if (m_screen.size() > (1U << 20)) m_screen.erase(0, m_screen.size() - (1U << 16));
        }
    }

    ambrel::test::Pty m_pty;
    pid_t m_child = -1;
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_screen;
};

// Follows the simulator's JSON-lines log as it grows.
class LogTail {
public:
    explicit LogTail(std::string path) : m_path(std::move(path)) {}

    struct Line {
        std::string kind;
        std::string path;
        std::string event;
        std::int64_t conn = 0;
        std::int64_t ts_us = 0;
        std::int64_t status = 0;
    };

    // The next complete line, if one has been written.
    std::optional<Line> next() {
        if (!m_in.is_open()) {
            m_in.open(m_path);
            if (!m_in.is_open()) return std::nullopt;
        }
        std::string chunk;
        const bool got = static_cast<bool>(std::getline(m_in, chunk));
        if (!got || m_in.eof()) {
            // At the end for now: keep what there is of a line still being written; more comes.
            m_partial += chunk;
            m_in.clear();
            return std::nullopt;
        }
        const std::string text = m_partial + chunk;
        m_partial.clear();
        simdjson::dom::element e;
        if (m_parser.parse(text).get(e) != simdjson::SUCCESS) return Line{};
        Line line;
        std::string_view s;
        if (e["kind"].get(s) == simdjson::SUCCESS) line.kind = s;
        if (e["path"].get(s) == simdjson::SUCCESS) line.path = s;
        if (e["event"].get(s) == simdjson::SUCCESS) line.event = s;
        for (auto [key, field] : {std::pair{"conn", &line.conn}, {"tsUs", &line.ts_us}, {"status", &line.status}}) {
            if (e[key].get(*field) != simdjson::SUCCESS) *field = 0;
        }
        return line;
    }

    // Waits for a line that `match` accepts; nullopt after `bound`.
    template <class Match>
    std::optional<Line> wait(Match match, std::chrono::milliseconds bound) {
        const auto give_up = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < give_up) {
            while (auto line = next()) {
                if (match(*line)) return line;
            }
            // The times come from the log, so noticing a line late costs no accuracy; a
            // coarse poll leaves the two cores to the program and the simulator.
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }

private:
    std::string m_path;
    std::ifstream m_in;
    std::string m_partial;
    simdjson::dom::parser m_parser;
};

struct Figures {
    double median, p90, p99, max;
};

Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
    };
    return {at(0.5), at(0.9), at(0.99), v.back()};
}

void print(const char* what, const std::vector<double>& v) {
    const Figures f = figures(v);
    std::printf("%-44s %9.3f %9.3f %9.3f %9.3f\n", what, f.median, f.p90, f.p99, f.max);
}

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
