#pragma once

#include <string>
#include <string_view>

#include "core/domain/error.hpp"

namespace ambrel::tui::term {

// Where terminal output goes. The terminal writes each frame with one call, so a sink that
// forwards each call in one write(2) keeps frames from tearing.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual Status write(std::string_view bytes) = 0;
};

// Writes to a file descriptor (not owned), all of it: retries short writes and EINTR, and
// waits with poll when the descriptor is non-blocking and full.
class FdSink final : public ByteSink {
public:
    explicit FdSink(int fd) : m_fd(fd) {}
    Status write(std::string_view bytes) override;

private:
    int m_fd;
};

// Keeps everything written, for tests and benchmarks.
class StringSink final : public ByteSink {
public:
    Status write(std::string_view bytes) override {
        m_bytes.append(bytes);
        ++m_writes;
        return {};
    }
    const std::string& bytes() const { return m_bytes; }
    std::size_t writes() const { return m_writes; }
    void clear() {
        m_bytes.clear();
        m_writes = 0;
    }

private:
    std::string m_bytes;
    std::size_t m_writes = 0;
};

// The same, as a free function over a descriptor: used where no sink object is at hand.
Status write_all(int fd, std::string_view bytes);

}  // namespace ambrel::tui::term
