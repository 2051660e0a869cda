// The HTTP client against a loopback server that hands back the raw bytes it received.
#include "core/net/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include <set>
#include <thread>

#include "tests/net/net_peers.hpp"

namespace ambrel::net {
namespace {

// 45 characters repeated 200 times, 9000 bytes in all. The decoding tests compare response bodies
// with it, so the text the peer serves under /encoded/ has to stay identical.
const std::string kText = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "The quick brown fox jumps over the lazy dog. ";
    return s;
}();

struct RawRequest {
    std::vector<std::string> lines;  // request line and header lines
    std::string body;
};

// Cuts the text at its first blank line: a request line, "A: 1", a blank line and "hi" give two
// lines and the body "hi". Without a blank line everything counts as head and the body stays
// empty.
RawRequest split_request(const std::string& raw) {
    RawRequest out;
    const auto end = raw.find("\r\n\r\n");
    std::string_view head(raw.data(), end == std::string::npos ? raw.size() : end);
    while (!head.empty()) {
        const auto eol = head.find("\r\n");
        out.lines.emplace_back(head.substr(0, eol));
        head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    }
    if (end != std::string::npos) out.body = raw.substr(end + 4);
    return out;
}

// Returns every match in order, so a test can tell a header sent twice from one sent once. A
// header without a value yields an empty string, which differs from the empty list for an absent
// one.
std::vector<std::string> header_values(const RawRequest& r, std::string_view name) {
    std::vector<std::string> out;
    // Index 0 is the request line, which could hold a colon in its target.
    for (std::size_t i = 1; i < r.lines.size(); ++i) {
        const auto colon = r.lines[i].find(':');
        if (colon != std::string::npos && iequals(std::string_view(r.lines[i]).substr(0, colon), name)) {
            std::string_view v = std::string_view(r.lines[i]).substr(colon + 1);
            if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            out.emplace_back(v);
        }
    }
    return out;
}

// SetUp starts a new peer process for each test, so nothing the peer remembers carries over
// between tests.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override { m_peer = test::start_peer("http_peer.py"); }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_peer->port()) + path;
    }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(m_peer->port()); }

    static HttpClientOptions options() {
        HttpClientOptions o;
        o.connect_timeout = std::chrono::seconds(10);
        o.request_timeout = std::chrono::seconds(20);
        return o;
    }

    // The peer answers /echo with the request as it arrived, so the response body is parsed as a
    // request. A failure is recorded without stopping, since a gtest ASSERT cannot be used in a
    // function that returns a value; the caller then gets an empty request.
    RawRequest echo(HttpClient& client, HttpMethod method, const Headers& headers, std::string_view body = {}) {
        auto r = client.send(method, url("/echo"), headers, body);
        EXPECT_TRUE(r.has_value()) << r.error().text();
        if (!r) return {};
        EXPECT_EQ(r->status, 200);
        return split_request(r->body);
    }

    std::unique_ptr<test::PeerProcess> m_peer;
};

