#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/domain/error.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace ambrel::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A file descriptor that is closed with its owner.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset();

private:
    int m_fd = -1;
};

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const;
};
struct SslFree {
    void operator()(SSL* ssl) const;
};

struct TlsSettings {
    bool enabled = false;
    std::string ca_file;  // empty: the system's trusted roots
};

// A connected TCP stream, plain or TLS, on a non-blocking socket. Every call waits at most
// until the deadline it is given, with poll on the remaining time; nothing blocks beyond it.
class SocketStream {
public:
    // Resolves `host`, connects to the first address that answers, and for TLS sends SNI
    // (for host names) and verifies the certificate chain and the host name or IP address.
    static Result<SocketStream> connect(const std::string& host, std::uint16_t port, const TlsSettings& tls,
                                        Deadline deadline);

    SocketStream(SocketStream&&) noexcept = default;
    SocketStream& operator=(SocketStream&&) noexcept = default;
    ~SocketStream();

    enum class ReadState { Data, TimedOut, Eof };
    struct ReadResult {
        ReadState state = ReadState::Data;
        std::size_t size = 0;
    };

    // Bytes already received, or a wait until some arrive, the peer closes, or the deadline.
    Result<ReadResult> read_some(std::span<char> buffer, Deadline deadline);

    // All of `bytes`, or an error when the peer is gone or the deadline passes first.
    Status write_all(std::string_view bytes, Deadline deadline);

    // Says goodbye at the TLS level without waiting for an answer, then closes the socket.
    void close();

private:
    SocketStream() = default;

    UniqueFd m_fd;
    std::unique_ptr<SSL_CTX, SslCtxFree> m_ctx;
    std::unique_ptr<SSL, SslFree> m_ssl;
    std::string m_peer;  // "host:port", for messages
};

}  // namespace ambrel::net
