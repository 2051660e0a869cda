#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/domain/error.hpp"

namespace ambrel {

// Fills `out` from the kernel's random source (getrandom).
Status fill_random(std::span<std::uint8_t> out);

// A random version-4 UUID: its 16 bytes, and its 36-character lower-case hyphenated text.
using Uuid = std::array<std::uint8_t, 16>;
Uuid uuid_v4();
std::string uuid_text(const Uuid& uuid);

}  // namespace ambrel
