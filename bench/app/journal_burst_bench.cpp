// The order journal under a burst: 50,000 order snapshots (500 pushes of 100) handed to the
// journal thread at once, as the main loop hands them over, while the dashboard of a
// 1,000-order session keeps drawing a 200x60 frame every 10 ms. Reports the idle frame,
// the frames while the journal writes, the time until every row is written, and whether
// every snapshot is in the file. Argument: the number of snapshots (default 50000).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/app/session_fixture.hpp"
#include "core/util/channel.hpp"
#include "tui/journal/order_logger.hpp"
#include "tui/term/byte_sink.hpp"
#include "tui/term/terminal.hpp"

namespace {

using namespace ambrel;
using namespace ambrel::tui;
using namespace ambrel::bench;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

long long count_rows(const std::string& path) {
    sqlite3* db = nullptr;
    long long rows = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM orders", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            rows = sqlite3_column_int64(s, 0);
        }
        sqlite3_finalize(s);
    }
    sqlite3_close_v2(db);
    return rows;
}

class Dashboard {
public:
    Dashboard()
        : m_app(session_app(1000)), m_terminal(m_sink, [] {
              return Result<ui::Rect>(ui::Rect{0, 0, 200, 60});
          }) {}

    // One frame, with a quote that moves as in a live session; its duration in ms.
    double frame() {
        const auto start = Clock::now();
        m_tick += 0.01;
        m_app.session.state.quotes["AAPL"].bid = 190.0 + m_tick;
        after_events(m_app);
        m_sink.clear();
        if (!m_terminal.draw([&](ui::Buffer& buf) { render(buf, buf.area(), m_app); })) std::_Exit(1);
        return ms(Clock::now() - start);
    }

private:
    App m_app;
    term::StringSink m_sink;
    term::Terminal m_terminal;
    double m_tick = 0;
};

constexpr auto kFramePace = std::chrono::milliseconds(10);

}  // namespace

int main(int argc, char** argv) {
    const std::size_t snapshots = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50'000;
    char dir_template[] = "/tmp/journal-burst-XXXXXX";
    if (!::mkdtemp(dir_template)) return 1;
    const std::string dir = dir_template;
    const std::string path = dir + "/orders.db";

    auto [sender, receiver] = Channel<LogEvent>::create();
    auto status = std::make_shared<JournalStatus>();
    std::thread journal([&, rx = std::move(receiver)]() mutable { run_order_journal(path, std::move(rx), status); });

    Dashboard dashboard;
    std::vector<double> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(dashboard.frame());
        std::this_thread::sleep_for(kFramePace);
    }

    // Distinct orders, so every snapshot is a row of its own.
    std::vector<std::vector<Order>> pushes;
    for (std::size_t first = 0; first < snapshots; first += 100) {
        std::vector<Order> push;
        for (std::size_t i = first; i < std::min(snapshots, first + 100); ++i) push.push_back(session_order(i));
        pushes.push_back(std::move(push));
    }
    const auto burst = Clock::now();
    for (const auto& push : pushes) (void)sender.send(log_event::Orders{"ACC", push});
    (void)sender.send(log_event::Shutdown{});
    const double hand_off = ms(Clock::now() - burst);

    std::vector<double> writing;
    while (!status->ended()) {
        writing.push_back(dashboard.frame());
        std::this_thread::sleep_for(kFramePace);
    }
    const double drain = ms(Clock::now() - burst);
    journal.join();

    const long long rows = count_rows(path);
    const double idle_median = percentile(idle, 0.5);
    const double worst = writing.empty() ? 0 : *std::max_element(writing.begin(), writing.end());
    std::printf("journal_burst snapshots=%zu rows_written=%lld lost=%zu complete=%s\n", snapshots, rows, status->lost(),
                rows == static_cast<long long>(snapshots) ? "yes" : "NO");
    std::printf("journal_burst hand_off_ms=%.1f drain_s=%.2f rows/s=%.0f\n", hand_off, drain / 1000.0,
                static_cast<double>(snapshots) / (drain / 1000.0));
    std::printf("journal_burst idle_frame_ms median=%.3f max=%.3f\n", idle_median,
                *std::max_element(idle.begin(), idle.end()));
    if (!writing.empty()) {
        std::printf("journal_burst frames_while_writing=%zu median_ms=%.3f p99_ms=%.3f max_ms=%.3f max/idle=%.2f\n",
                    writing.size(), percentile(writing, 0.5), percentile(writing, 0.99), worst, worst / idle_median);
    }
    std::filesystem::remove_all(dir);
    return rows == static_cast<long long>(snapshots) ? 0 : 1;
}
