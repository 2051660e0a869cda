#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/domain/error.hpp"

namespace ambrel::tws {

// A plain TCP connection to TWS. One thread reads (blocking) while others write; shutdown()
// from any thread wakes the reader with an end of stream.
class TcpSocket {
public:
    using Clock = std::chrono::steady_clock;

    // "host:port" or "[v6-address]:port". A refused connection reads "... Connection refused".
    static Result<TcpSocket> connect(std::string_view address, Clock::time_point deadline);

    TcpSocket() = default;
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    ~TcpSocket();

    Status send_all(std::string_view bytes, Clock::time_point deadline) const;
    // Some bytes (size > 0), 0 when the peer closed (or reset), or an error. Without a deadline it
    // waits until data, an end of stream, or shutdown().
    Result<std::size_t> receive(std::span<char> buffer, std::optional<Clock::time_point> deadline = {}) const;
    void shutdown() const;

private:
    explicit TcpSocket(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

// Host and port of "host:port" / "[::1]:port"; nothing when the text is not of that form.
struct HostPort {
    std::string host;
    std::string port;
};
std::optional<HostPort> split_address(std::string_view address);

}  // namespace ambrel::tws
