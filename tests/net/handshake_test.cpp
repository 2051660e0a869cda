/*
 * Checks the client side of the WebSocket opening handshake in the order of a real exchange: a key
 * is made, the request is checked and written out, the answer's head is cut from the received
 * bytes, and that head is judged. The result of parse_reply_head goes into check_upgrade_reply,
 * which also takes the request headers, because the expected accept value and the offered
 * subprotocols come from them. The larger checks are tables run in one loop, where a null
 * error_part marks a row that must not fail.
 */
#include "core/net/handshake.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ambrel::net {
namespace {

// The later answer checks use the same key and accept pair, so a failure here explains failures
// there.
TEST(Handshake, AcceptKeyOfTheRfcExample) {
    // RFC 6455, section 1.3.
    EXPECT_EQ(accept_key_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, FreshKeysAreSixteenRandomBytes) {
    auto a = make_websocket_key();
    auto b = make_websocket_key();
    ASSERT_TRUE(a.has_value() && b.has_value());
    // Base64 turns each started group of 3 bytes into 4 characters: 16 bytes make 6 groups, so 24
    // characters. A mismatch must stop the test, because the decode below reads exactly 24
    // characters.
    ASSERT_EQ(a->size(), 24u);
    unsigned char raw[32];
    // Base64 of 16 bytes ends in "==", which EVP_DecodeBlock counts as two zero bytes.
    EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(a->data()), 24), 18);
    EXPECT_TRUE(a->ends_with("=="));
    EXPECT_NE(*a, *b);
}

