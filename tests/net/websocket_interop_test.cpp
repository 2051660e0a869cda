// The client against an independent implementation, python3-websockets, over ws and wss.
#include "core/net/websocket.hpp"

#include <gtest/gtest.h>

#include "core/net/handshake.hpp"
#include "tests/net/net_peers.hpp"

namespace ambrel::net {
namespace {

using test::PeerProcess;
using test::TestPki;

// Also the value that tests go back to after shortening the wait.
constexpr auto kReadTimeout = std::chrono::seconds(10);

// The header list the push channel sends: a Host, a Cookie and an Origin before the
// upgrade headers proper, in that order.
Headers upgrade_headers(int port, const std::string& key) {
    // Host and Origin are built from the same text, so they agree on the port. Origin says https
    // even when the connection is plain ws.
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return {
        {"Host", host},
        {"Cookie", "JSESSIONID=abc123; csrf=x"},
        {"Origin", "https://" + host},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", key},
    };
}

// Runs every test twice, with the parameter false for ws and true for wss. url() and headers()
// read the port of the current peer at each call, so they stay right when a test replaces the
// peer.
class WsInterop : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { start({}); }

    // Can be called again from a test to get a peer with other arguments. The port and the key
    // both change, so sockets and URLs from before the call are of no use after it.
    void start(std::vector<std::string> args) {
        // Ends the old peer before the new one starts; the assignment alone would start the new
        // one first.
        m_peer.reset();
        m_peer = test::start_peer("ws_peer.py", std::move(args), secure() ? &m_pki : nullptr);
        auto key = make_websocket_key();
        ASSERT_TRUE(key.has_value());
        m_key = *key;
    }

