// The client against a server that answers with canned bytes: every broken handshake or
// frame becomes a clear error, never a hang or a crash; time-outs lose no data.
#include "core/net/websocket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/net/handshake.hpp"
#include "tests/net/net_peers.hpp"

namespace ambrel::net {
namespace {

// Each test gets its own peer process and one header list. Connections opened within one test
// therefore share the same Sec-WebSocket-Key.
class WsBadPeer : public ::testing::Test {
protected:
    // The peer has to start first, because the Host header carries the port it reports. A failed
    // assertion here keeps the test body from running.
    void SetUp() override {
        m_peer = test::start_peer("raw_ws_peer.py");
        auto key = make_websocket_key();
        ASSERT_TRUE(key.has_value());
        // Cookie is present though empty, so a test can fill it in without changing the order of
        // the headers.
        m_headers = {
            {"Host", "127.0.0.1:" + std::to_string(m_peer->port())},
            {"Cookie", ""},
            {"Origin", "http://127.0.0.1"},
            {"Connection", "Upgrade"},
            {"Upgrade", "websocket"},
            {"Sec-WebSocket-Version", "13"},
            {"Sec-WebSocket-Key", *key},
        };
    }

    // Connects to the peer with the shared headers. A connect time-out of exactly 30000 ms is cut
    // to 15 s; any other value, such as the 500 ms of the silent server test, stands. The read
    // time-out is set only on success, since a failed result holds no socket.
    Result<WebSocket> open(const std::string& path, WebSocketOptions options = {}) {
        if (options.connect_timeout == std::chrono::milliseconds(30000))
            options.connect_timeout = std::chrono::seconds(15);
        auto ws = WebSocket::connect("ws://127.0.0.1:" + std::to_string(m_peer->port()) + path, m_headers, options);
        if (ws) ws->set_read_timeout(std::chrono::seconds(10));
        return ws;
    }

