/*
 * Turns the text of a WebSocket address, or of a redirect's Location, into a WsUrl and back into
 * text. Input is searched for forbidden characters and split at its scheme, and parse_after_scheme
 * does the rest for both entry points, so a full redirect URL meets the same host and port rules
 * as the first address. Failures come back as errors that quote the URL.
 */
#include "core/net/ws_url.hpp"

#include <fmt/format.h>

#include <charconv>

namespace ambrel::net {

namespace {

Error bad_url(std::string_view url, std::string_view why) {
    return Error::websocket(fmt::format("invalid URL \"{}\": {}", url, why));
}

// The target is written into the request line, where a space or a line break would end it early.
// Bytes from 0x80 up pass.
bool has_forbidden_char(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return true;
    }
    return false;
}

// Splits "scheme://rest"; the scheme is returned lower-cased.
bool split_scheme(std::string_view url, std::string& scheme, std::string_view& rest) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return false;
    scheme.clear();
    for (char c : url.substr(0, sep)) scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    rest = url.substr(sep + 3);
    return true;
}

Result<WsUrl> parse_after_scheme(std::string_view url, bool secure, std::string_view rest) {
    WsUrl out;
    out.secure = secure;
    // The authority ends at the first of these characters: "h:81?x=1" gives the authority "h:81"
    // and the target "?x=1", which becomes "/?x=1" below.
    const auto path_at = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, path_at);
    std::string_view target = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
    // A fragment is for the client alone and is not part of a request.
    if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);

    if (authority.empty()) return std::unexpected(bad_url(url, "no host"));
    if (authority.find('@') != std::string_view::npos)
        return std::unexpected(bad_url(url, "user information is not supported"));

    std::string_view host, port_text;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(bad_url(url, "unclosed IPv6 literal"));
        host = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected(bad_url(url, "text after the IPv6 literal"));
            port_text = after.substr(1);
            if (port_text.empty()) return std::unexpected(bad_url(url, "empty port"));
        }
    } else {
        // The first colon starts the port, so an IPv6 address needs its brackets: "a::1" leaves
        // ":1" as the port and is refused below.
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) return std::unexpected(bad_url(url, "empty port"));
        }
    }
    if (host.empty()) return std::unexpected(bad_url(url, "no host"));
    out.host = std::string(host);

    out.port = secure ? 443 : 80;
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The end check refuses trailing text such as "80a", ec catches numbers too large for
        // unsigned, and 65536 parses but fails the range check.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
            return std::unexpected(bad_url(url, "invalid port"));
        }
        out.port = static_cast<std::uint16_t>(value);
    }

    if (target.empty()) {
        out.target = "/";
    } else if (target.front() == '?') {
        out.target = "/" + std::string(target);
    } else {
        out.target = std::string(target);
    }
    return out;
}

}  // namespace

std::string WsUrl::text() const {
    const bool default_port = port == (secure ? 443 : 80);
    const bool v6 = host.find(':') != std::string::npos;
    std::string authority = v6 ? "[" + host + "]" : host;
    if (!default_port) authority += fmt::format(":{}", port);
    return fmt::format("{}://{}{}", secure ? "wss" : "ws", authority, target);
}

Result<WsUrl> parse_ws_url(std::string_view url) {
    if (has_forbidden_char(url)) return std::unexpected(bad_url(url, "contains a space or control character"));
    std::string scheme;
    std::string_view rest;
    if (!split_scheme(url, scheme, rest)) return std::unexpected(bad_url(url, "no scheme"));
    if (scheme != "ws" && scheme != "wss") return std::unexpected(bad_url(url, "the scheme is not ws or wss"));
    return parse_after_scheme(url, scheme == "wss", rest);
}

Result<WsUrl> resolve_location(const WsUrl& base, std::string_view location) {
    if (has_forbidden_char(location))
        return std::unexpected(bad_url(location, "contains a space or control character"));
    std::string scheme;
    std::string_view rest;
    if (split_scheme(location, scheme, rest)) {
        if (scheme == "ws" || scheme == "http") return parse_after_scheme(location, false, rest);
        if (scheme == "wss" || scheme == "https") return parse_after_scheme(location, true, rest);
        return std::unexpected(bad_url(location, "redirect to an unsupported scheme"));
    }
    // A Location such as "//other/x" names a new host but keeps the security of the base.
    if (location.starts_with("//")) return parse_after_scheme(location, base.secure, location.substr(2));
    if (!location.starts_with("/")) return std::unexpected(bad_url(location, "redirect to a relative path"));
    // Only the target is replaced; host, port and security stay those of the base.
    WsUrl out = base;
    out.target = std::string(location.substr(0, location.find('#')));
    return out;
}

}  // namespace ambrel::net
