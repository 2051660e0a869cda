#include "tui/debug_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "tui/ui/unicode_width.hpp"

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
    // The log holds account ids, order payloads and the session's tracking id: for the
    // trader's eyes only.
    const int fd = ::open(full.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    auto& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = fd;
}

std::string printable_line(std::string_view line) { return ui::printable_text(line); }

void debug_write(std::string_view line) {
    // Lines carry broker text; `cat debug.log` must not run escape sequences a platform sent,
    // so they pass the screen's own filter.
    std::string out = printable_line(line);
    out += '\n';
    auto& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd < 0) return;
    // One write per line keeps lines whole when two processes append to the same file.
    [[maybe_unused]] auto n = ::write(s.fd, out.data(), out.size());
}

}  // namespace ambrel::tui
