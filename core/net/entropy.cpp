#include "core/net/entropy.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ambrel::net {

Status random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::websocket(fmt::format("no random bytes: {}", std::strerror(errno))));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace ambrel::net