    bool secure() const { return GetParam(); }
    std::string url(const std::string& path) const {
        return std::string(secure() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(m_peer->port()) + path;
    }
    Headers headers() const { return upgrade_headers(m_peer->port(), m_key); }

    Result<WebSocket> open(const std::string& path) {
        WebSocketOptions options;
        // Set for plain ws too, so both transports run with the same options.
        options.ca_file = m_pki.ca();
        options.connect_timeout = std::chrono::seconds(15);
        auto ws = WebSocket::connect(url(path), headers(), options);
        if (ws) ws->set_read_timeout(kReadTimeout);
        return ws;
    }

    // The next event that is not a ping, pong or time-out.
    static Result<WsEvent> next_message(WebSocket& ws) {
        // Skips at most 100 events, so a peer that only pings cannot keep the test running
        // forever. Errors and Close events are returned at once, so callers have to check the kind
        // where it matters.
        for (int i = 0; i < 100; ++i) {
            auto ev = ws.read();
            if (!ev) return ev;
            if (ev->kind != WsEventKind::Ping && ev->kind != WsEventKind::Pong && ev->kind != WsEventKind::TimedOut)
                return ev;
        }
        return std::unexpected(Error::websocket("no message"));
    }

    // Declared before m_peer: members are destroyed in reverse order, so the peer has ended before
    // the certificates it serves with go away.
    TestPki m_pki;
    std::unique_ptr<PeerProcess> m_peer;
    std::string m_key;
};

// The peer reports the headers it saw as lines of text. Comparing the whole text, not single
// names, also catches an extra header or a changed order.
TEST_P(WsInterop, ServerSeesTheCallersHeadersInOrder) {
    auto ws = open("/headers");
    ASSERT_TRUE(ws.has_value()) << ws.error().text();
    auto ev = next_message(*ws);
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    ASSERT_EQ(ev->kind, WsEventKind::Text);
    std::string expected;
    // The newline goes before each entry but the first, so the text has no trailing one.
    for (const auto& [name, value] : headers()) expected += (expected.empty() ? "" : "\n") + name + ": " + value;
    EXPECT_EQ(ev->data, expected);
    EXPECT_TRUE(ws->close().has_value());
}

// Counts down from /redirect/3 to /redirect/0, three hops and so the most that are allowed. The
// query has to survive each hop, and url() has to give the final address, not the one first asked
// for.
TEST_P(WsInterop, FollowsRedirectsWithTheSameHeaders) {
    auto ws = open("/redirect/3/headers?x=1");
    ASSERT_TRUE(ws.has_value()) << ws.error().text();
    EXPECT_EQ(ws->url(), url("/redirect/0/headers?x=1"));
    auto ev = next_message(*ws);
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    EXPECT_NE(ev->data.find("Cookie: JSESSIONID=abc123; csrf=x"), std::string::npos) << ev->data;
    // The key is made once per peer start, so finding it here shows that the last hop used the
    // caller's key and not a new one.
    EXPECT_NE(ev->data.find("Sec-WebSocket-Key: " + m_key), std::string::npos) << ev->data;

    auto absolute = open("/abs-redirect/fragments");
    ASSERT_TRUE(absolute.has_value()) << absolute.error().text();
    EXPECT_EQ(absolute->url(), url("/fragments"));
}

// The same path is run over both transports: a ws client may follow the redirect, a wss client has
// to refuse it.
TEST_P(WsInterop, ARedirectNeverLeavesWss) {
    auto ws = open("/downgrade/headers");
    if (!secure()) {
        EXPECT_TRUE(ws.has_value()) << ws.error().text();
        return;
    }
    ASSERT_FALSE(ws.has_value());
    EXPECT_NE(ws.error().message().find("leaves wss"), std::string::npos) << ws.error().message();
}

// Starting at 4 takes four hops to reach 0, one more than the test above uses.
TEST_P(WsInterop, AFourthRedirectIsRefused) {
    auto ws = open("/redirect/4/headers");
    ASSERT_FALSE(ws.has_value());
    EXPECT_EQ(ws.error().kind(), ErrorKind::WebSocket);
    EXPECT_NE(ws.error().message().find("more than 3 redirects"), std::string::npos) << ws.error().message();
}

TEST_P(WsInterop, ThreeFragmentsMakeOneMessage) {
    auto ws = open("/fragments");
    ASSERT_TRUE(ws.has_value()) << ws.error().text();
    auto ev = next_message(*ws);
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    EXPECT_EQ(ev->kind, WsEventKind::Text);
    EXPECT_EQ(ev->data, "alpha-beta-gamma");
}

// 70000 is above 65535, so the frames need the 64-bit length form in both directions.
TEST_P(WsInterop, SeventyKilobyteFramesBothWays) {
    auto ws = open("/big");
    ASSERT_TRUE(ws.has_value()) << ws.error().text();
    auto ev = next_message(*ws);
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    ASSERT_EQ(ev->data.size(), 70000u);
    // The letters repeat every 26 bytes, so byte 25 is 'z' and byte 26 is 'a' again. A lost or
    // shifted piece shows up at its first wrong index. The size check above keeps the loop from
    // passing on short data.
    for (std::size_t i = 0; i < ev->data.size(); ++i) ASSERT_EQ(ev->data[i], static_cast<char>('a' + i % 26)) << i;

    auto echo = open("/echo");
    ASSERT_TRUE(echo.has_value()) << echo.error().text();
    std::string blob(70000, '\0');
    // As 131 is odd, the low byte takes all 256 values before it repeats: 0, 131, then 262 & 0xFF
    // = 6. Such data is not valid UTF-8, so it has to travel as binary.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 131) & 0xFF);
    ASSERT_TRUE(echo->send_binary(blob).has_value());
    auto back = next_message(*echo);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->kind, WsEventKind::Binary);
    EXPECT_EQ(back->data, blob);
}

TEST_P(WsInterop, EchoesTextAndBinary) {
    auto ws = open("/echo");
    ASSERT_TRUE(ws.has_value()) << ws.error().text();
    struct Case {
        bool binary;
        std::string data;
    };
    // Covers an empty message, which must still give an event, multi-byte characters, and zero
    // bytes, which need the explicit length 3. 126 is the first size that no longer fits the short
    // length field, whose limit is 125.
    const std::vector<Case> cases = {{false, "hello"},
                                     {false, ""},
                                     {false, "gr\xc3\xbc\xc3\x9f"},
                                     {true, std::string("\x00\xff\x00", 3)},
                                     {false, std::string(126, 'm')}};
    for (const auto& c : cases) {
        ASSERT_TRUE((c.binary ? ws->send_binary(c.data) : ws->send_text(c.data)).has_value());
        auto ev = next_message(*ws);
        ASSERT_TRUE(ev.has_value()) << ev.error().text();
        EXPECT_EQ(ev->kind, c.binary ? WsEventKind::Binary : WsEventKind::Text);
        EXPECT_EQ(ev->data, c.data);
    }
}

// Reads directly because next_message would drop the pings that are counted here. The test sends
// no pong itself; read has to do that.
TEST_P(WsInterop, AnswersServerPings) {
    auto ws = open("/ping");
    ASSERT_TRUE(ws.has_value()) << ws.error().text();
    std::vector<std::string> pings;
    std::optional<WsEvent> message;
    for (int i = 0; i < 20 && !message; ++i) {
        auto ev = ws->read();
        ASSERT_TRUE(ev.has_value()) << ev.error().text();
        // A time-out would mean that the peer is still waiting for a pong.
        ASSERT_NE(ev->kind, WsEventKind::TimedOut);
        if (ev->kind == WsEventKind::Ping) {
            pings.push_back(ev->data);
        } else {
            // Anything that is not a ping ends the loop; the text check below then decides whether
            // it was the right message.
            message = *ev;
        }
    }
    // The server sends "pongs 3" only after each of its pings was answered.
    EXPECT_EQ(pings, (std::vector<std::string>{"hb0", "hb1", "hb2"}));
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->data, "pongs 3");
}

