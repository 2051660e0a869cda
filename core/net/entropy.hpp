#pragma once

#include <cstdint>
#include <span>

#include "core/domain/error.hpp"

namespace ambrel::net {

// Fills `out` from the kernel's random source. Used for frame mask keys and handshake keys,
// which must be unpredictable to a peer (RFC 6455, section 10.3).
Status random_bytes(std::span<std::uint8_t> out);

}  // namespace ambrel::net
