/*
 * Encodes byte by byte, with no knowledge of characters, so a multi-byte UTF-8 character becomes
 * several escapes.
 */
#include "core/util/percent.hpp"

namespace ambrel {

std::string percent_encode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // Explicit ASCII ranges keep the result independent of the locale.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += ch;
        } else {
            // High half first: a space (0x20) becomes %20.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

}  // namespace ambrel
