/*
 * Builds the client side of a WebSocket upgrade as bytes and judges the server's answer, leaving
 * all socket work to the caller. The functions share no state, so the order of calls matters: the
 * generated key goes into the caller's headers, and those are checked before the request is built,
 * because the builder writes whatever it is given. Received bytes are then parsed again from their
 * start until a whole head is there. The parsed head is finally judged against the same request
 * headers, since the expected accept value, and whether a chosen subprotocol was offered, are
 * worked out from them.
 */
#include "core/net/handshake.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "core/net/entropy.hpp"
#include "core/net/ws_url.hpp"

namespace ambrel::net {

namespace {

// Fixed by RFC 6455 and the same for every connection; changing one character makes every accept
// comparison fail.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* data, std::size_t size) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // appends: 16 bytes need 4 * 6 + 1 = 25.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    // The returned count leaves out the NUL, so this cuts it off: 25 becomes 24.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Whether a comma-separated header value lists `token` (case-insensitively).
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (iequals(trim_header_space(list.substr(0, comma)), token)) return true;
        // After the last item the loop must stop here: npos + 1 wraps to 0, so nothing would be
        // removed and the loop would never end.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Other 3xx codes, such as 304, are not followed and end up as plain errors in
// check_upgrade_reply.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error refused(std::string message) { return Error::websocket(std::move(message)); }

}  // namespace

std::string accept_key_for(std::string_view key) {
    const std::string input = std::string(key) + std::string(kAcceptGuid);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    // SHA-1 fills only 20 bytes of the larger buffer, and digest_size reports that, so the result
    // has 28 characters.
    if (EVP_Digest(input.data(), input.size(), digest.data(), &digest_size, EVP_sha1(), nullptr) != 1) return {};
    return base64(digest.data(), digest_size);
}

Result<std::string> make_websocket_key() {
    std::array<std::uint8_t, 16> raw{};
    if (auto st = random_bytes(raw); !st) return std::unexpected(st.error());
    return base64(raw.data(), raw.size());
}

Status check_upgrade_request(std::string_view url, const Headers& headers) {
    // Only the verdict on the URL is used; the parsed parts are dropped.
    if (auto parsed = parse_ws_url(url); !parsed) return std::unexpected(parsed.error());
    for (const auto& [name, value] : headers) {
        if (!valid_header_name(name)) return std::unexpected(refused(fmt::format("invalid header name \"{}\"", name)));
        // The message names the header but not its value, which may be a credential.
        if (!valid_header_value(value))
            return std::unexpected(refused(fmt::format("invalid value for header {}", name)));
    }
    const auto key = find_header(headers, "Sec-WebSocket-Key");
    if (!key || key->empty()) return std::unexpected(refused("the upgrade request has no Sec-WebSocket-Key header"));
    // Even an empty extensions header is refused here, while an empty one in the reply is
    // tolerated.
    if (find_header(headers, "Sec-WebSocket-Extensions")) {
        return std::unexpected(refused("WebSocket extensions are not supported"));
    }
    return {};
}

std::string build_upgrade_request(std::string_view target, const Headers& headers) {
    std::string out = fmt::format("GET {} HTTP/1.1\r\n", target);
    for (const auto& [name, value] : headers) {
        out += name;
        // An empty value goes out as "Name:" with no trailing space.
        out += value.empty() ? ":" : ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

Result<std::optional<ParsedReplyHead>> parse_reply_head(std::string_view bytes) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // Bounds what a caller has to buffer when a server never sends the blank line.
        if (bytes.size() > kMaxReplyHead) {
            return std::unexpected(refused(fmt::format("the server's answer head exceeds {} bytes", kMaxReplyHead)));
        }
        // An answer that cannot be HTTP is reported at once instead of waiting for a blank line.
        const std::string_view prefix = "HTTP/1.";
        // Compares only what has arrived: "HT" may still become HTTP and waits, while "SSH-" fails
        // at once.
        const auto n = std::min(bytes.size(), prefix.size());
        if (bytes.substr(0, n) != prefix.substr(0, n))
            return std::unexpected(refused("the server's answer is not HTTP"));
        return std::nullopt;
    }
    // Needed as well as the check above, because an oversized head can arrive complete. Only the
    // head counts, since frames may already follow it in the buffer.
    if (end + 4 > kMaxReplyHead) {
        return std::unexpected(refused(fmt::format("the server's answer head exceeds {} bytes", kMaxReplyHead)));
    }
    // The cut drops the last header's own CRLF too, so the final line, or a status line without
    // headers, ends at npos.
    std::string_view head = bytes.substr(0, end);
    const auto line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);

