/*
 * Runs a single-threaded poll() loop that carries frames between TCP clients on the loopback
 * address and one Gateway, and spoils the output on purpose as m_faults asks. Input goes from
 * read_from() through the connection's FrameReader to handle_input(), which calls the gateway. The
 * gateway's answers are collected in its outbox; deliver() moves them through submit(), where the
 * faults are applied, into the connection's out queue, and write_to() sends that. Connections are
 * not closed on the spot: closing means close once out is empty, cut means close at once, and
 * run() acts on both at the top of its next round.
 */
#include "tools/twsim/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace ambrel::twsim {

namespace {

constexpr std::size_t kMaxConnections = 64;

// One flag for the whole process, and nothing resets it: once set, a later run() returns in its
// first round too.
std::atomic<bool> g_stop{false};

std::int64_t epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void Server::request_stop() { g_stop.store(true); }

// run() can return with clients still connected. Their sockets are closed here without telling the
// gateway.
Server::~Server() {
    for (auto& [id, c] : m_connections) {
        if (c.fd >= 0) ::close(c.fd);
    }
    if (m_listener >= 0) ::close(m_listener);
}

// On failure m_listener may already hold a socket; the destructor closes it.
std::expected<void, std::string> Server::open(std::uint16_t port) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listener < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    // SO_REUSEADDR lets a new run bind the port while old connections on it are still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    }
    if (::listen(m_listener, 64) != 0) return std::unexpected(std::string("listen: ") + std::strerror(errno));
    // With port 0 the kernel picks a free port, so the real number has to be read back for m_port.
    socklen_t len = sizeof addr;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    return {};
}

// Each round does its work in a fixed order: gateway tick, delivery, closing of finished
// connections, poll, then accept, write and read. Closing comes before the poll set is built, so
// no closed descriptor gets into it.
void Server::run(Gateway& gateway, std::int64_t lifetime_ms) {
    const auto end_ms = epoch_ms() + lifetime_ms;
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    for (;;) {
        auto now = epoch_ms();
        if (now >= end_ms) {
            m_log.event(0, "lifetime-over", "", now);
            return;
        }
        if (g_stop.load()) {
            m_log.event(0, "stopped", "", now);
            return;
        }
        gateway.tick(now);
        deliver(gateway, now);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            auto& c = it->second;
            // Only positive values run out; -1 marks a stall without end. The held frames go
            // straight to queue_bytes(), past submit(), so they are not counted and trigger no
            // further faults.
            if (c.stall_until > 0 && now >= c.stall_until) {
                c.stall_until = 0;
                m_log.event(it->first, "stall-end", "", now);
                while (!c.held.empty() && c.stall_until == 0) {
                    auto bytes = std::move(c.held.front());
                    c.held.pop_front();
                    queue_bytes(c, bytes);
                }
            }
            const bool done = c.cut || (c.closing && c.out.empty());
            // Taken first, because close_connection() erases the entry that it points to.
            auto next = std::next(it);
            if (done) close_connection(it->first, c, gateway, now);
            it = next;
        }

        fds.clear();
        ids.clear();
        // fds and ids run in parallel. Slot 0 is the listener, with a placeholder id, so the loop
        // over clients starts at 1.
        fds.push_back({m_listener, POLLIN, 0});
        ids.push_back(0);
        bool chunks_waiting = false;
        for (auto& [id, c] : m_connections) {
            short events = c.closing ? 0 : POLLIN;
            // Split frames are paced by the loop's timer instead, one piece per millisecond, so
            // that they reach the peer in separate reads.
            if (!c.out.empty() && m_faults.chunk_bytes <= 0) events |= POLLOUT;
            // A flood is written as fast as the client reads: more is made whenever the
            // socket takes more.
            if (gateway.flooding() && !c.closing && c.phase == Phase::Api) events |= POLLOUT;
            chunks_waiting = chunks_waiting || (m_faults.chunk_bytes > 0 && !c.out.empty());
            fds.push_back({c.fd, events, 0});
            ids.push_back(id);
        }
        // The 100 ms cap bounds how long a stop request can go unnoticed. Example: with now 1000,
        // end 5000 and the next tick at 1040, wait is 40; if split pieces are queued, it becomes
        // 1.
        std::int64_t wait = std::min<std::int64_t>(100, end_ms - now);
        wait = std::min(wait, std::max<std::int64_t>(0, gateway.next_tick_ms() - now));
        if (chunks_waiting) wait = std::min<std::int64_t>(wait, 1);
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait, 0))) < 0 && errno != EINTR) {
            m_log.event(0, "poll-error", std::strerror(errno), now);
            return;
        }
        now = epoch_ms();
        // Connections accepted here have no slot in fds yet and are first polled in the next
        // round.
        if (fds[0].revents & POLLIN) accept_all(now);
        for (std::size_t i = 1; i < fds.size(); ++i) {
            const auto it = m_connections.find(ids[i]);
            if (it == m_connections.end()) continue;
            auto& c = it->second;
            // New flood data is made only when out is empty, which keeps the queue from growing
            // ahead of a slow reader. deliver() has to run before write_to() below, or there would
            // be nothing to send.
            if ((fds[i].revents & POLLOUT) && c.out.empty() && gateway.flooding() && c.stall_until == 0) {
                gateway.flood(ids[i]);
                deliver(gateway, now);
            }
            // With split frames POLLOUT is not requested for queued data, so a waiting piece is
            // tried in each round.
            if ((fds[i].revents & POLLOUT) || (m_faults.chunk_bytes > 0 && !c.out.empty())) write_to(c);
            // poll() reports POLLHUP and POLLERR even when no events were requested; recv() then
            // tells what happened.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_from(ids[i], c, gateway, now);
        }
        // Queues the answers to what was just read; they are written in a later round.
        deliver(gateway, now);
    }
}

