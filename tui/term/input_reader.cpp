#include "tui/term/input_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ambrel::tui::term {

Status InputReader::read_available() {
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n > 0) {
            m_last_byte = Clock::now();
            ++m_reads;
            for (Event& e : m_decoder.feed(std::string_view(buf, static_cast<std::size_t>(n)))) {
                m_queue.push_back(Queued{std::move(e), m_reads});
            }
            return {};
        }
        if (n == 0) return std::unexpected(Error::io("terminal input closed"));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        return std::unexpected(Error::io(fmt::format("terminal read: {}", std::strerror(errno))));
    }
}

auto InputReader::poll_queued(std::chrono::milliseconds timeout) -> Result<std::optional<Queued>> {
    const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds{0});
    bool polled = false;
    while (m_queue.empty()) {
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
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
        polled = true;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::io(fmt::format("terminal poll: {}", std::strerror(errno))));
        }
        if (ready > 0) {
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                if (auto r = read_available(); !r) return std::unexpected(r.error());
            }
            if (p.revents & POLLNVAL) return std::unexpected(Error::io("terminal input is not open"));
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

Result<std::vector<Event>> InputReader::poll_read(std::chrono::milliseconds timeout) {
    std::vector<Event> out;
    auto first = poll_queued(timeout);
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