// Compares the whole text, so an added, dropped or reordered header fails as surely as a wrong
// one. An empty value gives the name and colon with no space after it, and one empty line closes
// the head.
TEST(Handshake, RequestCarriesExactlyTheCallersHeadersInOrder) {
    const Headers headers = {
        {"Host", "example.test:8443"},
        {"Cookie", ""},
        {"Origin", "https://example.test"},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
    };
    EXPECT_EQ(build_upgrade_request("/client/connector?a=1&b=2", headers),
              "GET /client/connector?a=1&b=2 HTTP/1.1\r\n"
              "Host: example.test:8443\r\n"
              "Cookie:\r\n"
              "Origin: https://example.test\r\n"
              "Connection: Upgrade\r\n"
              "Upgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "\r\n");
}

struct RequestCase {
    const char* name;
    std::string url;
    Headers headers;
    const char* error_part;  // nullptr: acceptable
};

TEST(Handshake, ChecksTheRequestBeforeConnecting) {
    const Header key{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="};
    // An empty value is accepted, an empty name is not. The line break row shows what the check
    // prevents: written out as it stands, the Cookie value would end its own line and start a
    // second header, X-Evil.
    const std::vector<RequestCase> cases = {
        {"fine", "ws://127.0.0.1:1/x", {{"Host", "h"}, key}, nullptr},
        {"empty value is fine", "ws://127.0.0.1:1/x", {{"Cookie", ""}, key}, nullptr},
        {"no key", "ws://127.0.0.1:1/x", {{"Host", "h"}}, "Sec-WebSocket-Key"},
        {"line break in a value",
         "ws://127.0.0.1:1/x",
         {{"Cookie", "a=1\r\nX-Evil: 1"}, key},
         "invalid value for header Cookie"},
        {"space in a name", "ws://127.0.0.1:1/x", {{"Bad Name", "v"}, key}, "invalid header name"},
        {"empty name", "ws://127.0.0.1:1/x", {{"", "v"}, key}, "invalid header name"},
        {"extensions asked for",
         "ws://127.0.0.1:1/x",
         {key, {"Sec-WebSocket-Extensions", "permessage-deflate"}},
         "extensions"},
        {"http URL", "http://127.0.0.1:1/x", {key}, "not ws or wss"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = check_upgrade_request(c.url, c.headers);
        if (c.error_part == nullptr) {
            EXPECT_TRUE(st.has_value()) << st.error().text();
        } else {
            ASSERT_FALSE(st.has_value());
            EXPECT_EQ(st.error().kind(), ErrorKind::WebSocket);
            EXPECT_NE(st.error().message().find(c.error_part), std::string::npos) << st.error().message();
        }
    }
}

// The parser has three outcomes: an error, a success holding an empty optional when more bytes are
// needed, and a success holding the head. A caller can keep appending received data and parse
// again until it gets an error or a head.
TEST(Handshake, ParsesTheAnswerHeadAndLeavesFollowingFrames) {
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection:Upgrade\r\n\r\n";
    const std::string frame = "\x81\x02hi";
    // Tries every length from 0 up to one byte short of the head, where just the last line feed is
    // missing.
    for (std::size_t cut = 0; cut < head.size(); ++cut) {
        auto partial = parse_reply_head(std::string_view(head).substr(0, cut));
        ASSERT_TRUE(partial.has_value()) << cut;
        EXPECT_FALSE(partial->has_value()) << cut;
    }
    auto parsed = parse_reply_head(head + frame);
    ASSERT_TRUE(parsed.has_value() && parsed->has_value());
    const auto& reply = **parsed;
    // The size includes the closing blank line and stops there, so the frame begins at that offset
    // in the buffer.
    EXPECT_EQ(reply.size, head.size());
    EXPECT_EQ(reply.head.status, 101);
    EXPECT_EQ(reply.head.reason, "Switching Protocols");
    EXPECT_EQ(reply.head.headers, (Headers{{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}));
}

struct BadHeadCase {
    const char* name;
    std::string bytes;
    const char* error_part;
};

TEST(Handshake, RejectsAnswersThatAreNotHttp) {
    // The first row has no blank line and still fails, because its opening bytes already rule out
    // HTTP. The last row has a valid status line of 17 bytes followed by kMaxReplyHead more
    // without an end, so it is over the limit and must be refused instead of asking for more data.
    const std::vector<BadHeadCase> cases = {
        {"another protocol, no blank line yet", "SSH-2.0-OpenSSH\r\n", "not HTTP"},
        {"garbage status line", "HTTP/1.1 abc OK\r\n\r\n", "malformed status line"},
        {"short status line", "HTTP/1.1 1\r\n\r\n", "malformed status line"},
        {"header without colon", "HTTP/1.1 101 OK\r\nUpgrade websocket\r\n\r\n", "malformed header line"},
        {"folded header", "HTTP/1.1 101 OK\r\nUpgrade: a\r\n b\r\n\r\n", "malformed header line"},
        {"endless head", "HTTP/1.1 101 OK\r\n" + std::string(kMaxReplyHead, 'x'), "exceeds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_reply_head(c.bytes);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_NE(parsed.error().message().find(c.error_part), std::string::npos) << parsed.error().message();
    }
}

// Canned answers mapped one to one to their verdicts.
struct ReplyCase {
    const char* name;
    // Holds the head without its closing blank line, which the loop adds before parsing.
    std::string head;
    const char* error_part;  // nullptr: accepted (or a redirect, when `location` is set)
    const char* location = nullptr;
};

TEST(Handshake, JudgesTheServersAnswer) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string good_accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
    const std::string switching = "HTTP/1.1 101 Switching Protocols\r\n";
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    // The rows that answer 101 are built from the valid pieces with one missing, changed or added,
    // so each failure has one cause. Connection is a list: "keep-alive, upgrade" passes because
    // one entry matches. A redirect is a decision for the caller to act on, and an error just when
    // it lacks a Location.
    const std::vector<ReplyCase> cases = {
        {"valid", switching + upgrade + good_accept, nullptr},
        {"case-insensitive names and values",
         switching + "upgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\nsec-websocket-accept: "
                     "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n",
         nullptr},
        {"200 instead of 101", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", "200 OK instead of 101"},
        {"403", "HTTP/1.1 403 Forbidden\r\n", "403 Forbidden"},
        {"302 with Location", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n", nullptr, "/elsewhere"},
        {"307 with absolute Location", "HTTP/1.1 307 Temporary Redirect\r\nLocation: wss://other.test/ws\r\n", nullptr,
         "wss://other.test/ws"},
        {"302 without Location", "HTTP/1.1 302 Found\r\n", "without a Location"},
        {"no Upgrade", switching + "Connection: Upgrade\r\n" + good_accept, "Upgrade"},
        {"wrong Upgrade", switching + "Upgrade: h2c\r\nConnection: Upgrade\r\n" + good_accept, "instead of websocket"},
        {"no Connection", switching + "Upgrade: websocket\r\n" + good_accept, "Connection"},
        {"Connection without upgrade", switching + "Upgrade: websocket\r\nConnection: keep-alive\r\n" + good_accept,
         "Connection"},
        {"no accept", switching + upgrade, "Sec-WebSocket-Accept"},
        {"wrong accept", switching + upgrade + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n",
         "does not match"},
        {"extension not offered",
         switching + upgrade + good_accept + "Sec-WebSocket-Extensions: permessage-deflate\r\n", "extensions"},
        {"subprotocol not offered", switching + upgrade + good_accept + "Sec-WebSocket-Protocol: chat\r\n",
         "subprotocol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_reply_head(c.head + "\r\n");
        ASSERT_TRUE(parsed.has_value() && parsed->has_value());
        // The sent headers hold the key and no subprotocol or extension, so a server that names
        // either has picked something it was not offered.
        auto decision = check_upgrade_reply((*parsed)->head, {{"Sec-WebSocket-Key", key}});
        // Errors come first because redirect rows also have a null error_part; location then
        // separates them from plain acceptance.
        if (c.error_part != nullptr) {
            ASSERT_FALSE(decision.has_value());
            EXPECT_EQ(decision.error().kind(), ErrorKind::WebSocket);
            EXPECT_NE(decision.error().message().find(c.error_part), std::string::npos) << decision.error().message();
        } else if (c.location != nullptr) {
            ASSERT_TRUE(decision.has_value()) << decision.error().message();
            EXPECT_EQ(decision->kind, UpgradeDecision::Kind::Redirect);
            EXPECT_EQ(decision->location, c.location);
        } else {
            ASSERT_TRUE(decision.has_value()) << decision.error().message();
            EXPECT_EQ(decision->kind, UpgradeDecision::Kind::Upgraded);
        }
    }
}

TEST(Handshake, OfferedSubprotocolMayBeChosen) {
    const std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: chat\r\n\r\n";
    auto parsed = parse_reply_head(head);
    ASSERT_TRUE(parsed.has_value() && parsed->has_value());
    // The offer is a list and the answer is its second entry, so comparing the two values as whole
    // strings would wrongly reject it.
    auto decision = check_upgrade_reply((*parsed)->head, {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                          {"Sec-WebSocket-Protocol", "superchat, chat"}});
    EXPECT_TRUE(decision.has_value());
}

}  // namespace
}  // namespace ambrel::net