TEST_F(HttpClientTest, SendsTheCallersHeadersInOrderAndNothingElse) {
    HttpClient client(options());
    // The client adds this line itself, together with Host, and Content-Length on POST and PUT; no
    // row passes any of them.
    const std::string ua = "User-Agent: " + std::string(kBrowserUserAgent);
    // The empty token must reach the wire as a bare name and colon. libcurl takes a header line of
    // that form as an order to drop the header, so it has to be handed over in another form.
    const Headers browser = {
        {"Accept", "text/html"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Sec-CH-UA", "\"Not(A:Brand\";v=\"99\""},
        {"X-CSRF-Token", ""},
        {"Sec-Fetch-Site", "none"},
        {"Upgrade-Insecure-Requests", "1"},
    };
    struct Case {
        const char* name;
        HttpMethod method;
        Headers headers;
        std::string body;
        std::vector<std::string> lines;
    };
    // Line lists are compared whole, which also catches headers libcurl adds by itself, such as
    // Accept, or a form Content-Type on a POST. Content-Length counts body bytes: {"a":1} is 7. An
    // empty POST still announces 0, while the DELETE with no body sends no length.
    const std::vector<Case> cases = {
        {"GET without headers", HttpMethod::Get, {}, "", {"GET /echo HTTP/1.1", host(), ua}},
        {"GET with browser headers",
         HttpMethod::Get,
         browser,
         "",
         {"GET /echo HTTP/1.1", host(), ua, "Accept: text/html", "Accept-Language: en-US,en;q=0.9",
          "Sec-CH-UA: \"Not(A:Brand\";v=\"99\"", "X-CSRF-Token:", "Sec-Fetch-Site: none",
          "Upgrade-Insecure-Requests: 1"}},
        {"POST with a JSON body",
         HttpMethod::Post,
         {{"Content-Type", "application/json; charset=UTF-8"}, {"Accept", "*/*"}},
         "{\"a\":1}",
         {"POST /echo HTTP/1.1", host(), ua, "Content-Type: application/json; charset=UTF-8", "Accept: */*",
          "Content-Length: 7"}},
        {"POST without a content type",
         HttpMethod::Post,
         {},
         "hello",
         {"POST /echo HTTP/1.1", host(), ua, "Content-Length: 5"}},
        {"POST with an empty body",
         HttpMethod::Post,
         {{"X-Requested-With", "XMLHttpRequest"}},
         "",
         {"POST /echo HTTP/1.1", host(), ua, "X-Requested-With: XMLHttpRequest", "Content-Length: 0"}},
        {"PUT",
         HttpMethod::Put,
         {{"Content-Type", "application/json"}},
         "[]",
         {"PUT /echo HTTP/1.1", host(), ua, "Content-Type: application/json", "Content-Length: 2"}},
        {"DELETE",
         HttpMethod::Delete,
         {{"Content-Type", "application/json"}},
         "",
         {"DELETE /echo HTTP/1.1", host(), ua, "Content-Type: application/json"}},
    };
    // One client serves all the rows, so a header or body left over from one request would show up
    // in the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto raw = echo(client, c.method, c.headers, c.body);
        EXPECT_EQ(raw.lines, c.lines);
        EXPECT_EQ(raw.body, c.body);
    }
}

TEST_F(HttpClientTest, LargeBodyGoesWithoutExpectContinue) {
    HttpClient client(options());
    // 2 MiB is enough for libcurl to send Expect: 100-continue by default and hold the body back
    // until the server agrees or a wait runs out.
    const std::string body(2 << 20, 'z');
    const auto raw = echo(client, HttpMethod::Post, {{"Content-Type", "text/plain"}}, body);
    EXPECT_TRUE(header_values(raw, "Expect").empty());
    EXPECT_EQ(header_values(raw, "Content-Length"), (std::vector<std::string>{std::to_string(body.size())}));
    EXPECT_EQ(raw.body, body);
}

TEST_F(HttpClientTest, RefusesHeadersThatWouldSplitTheRequest) {
    HttpClient client(options());
    // The first case would otherwise go out as two header lines. The last needs the explicit
    // length 3, since a plain literal would end at the NUL and arrive as "a".
    for (const Headers& bad : {Headers{{"X-A", "1\r\nX-Injected: 1"}}, Headers{{"Bad Name", "v"}},
                               Headers{{"X-A", std::string("a\0b", 3)}}}) {
        auto r = client.get(url("/echo"), bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    }
    // The client is still usable afterwards.
    EXPECT_TRUE(client.get(url("/echo"), {}).has_value());
}

TEST_F(HttpClientTest, ReportsSetCookieHeadersInOrder) {
    HttpClient client(options());
    // The percent codes decode to "sid=abc; Path=/", "theme=dark" and "sid=xyz; HttpOnly". The
    // name sid occurs twice, and the list must keep both with their attributes instead of merging
    // them.
    auto r = client.get(url("/set-cookie?c=sid%3Dabc%3B+Path%3D%2F&c=theme%3Ddark&c=sid%3Dxyz%3B+HttpOnly"), {});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->set_cookies, (std::vector<std::string>{"sid=abc; Path=/", "theme=dark", "sid=xyz; HttpOnly"}));
}