    // "HTTP/1.x NNN reason"
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ') {
        return std::unexpected(refused(fmt::format("malformed status line \"{}\"", status_line)));
    }
    ParsedReplyHead out;
    const std::string_view code = status_line.substr(9, 3);
    const auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), out.head.status);
    // from_chars stops at the first non-digit, so "1x1" is caught by ptr. The character after the
    // code must be a space: "1010" is refused, while a line that ends right after "101" passes.
    if (ec != std::errc() || ptr != code.data() + code.size() || (status_line.size() > 12 && status_line[12] != ' ')) {
        return std::unexpected(refused(fmt::format("malformed status line \"{}\"", status_line)));
    }
    // substr throws when the start lies past the end, so a 12-character line without a reason is
    // clamped to 12 and gives an empty reason.
    out.head.reason = std::string(trim_header_space(status_line.substr(std::min<std::size_t>(13, status_line.size()))));

    while (!head.empty()) {
        const auto eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
        const auto colon = line.find(':');
        // A line that starts with a space or tab would be a folded continuation of the previous
        // header; it is refused, not joined.
        if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t') {
            return std::unexpected(refused(fmt::format("malformed header line \"{}\"", line)));
        }
        // Splits at the first colon, so a Location value keeps the colons of its URL.
        out.head.headers.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(trim_header_space(line.substr(colon + 1))));
    }
    out.size = end + 4;
    return out;
}

Result<UpgradeDecision> check_upgrade_reply(const ReplyHead& reply, const Headers& request_headers) {
    if (reply.status != 101) {
        if (is_redirect(reply.status)) {
            const auto location = find_header(reply.headers, "Location");
            if (!location || location->empty()) {
                return std::unexpected(
                    refused(fmt::format("the server answered {} {} without a Location", reply.status, reply.reason)));
            }
            // The location is handed over as received, possibly relative; resolving and vetting it
            // is left to the caller.
            return UpgradeDecision{UpgradeDecision::Kind::Redirect, std::string(*location)};
        }
        return std::unexpected(refused(
            fmt::format("the server answered {} {} instead of 101 Switching Protocols", reply.status, reply.reason)));
    }
    const auto upgrade = find_header(reply.headers, "Upgrade");
    if (!upgrade || !iequals(*upgrade, "websocket")) {
        return std::unexpected(
            refused(fmt::format("the server's answer has Upgrade \"{}\" instead of websocket", upgrade.value_or(""))));
    }
    const auto connection = find_header(reply.headers, "Connection");
    // Connection is a list, so "keep-alive, Upgrade" passes, whereas Upgrade above must be exactly
    // one value.
    if (!connection || !has_token(*connection, "Upgrade")) {
        return std::unexpected(refused(
            fmt::format("the server's answer has Connection \"{}\" instead of Upgrade", connection.value_or(""))));
    }
    const auto key = find_header(request_headers, "Sec-WebSocket-Key");
    const auto accept = find_header(reply.headers, "Sec-WebSocket-Accept");
    if (!key) return std::unexpected(refused("the upgrade request has no Sec-WebSocket-Key header"));
    // Compared exactly, because case matters in Base64.
    if (!accept || *accept != accept_key_for(*key)) {
        return std::unexpected(refused(
            fmt::format("the server's Sec-WebSocket-Accept \"{}\" does not match the key", accept.value_or(""))));
    }
    if (const auto ext = find_header(reply.headers, "Sec-WebSocket-Extensions"); ext && !ext->empty()) {
        return std::unexpected(refused(fmt::format("the server chose extensions \"{}\" that were not offered", *ext)));
    }
    // A server may choose no subprotocol even if some were offered. If it names one, it must be a
    // single item of the offered list: with "a, b" offered, "b" passes and "c" fails.
    if (const auto proto = find_header(reply.headers, "Sec-WebSocket-Protocol"); proto && !proto->empty()) {
        const auto offered = find_header(request_headers, "Sec-WebSocket-Protocol");
        if (!offered || !has_token(*offered, *proto)) {
            return std::unexpected(
                refused(fmt::format("the server chose subprotocol \"{}\" that was not offered", *proto)));
        }
    }
    return UpgradeDecision{};
}

}  // namespace ambrel::net
