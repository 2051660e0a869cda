#pragma once

#include <string_view>

namespace ambrel::net {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
// Text messages and close reasons must be valid; a peer that breaks this fails the connection.
bool valid_utf8(std::string_view text);

}  // namespace ambrel::net