TEST_F(HttpClientTest, OwnCookieStoreAddsASecondCookieHeader) {
    HttpClient client(options());
    const auto before = echo(client, HttpMethod::Get, {{"Cookie", "jar=1"}});
    EXPECT_EQ(header_values(before, "Cookie"), (std::vector<std::string>{"jar=1"}));

    ASSERT_TRUE(client.get(url("/set-cookie?c=sid%3Dabc%3B+Path%3D%2F&c=theme%3Ddark"), {}).has_value());
    const auto after = echo(client, HttpMethod::Get, {{"Cookie", "jar=1"}});
    const auto cookies = header_values(after, "Cookie");
    ASSERT_EQ(cookies.size(), 2u);
    // The store's own header, whatever order it lists its pairs in, and the caller's.
    const auto own_index = cookies[0] == "jar=1" ? 1 : 0;
    // A set makes the comparison independent of the order of the pairs. The loop splits at
    // semicolons and trims leading spaces: "sid=abc; theme=dark" gives "sid=abc", then
    // "theme=dark".
    std::set<std::string> pairs;
    std::string_view own = cookies[static_cast<std::size_t>(own_index)];
    while (!own.empty()) {
        const auto semi = own.find(';');
        std::string_view pair = own.substr(0, semi);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        pairs.emplace(pair);
        own = semi == std::string_view::npos ? std::string_view() : own.substr(semi + 1);
    }
    EXPECT_EQ(pairs, (std::set<std::string>{"sid=abc", "theme=dark"}));
    EXPECT_EQ(cookies[static_cast<std::size_t>(1 - own_index)], "jar=1");
}

TEST_F(HttpClientTest, CookiesSetOnARedirectAreKept) {
    HttpClient client(options());
    auto r = client.get(url("/redirect-cookie"), {});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->url, url("/echo"));
    EXPECT_TRUE(r->set_cookies.empty());  // only the final response's are reported
    // The cookie came with the redirect itself and must already be sent on the hop that follows
    // it.
    EXPECT_EQ(header_values(split_request(r->body), "Cookie"), (std::vector<std::string>{"via=redirect"}));
}

