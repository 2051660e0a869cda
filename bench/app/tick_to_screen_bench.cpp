// Tick to screen: from the platform pushing a quote to the moment the terminal's bytes that show
// it come out of the pseudo-terminal, through the whole program — the push socket, the frame
// decoder, the event queue, the loop's wake-up, the frame and its diff. The real binary runs on
// a pseudo-terminal against dxsim over loopback with its market frozen; this program sets the
// active symbol's quote through the simulator's control endpoint at a steady rate, each quote
// with a bid of its own. The simulator's log stamps each push (tsUs); the screen's bytes are fed
// to a screen model as they are read, stamped on the same wall clock. A quote's time to screen
// runs from its push to the first frame that shows it or a later one: under a flood most quotes
// are superseded before a frame, and they count as long as they waited for it. Beside the latency: the process's CPU
// time per second (every thread) and the terminal bytes written per quote sent.
//
// Run it under `unshare -Ur` (start-up moves the demo credentials into the kernel keyring):
//   unshare -Ur build/bench/app/tick_to_screen_bench build/tui/ambrel-tui build/tools/dxsim/dxsim
//       tools/dxsim/scenarios/demo.toml [seconds per rate]
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/app/whole_process.hpp"
#include "core/net/http_client.hpp"
#include "tests/sim_process.hpp"
#include "tests/tui/screen_model.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ambrel::bench::figures;
using ambrel::bench::LogTail;
using ambrel::bench::Terminal;

// A price in whole cents, as the quote line shows it.
using Cents = long long;

Cents cents(double price) { return std::llround(price * 100.0); }

// The number after "Bid " on the quote line, in cents.
std::optional<Cents> shown_bid(const std::vector<std::string>& rows) {
    for (const std::string& row : rows) {
        const auto at = row.find("Bid ");
        if (at == std::string::npos) continue;
        const char* begin = row.c_str() + at + 4;
        char* end = nullptr;
        const double v = std::strtod(begin, &end);
        if (end != begin) return cents(v);
    }
    return std::nullopt;
}

// Each bid the quote line took, and when its bytes were read.
class QuoteLine {
public:
    void feed(std::string_view bytes, std::int64_t at_us) {
        std::lock_guard lock(m_mutex);
        m_screen.feed(bytes);
        m_bytes += bytes.size();
        const auto bid = shown_bid(m_screen.rows());
        if (bid && bid != m_last) {
            m_last = bid;
            m_shown.push_back({*bid, at_us});
        }
    }
    struct Shown {
        Cents bid;
        std::int64_t at_us;
    };
    std::vector<Shown> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_shown, {});
    }
    std::size_t bytes() {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    bool showing_a_bid() {
        std::lock_guard lock(m_mutex);
        return m_last.has_value();
    }

private:
    std::mutex m_mutex;
    ambrel::tui::test::ScreenModel m_screen{120, 40};
    std::optional<Cents> m_last;
    std::vector<Shown> m_shown;
    std::size_t m_bytes = 0;
};

// User and system CPU time of a process, every thread, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: the fields are counted after its closing parenthesis.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The bids of every QUOTE the platform pushed since the last call, with the push's time.
void read_pushes(LogTail& tail, std::map<Cents, std::int64_t>& pushed) {
    while (auto line = tail.next()) {
        if (line->kind != "frame" || line->text.find("QUOTE") == std::string::npos) continue;
        for (std::size_t at = line->text.find("\"bid\":"); at != std::string::npos;
             at = line->text.find("\"bid\":", at + 6)) {
            const Cents bid = cents(std::strtod(line->text.c_str() + at + 6, nullptr));
            pushed.emplace(bid, line->ts_us);
        }
    }
}

struct RateResult {
    double rate = 0;
    double achieved = 0;
    std::size_t sent = 0;
    // Quotes the platform pushed, and the new bids the quote line showed.
    std::size_t pushed = 0;
    std::size_t shown = 0;
    std::vector<double> latency_ms;
    double cpu_share = 0;
    double bytes_per_quote = 0;
};

