/*
 * Writes a whole byte string to a descriptor, looping until nothing is left or an error is
 * returned. Earlier bytes may already be out when it fails.
 */
#include "tui/term/byte_sink.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ambrel::tui::term {

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Waits without a time limit; an interrupted poll just leads to another write attempt.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
                return std::unexpected(Error::io(fmt::format("terminal write: {}", std::strerror(errno))));
            }
            continue;
        }
        // A zero-byte write counts as failure, since retrying could loop forever; errno is not
        // meaningful then.
        return std::unexpected(
            Error::io(fmt::format("terminal write: {}", n == 0 ? "nothing written" : std::strerror(errno))));
    }
    return {};
}

Status FdSink::write(std::string_view bytes) { return write_all(m_fd, bytes); }

}  // namespace ambrel::tui::term
