/*
 * Starts a simulator as a child process, learns its ports from its standard output, and reads back
 * the request log it writes. The constructor forks, then collects output until the wanted ports
 * are known, the child closes its output, or time runs out; the destructor stops and reaps the
 * child. A failed start does not throw but leaves port() at 0, which callers have to check.
 */
#pragma once

// A simulator started for one test: a real server on loopback, stopped when the test ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace ambrel::test {

class SimProcess {
public:
    // Runs `argv` (which should include "--port 0") and waits up to 20 s for its "port=N" line,
    // and for "control-port=N" too when it asked for a control endpoint.
    explicit SimProcess(std::vector<std::string> argv) {
        const bool wants_control = std::find(argv.begin(), argv.end(), "--control-port") != argv.end();
        int out[2];
        // Close-on-exec keeps both pipe ends out of the simulator, while the copy that dup2 puts
        // on descriptor 1 survives the exec.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            // execv finds the end of the arguments by this null pointer. It does not search PATH
            // either, so argv[0] has to be a path to the binary.
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its write end, so a child that dies early shows up as end of file
        // in the loop below instead of a wait for the full 20 s.
        m_out = out[0];
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((m_port == 0 || (wants_control && m_control_port == 0)) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_out, POLLIN, 0};
            // Waits in slices of 200 ms so that the deadline is looked at again even when the
            // child prints nothing.
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0) break;
            // A read may end in the middle of a line, so the text is gathered and scanned again
            // from the start each time.
            text.append(buf, static_cast<std::size_t>(n));
            read_ports(text);
        }
    }
    ~SimProcess() {
        // The guard matters: after a failed fork m_pid is -1, and kill(-1) would signal every
        // process the user is allowed to signal.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }
    // A copy would signal and reap the same child, and close the same descriptor, a second time.
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    int port() const { return m_port; }
    int control_port() const { return m_control_port; }
    std::string http_base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    // "port=N" and "control-port=N" from the complete lines printed so far.
    void read_ports(const std::string& text) {
        std::size_t start = 0;
        // Only text up to a newline counts. A read that stops after "port=80" could be the start
        // of "port=8080".
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            const std::string line = text.substr(start, nl - start);
            // The prefix has to start the line, so "control-port=" does not match here. The
            // offsets 5 and 13 are the lengths of the two prefixes.
            if (line.starts_with("port=")) m_port = std::atoi(line.c_str() + 5);
            if (line.starts_with("control-port=")) m_control_port = std::atoi(line.c_str() + 13);
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_port = 0;
    int m_control_port = 0;
};

// One request as the simulator logged it.
struct LoggedRequest {
    std::string method;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::vector<std::string> header_names() const {
        std::vector<std::string> out;
        for (const auto& [n, v] : headers) out.push_back(n);
        return out;
    }
    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers) {
            // The match is case-sensitive and the first one wins. "<absent>" lets a test tell a
            // missing header from one sent with an empty value.
            if (n == name) return v;
        }
        return "<absent>";
    }
};

// The requests of a JSON-lines request log, in order.
inline std::vector<LoggedRequest> read_request_log(const std::string& path) {
    std::vector<LoggedRequest> out;
    std::ifstream in(path);
    std::string line;
    simdjson::dom::parser parser;
    while (std::getline(in, line)) {
        simdjson::dom::element e;
        // Lines that are not valid JSON, such as a blank or half-written one, are passed over. A
        // file that cannot be opened yields an empty list.
        if (parser.parse(line).get(e) != simdjson::SUCCESS) continue;
        std::string_view kind;
        if (e["kind"].get(kind) != simdjson::SUCCESS || kind != "request") continue;
        LoggedRequest r;
        std::string_view s;
        // A missing field stays empty. The views point into the parser's buffers, which the next
        // parse reuses, so the text is copied into the strings of `r`.
        if (e["method"].get(s) == simdjson::SUCCESS) r.method = s;
        if (e["path"].get(s) == simdjson::SUCCESS) r.path = s;
        if (e["query"].get(s) == simdjson::SUCCESS) r.query = s;
        if (e["body"].get(s) == simdjson::SUCCESS) r.body = s;
        simdjson::dom::array headers;
        if (e["headers"].get(headers) == simdjson::SUCCESS) {
            for (auto h : headers) {
                std::string_view n, v;
                if (h.at(0).get(n) == simdjson::SUCCESS && h.at(1).get(v) == simdjson::SUCCESS) {
                    r.headers.emplace_back(std::string(n), std::string(v));
                }
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace ambrel::test
