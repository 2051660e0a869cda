#include "tui/debug_log_stderr.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "tui/debug_log.hpp"

namespace ambrel::tui {

namespace {

// A line longer than this is forwarded in pieces, so a writer without newlines cannot make
// the reader grow without end.
constexpr std::size_t max_line = 64 * 1024;

void forward_lines(std::string& pending, bool flush_rest) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        debug_write(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    while (pending.size() >= max_line) {
        debug_write(std::string_view(pending).substr(0, max_line));
        pending.erase(0, max_line);
    }
    if (flush_rest && !pending.empty()) {
        debug_write(pending);
        pending.clear();
    }
}

void read_pipe(int fd, const std::atomic<bool>& stop) {
    std::string pending;
    char buf[4096];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready == 0) {
            if (stop) break;
            continue;
        }
        if (ready < 0 && errno != EINTR) break;
        if (ready < 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // every writing end is closed
        pending.append(buf, static_cast<std::size_t>(n));
        forward_lines(pending, false);
    }
    forward_lines(pending, true);
    ::close(fd);
}

}  // namespace

StderrToDebugLog::StderrToDebugLog() {
    if (::isatty(2) == 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    m_saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (m_saved < 0 || ::dup2(fds[1], 2) < 0) {
        if (m_saved >= 0) ::close(m_saved);
        m_saved = -1;
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    ::close(fds[1]);
    try {
        m_reader = std::thread([fd = fds[0], this] { read_pipe(fd, m_stop); });
    } catch (const std::system_error&) {
        // Nobody would read the pipe, and writers would block once it is full: give the
        // diagnostics a place where they harm nothing instead.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 2);
            ::close(null);
        }
        ::close(fds[0]);
    }
}

StderrToDebugLog::~StderrToDebugLog() {
    if (m_saved < 0) return;
    // Closes the pipe's last writing end: the reader sees the end of it once drained. A
    // writer that kept a copy of the descriptor cannot hold it up: the reader stops at the
    // first quiet moment after m_stop.
    ::dup2(m_saved, 2);
    ::close(m_saved);
    m_stop = true;
    if (m_reader.joinable()) m_reader.join();
}

}  // namespace ambrel::tui
