#include "tui/debug_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace ambrel::tui {

namespace {

struct DebugLogSink {
    std::mutex mutex;
    int fd = -1;
};

DebugLogSink& sink() {
    static DebugLogSink s;
    return s;
}

}  // namespace

std::string expand_debug_log_path(const std::string& path) {
    if (path.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        return std::string(home != nullptr ? home : ".") + "/" + path.substr(2);
    }
    return path;
}

void init_debug_log(const std::string& path) {
    const std::string full = expand_debug_log_path(path);
    std::error_code ec;
    const std::filesystem::path p(full);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    const int fd = ::open(full.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    auto& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = fd;
}

int debug_log_fd() {
    auto& s = sink();
    std::lock_guard lock(s.mutex);
    return s.fd;
}

void debug_write(std::string_view line) {
    auto& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd < 0) return;
    std::string out(line);
    out += '\n';
    // One write per line keeps lines whole when two processes append to the same file.
    [[maybe_unused]] auto n = ::write(s.fd, out.data(), out.size());
}

}  // namespace ambrel::tui
