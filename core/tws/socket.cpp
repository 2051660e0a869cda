/*
 * Opens, uses and closes one TCP connection, polling before it reads or writes so that a deadline
 * can bound those waits. An address string is split into host and port and resolved, and the
 * resulting addresses are tried in order until one connects. That descriptor then belongs to the
 * returned TcpSocket, which closes it on destruction. Failures come back as Error::io values, and
 * a descriptor of -1 marks an empty or moved-from socket.
 */
#include "core/tws/socket.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/tws/wire.hpp"

namespace ambrel::tws {

namespace {

// poll takes a negative timeout as "wait forever", so a deadline already passed must give 0. The
// cap keeps a far deadline within an int.
int remaining_ms(TcpSocket::Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TcpSocket::Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits for `events` on fd until the deadline: 1 ready, 0 timed out, -1 error (errno set).
int wait_for(int fd, short events, std::optional<TcpSocket::Clock::time_point> deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
        // The timeout is worked out afresh on each pass, so signals that interrupt poll do not
        // stretch the wait past the deadline.
        const int rc = ::poll(&p, 1, deadline ? remaining_ms(*deadline) : -1);
        if (rc < 0 && errno == EINTR) continue;
        return rc;
    }
}

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

Result<int> connect_one(const addrinfo& ai, TcpSocket::Clock::time_point deadline) {
    // Non-blocking from the start, since a blocking connect would take no notice of the deadline.
    const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) return std::unexpected(Error::io(os_error(errno)));
    int err = 0;
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        err = errno;
        // The usual answer of a non-blocking connect: the attempt goes on, and the socket turns
        // writable once it is decided either way.
        if (err == EINPROGRESS) {
            const int rc = wait_for(fd, POLLOUT, deadline);
            if (rc == 0) {
                err = ETIMEDOUT;
            } else if (rc < 0) {
                err = errno;
            } else {
                // Writable does not mean connected. SO_ERROR holds the outcome: 0 for success, or
                // a code such as ECONNREFUSED.
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            }
        }
    }
    if (err != 0) {
        ::close(fd);
        return std::unexpected(Error::io(os_error(err)));
    }
    // Back to blocking: the reader thread blocks in recv, writers poll for their deadline.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Turns off Nagle's algorithm, which would hold a small message back while earlier data is
    // unacknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

std::optional<HostPort> split_address(std::string_view address) {
    std::string_view host;
    std::string_view port;
    if (address.starts_with('[')) {
        const auto close = address.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:7497", close is 4, so the host is the 3 characters "::1" and the port starts
        // at index 6.
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        const auto colon = address.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    // parse_int takes the whole text or nothing, so "host:80x" is refused rather than read as port
    // 80.
    const auto number = parse_int(port);
    if (host.empty() || !number || *number < 1 || *number > 65535) return std::nullopt;
    return HostPort{std::string(host), std::string(port)};
}

Result<TcpSocket> TcpSocket::connect(std::string_view address, Clock::time_point deadline) {
    auto parts = split_address(address);
    if (!parts) return std::unexpected(Error::io(fmt::format("invalid address \"{}\" (expected host:port)", address)));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &list); rc != 0) {
        return std::unexpected(Error::io(fmt::format("cannot resolve {}: {}", parts->host, ::gai_strerror(rc))));
    }
    // Replaced by each failure in turn, so the final message gives the reason of the last address
    // tried.
    Error last = Error::io("no address");
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        auto fd = connect_one(*ai, deadline);
        if (fd) {
            ::freeaddrinfo(list);
            return TcpSocket(*fd);
        }
        last = fd.error();
    }
    ::freeaddrinfo(list);
    return std::unexpected(Error::io(fmt::format("could not connect to {}: {}", address, last.message())));
}

// The source is left with -1, or its destructor would close the descriptor now owned here.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

TcpSocket::~TcpSocket() {
    if (m_fd >= 0) ::close(m_fd);
}

Status TcpSocket::send_all(std::string_view bytes, Clock::time_point deadline) const {
    while (!bytes.empty()) {
        // The deadline covers the whole text, however many partial sends it takes.
        const int rc = wait_for(m_fd, POLLOUT, deadline);
        if (rc == 0) return std::unexpected(Error::io("timed out sending to TWS"));
        if (rc < 0) return std::unexpected(Error::io(os_error(errno)));
        // MSG_NOSIGNAL makes a closed connection return EPIPE instead of raising SIGPIPE, which by
        // default ends the process. MSG_DONTWAIT is needed because the socket is blocking: with
        // less buffer room than bytes, send would block past the deadline.
        const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            if (errno == ECONNRESET || errno == EPIPE) return std::unexpected(Error::io("connection reset by peer"));
            return std::unexpected(Error::io(os_error(errno)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

Result<std::size_t> TcpSocket::receive(std::span<char> buffer, std::optional<Clock::time_point> deadline) const {
    for (;;) {
        const int rc = wait_for(m_fd, POLLIN, deadline);
        if (rc == 0) return std::unexpected(Error::io("timed out"));
        if (rc < 0) return std::unexpected(Error::io(os_error(errno)));
        const ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
        if (got < 0) {
            // Neither is a failure of the connection, so the loop goes back to waiting under the
            // same deadline.
            if (errno == EINTR || errno == EAGAIN) continue;
            // A reset is the peer closing without reading what we sent: an end like any other.
            if (errno == ECONNRESET) return 0;
            return std::unexpected(Error::io(os_error(errno)));
        }
        return static_cast<std::size_t>(got);
    }
}

void TcpSocket::shutdown() const {
    // Does not close: the descriptor number stays taken, so a reader still inside poll or recv
    // cannot land on a different file that reused it.
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

}  // namespace ambrel::tws