TEST_P(WsInterop, SilenceGivesTimeOutsAndKeepsTheConnection) {
    // The server pings every 0.3 s and would drop a client that stopped answering.
    start({"--ping-interval", "0.3"});
    auto ws = open("/hold");
    ASSERT_TRUE(ws.has_value()) << ws.error().text();
    // Shorter than the ping interval of 300 ms, so the gaps between pings are long enough for a
    // read to time out.
    ws->set_read_timeout(std::chrono::milliseconds(200));
    int timeouts = 0, pings = 0;
    // Goes on until both kinds were seen three times. With 200 ms a read, 300 rounds limit the
    // loop to about a minute.
    for (int i = 0; i < 300 && (timeouts < 3 || pings < 3); ++i) {
        auto ev = ws->read();
        ASSERT_TRUE(ev.has_value()) << ev.error().text();
        // Any other event, a Close above all, means that the connection did not survive the
        // silence.
        ASSERT_TRUE(ev->kind == WsEventKind::TimedOut || ev->kind == WsEventKind::Ping) << static_cast<int>(ev->kind);
        (ev->kind == WsEventKind::TimedOut ? timeouts : pings) += 1;
    }
    EXPECT_GE(timeouts, 3);
    EXPECT_GE(pings, 3);
    ASSERT_TRUE(ws->is_open());
    // Shows that the connection still works in both directions, which is_open alone could not
    // prove.
    ASSERT_TRUE(ws->send_text("release").has_value());
    ws->set_read_timeout(kReadTimeout);
    auto ev = next_message(*ws);
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    EXPECT_EQ(ev->data, "released");
}

// The code is optional to match the event's field; the query tells the peer what to close with.
struct ServerCloseCase {
    const char* query;
    std::optional<std::uint16_t> code;
    const char* reason;
};

// A plus sign in the query stands for a space, so going+away is reported as "going away".
TEST_P(WsInterop, ReportsTheServersCloseCodeAndReason) {
    const std::vector<ServerCloseCase> cases = {
        {"?code=1000", 1000, ""},
        {"?code=1001&reason=going+away", 1001, "going away"},
        {"?code=4001&reason=stale+session", 4001, "stale session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto ws = open(std::string("/close") + c.query);
        ASSERT_TRUE(ws.has_value()) << ws.error().text();
        auto ev = next_message(*ws);
        ASSERT_TRUE(ev.has_value()) << ev.error().text();
        EXPECT_EQ(ev->kind, WsEventKind::Close);
        EXPECT_EQ(ev->close_code, c.code);
        EXPECT_EQ(ev->data, c.reason);
        EXPECT_FALSE(ws->is_open());
        // Closing again after the server's close is no error, so callers need not check is_open
        // first. Reading again is one.
        EXPECT_TRUE(ws->close().has_value());
        auto after = ws->read();
        ASSERT_FALSE(after.has_value());
        EXPECT_NE(after.error().message().find("closed"), std::string::npos);
    }
}

// What the peer prints for the close: the code, a space and the reason. With an empty reason the
// line ends in that space.
struct ClientCloseCase {
    std::optional<std::uint16_t> code;
    const char* reason;
    const char* reported;
};

TEST_P(WsInterop, ServerSeesTheClientsCloseCode) {
    // 1005 is how the server reports a Close frame that carried no code.
    const std::vector<ClientCloseCase> cases = {
        {std::nullopt, "", "CLOSED 1005 "},
        {1000, "", "CLOSED 1000 "},
        {4002, "bye now", "CLOSED 4002 bye now"},
    };
    // Every case opens a new connection to the same peer, so each report has to be read before the
    // next case or the lines would get out of step.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        auto ws = open("/report-close");
        ASSERT_TRUE(ws.has_value()) << ws.error().text();
        const auto st = ws->close(c.code, c.reason);
        EXPECT_TRUE(st.has_value()) << st.error().text();
        EXPECT_FALSE(ws->is_open());
        EXPECT_EQ(m_peer->read_line(), c.reported);
    }
}