// Takes all waiting connections, until accept4() fails, as it does on this non-blocking listener
// when none is left. Beyond the limit a client is accepted and closed at once, so it does not stay
// in the backlog.
void Server::accept_all(std::int64_t now_ms) {
    for (;;) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (m_connections.size() >= kMaxConnections) {
            ::close(fd);
            m_log.event(0, "connection-refused", "too many connections", now_ms);
            continue;
        }
        // TCP_NODELAY stops the kernel from holding back small writes to join them, which would
        // undo the splitting of frames.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const auto id = m_next_id++;
        m_connections[id].fd = fd;
        m_log.event(id, "connected", "", now_ms);
    }
}

void Server::read_from(std::uint64_t id, Connection& c, Gateway& gateway, std::int64_t now_ms) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            // A read that did not fill the buffer most likely emptied the socket. Anything later,
            // the end of the stream included, is reported by the next poll().
            if (static_cast<std::size_t>(n) < sizeof buf) break;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        m_log.event(id, "peer-closed", n == 0 ? "" : std::strerror(errno), now_ms);
        c.cut = true;
        return;
    }
    handle_input(id, c, gateway, now_ms);
}

// Works through everything buffered, since one read may bring the prefix, the version frame and
// several requests together. The phase moves from Prefix to Version to Api and never back. Setting
// closing or cut ends the loop, and input still buffered is then ignored.
void Server::handle_input(std::uint64_t id, Connection& c, Gateway& gateway, std::int64_t now_ms) {
    while (!c.closing && !c.cut) {
        if (c.phase == Phase::Prefix) {
            std::string prefix;
            if (!c.reader.take_raw(kApiPrefix.size(), prefix)) return;
            if (prefix != kApiPrefix) return fault(id, c, "connection does not start with \"API\\0\"", now_ms);
            c.phase = Phase::Version;
            continue;
        }
        std::string payload;
        const auto status = c.reader.next(payload);
        if (status == FrameReader::Status::NeedMore) return;
        if (status == FrameReader::Status::TooLong) return fault(id, c, "frame longer than 16 MiB", now_ms);
        if (c.phase == Phase::Version) {
            m_log.raw(id, "handshake", payload, now_ms);
            const auto shake = gateway.handshake(id, payload, now_ms);
            if (!shake.version) return fault(id, c, shake.fault, now_ms);
            m_log.event(id, "version", std::to_string(*shake.version), now_ms);
            c.phase = Phase::Api;
            if (m_faults.close_after_version) {
                deliver(gateway, now_ms);
                c.closing = true;
                m_log.event(id, "refused", "close after the version reply", now_ms);
            }
            continue;
        }
        const auto fields = split_fields(payload);
        if (!fields) return fault(id, c, "frame does not end with a NUL", now_ms);
        // Logged before the gateway sees it, so the frame log shows the request ahead of any fault
        // it causes.
        m_log.frame(id, "in", *fields, now_ms);
        if (const auto problem = gateway.request(id, *fields, now_ms)) return fault(id, c, *problem, now_ms);
    }
}

// Sets closing, not cut, so that output already queued still reaches the client.
void Server::fault(std::uint64_t id, Connection& c, const std::string& what, std::int64_t now_ms) {
    m_log.event(id, "protocol-fault", what, now_ms);
    c.closing = true;
}

