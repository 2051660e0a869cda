#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/tws/fields.hpp"

namespace ambrel::tws::test {

// The gateway end of one loopback connection, driven by a test script: raw bytes and
// frames in both directions, every wait bounded.
class PeerConn {
public:
    explicit PeerConn(int fd) : m_fd(fd) {}

    bool write_raw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    static std::string framed(const std::vector<std::string>& fields) {
        const std::string body = payload(fields);
        const auto n = static_cast<std::uint32_t>(body.size());
        std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 8 & 0xFF),
                        static_cast<char>(n & 0xFF)};
        return out + body;
    }

    bool send(const std::vector<std::string>& fields) { return write_raw(framed(fields)); }

    // Exactly n bytes, or nothing when the client closed or the wait ran out.
    std::optional<std::string> read_exact(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[4096];
            const ssize_t got = ::recv(m_fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) return std::nullopt;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }

    std::optional<std::string> read_frame_payload(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto head = read_exact(4, timeout);
        if (!head) return std::nullopt;
        const auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*head)[i])); };
        return read_exact(b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3), timeout);
    }

    std::optional<std::vector<std::string>> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto body = read_frame_payload(timeout);
        if (!body) return std::nullopt;
        return fields_of(*body);
    }

    // The client's "API\0" and version range; the range text is returned.
    std::optional<std::string> read_hello() {
        auto prefix = read_exact(4);
        if (!prefix || *prefix != std::string("API\0", 4)) return std::nullopt;
        return read_frame_payload();
    }

    // The usual start: version reply, then startApi read, then accounts and the order id.
    bool greet(int version = 178, const std::string& accounts = "DU111,DU222", int next_id = 101) {
        if (!read_hello()) return false;
        if (!send({std::to_string(version), "20260101 12:00:00 EST"})) return false;
        auto start = read_frame();
        if (!start || (*start)[0] != "71") return false;
        return send({"15", "1", accounts}) && send({"9", "1", std::to_string(next_id)});
    }

    // True when the client closed its end within the wait.
    bool sees_close(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char c;
        return ::recv(m_fd, &c, 1, MSG_PEEK) == 0;
    }

    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    ~PeerConn() { close(); }

private:
    int m_fd;
};

// Listens on 127.0.0.1 on a free port and runs `script` on the first connection in a thread
// of its own. The destructor waits for the script, which must end by itself.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<void(PeerConn&)> script) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listener, 4);
        socklen_t len = sizeof addr;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this, script = std::move(script)] {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return;
            PeerConn conn(::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC));
            script(conn);
        });
    }
    ~ScriptedPeer() {
        join();
        ::close(m_listener);
    }

    // Waits for the script to end; what it recorded may be read after this.
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

}  // namespace ambrel::tws::test
