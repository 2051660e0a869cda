#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace ambrel::tui {

// Opens (appends to, creating when missing with mode 0600) the process-wide debug log. "~/"
// expands to $HOME (or "." without one). Failure is silent and keeps the current file.
void init_debug_log(const std::string& path);

// Writes one line (a newline is added) when a debug log is open; never fails. Controls and
// invalid UTF-8 are written as the screen shows them (printable_line).
void debug_write(std::string_view line);

template <class... Args>
void debug_log(fmt::format_string<Args...> format, Args&&... args) {
    debug_write(fmt::format(format, std::forward<Args>(args)...));
}

// The line as the screen would draw it: C0 controls as their Control Pictures, C1 and bidi
// controls and invalid UTF-8 as U+FFFD, zero-width format characters dropped.
std::string printable_line(std::string_view line);

// The path init_debug_log would open, after "~/" expansion.
std::string expand_debug_log_path(const std::string& path);

}  // namespace ambrel::tui
