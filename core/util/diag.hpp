#pragma once

// Diagnostic lines on standard error, written only while AMBREL_DEBUG is set.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace ambrel {

// True when AMBREL_DEBUG is set to any value (the empty one included). Read once.
bool debug_enabled();

// Writes one whole line to standard error (a newline is added), in a single write.
void write_stderr_line(std::string_view line);

template <class... Args>
void diag(fmt::format_string<Args...> format, Args&&... args) {
    if (!debug_enabled()) return;
    write_stderr_line(fmt::format(format, std::forward<Args>(args)...));
}

// At most `max_chars` characters (UTF-8 code points) of `text`, never cutting one in half.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace ambrel
