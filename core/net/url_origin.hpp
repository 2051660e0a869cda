#pragma once

// Where an http(s) URL points, as far as deciding what may travel there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ambrel::net {

struct Origin {
    std::string scheme;  // lower case: http, https, ws or wss
    std::string host;    // lower case, without brackets or user info
    std::uint16_t port = 0;

    bool secure() const { return scheme == "https" || scheme == "wss"; }
    friend bool operator==(const Origin&, const Origin&) = default;
};

// The origin of an absolute http, https, ws or wss URL; none for anything else.
std::optional<Origin> origin_of(std::string_view url);

// "localhost", "::1" or a dotted quad in 127.0.0.0/8.
bool is_loopback_host(std::string_view host);

// Whether a URL may carry a secret: https anywhere, plain http only to this machine.
bool plain_http_guard_allows(std::string_view url);

}  // namespace ambrel::net
