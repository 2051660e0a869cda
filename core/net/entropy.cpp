/*
 * Passes the request to fill_random and rewraps a failure as a websocket error that keeps its
 * message.
 */
#include "core/net/entropy.hpp"

#include <fmt/format.h>

#include "core/util/random.hpp"

namespace ambrel::net {

Status random_bytes(std::span<std::uint8_t> out) {
    if (auto r = fill_random(out); !r) {
        return std::unexpected(Error::websocket(fmt::format("no random bytes: {}", r.error().message())));
    }
    return {};
}

}  // namespace ambrel::net
