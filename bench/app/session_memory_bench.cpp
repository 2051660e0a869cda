// Resident memory of the dashboard with n session orders: each figure comes from a process
// of its own that builds the session, takes the broker's last push into its state, draws a
// 200x60 frame and reads its own resident set. Arguments: the order counts (default 0,
// 10000 and 100000).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/app/session_fixture.hpp"
#include "tui/term/byte_sink.hpp"
#include "tui/term/terminal.hpp"

namespace {

using namespace ambrel;
using namespace ambrel::tui;
using namespace ambrel::bench;

// Kibibytes of a /proc/self/status line ("VmRSS:", "VmHWM:").
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
    return -1;
}

// An order as a broker reports it, with the members the session keeps besides the table's.
Order broker_order(std::size_t i) {
    Order o = session_order(i);
    o.account = "ACC-0001";
    o.orderCode = "OC" + std::to_string(i);
    o.clientOrderId = "cl-" + std::to_string(1'000'000 + i);
    o.version = 3;
    o.finalStatus = o.status == "FILLED";
    o.tif = "DAY";
    o.issueTime = o.transactionTime;
    o.remainingQuantity = 0;
    return o;
}

void measure(std::size_t n) {
    App app = session_app(0);
    // Orders arrive in pushes of a hundred, not as one list the size of the session.
    for (std::size_t first = 0; first < n; first += 100) {
        std::vector<Order> push;
        for (std::size_t i = first; i < std::min(n, first + 100); ++i) push.push_back(broker_order(i));
        sync_session_orders(app.session.orders, push);
    }
    // The state holds the broker's last push, as it does between two frames.
    for (std::size_t i = n; i < n + 100; ++i) app.session.state.orders.push_back(broker_order(i));
    after_events(app);
    term::StringSink sink;
    term::Terminal terminal(sink, [] { return Result<ui::Rect>(ui::Rect{0, 0, 200, 60}); });
    if (!terminal.draw([&](ui::Buffer& buf) { render(buf, buf.area(), app); })) std::_Exit(1);
    std::printf("session_memory orders=%zu rss_mib=%.1f peak_mib=%.1f\n", app.session.orders.size(),
                static_cast<double>(status_kib("VmRSS:")) / 1024.0, static_cast<double>(status_kib("VmHWM:")) / 1024.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
    if (counts.empty()) counts = {0, 10'000, 100'000};
    for (std::size_t n : counts) {
        const pid_t pid = ::fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            measure(n);
            std::_Exit(0);
        }
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
    return 0;
}
