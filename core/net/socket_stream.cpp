/*
 * Opens a TCP connection, optionally wraps it in TLS, and moves bytes over it under the caller's
 * deadline. Connecting resolves the host, tries its addresses in turn and then runs the handshake.
 * Reads and writes share one pattern: try the operation, and when it would block, poll for the
 * direction it asked for and try again. TLS reaches the socket through a custom BIO that holds
 * only the descriptor's number, while UniqueFd owns and closes it.
 */
#include "core/net/socket_stream.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace ambrel::net {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test, assigning an object to itself would close its own descriptor.
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset() {
    if (m_fd >= 0) ::close(m_fd);
    // Marking it empty makes a second reset() or the destructor do nothing, instead of closing a
    // number the kernel may have given to another file since.
    m_fd = -1;
}

void SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
void SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

namespace {

Error net_error(std::string message) { return Error::websocket(std::move(message)); }

int remaining_ms(Deadline deadline) {
    const auto left = deadline - Clock::now();
    // Zero means that the deadline has passed and nothing else: 0.2 ms left gives 1. A wait too
    // long for an int is cut to INT_MAX, and wait_ready loops for the rest.
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up, so a wait never ends a fraction early and spins on a zero time-out.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Waits until the socket is ready for `events`: true when it is, false at the deadline.
Result<bool> wait_ready(int fd, short events, Deadline deadline) {
    for (;;) {
        const int ms = remaining_ms(deadline);
        // A passed deadline answers false without a poll. When poll returns 0 or a signal
        // interrupts it, the loop comes back here with the time recomputed, so interruptions do
        // not extend the wait.
        if (ms == 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, ms);
        if (r > 0) return true;  // errors and hang-ups show in the next read or write
        if (r < 0 && errno != EINTR)
            return std::unexpected(net_error(fmt::format("poll failed: {}", std::strerror(errno))));
    }
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the peer is gone
// and would end the whole program. This one sends with MSG_NOSIGNAL instead.
int bio_write(BIO* bio, const char* data, int size) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    // Cleared first, because a retry flag left from an earlier call would make a real failure look
    // like a full socket. When set below, the flag becomes SSL_ERROR_WANT_WRITE and sends the
    // caller to poll.
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
        return -1;
    }
    return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int size) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(fd, data, static_cast<std::size_t>(size), 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
        return -1;
    }
    return static_cast<int>(n);
}

long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
    // OpenSSL refuses reads and writes on a BIO that is not marked initialised. No destroy
    // callback is registered, so freeing the BIO leaves the socket open for its UniqueFd to close.
    BIO_set_init(bio, 1);
    return 1;
}

// Created once and kept for the life of the process, as BIO methods are meant to be.
BIO_METHOD* socket_bio_method() {
    // A local static is initialised once, even with several threads arriving together. If
    // BIO_meth_new fails, the null is kept too, which is why connect() tests for it.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ambrel socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
        }
        return m;
    }();
    return method;
}

// The reasons OpenSSL queued for the last failure, oldest first.
std::string openssl_errors() {
    std::string text;
    // ERR_get_error removes what it returns, so this empties the calling thread's queue. An empty
    // result means OpenSSL gave no reason; the handshake, read and write paths then fall back on
    // errno or a fixed text.
    while (const unsigned long e = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(e);
        if (!text.empty()) text += "; ";
        text += reason != nullptr ? reason : fmt::format("OpenSSL error {:x}", e);
    }
    return text;
}

// Expects the bare address: "::1" counts, "[::1]" does not. The answer decides in connect()
// whether the certificate is matched against an address or a name.
bool is_ip_literal(const std::string& host) {
    in6_addr a6{};
    in_addr a4{};
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Tries the resolved addresses one after another under a single deadline. A refused or unreachable
// address only moves the search on, while a time-out ends it, as no time is left for the next one.
// The final error gives the reason of the last address tried.
Result<UniqueFd> connect_tcp(const std::string& host, std::uint16_t port, const std::string& peer, Deadline deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // The system resolver bounds this wait with its own time-outs and attempts.
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return std::unexpected(net_error(fmt::format("cannot resolve {}: {}", host, ::gai_strerror(rc))));
    }
    // Frees the list on every way out of the function, including the early returns inside the
    // loop.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

    std::string last_error = "no address";
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        // Owned by the loop body, so `continue` closes this attempt's socket before the next one
        // opens. It has to be non-blocking from the start, or connect() itself could outlast the
        // deadline.
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) {
            last_error = std::strerror(errno);
            continue;
        }
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last_error = std::strerror(errno);
                continue;
            }
            auto ready = wait_ready(fd.get(), POLLOUT, deadline);
            if (!ready) return std::unexpected(ready.error());
            if (!*ready) return std::unexpected(net_error(fmt::format("connecting to {} timed out", peer)));
            // POLLOUT says that the attempt has ended, not how; a refused connection wakes the
            // poll too. SO_ERROR holds the outcome, 0 for connected.
            int so_error = 0;
            socklen_t len = sizeof so_error;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
            if (so_error != 0) {
                last_error = std::strerror(so_error);
                continue;
            }
        }
        // Frames are small and latency matters more than packet count.
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A peer that vanished without a word (a dead route, a sleeping laptop) is found out
        // by the kernel within about a minute instead of never.
        const int idle_s = 30, interval_s = 10, probes = 3;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
        return fd;
    }
    return std::unexpected(net_error(fmt::format("cannot connect to {}: {}", peer, last_error)));
}

}  // namespace

