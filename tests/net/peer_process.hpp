#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ambrel::test {

// A test peer (a python server) running beside the test. Its first stdout line is
// "PORT <n>"; later lines are reports the test may wait for. Every wait is bounded, and the
// process is ended with its owner.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds start_timeout = std::chrono::seconds(20)) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            std::vector<std::string> copy = argv;
            std::vector<char*> args;
            for (auto& a : copy) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        m_out = out[0];
        if (m_pid < 0) return;
        const auto line = read_line(start_timeout);
        if (line && line->starts_with("PORT ")) {
            const char* begin = line->data() + 5;
            std::from_chars(begin, line->data() + line->size(), m_port);
        }
    }

    ~PeerProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            bool reaped = false;
            for (int i = 0; i < 100 && !reaped; ++i) {
                reaped = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
                if (!reaped) ::usleep(20000);
            }
            if (!reaped) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
        }
        if (m_out >= 0) ::close(m_out);
    }

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // 0 when the peer did not start.
    int port() const { return m_port; }

    // The next line the peer prints, without its newline; nullopt at the time-out or its end.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_out < 0) return std::nullopt;
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            m_buffer.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_port = 0;
    std::string m_buffer;
};

}  // namespace ambrel::test