TEST_F(HttpClientTest, DecodesContentCodings) {
    HttpClient client(options());
    // The caller names the codings in its own header and still must get the decoded body; in
    // libcurl a hand-written Accept-Encoding header does not switch decoding on.
    for (const char* coding : {"gzip", "deflate", "br", "zstd"}) {
        SCOPED_TRACE(coding);
        auto r = client.get(url(std::string("/encoded/") + coding), {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->body, kText);
    }
    // The caller's Accept-Encoding goes out once, as given.
    const auto raw = echo(client, HttpMethod::Get, {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    EXPECT_EQ(header_values(raw, "Accept-Encoding"), (std::vector<std::string>{"gzip, deflate, br, zstd"}));
}

TEST_F(HttpClientTest, FollowsFiveRedirectsButNotSix) {
    HttpClient client(options());
    // The number in the path counts the hops left: /redirect/5 takes five to reach /redirect/0,
    // which answers 200 and whose url is the one reported.
    auto five = client.get(url("/redirect/5"), {});
    ASSERT_TRUE(five.has_value()) << five.error().text();
    EXPECT_EQ(five->status, 200);
    EXPECT_EQ(five->body, "arrived");
    EXPECT_EQ(five->url, url("/redirect/0"));
    EXPECT_EQ(five->set_cookies, (std::vector<std::string>{"final=1; Path=/"}));

    // One hop too many ends in an error, not in the last redirect handed back as a response.
    auto six = client.get(url("/redirect/6"), {});
    ASSERT_FALSE(six.has_value());
    EXPECT_EQ(six.error().kind(), ErrorKind::Http);
    EXPECT_NE(six.error().message().find("redirects"), std::string::npos) << six.error().message();
}

TEST_F(HttpClientTest, ASlowAnswerTimesOut) {
    auto opts = options();
    opts.request_timeout = std::chrono::milliseconds(300);
    HttpClient client(opts);
    auto r = client.get(url("/slow"), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

TEST_F(HttpClientTest, ErrorStatusesAreResponsesThatConvertToErrors) {
    HttpClient client(options());
    for (int code : {400, 403, 404, 500, 503}) {
        SCOPED_TRACE(code);
        const std::string u = url("/status/" + std::to_string(code));
        auto r = client.get(u, {});
        // A completed exchange is a value whatever its status. A caller that wants an error for a
        // 404 builds it with status_error, whose text carries the status, the url and the body.
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->status, code);
        EXPECT_FALSE(r->success());
        EXPECT_EQ(status_error(*r).text(),
                  "HTTP error: HTTP " + std::to_string(code) + " from " + u + ": status body " + std::to_string(code));
    }
    auto ok = client.get(url("/status/204"), {});
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(ok->success());
}

TEST_F(HttpClientTest, ReusesTheConnection) {
    HttpClient client(options());
    // The body of /conn identifies the connection, so three equal answers leave one element. The
    // POST in between checks that changing the method does not cost the connection either.
    std::set<std::string> connections;
    for (int i = 0; i < 3; ++i) {
        auto r = client.get(url("/conn"), {});
        ASSERT_TRUE(r.has_value()) << r.error().text();
        connections.insert(r->body);
        ASSERT_TRUE(client.post(url("/echo"), {}, "x").has_value());
    }
    EXPECT_EQ(connections.size(), 1u);
}

TEST_F(HttpClientTest, IsSafeToShareBetweenThreads) {
    HttpClient client(options());
    constexpr int kThreads = 4, kRequests = 10;
    // One counter per thread: no two threads touch the same element, and the vector is read after
    // the joins, so no lock is needed.
    std::vector<int> matched(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and outlives them, since they are joined before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                const std::string tag = std::to_string(t) + "-" + std::to_string(i);
                auto r = client.post(url("/echo"), {{"X-Tag", tag}}, tag);
                // The tag is unique to the request and travels in both header and body, so an
                // answer given to the wrong thread is not counted.
                if (r && header_values(split_request(r->body), "X-Tag") == std::vector<std::string>{tag} &&
                    split_request(r->body).body == tag) {
                    ++matched[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(matched, std::vector<int>(kThreads, kRequests));
}

// A second connection to the same site shares the cookie store, not the line: its request
// runs while the first client waits for a slow answer, and carries the cookies either got.
TEST_F(HttpClientTest, AnotherConnectionSharesCookiesButNotTheWait) {
    auto opts = options();
    // /slow must outlast this limit, as the test expects a timeout at the end. The limit also
    // leaves the second client time to finish its echo while the first still waits.
    opts.request_timeout = std::chrono::milliseconds(3000);
    HttpClient first(opts);
    ASSERT_TRUE(first.get(url("/set-cookie?c=sid%3Dabc%3B+Path%3D%2F"), {}).has_value());
    const auto second = first.another_connection();
    auto slow = std::async(std::launch::async, [&] { return first.get(url("/slow"), {}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first is on the wire
    const auto seen = echo(*second, HttpMethod::Get, {});
    // A zero wait just polls the future: still pending means the second request finished while the
    // first was held up. On one shared connection the echo would have queued behind it.
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "waited for the slow answer";
    EXPECT_EQ(header_values(seen, "Cookie"), (std::vector<std::string>{"sid=abc"}));
    // A cookie the second one receives, the first sends too.
    ASSERT_TRUE(second->get(url("/set-cookie?c=theme%3Ddark%3B+Path%3D%2F"), {}).has_value());
    // get() blocks until the slow request is over, so the first client is idle before this thread
    // uses it again.
    EXPECT_FALSE(slow.get().has_value());  // timed out
    const auto cookies = header_values(echo(first, HttpMethod::Get, {}), "Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_NE(cookies[0].find("theme=dark"), std::string::npos) << cookies[0];
    EXPECT_NE(first.get(url("/conn"), {})->body, second->get(url("/conn"), {})->body);
}

// Every way a request can end says what became of it: never sent, refused (4xx, with the
// status), answered with an error (5xx), or sent without an answer.
TEST_F(HttpClientTest, FailuresSayWhatBecameOfTheRequest) {
    auto opts = options();
    opts.request_timeout = std::chrono::milliseconds(300);
    HttpClient client(opts);
    HttpClient nowhere(opts);
    struct Case {
        const char* what;
        Result<HttpResponse> got;
        Delivery delivery;
        std::optional<long> code;
    };
    // Turns a response without success into the error a caller would build from it and passes
    // transport errors through, so that the loop can read each row as an error.
    const auto status = [](Result<HttpResponse> r) -> Result<HttpResponse> {
        if (!r || r->success()) return r;
        return std::unexpected(status_error(*r));
    };
    // After a timeout the server may or may not have acted, hence Unknown. A failed connect and a
    // header rejected beforehand are both NotSent, since nothing of the request went out. A code
    // is present just where a status came back. The requests run in row order while the array is
    // built.
    const Case cases[] = {
        {"refused", status(client.get(url("/status/403"), {})), Delivery::Refused, 403},
        {"error answer", status(client.get(url("/status/503"), {})), Delivery::Failed, 503},
        {"no answer", client.get(url("/slow"), {}), Delivery::Unknown, std::nullopt},
        {"nothing listening", nowhere.get("http://127.0.0.1:1/x", {}), Delivery::NotSent, std::nullopt},
        {"bad header", client.get(url("/echo"), {{"X-A", "1\r\nX-B: 2"}}), Delivery::NotSent, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.got.has_value());
        EXPECT_EQ(c.got.error().delivery(), c.delivery) << c.got.error().text();
        EXPECT_EQ(c.got.error().code(), c.code);
    }
}

TEST_F(HttpClientTest, NothingListeningIsATransportError) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the system picks a free port. getsockname reads which one, and
    // closing the socket leaves that port with nobody listening.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    HttpClient client(options());
    auto r = client.get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    EXPECT_NE(r.error().message().find("127.0.0.1"), std::string::npos) << r.error().message();
}

class HttpsTest : public ::testing::Test {
protected:
    static HttpClientOptions options(const std::string& ca) {
        HttpClientOptions o;
        o.connect_timeout = std::chrono::seconds(10);
        o.request_timeout = std::chrono::seconds(20);
        o.ca_file = ca;
        return o;
    }
    // Peers get a pointer to this and are local to the test bodies, so they are gone before it is
    // destroyed.
    test::TestPki m_pki;
};

TEST_F(HttpsTest, TrustedCertificateWorksByNameAndAddress) {
    auto peer = test::start_peer("http_peer.py", {}, &m_pki);
    HttpClient client(options(m_pki.ca()));
    // Certificates list IP addresses and DNS names as separate kinds of entry, so one form working
    // says nothing about the other.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto r = client.get("https://" + std::string(host) + ":" + std::to_string(peer->port()) + "/encoded/gzip", {});
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->body, kText);
    }
}

TEST_F(HttpsTest, UntrustedCertificatesAreRefused) {
    struct Case {
        const char* name;
        const char* cert;
        const char* host;
        bool other_ca;
        bool system_roots;
    };
    // The first two rows fail on the issuer, which the chosen roots do not include. The other two
    // trust the issuer and fail because the certificate does not cover the host asked for.
    const std::vector<Case> cases = {
        {"untrusted CA", "server", "127.0.0.1", true, false},
        {"system roots do not know the test CA", "server", "localhost", false, true},
        {"certificate for another host", "wrong-host", "localhost", false, false},
        {"certificate without our address", "wrong-host", "127.0.0.1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = test::start_peer("http_peer.py", {}, &m_pki, c.cert);
        HttpClient client(options(c.system_roots ? std::string() : c.other_ca ? m_pki.other_ca() : m_pki.ca()));
        auto r = client.get("https://" + std::string(c.host) + ":" + std::to_string(peer->port()) + "/echo", {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Http);
        // Ties the failure to verification, so that a refused connection does not pass for a
        // rejected certificate.
        EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
    }
}

}  // namespace
}  // namespace ambrel::net
