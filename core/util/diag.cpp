/*
 * Decides once whether diagnostics are on, writes lines straight to descriptor 2, and shortens
 * text on UTF-8 boundaries.
 */
#include "core/util/diag.hpp"

#include <unistd.h>

#include <cstdlib>

namespace ambrel {

bool debug_enabled() {
    static const bool enabled = std::getenv("AMBREL_DEBUG") != nullptr;
    return enabled;
}

void write_stderr_line(std::string_view line) {
    std::string out(line);
    // Joined to the text first, so line and newline can leave in one call.
    out += '\n';
    std::size_t off = 0;
    while (off < out.size()) {
        const ssize_t n = ::write(2, out.data() + off, out.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Count lead bytes only; continuation bytes belong to the character before them.
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
            // Stopping at the next lead byte keeps the previous character whole: "aéb" with a
            // limit of 2 gives the three bytes of "aé".
            if (chars == max_chars) return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

}  // namespace ambrel
