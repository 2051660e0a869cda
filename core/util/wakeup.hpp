#pragma once

// A file descriptor other threads can make readable: the main loop polls it beside the terminal,
// so that a broker event or a broker call's reply wakes it as a key press does. Header-only, as
// the channels that notify it are.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/domain/error.hpp"

namespace ambrel {

class Wakeup {
public:
    // An eventfd; an error when the process has no descriptors left.
    static Result<std::shared_ptr<Wakeup>> create() {
        const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) return std::unexpected(Error::io(std::string("eventfd: ") + std::strerror(errno)));
        return std::shared_ptr<Wakeup>(new Wakeup(fd));
    }
    ~Wakeup() { ::close(m_fd); }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Makes fd() readable until the next drain(). Safe from any thread; never blocks.
    void notify() const noexcept {
        const std::uint64_t one = 1;
        // A full counter (EAGAIN) is readable already: nothing is lost.
        while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    // Takes back every notification so far.
    void drain() const noexcept {
        std::uint64_t count = 0;
        while (::read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
    int fd() const { return m_fd; }

private:
    explicit Wakeup(int fd) : m_fd(fd) {}
    int m_fd;
};

}  // namespace ambrel
