/*
 * Table-driven checks of parsing a WebSocket address, writing it back as text, and resolving a
 * redirect target against the address that sent it. Parsed results are compared as whole WsUrl
 * values, so one wrong field fails the row. The rows share a loop, so SCOPED_TRACE puts the
 * current input into a failure message. A failed ASSERT ends the whole test, and later rows are
 * then not tried.
 */
#include "core/net/ws_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ambrel::net {
namespace {

struct UrlCase {
    std::string text;
    WsUrl url;
};

// The scheme matches in any letter case and picks the default port, 80 or 443. The fragment is
// dropped, IPv6 brackets are removed from the host, and a missing path becomes "/", so "?q=1"
// gives "/?q=1". Escapes such as %2F stay undecoded.
TEST(WsUrl, ParsesAddresses) {
    const std::vector<UrlCase> cases = {
        {"ws://example.test", {false, "example.test", 80, "/"}},
        {"wss://example.test", {true, "example.test", 443, "/"}},
        {"WSS://example.test:8443/client/connector?a=1&b=%2F",
         {true, "example.test", 8443, "/client/connector?a=1&b=%2F"}},
        {"ws://127.0.0.1:9000/x#fragment", {false, "127.0.0.1", 9000, "/x"}},
        {"ws://example.test?q=1", {false, "example.test", 80, "/?q=1"}},
        {"ws://[::1]:9000/v6", {false, "::1", 9000, "/v6"}},
        {"ws://[::1]/v6", {false, "::1", 80, "/v6"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_ws_url(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        EXPECT_EQ(*parsed, c.url);
    }
}

TEST(WsUrl, RejectsWhatCannotBeConnectedTo) {
    // Ports run from 1 to 65535, so 0 and 65536 sit just outside either end, and "12ab" must not
    // be read as 12. Spaces and line breaks are refused because the path and host go into the text
    // of an HTTP handshake.
    const std::vector<std::string> cases = {
        "http://example.test/", "example.test/ws",  "ws://",       "ws:///path",
        "ws://host:0/",         "ws://host:65536/", "ws://host:/", "ws://host:12ab/",
        "ws://user@host/",      "ws://host/a path", "ws://[::1/",  "ws://host\r\n/",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse_ws_url(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind(), ErrorKind::WebSocket);
    }
}

TEST(WsUrl, TextOmitsDefaultPorts) {
    EXPECT_EQ((WsUrl{false, "h", 80, "/a"}).text(), "ws://h/a");
    EXPECT_EQ((WsUrl{true, "h", 443, "/a?b"}).text(), "wss://h/a?b");
    // Port 80 is a default just for ws, so under wss it has to be written out.
    EXPECT_EQ((WsUrl{true, "h", 80, "/"}).text(), "wss://h:80/");
    EXPECT_EQ((WsUrl{false, "::1", 9000, "/"}).text(), "ws://[::1]:9000/");
}

struct LocationCase {
    std::string location;
    std::optional<WsUrl> result;  // nullopt: refused
};

TEST(WsUrl, ResolvesRedirectLocations) {
    // The base has its own port and query to show what a redirect inherits: "/moved?y=2" keeps
    // host and port 8443 but loses "x=1", while "//e.test/s" keeps the scheme alone and gets port
    // 443.
    const WsUrl base{true, "a.test", 8443, "/start?x=1"};
    const std::vector<LocationCase> cases = {
        {"/moved?y=2", WsUrl{true, "a.test", 8443, "/moved?y=2"}},
        {"ws://b.test:81/p", WsUrl{false, "b.test", 81, "/p"}},
        {"https://c.test/q", WsUrl{true, "c.test", 443, "/q"}},
        {"http://d.test/r", WsUrl{false, "d.test", 80, "/r"}},
        {"//e.test/s", WsUrl{true, "e.test", 443, "/s"}},
        {"relative/path", std::nullopt},
        {"ftp://f.test/", std::nullopt},
        {"/with space", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        auto resolved = resolve_location(base, c.location);
        if (c.result) {
            ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
            EXPECT_EQ(*resolved, *c.result);
        } else {
            EXPECT_FALSE(resolved.has_value());
        }
    }
}

}  // namespace
}  // namespace ambrel::net
