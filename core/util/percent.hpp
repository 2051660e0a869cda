#pragma once

#include <string>
#include <string_view>

namespace ambrel {

// Percent-encodes a query value: letters, digits, "-", "_", "." and "~" stay as they are,
// every other byte becomes %XX.
std::string percent_encode(std::string_view value);

}  // namespace ambrel
