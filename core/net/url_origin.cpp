/*
 * Splits a URL into scheme, host and port, and decides from them whether a request may go out
 * unencrypted. The guard refuses what does not parse, lets a secure origin go to any host and
 * limits the rest to loopback. Scheme and host are lowercased, so case does not tell two origins
 * apart.
 */
#include "core/net/url_origin.hpp"

#include <charconv>
#include <cstdio>

namespace ambrel::net {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::optional<Origin> origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::string scheme = lower(url.substr(0, scheme_end));
    Origin o;
    o.scheme = scheme;
    std::uint16_t default_port = 0;
    if (scheme == "https" || scheme == "wss") {
        default_port = 443;
    } else if (scheme == "http" || scheme == "ws") {
        default_port = 80;
    } else {
        return std::nullopt;
    }
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port_text;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        o.host = lower(authority.substr(1, close - 1));
        const std::string_view rest = authority.substr(close + 1);
        if (rest.starts_with(':'))
            port_text = rest.substr(1);
        else if (!rest.empty())
            return std::nullopt;
    } else {
        const auto colon = authority.find(':');
        o.host = lower(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (o.host.empty()) return std::nullopt;
    o.port = default_port;
    // "host:" keeps the default port; "host:70000" overflows 16 bits and, like "host:80x", yields
    // no origin.
    if (!port_text.empty()) {
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), o.port);
        if (ec != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
    }
    return o;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "::1") return true;
    const std::string h(host);
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Catches leftovers after the fourth number: "127.0.0.1.example.com" fills five fields instead
    // of four and is not loopback.
    char tail = 0;
    return std::sscanf(h.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 && c < 256 &&
           d < 256;
}

bool plain_http_guard_allows(std::string_view url) {
    const auto o = origin_of(url);
    if (!o) return false;
    return o->secure() || is_loopback_host(o->host);
}

}  // namespace ambrel::net