// Output for a connection that is gone or cut is dropped. close_only entries carry no frame to
// send, while close_after sends its frame first.
void Server::deliver(Gateway& gateway, std::int64_t now_ms) {
    for (auto& o : gateway.take_outbox()) {
        const auto it = m_connections.find(o.connection);
        if (it == m_connections.end() || it->second.cut) continue;
        auto& c = it->second;
        if (o.close_only) {
            m_log.event(o.connection, "dropped", "the gateway closes every client's connection", now_ms);
            c.closing = true;
            continue;
        }
        if (!o.unlogged) m_log.frame(o.connection, "out", o.fields, now_ms);
        submit(o.connection, c, encode_frame(o.fields), now_ms);
        if (o.close_after) c.closing = true;
    }
}

// Applies the configured faults to one outgoing frame. The first frame of a connection passes
// untouched and uncounted, so the frame numbers in m_faults start with the second.
void Server::submit(std::uint64_t id, Connection& c, const std::string& bytes, std::int64_t now_ms) {
    if (!c.replied) {
        c.replied = true;
        queue_bytes(c, bytes);
        return;
    }
    // Held frames keep their order and are not counted until sending resumes normally, so c.frames
    // stands still during a stall.
    if (c.stall_until != 0) {
        c.held.push_back(bytes);
        return;
    }
    // Example: with cut_inside 3, three counted frames go out whole and half of the fourth
    // follows, logged as "inside frame 4".
    if (m_faults.cut_inside > 0 && c.frames == m_faults.cut_inside) {
        queue_bytes(c, bytes.substr(0, bytes.size() / 2));
        write_to(c);
        m_log.event(id, "drop", "inside frame " + std::to_string(c.frames + 1), now_ms);
        c.cut = true;
        return;
    }
    queue_bytes(c, bytes);
    ++c.frames;
    if (m_faults.drop_after > 0 && c.frames >= m_faults.drop_after) {
        // Written now because run() closes a cut connection without waiting for out to drain.
        write_to(c);
        m_log.event(id, "drop", "after " + std::to_string(c.frames) + " frames", now_ms);
        c.cut = true;
        return;
    }
    // With garbage_every 5 a garbage frame follows frames 5, 10 and so on; it does not count as a
    // frame itself.
    if (m_faults.garbage_every > 0 && c.frames % m_faults.garbage_every == 0) {
        const auto g = garbage_frame(c.garbage++);
        m_log.event(id, "garbage", g.kind, now_ms);
        queue_bytes(c, g.bytes);
    }
    // Equality makes the stall happen once per connection, as the count only grows. With stall_ms
    // not above 0, the -1 keeps it stalled for good.
    if (m_faults.stall_after > 0 && c.frames == m_faults.stall_after) {
        c.stall_until = m_faults.stall_ms > 0 ? now_ms + m_faults.stall_ms : -1;
        m_log.event(id, "stall", std::to_string(m_faults.stall_ms), now_ms);
    }
}

// Without splitting, all bytes join one string, so out holds at most one entry. With chunk_bytes
// 4, a frame of 10 bytes becomes pieces of 4, 4 and 2.
void Server::queue_bytes(Connection& c, const std::string& bytes) {
    if (m_faults.chunk_bytes <= 0) {
        if (c.out.empty()) c.out.emplace_back();
        c.out.back() += bytes;
        return;
    }
    const auto piece = static_cast<std::size_t>(m_faults.chunk_bytes);
    for (std::size_t at = 0; at < bytes.size(); at += piece) c.out.push_back(bytes.substr(at, piece));
}

void Server::write_to(Connection& c) {
    while (!c.out.empty()) {
        auto& front = c.out.front();
        // MSG_NOSIGNAL turns a write to a closed peer into an error, which sets cut below, instead
        // of a SIGPIPE that would end the process.
        const ssize_t n = ::send(c.fd, front.data(), front.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.cut = true;
            return;
        }
        // The socket took only part: of 100 bytes with 60 sent, the last 40 stay at the front for
        // the next call.
        if (static_cast<std::size_t>(n) < front.size()) {
            front.erase(0, static_cast<std::size_t>(n));
            return;
        }
        c.out.pop_front();
        // One piece per call; sending more here would let the pieces arrive together.
        if (m_faults.chunk_bytes > 0) return;
    }
}

void Server::close_connection(std::uint64_t id, Connection& c, Gateway& gateway, std::int64_t now_ms) {
    if (c.cut) {
        // A cut connection ends with a reset, as when a gateway process dies.
        const linger hard{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(c.fd);
    gateway.closed(id);
    m_log.event(id, "closed", "", now_ms);
    // Must come last, because c refers to the entry being erased.
    m_connections.erase(id);
}

}  // namespace ambrel::twsim
