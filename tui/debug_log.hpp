#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace ambrel::tui {

// Opens (appends to, creating when missing) the process-wide debug log. "~/" expands to
// $HOME (or "." without one). Failure is silent and keeps the current file.
void init_debug_log(const std::string& path);

// Writes one line (a newline is added) when a debug log is open; never fails.
void debug_write(std::string_view line);

template <class... Args>
void debug_log(fmt::format_string<Args...> format, Args&&... args) {
    debug_write(fmt::format(format, std::forward<Args>(args)...));
}

// The open debug log's file descriptor, or -1.
int debug_log_fd();

// The path init_debug_log would open, after "~/" expansion.
std::string expand_debug_log_path(const std::string& path);

}  // namespace ambrel::tui
