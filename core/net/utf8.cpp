/*
 * Checks a byte string for UTF-8 in one forward pass, without building code points: the lead byte
 * fixes the length of the sequence and the range of its second byte, and later bytes only need to
 * be continuations.
 */
#include "core/net/utf8.hpp"

#include <cstdint>

namespace ambrel::net {

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto b0 = static_cast<std::uint8_t>(text[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // The bounds of the second byte exclude overlong forms, surrogates and values past U+10FFFF.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off at the end of the text is invalid, so a message must be checked whole
        // and not piece by piece.
        if (n - i < len) return false;
        const auto b1 = static_cast<std::uint8_t>(text[i + 1]);
        if (b1 < lo || b1 > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            const auto b = static_cast<std::uint8_t>(text[i + k]);
            if (b < 0x80 || b > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace ambrel::net