Result<SocketStream> SocketStream::connect(const std::string& host, std::uint16_t port, const TlsSettings& tls,
                                           Deadline deadline) {
    SocketStream s;
    // An IPv6 host is bracketed to keep its colons apart from the port: "::1" and 443 become
    // "[::1]:443".
    s.m_peer =
        host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
    auto fd = connect_tcp(host, port, s.m_peer, deadline);
    if (!fd) return std::unexpected(fd.error());
    s.m_fd = std::move(*fd);
    if (!tls.enabled) return s;

    ERR_clear_error();
    s.m_ctx.reset(SSL_CTX_new(TLS_client_method()));
    BIO_METHOD* method = socket_bio_method();
    if (!s.m_ctx || method == nullptr)
        return std::unexpected(net_error(fmt::format("TLS setup failed: {}", openssl_errors())));
    SSL_CTX_set_min_proto_version(s.m_ctx.get(), TLS1_2_VERSION);
    // With no callback, a chain that does not lead to a trusted root ends the handshake. The host
    // name or address is a separate check, set on the SSL object further down.
    SSL_CTX_set_verify(s.m_ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A peer that drops TCP without close_notify is reported as an end of stream; the
    // WebSocket close handshake, not TLS, tells a clean end from a cut one.
    SSL_CTX_set_options(s.m_ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // One source or the other: with ca_file set, the system's roots are not loaded.
    const int loaded = tls.ca_file.empty() ? SSL_CTX_set_default_verify_paths(s.m_ctx.get())
                                           : SSL_CTX_load_verify_locations(s.m_ctx.get(), tls.ca_file.c_str(), nullptr);
    if (loaded != 1) {
        return std::unexpected(
            net_error(fmt::format("cannot load trusted certificates{}: {}",
                                  tls.ca_file.empty() ? "" : " from " + tls.ca_file, openssl_errors())));
    }

    s.m_ssl.reset(SSL_new(s.m_ctx.get()));
    BIO* bio = BIO_new(method);
    if (!s.m_ssl || bio == nullptr) {
        // BIO_free accepts null, so this covers either allocation failing. Until SSL_set_bio
        // below, the BIO has no other owner.
        BIO_free(bio);
        return std::unexpected(net_error(fmt::format("TLS setup failed: {}", openssl_errors())));
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(s.m_fd.get())));
    // The SSL object takes over the BIO here, and passing it for both directions hands over just
    // one reference. SSL_free releases it, so nothing after this point may. Moving the
    // SocketStream keeps the descriptor's number, so the copy in the BIO stays right.
    SSL_set_bio(s.m_ssl.get(), bio, bio);
    SSL_set_mode(s.m_ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (is_ip_literal(host)) {
        // No SNI for addresses; the certificate must name the address itself.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.m_ssl.get()), host.c_str());
    } else {
        // SNI tells the server which certificate to present; SSL_set1_host makes verification
        // compare the name in it. Without the second, a certificate issued for another host would
        // pass as long as its chain is trusted.
        SSL_set_tlsext_host_name(s.m_ssl.get(), host.c_str());
        SSL_set1_host(s.m_ssl.get(), host.c_str());
    }

    for (;;) {
        // Both error sources are cleared before each attempt. SSL_get_error consults the thread's
        // queue, where a leftover entry would turn a plain would-block into a failure, and errno
        // feeds the message below.
        errno = 0;
        ERR_clear_error();
        const int r = SSL_connect(s.m_ssl.get());
        if (r == 1) break;
        const int e = SSL_get_error(s.m_ssl.get(), r);
        short events = 0;
        // A handshake alternates between sending and receiving, and OpenSSL names the direction it
        // is stuck on. Polling the wrong one could sit out the deadline, or spin on a socket that
        // is already writable.
        if (e == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (e == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            std::string why = openssl_errors();
            // For a rejected certificate the queue holds only a general reason; the verify result
            // adds the cause in brackets, such as an expired certificate.
            const long verify = SSL_get_verify_result(s.m_ssl.get());
            if (verify != X509_V_OK) why += fmt::format(" ({})", X509_verify_cert_error_string(verify));
            if (why.empty())
                why = e == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno) : "connection closed by the server";
            return std::unexpected(net_error(fmt::format("TLS handshake with {} failed: {}", s.m_peer, why)));
        }
        auto ready = wait_ready(s.m_fd.get(), events, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(net_error(fmt::format("TLS handshake with {} timed out", s.m_peer)));
    }
    return s;
}

// Closes the socket without sending close_notify; for that, close() must be called first.
SocketStream::~SocketStream() = default;

Result<SocketStream::ReadResult> SocketStream::read_some(std::span<char> buffer, Deadline deadline) {
    if (!m_fd) return std::unexpected(net_error("the connection is closed"));
    // A zero-length recv would return 0 and pass for the end of the stream, so an empty buffer is
    // answered here.
    if (buffer.empty()) return ReadResult{ReadState::Data, 0};
    // Reading comes before waiting, so a deadline already passed still collects bytes that have
    // arrived. A time-out leaves the stream usable, and a later call goes on from the same place.
    for (;;) {
        short events = POLLIN;
        if (m_ssl) {
            // SSL_read hands out what TLS already decrypted (SSL_pending) before it asks the
            // socket for more, so poll only ever runs when the socket itself must deliver.
            errno = 0;
            ERR_clear_error();
            std::size_t n = 0;
            const int r = SSL_read_ex(m_ssl.get(), buffer.data(), buffer.size(), &n);
            if (r == 1) return ReadResult{ReadState::Data, n};
            const int e = SSL_get_error(m_ssl.get(), r);
            if (e == SSL_ERROR_ZERO_RETURN) return ReadResult{ReadState::Eof, 0};
            // Reading can need a write first, for example to answer a TLS 1.3 key update.
            if (e == SSL_ERROR_WANT_WRITE) {
                events = POLLOUT;
            } else if (e != SSL_ERROR_WANT_READ) {
                std::string why = openssl_errors();
                if (why.empty()) why = errno != 0 ? std::strerror(errno) : "connection lost";
                return std::unexpected(net_error(fmt::format("reading from {} failed: {}", m_peer, why)));
            }
        } else {
            const ssize_t n = ::recv(m_fd.get(), buffer.data(), buffer.size(), 0);
            if (n > 0) return ReadResult{ReadState::Data, static_cast<std::size_t>(n)};
            if (n == 0) return ReadResult{ReadState::Eof, 0};
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return std::unexpected(
                    net_error(fmt::format("reading from {} failed: {}", m_peer, std::strerror(errno))));
            }
        }
        auto ready = wait_ready(m_fd.get(), events, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return ReadResult{ReadState::TimedOut, 0};
    }
}

// An error does not tell how many bytes went out before it, so a caller that resumes or repeats
// the text risks a gap or a duplicate in the stream.
Status SocketStream::write_all(std::string_view bytes, Deadline deadline) {
    if (!m_fd) return std::unexpected(net_error("the connection is closed"));
    while (!bytes.empty()) {
        short events = POLLOUT;
        if (m_ssl) {
            errno = 0;
            ERR_clear_error();
            std::size_t n = 0;
            const int r = SSL_write_ex(m_ssl.get(), bytes.data(), bytes.size(), &n);
            if (r == 1) {
                // With partial writes enabled, a success may cover one TLS record of at most 16384
                // bytes: 40000 bytes go out as 16384, 16384 and 7232.
                bytes.remove_prefix(n);
                continue;
            }
            const int e = SSL_get_error(m_ssl.get(), r);
            if (e == SSL_ERROR_WANT_READ) {
                events = POLLIN;
            } else if (e != SSL_ERROR_WANT_WRITE) {
                std::string why = openssl_errors();
                if (why.empty()) why = errno != 0 ? std::strerror(errno) : "connection lost";
                return std::unexpected(net_error(fmt::format("writing to {} failed: {}", m_peer, why)));
            }
        } else {
            const ssize_t n = ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return std::unexpected(
                    net_error(fmt::format("writing to {} failed: {}", m_peer, std::strerror(errno))));
            }
        }
        auto ready = wait_ready(m_fd.get(), events, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(net_error(fmt::format("writing to {} timed out", m_peer)));
    }
    return {};
}

void SocketStream::close() {
    if (m_ssl) {
        ERR_clear_error();
        // One call sends close_notify and does not wait for the peer's. Its result is ignored, and
        // the queue is cleared again so that a failure does not surface in this thread's next
        // OpenSSL call.
        SSL_shutdown(m_ssl.get());
        ERR_clear_error();
    }
    // The SSL object goes before the descriptor its BIO refers to. All three are empty afterwards,
    // so reads and writes report a closed connection and a second close() does nothing.
    m_ssl.reset();
    m_ctx.reset();
    m_fd.reset();
}

}  // namespace ambrel::net
