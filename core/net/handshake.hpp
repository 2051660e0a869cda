#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/error.hpp"
#include "core/net/headers.hpp"

namespace ambrel::net {

// The opening handshake (RFC 6455, section 4) as pure functions: the request we send and the
// checks on the server's answer, so canned answers can be tested one by one.

// The Sec-WebSocket-Accept value a server must answer to this Sec-WebSocket-Key.
std::string accept_key_for(std::string_view key);

// A fresh Sec-WebSocket-Key: 16 random bytes in Base64.
Result<std::string> make_websocket_key();

// Whether the URL and the caller's headers can be sent as an upgrade request. The request
// carries exactly those headers, so they must include Sec-WebSocket-Key; extensions cannot
// be requested because none is implemented.
Status check_upgrade_request(std::string_view url, const Headers& headers);

// "GET {target} HTTP/1.1" and the headers in the caller's order.
std::string build_upgrade_request(std::string_view target, const Headers& headers);

inline constexpr std::size_t kMaxReplyHead = 16 * 1024;

struct ReplyHead {
    int status = 0;
    std::string reason;
    Headers headers;
};

struct ParsedReplyHead {
    ReplyHead head;
    std::size_t size = 0;  // bytes up to and including the blank line; frames may follow
};

// The head of the server's answer, or nullopt until its blank line has arrived.
Result<std::optional<ParsedReplyHead>> parse_reply_head(std::string_view bytes);

struct UpgradeDecision {
    enum class Kind { Upgraded, Redirect };
    Kind kind = Kind::Upgraded;
    std::string location;  // for Redirect
};

// Judges the answer to a request sent with `request_headers`: upgraded, a redirect to
// follow, or an error that names what was wrong.
Result<UpgradeDecision> check_upgrade_reply(const ReplyHead& reply, const Headers& request_headers);

}  // namespace ambrel::net
