#include "tui/term/input_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace ambrel::tui::term {

namespace {

void close_pair(int (&fds)[2]) {
    for (int& fd : fds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

Status make_pipe(int (&fds)[2]) {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::unexpected(Error::io(fmt::format("terminal reader pipe: {}", std::strerror(errno))));
    }
    return {};
}

}  // namespace

InputReader::~InputReader() {
    if (m_thread.joinable()) {
        const char stop = 's';
        while (::write(m_stop[1], &stop, 1) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
    close_pair(m_wake);
    close_pair(m_stop);
}

Status InputReader::start_thread() {
    if (m_thread.joinable()) return {};
    if (auto r = make_pipe(m_wake); !r) return r;
    if (auto r = make_pipe(m_stop); !r) {
        close_pair(m_wake);
        return r;
    }
    try {
        m_thread = std::thread([this] { read_loop(); });
    } catch (const std::system_error& e) {
        close_pair(m_wake);
        close_pair(m_stop);
        return std::unexpected(Error::io(fmt::format("cannot start the terminal reader: {}", e.what())));
    }
    return {};
}

void InputReader::read_loop() {
    // Signals stay with the main thread, whose handlers give the terminal back.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    auto deliver = [this](Chunk chunk) {
        {
            std::lock_guard lock(m_mutex);
            m_chunks.push_back(std::move(chunk));
        }
        const char wake = 'w';
        // A full pipe already holds a wake-up.
        while (::write(m_wake[1], &wake, 1) < 0 && errno == EINTR) {
        }
    };
    char buf[4096];
    while (true) {
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            deliver({{}, Clock::now(), Error::io(fmt::format("terminal poll: {}", std::strerror(errno)))});
            return;
        }
        if (p[1].revents != 0) return;
        if (p[0].revents & POLLNVAL) {
            deliver({{}, Clock::now(), Error::io("terminal input is not open")});
            return;
        }
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(m_fd, buf, sizeof buf);
        const auto at = Clock::now();
        if (n > 0) {
            deliver({std::string(buf, static_cast<std::size_t>(n)), at, std::nullopt});
        } else if (n == 0) {
            deliver({{}, at, Error::io("terminal input closed")});
            return;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            deliver({{}, at, Error::io(fmt::format("terminal read: {}", std::strerror(errno)))});
            return;
        }
    }
}

void InputReader::take_chunks() {
    char drain[64];
    while (::read(m_wake[0], drain, sizeof drain) > 0) {
    }
    std::deque<Chunk> chunks;
    {
        std::lock_guard lock(m_mutex);
        chunks.swap(m_chunks);
    }
    for (Chunk& c : chunks) {
        if (c.error) {
            m_failed = std::move(c.error);
            break;
        }
        // What the decoder holds was decided by the silence before this chunk arrived, not
        // by when the loop got round to reading it.
        if (m_decoder.has_pending() && c.at - m_last_byte >= (m_decoder.in_paste() ? kPasteWait : kEscWait)) {
            ++m_reads;
            for (Event& e : m_decoder.flush_timeout()) m_queue.push_back(Queued{std::move(e), m_reads});
        }
        m_last_byte = c.at;
        ++m_reads;
        for (Event& e : m_decoder.feed(c.bytes)) m_queue.push_back(Queued{std::move(e), m_reads});
    }
}

auto InputReader::poll_queued(std::chrono::milliseconds timeout, int also) -> Result<std::optional<Queued>> {
    if (auto started = start_thread(); !started) return std::unexpected(started.error());
    const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds{0});
    bool polled = false;
    while (true) {
        // Whatever arrived first: a byte that came within the Esc wait belongs to the
        // sequence, however late the loop looks.
        take_chunks();
        if (!m_queue.empty()) break;
        // The keys that came before the input ended are handed out first.
        if (m_failed) return std::unexpected(*m_failed);
        const auto now = Clock::now();
        // A pending ESC or paste is decided by silence: once the wait since the last byte is
        // over, what is held is flushed. The wait is measured from the last byte, not from
        // this call, so short polls do not hold an Esc press back forever.
        std::optional<Clock::time_point> flush_at;
        if (m_decoder.has_pending()) flush_at = m_last_byte + (m_decoder.in_paste() ? kPasteWait : kEscWait);
        if (flush_at && now >= *flush_at) {
            ++m_reads;
            for (Event& e : m_decoder.flush_timeout()) m_queue.push_back(Queued{std::move(e), m_reads});
            continue;
        }
        if (polled && now >= deadline) return std::nullopt;
        const auto until = flush_at ? std::min(*flush_at, deadline) : deadline;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        pollfd p[2] = {{m_wake[0], POLLIN, 0}, {also, POLLIN, 0}};
        const int ready =
            ::poll(p, also >= 0 ? 2 : 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
        polled = true;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::io(fmt::format("terminal poll: {}", std::strerror(errno))));
        }
        // The caller's own descriptor first wakes the caller; keys that came at the same
        // moment wait in the queue for its next call.
        if (also >= 0 && (p[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            take_chunks();
            if (m_queue.empty()) return std::nullopt;
        }
    }
    Queued q = std::move(m_queue.front());
    m_queue.pop_front();
    return q;
}

Result<std::optional<Event>> InputReader::poll_event(std::chrono::milliseconds timeout) {
    auto q = poll_queued(timeout);
    if (!q) return std::unexpected(q.error());
    if (!*q) return std::nullopt;
    return std::move((*q)->event);
}

Result<std::vector<Event>> InputReader::poll_read(std::chrono::milliseconds timeout, int also) {
    std::vector<Event> out;
    auto first = poll_queued(timeout, also);
    if (!first) return std::unexpected(first.error());
    if (!*first) return out;
    const std::uint64_t read = (*first)->read;
    out.push_back(std::move((*first)->event));
    while (!m_queue.empty() && m_queue.front().read == read) {
        out.push_back(std::move(m_queue.front().event));
        m_queue.pop_front();
    }
    return out;
}

}  // namespace ambrel::tui::term
