/*
 * Supplies random bytes from the kernel and builds version-4 UUIDs on them. fill_random() reports
 * failure to its caller, whereas uuid_v4() falls back to another source and always returns an id.
 */
#include "core/util/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace ambrel {

Status fill_random(std::span<std::uint8_t> out) {
    std::size_t off = 0;
    while (off < out.size()) {
        // May deliver fewer bytes than asked for, hence the offset and the loop.
        const ssize_t n = ::getrandom(out.data() + off, out.size() - off, 0);
        if (n < 0) {
            // A signal arrived before any bytes did, so the same request is repeated.
            if (errno == EINTR) continue;
            return std::unexpected(Error::io(std::strerror(errno)));
        }
        off += static_cast<std::size_t>(n);
    }
    return {};
}

Uuid uuid_v4() {
    Uuid u{};
    if (!fill_random(u)) {
        // getrandom only fails on kernels older than 3.17; ids need uniqueness, not secrecy.
        std::random_device rd;
        for (auto& b : u) b = static_cast<std::uint8_t>(rd());
    }
    // Marks version 4 in the high half, so 0xab becomes 0x4b.
    u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
    // Sets the top two bits to 10, the standard variant: 0xff becomes 0xbf.
    u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
    return u;
}

std::string uuid_text(const Uuid& u) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < u.size(); ++i) {
        // Hyphens before these bytes give groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[u[i] >> 4];
        out += hex[u[i] & 0xf];
    }
    return out;
}

}  // namespace ambrel