// Close code 1005 is reserved and may not be sent, and a reason has no place in the frame without
// a code. Control payloads end at 125 bytes: 124 of reason plus 2 of code make 126, as does the
// ping. The text is not valid UTF-8.
TEST_P(WsInterop, RefusesBadCloseArgumentsAndStaysOpen) {
    auto ws = open("/echo");
    ASSERT_TRUE(ws.has_value()) << ws.error().text();
    EXPECT_FALSE(ws->close(1005).has_value());
    EXPECT_FALSE(ws->close(std::nullopt, "reason without code").has_value());
    EXPECT_FALSE(ws->close(1000, std::string(124, 'r')).has_value());
    EXPECT_FALSE(ws->send_text("\xff").has_value());
    EXPECT_FALSE(ws->send_ping(std::string(126, 'p')).has_value());
    ASSERT_TRUE(ws->is_open());
    // The first message to come back must be this one, so none of the refused calls disturbed the
    // connection.
    ASSERT_TRUE(ws->send_text("still here").has_value());
    auto ev = next_message(*ws);
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    EXPECT_EQ(ev->data, "still here");
}

// The generator gives each run a readable suffix, ws or wss, instead of an index.
INSTANTIATE_TEST_SUITE_P(Transport, WsInterop, ::testing::Values(false, true), [](const auto& param_info) {
    return param_info.param ? std::string("wss") : std::string("ws");
});

// TLS checks that need their own server certificate or trust settings.
class WssTrust : public ::testing::Test {
protected:
    // Returns the key error instead of asserting, because the fatal gtest assertions work only in
    // functions that return void. The host goes into the URL and is what the certificate is
    // checked against; the Host header always says 127.0.0.1.
    Result<WebSocket> connect(const std::string& host, int port, const std::string& ca_file) {
        auto key = make_websocket_key();
        if (!key) return std::unexpected(key.error());
        WebSocketOptions options;
        options.ca_file = ca_file;
        options.connect_timeout = std::chrono::seconds(15);
        const std::string url = "wss://" + host + ":" + std::to_string(port) + "/echo";
        return WebSocket::connect(url, upgrade_headers(port, *key), options);
    }

    TestPki m_pki;
};

// The other tests connect by address; this one uses a name, so the certificate has to match
// localhost.
TEST_F(WssTrust, HostNameVerifiedWithSni) {
    auto peer = test::start_peer("ws_peer.py", {}, &m_pki);
    auto ws = connect("localhost", peer->port(), m_pki.ca());
    ASSERT_TRUE(ws.has_value()) << ws.error().text();
    ASSERT_TRUE(ws->send_text("over tls").has_value());
    auto ev = ws->read();
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    EXPECT_EQ(ev->data, "over tls");
}

// When system_roots is set, other_ca is ignored.
struct TrustCase {
    const char* name;
    const char* cert;  // what the server presents
    const char* host;
    bool other_ca;  // trust the wrong CA
    bool system_roots;
    const char* error_part;
};

// The first two cases fail because the issuer is not trusted. The last two trust the right CA, so
// only the name or the address can be the reason, and each has its own error text.
TEST_F(WssTrust, RefusesCertificatesItCannotTrust) {
    const std::vector<TrustCase> cases = {
        {"untrusted CA", "server", "127.0.0.1", true, false, "certificate verify failed"},
        {"system roots do not know the test CA", "server", "127.0.0.1", false, true, "certificate verify failed"},
        {"certificate for another host name", "wrong-host", "localhost", false, false, "hostname mismatch"},
        {"certificate without our address", "wrong-host", "127.0.0.1", false, false, "IP address mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The certificate is fixed when the peer starts, so each case needs its own; it ends with
        // the loop pass.
        auto peer = test::start_peer("ws_peer.py", {}, &m_pki, c.cert);
        const std::string ca = c.system_roots ? std::string() : c.other_ca ? m_pki.other_ca() : m_pki.ca();
        auto ws = connect(c.host, peer->port(), ca);
        ASSERT_FALSE(ws.has_value());
        EXPECT_EQ(ws.error().kind(), ErrorKind::WebSocket);
        EXPECT_NE(ws.error().message().find(c.error_part), std::string::npos) << ws.error().message();
    }
}

}  // namespace
}  // namespace ambrel::net