    std::unique_ptr<test::PeerProcess> m_peer;
    Headers m_headers;
};

struct HandshakeCase {
    const char* path;
    const char* error_part;
};

// Each path selects one broken answer of the peer. All of them must give the same error kind, so
// the text is what tells them apart.
TEST_F(WsBadPeer, BrokenUpgradeAnswersAreErrors) {
    const std::vector<HandshakeCase> cases = {
        {"/status-200", "200 OK instead of 101"},
        {"/bad-accept", "does not match"},
        {"/no-upgrade", "Upgrade"},
        {"/no-connection", "Connection"},
        {"/extension", "extensions"},
        {"/not-http", "not HTTP"},
        {"/loop", "more than 3 redirects"},
        {"/nowhere", "404 Not Found instead of 101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto ws = open(c.path);
        // Stops the test here because error() may only be called on a result that holds no value.
        ASSERT_FALSE(ws.has_value());
        EXPECT_EQ(ws.error().kind(), ErrorKind::WebSocket);
        EXPECT_NE(ws.error().message().find(c.error_part), std::string::npos) << ws.error().message();
    }
}

// Three connections separate the two conditions: a filled cookie is refused on the way to another
// host, the same cookie follows a redirect within its origin, and an empty one may go to the other
// host. The refusal thus depends on the cookie's value, not on the header being there.
TEST_F(WsBadPeer, TheSessionCookieStaysOnItsOrigin) {
    const std::string port = std::to_string(m_peer->port());
    // Works on a copy, so m_headers keeps its empty cookie for the later calls.
    auto with_cookie = [&](std::string cookie) {
        Headers h = m_headers;
        for (auto& [name, value] : h) {
            if (name == "Cookie") value = cookie;
        }
        return h;
    };
    // localhost is the same peer under another name, which the cookie was not given for.
    auto away = WebSocket::connect("ws://127.0.0.1:" + port + "/redirect-other-host", with_cookie("JSESSIONID=s1"));
    ASSERT_FALSE(away.has_value());
    EXPECT_EQ(away.error().kind(), ErrorKind::WebSocket);
    EXPECT_NE(away.error().message().find("session cookie"), std::string::npos) << away.error().message();

    auto home = WebSocket::connect("ws://127.0.0.1:" + port + "/redirect-same-origin", with_cookie("JSESSIONID=s1"));
    // The text after << is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(home.has_value()) << home.error().text();
    auto no_secret = WebSocket::connect("ws://127.0.0.1:" + port + "/redirect-other-host", with_cookie(""));
    EXPECT_TRUE(no_secret.has_value()) << no_secret.error().text();
}

// The TCP connection succeeds here; what runs out is the wait for the HTTP answer, and the error
// text has to say so.
TEST_F(WsBadPeer, ASilentServerTimesOutTheUpgrade) {
    WebSocketOptions options;
    options.connect_timeout = std::chrono::milliseconds(500);
    auto ws = open("/hang", options);
    ASSERT_FALSE(ws.has_value());
    EXPECT_NE(ws.error().message().find("no answer to the upgrade request"), std::string::npos) << ws.error().message();
}

TEST_F(WsBadPeer, NothingListeningIsAnError) {
    // A port that was just free: bind, learn it, close.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves the port at 0, which makes bind pick a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // getsockname needs the buffer size on entry and then overwrites addr with the port that was
    // chosen.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The socket was bound but never listened, and it is closed by now, so the connection is
    // refused. The port is in network byte order and needs ntohs before it goes into the URL.
    auto ws = WebSocket::connect("ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", m_headers);
    ASSERT_FALSE(ws.has_value());
    EXPECT_NE(ws.error().message().find("cannot connect to 127.0.0.1"), std::string::npos) << ws.error().message();
}

struct FrameCase {
    const char* path;
    const char* error_part;
};

// The frame limit lies above the message limit on purpose: a payload of 1001 to 1024 bytes passes
// the first and fails the second, so both errors can be reached with one set of options.
TEST_F(WsBadPeer, BrokenFramesFailTheConnection) {
    WebSocketOptions options;
    options.max_frame_size = 1024;
    options.max_message_size = 1000;
    const std::vector<FrameCase> cases = {
        {"/masked-frame", "masked frame"},
        {"/rsv-bits", "reserved bits"},
        {"/bad-opcode", "unknown opcode"},
        {"/oversize", "exceeds the limit of 1024 bytes"},
        {"/oversize-message", "message exceeds the limit of 1000 bytes"},
        {"/invalid-utf8", "UTF-8"},
        {"/orphan-continuation", "continuation frame"},
        {"/fragmented-ping", "fragmented control frame"},
        {"/bad-close", "one-byte payload"},
        {"/truncated", "in the middle of a frame"},
        {"/eof", "without a close frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto ws = open(c.path, options);
        ASSERT_TRUE(ws.has_value()) << ws.error().text();
        auto ev = ws->read();
        // The kind is cast to int because a scoped enum has no stream output of its own.
        ASSERT_FALSE(ev.has_value()) << static_cast<int>(ev->kind);
        EXPECT_EQ(ev.error().kind(), ErrorKind::WebSocket);
        EXPECT_NE(ev.error().message().find(c.error_part), std::string::npos) << ev.error().message();
        // A broken frame ends the connection for good: a second read reports it as closed, and
        // sending fails too.
        EXPECT_FALSE(ws->is_open());
        auto again = ws->read();
        ASSERT_FALSE(again.has_value());
        EXPECT_NE(again.error().message().find("closed"), std::string::npos);
        EXPECT_FALSE(ws->send_text("x").has_value());
    }
}

// The peer sends back the request it received. Comparing it with build_upgrade_request shows that
// connect adds, drops and reorders nothing. The close that follows is an ordinary event with a
// value, not an error.
TEST_F(WsBadPeer, UpgradeRequestIsExactlyTheCallersBytes) {
    auto ws = open("/echo-request?q=1");
    ASSERT_TRUE(ws.has_value()) << ws.error().text();
    auto ev = ws->read();
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    EXPECT_EQ(ev->data, build_upgrade_request("/echo-request?q=1", m_headers));
    auto close = ws->read();
    ASSERT_TRUE(close.has_value()) << close.error().text();
    EXPECT_EQ(close->kind, WsEventKind::Close);
    EXPECT_EQ(close->close_code, 1000);
}

// The frame can arrive in the same read as the end of the HTTP answer. Bytes past the headers must
// go on to the frame decoder, or this read would wait for data that has already come.
TEST_F(WsBadPeer, FramesRightBehindTheAnswerAreKept) {
    auto ws = open("/early-frame");
    ASSERT_TRUE(ws.has_value()) << ws.error().text();
    auto ev = ws->read();
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    EXPECT_EQ(ev->data, "hello early");
}

TEST_F(WsBadPeer, TimeOutKeepsAPartlyReceivedFrame) {
    auto ws = open("/split");
    ASSERT_TRUE(ws.has_value()) << ws.error().text();
    auto first = ws->read();
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(first->data, "first");
    // Half of the next frame is here; the rest comes only after the client speaks.
    ws->set_read_timeout(std::chrono::milliseconds(300));
    // Reads twice, so the half frame has to survive more than one time-out. A time-out is a value
    // here, not an error.
    auto waiting = ws->read();
    ASSERT_TRUE(waiting.has_value()) << waiting.error().text();
    EXPECT_EQ(waiting->kind, WsEventKind::TimedOut);
    auto again = ws->read();
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(again->kind, WsEventKind::TimedOut);
    // Sending must work while a frame is half received, and it is what makes the peer release the
    // other half.
    ASSERT_TRUE(ws->send_text("more").has_value());
    // Back to a long wait, so that a slow peer does not cause a third time-out.
    ws->set_read_timeout(std::chrono::seconds(10));
    auto whole = ws->read();
    ASSERT_TRUE(whole.has_value()) << whole.error().text();
    EXPECT_EQ(whole->kind, WsEventKind::Text);
    // The full 300 bytes prove that no part of the first half was lost or read twice.
    EXPECT_EQ(whole->data, std::string(300, 'x'));
}

// The test never calls close, so the answer the peer reports, opcode 8 with code 4001, was sent
// from within read.
TEST_F(WsBadPeer, ServerCloseIsAnsweredWithItsCode) {
    auto ws = open("/close-answer");
    ASSERT_TRUE(ws.has_value()) << ws.error().text();
    auto ev = ws->read();
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    EXPECT_EQ(ev->kind, WsEventKind::Close);
    EXPECT_EQ(ev->close_code, 4001);
    EXPECT_EQ(ev->data, "bye");
    EXPECT_EQ(m_peer->read_line(), "ANSWER 8 4001");
}

// Each report gives opcode, mask flag, payload length and the start of the unmasked payload in
// hex. The sizes cover the three length forms: 2 fits the short field, 300 needs 16 bits and
// 70000, above 65535, needs 64.
TEST_F(WsBadPeer, ClientFramesAreMaskedWithTheirLengths) {
    auto ws = open("/client-frames");
    ASSERT_TRUE(ws.has_value()) << ws.error().text();
    ASSERT_TRUE(ws->send_text("hi").has_value());
    ASSERT_TRUE(ws->send_binary(std::string(70000, 'b')).has_value());
    ASSERT_TRUE(ws->send_binary(std::string(300, 'c')).has_value());
    ASSERT_TRUE(ws->send_ping("p").has_value());
    ASSERT_TRUE(ws->close(1000, "done").has_value());
    EXPECT_EQ(m_peer->read_line(), "FRAME 1 True 2 6869");
    EXPECT_EQ(m_peer->read_line(), "FRAME 2 True 70000 6262626262626262626262626262626262626262");
    EXPECT_EQ(m_peer->read_line(), "FRAME 2 True 300 6363636363636363636363636363636363636363");
    EXPECT_EQ(m_peer->read_line(), "FRAME 9 True 1 70");
    // The payload is the code in network order and then the reason: 03e8 is 1000 and 646f6e65 is
    // "done", 2 + 4 = 6 bytes.
    EXPECT_EQ(m_peer->read_line(), "FRAME 8 True 6 03e8646f6e65");
}

}  // namespace
}  // namespace ambrel::net
