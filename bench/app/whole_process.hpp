#pragma once

// What the whole-process benchmarks share: the real binary on a pseudo-terminal, the simulator's
// JSON-lines log followed as it grows, and the figures of a set of samples.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/pty.hpp"

namespace ambrel::bench {

using namespace std::chrono_literals;

inline std::int64_t wall_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The program under test on the slave side of a pty, its screen drained by a thread so that it
// never waits on a full terminal. `on_output`, when given, sees each read of the screen's bytes
// with the wall-clock time (µs) it was read, on the draining thread.
class Terminal {
public:
    using Output = std::function<void(std::string_view bytes, std::int64_t at_us)>;

    Terminal(const std::string& binary, const std::string& config, const std::string& home, Output on_output = {})
        : m_on_output(std::move(on_output)) {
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
    pid_t pid() const { return m_child; }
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
            if (m_on_output) m_on_output(std::string_view(buf, static_cast<std::size_t>(n)), wall_us());
            std::lock_guard lock(m_mutex);
            m_screen.append(buf, static_cast<std::size_t>(n));
            if (m_screen.size() > (1U << 20)) m_screen.erase(0, m_screen.size() - (1U << 16));
        }
    }

    Output m_on_output;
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
        // A frame's text, as sent.
        std::string text;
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
        if (e["text"].get(s) == simdjson::SUCCESS) line.text = s;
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

inline Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
    };
    return {at(0.5), at(0.9), at(0.99), v.back()};
}

inline void print(const char* what, const std::vector<double>& v) {
    const Figures f = figures(v);
    std::printf("%-44s %9.3f %9.3f %9.3f %9.3f\n", what, f.median, f.p90, f.p99, f.max);
}

}  // namespace ambrel::bench
