#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/domain/error.hpp"

namespace ambrel::net {

// A ws:// or wss:// address taken apart for connecting.
struct WsUrl {
    bool secure = false;
    std::string host;  // without the brackets of an IPv6 literal
    std::uint16_t port = 0;
    std::string target;  // path and query as sent in the request line, "/" at least

    std::string text() const;
    friend bool operator==(const WsUrl&, const WsUrl&) = default;
};

Result<WsUrl> parse_ws_url(std::string_view url);

// Where a redirect's Location leads from `base`: an absolute ws, wss, http or https URL
// (http maps to ws, https to wss), or an absolute path on the same server.
Result<WsUrl> resolve_location(const WsUrl& base, std::string_view location);

}  // namespace ambrel::net