// `rate` quotes a second for `seconds`, each a bid never used before (from `next_bid` up).
RateResult drive(Terminal& terminal, QuoteLine& screen, LogTail& tail, const std::string& control, double rate,
                 double seconds, Cents& next_bid) {
    RateResult out;
    out.rate = rate;
    ambrel::net::HttpClient client{ambrel::net::HttpClientOptions{}};
    const ambrel::net::Headers headers = {{"Content-Type", "application/json"}};
    std::map<Cents, std::int64_t> pushed;
    read_pushes(tail, pushed);
    (void)screen.take();
    pushed.clear();
    const double cpu0 = cpu_seconds(terminal.pid());
    const std::size_t bytes0 = screen.bytes();
    const auto start = std::chrono::steady_clock::now();
    const auto count = static_cast<std::size_t>(rate * seconds);
    for (std::size_t i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start + std::chrono::duration<double>(static_cast<double>(i) / rate));
        const Cents bid = next_bid++;
        char body[128];
        std::snprintf(body, sizeof body, R"({"symbol":"ACME","bid":%lld.%02lld,"ask":%lld.%02lld})", bid / 100,
                      bid % 100, (bid + 1) / 100, (bid + 1) % 100);
        if (client.post(control + "/quote", headers, body, {})) ++out.sent;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The last quotes reach the screen.
    std::this_thread::sleep_for(500ms);
    out.cpu_share = (cpu_seconds(terminal.pid()) - cpu0) / (elapsed + 0.5);
    out.achieved = static_cast<double>(out.sent) / elapsed;
    out.bytes_per_quote =
        out.sent == 0 ? 0 : static_cast<double>(screen.bytes() - bytes0) / static_cast<double>(out.sent);
    read_pushes(tail, pushed);
    out.pushed = pushed.size();
    // Each quote pushed is on screen once the quote line shows it or a later one (the bids only
    // rise): a quote superseded before a frame showed it waited as long as that frame.
    const std::vector<QuoteLine::Shown> shown = screen.take();
    out.shown = shown.size();
    auto next = shown.begin();
    for (const auto& [bid, push_us] : pushed) {
        while (next != shown.end() && next->bid < bid) ++next;
        if (next == shown.end()) break;
        out.latency_ms.push_back(static_cast<double>(next->at_us - push_us) / 1000.0);
    }
    return out;
}

int run(const std::string& binary, const std::string& dxsim, const std::string& scenario, double seconds,
        const fs::path& dir) {
    const std::string log = (dir / "sim.jsonl").string();
    ambrel::test::SimProcess sim({dxsim, "--port", "0", "--control-port", "0", "--scenario", scenario, "--tick-ms", "0",
                                  "--lifetime-s", "900", "--log", log});
    if (sim.port() == 0 || sim.control_port() == 0) {
        std::fprintf(stderr, "the simulator did not start\n");
        return 2;
    }
    const std::string config = (dir / "config.toml").string();
    std::ofstream(config) << "[broker]\nbase_url = \"" << sim.http_base()
                          << "\"\nusername = \"demo\"\npassword = \"demo-pass\"\n";
    QuoteLine screen;
    Terminal terminal(binary, config, (dir / "home").string(),
                      [&screen](std::string_view bytes, std::int64_t at) { screen.feed(bytes, at); });
    LogTail tail(log);
    const auto fail = [&](const char* why) {
        std::ofstream(dir / "screen.bytes") << terminal.all();
        std::fprintf(stderr, "%s (run under unshare -Ur)\n", why);
        return 1;
    };
    if (!terminal.started() || !terminal.wait_for("DISCONNECTED", 20s)) return fail("the terminal did not start");
    terminal.type("c");
    if (!terminal.wait_for("x:close", 30s)) return fail("the positions did not come");
    // The first position (ACME) becomes the active symbol, and its quotes come.
    terminal.type("j");
    std::this_thread::sleep_for(300ms);
    terminal.type("k");
    const std::string control = "http://127.0.0.1:" + std::to_string(sim.control_port());
    Cents next_bid = 5000;
    // A first quote shows that the line is there; then the measured rates.
    (void)drive(terminal, screen, tail, control, 10, 1, next_bid);
    if (!screen.showing_a_bid()) return fail("no quote reached the screen");
    std::printf("%s, quotes of the active symbol (latency in ms)\n", binary.c_str());
    std::printf("%10s %10s %8s %8s %9s %9s %9s %11s %13s\n", "rate/s", "achieved/s", "pushed", "shown", "median", "p99",
                "max", "CPU (core)", "bytes/quote");
    bool goals = true;
    for (const double rate : {2.0, 100.0, 5000.0}) {
        const RateResult r =
            drive(terminal, screen, tail, control, rate, rate < 10 ? std::max(seconds, 10.0) : seconds, next_bid);
        if (r.latency_ms.empty()) return fail("no quote of the run reached the screen");
        const auto f = figures(r.latency_ms);
        std::printf("%10.0f %10.0f %8zu %8zu %9.3f %9.3f %9.3f %11.3f %13.1f\n", r.rate, r.achieved, r.pushed, r.shown,
                    f.median, f.p99, f.max, r.cpu_share, r.bytes_per_quote);
        if (rate == 100.0) goals = goals && f.median <= 1.0 && f.p99 <= 5.0;
        if (rate == 5000.0) goals = goals && r.cpu_share < 0.2;
    }
    std::printf("goals (median <= 1 ms and p99 <= 5 ms at 100/s; CPU under a fifth of a core at 5000/s): %s\n",
                goals ? "met" : "NOT met");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: unshare -Ur %s AMBREL_TUI DXSIM SCENARIO [seconds per rate]\n", argv[0]);
        return 2;
    }
    char dir_template[] = "/tmp/ambrel-tick-to-screen-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return 2;
    const fs::path dir = dir_template;
    fs::create_directories(dir / "home");
    const double seconds = argc > 4 ? std::clamp(std::strtod(argv[4], nullptr), 1.0, 600.0) : 5.0;
    const int status = run(argv[1], argv[2], argv[3], seconds, dir);
    // A failed run keeps the simulator's log and the terminal's output for a look.
    if (status == 0) {
        fs::remove_all(dir);
    } else {
        std::fprintf(stderr, "kept %s\n", dir.c_str());
    }
    return status;
}
