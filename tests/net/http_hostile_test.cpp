// The HTTP client against a server that misbehaves: redirects that would carry secrets away,
// answers too large to hold, and a connection that dies after an order was written.
#include <gtest/gtest.h>

#include "core/net/http_client.hpp"
#include "tests/net/child_rss.hpp"
#include "tests/net/net_peers.hpp"

namespace ambrel::net {
namespace {

using namespace std::chrono_literals;

// Each test starts its own peer, so the request counts that seen() reads begin anew.
class HttpHostile : public ::testing::Test {
protected:
    void SetUp() override { m_peer = test::start_peer("http_peer.py"); }

    std::string origin(const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(m_peer->port());
    }
    std::string url(const std::string& path) const { return origin() + path; }
    // The target goes into the query without escaping, so it must not contain an ampersand, which
    // would cut it short.
    std::string to(int code, const std::string& where) const {
        return url("/to?code=" + std::to_string(code) + "&url=" + where);
    }
    // How many requests the peer saw for a path (asked on a connection of its own).
    int seen(const std::string& path) {
        HttpClient counter(options());
        auto r = counter.get(url("/count?path=" + path), {});
        // -1 marks a failed query. No test expects that number, so a failure cannot pass for a
        // count.
        return r ? std::stoi(r->body) : -1;
    }

    static HttpClientOptions options() {
        HttpClientOptions o;
        o.connect_timeout = 10s;
        o.request_timeout = 20s;
        return o;
    }

    std::unique_ptr<test::PeerProcess> m_peer;
};

TEST(RedirectRefusal, TableOfHops) {
    struct Case {
        const char* from;
        const char* to;
        bool secret;
        const char* refusal;  // nullptr: followed
    };
    // An origin is scheme, host and port together: https without a port equals port 443, while
    // port 8443, or https instead of http on the same port 8, is another origin. The scheme rules
    // hold even without a secret: https does not drop to http, not even towards this machine, and
    // plain http may go on to localhost but not to a.test.
    const Case cases[] = {
        {"https://a.test/x", "https://a.test/y", true, nullptr},
        {"https://a.test/x", "https://a.test:443/y", true, nullptr},
        {"http://127.0.0.1:8/x", "https://a.test/y", false, nullptr},
        {"https://a.test/x", "https://b.test/y", false, nullptr},
        {"https://a.test/x", "https://b.test/y", true, "carries credentials"},
        {"https://a.test/x", "https://a.test:8443/y", true, "carries credentials"},
        {"http://127.0.0.1:8/x", "https://127.0.0.1:8/y", true, "carries credentials"},
        {"https://a.test/x", "http://a.test/y", false, "leaves https"},
        {"https://a.test/x", "http://127.0.0.1/y", false, "leaves https"},
        {"http://127.0.0.1/x", "http://a.test/y", false, "plain http only goes to this machine"},
        {"http://127.0.0.1/x", "http://localhost/y", false, nullptr},
        {"https://a.test/x", "ftp://a.test/y", false, "not an http or https address"},
        {"https://a.test/x", "file:///etc/passwd", false, "not an http or https address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        const auto why = redirect_refusal(c.from, c.to, c.secret);
        if (c.refusal == nullptr) {
            EXPECT_FALSE(why.has_value()) << *why;
        } else {
            ASSERT_TRUE(why.has_value());
            EXPECT_NE(why->find(c.refusal), std::string::npos) << *why;
        }
    }
}

TEST_F(HttpHostile, SecretsStayOnTheirOrigin) {
    HttpClient client(options());
    // localhost is the same peer under another name: another origin.
    const std::string elsewhere = origin("localhost") + "/echo";
    for (int code : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(code);
        auto cookie = client.get(to(code, elsewhere), {{"Cookie", "JSESSIONID=s1"}});
        ASSERT_FALSE(cookie.has_value());
        EXPECT_NE(cookie.error().message().find("carries credentials"), std::string::npos) << cookie.error().message();
        auto token = client.get(to(code, elsewhere), {{"X-CSRF-Token", "tok"}});
        ASSERT_FALSE(token.has_value());
        auto password = client.post(to(code, elsewhere), {}, R"({"password":"p"})");
        // 307 and 308 repeat the method and the body, so the password would reach the other
        // origin. 301, 302 and 303 turn the POST into a GET without the body, so nothing is left
        // to hold back.
        if (code == 307 || code == 308) {
            ASSERT_FALSE(password.has_value()) << "a repeated POST would take the password along";
        } else {
            // Browsers go on with a GET that leaves the body behind.
            ASSERT_TRUE(password.has_value()) << password.error().text();
            EXPECT_TRUE(password->body.starts_with("GET /echo ")) << password->body;
            EXPECT_EQ(password->body.find("password"), std::string::npos) << password->body;
        }
    }
    // Five codes with three requests each make 15 redirects. 10 carry a secret header and 2 would
    // repeat the password, which leaves the 3 GETs after 301, 302 and 303. The count has to be
    // taken before the hops below add to it.
    EXPECT_EQ(seen("/echo"), 3);

    // Nothing secret: the hop is followed; on the same origin, secrets may go along.
    auto plain = client.get(to(302, elsewhere), {});
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    EXPECT_EQ(plain->status, 200);
    auto same = client.get(to(302, url("/echo")), {{"Cookie", "JSESSIONID=s1"}});
    ASSERT_TRUE(same.has_value()) << same.error().text();
    EXPECT_EQ(same->status, 200);
}

TEST_F(HttpHostile, ARedirectAnswerIsTheAnswerWhenNotFollowing) {
    HttpClient client(options());
    auto r = client.post(to(302, url("/echo")), {}, "{}", {.follow_redirects = false, .at_most_once = false});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, 302);
    EXPECT_FALSE(r->success());
    // The status alone could not show this: the hop was not taken at all, rather than taken and
    // its answer dropped.
    EXPECT_EQ(seen("/echo"), 0);
}

TEST_F(HttpHostile, BodiesStopAtTheLimit) {
    HttpClient client(options());
    auto fits = client.get(url("/big/15"), {});
    ASSERT_TRUE(fits.has_value()) << fits.error().text();
    // 15 MiB is 15728640 bytes, below the limit of 16777216; the 17 MiB body that follows is above
    // it.
    EXPECT_EQ(fits->body.size(), 15u << 20);

    auto big = client.get(url("/big/17"), {});
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().kind(), ErrorKind::Http);
    EXPECT_NE(big.error().message().find("larger than the 16 MiB limit"), std::string::npos) << big.error().message();
}

TEST_F(HttpHostile, AGzipBombEndsInAnErrorWithinBoundedMemory) {
    // 250 kB on the wire, 256 MiB unpacked: the limit counts what comes out of the decoder.
    const std::string bomb = url("/gzip-bomb");
    // Running the download in a child keeps the memory used by earlier tests out of the measured
    // peak. The lambda's value becomes the exit code: 0 for the expected error, 1 if the body was
    // accepted, 2 for another error.
    const auto run = test::run_in_child(
        [&] {
            HttpClient client(options());
            auto r = client.get(bomb, {{"Accept-Encoding", "gzip"}});
            if (r) return 1;
            return r.error().message().find("larger than the 16 MiB limit") != std::string::npos ? 0 : 2;
        },
        60s);
    EXPECT_EQ(run.exit_code, 0);
    if (test::kRssMeaningful) {
        // 96 MiB leaves room for a 16 MiB body and the process itself, yet lies far below the 256
        // MiB needed by a client that unpacks everything before checking.
        EXPECT_LT(run.max_rss_kib, 96 * 1024) << "peak RSS " << run.max_rss_kib << " KiB";
    }
}

TEST_F(HttpHostile, ARequestThatMustGoOnceIsNotSentAgainOnADeadConnection) {
    HttpClient client(options());
    const std::string order = url("/drop-orders/api/orders/single");
    // A kept-alive connection first, as a pre-check leaves one.
    ASSERT_TRUE(client.post(url("/drop-orders/api/prospectiveMetrics/orders/single"), {}, "{}").has_value());

    // libcurl repeats a request by itself when a reused connection closes before any answer
    // arrives. at_most_once must prevent that, because the server may already have acted on the
    // order, and the written flag tells the caller so.
    auto once = client.exchange(HttpMethod::Post, order, {}, R"({"quantity":1})",
                                {.follow_redirects = false, .at_most_once = true});
    ASSERT_FALSE(once.has_value());
    EXPECT_TRUE(once.error().written);
    // libcurl tried to send it again and was refused the body.
    EXPECT_NE(once.error().error.message().find("closed the connection after the request went out"), std::string::npos)
        << once.error().error.message();
    // The peer counts by path, so the warm-up request on the other path does not add to this.
    EXPECT_EQ(seen("/drop-orders/api/orders/single"), 1);

    // Without a body there is nothing to refuse: a connection of its own.
    auto bodiless = client.exchange(HttpMethod::Post, url("/drop-orders/api/shortlocate/issue"), {}, {},
                                    {.follow_redirects = false, .at_most_once = true});
    ASSERT_FALSE(bodiless.has_value());
    EXPECT_TRUE(bodiless.error().written);
    EXPECT_EQ(seen("/drop-orders/api/shortlocate/issue"), 1);

    // The fault this guards against: on the kept-alive connection libcurl sends it twice.
    ASSERT_TRUE(client.post(url("/drop-orders/api/prospectiveMetrics/orders/single"), {}, "{}").has_value());
    auto reused = client.exchange(HttpMethod::Post, order, {}, R"({"quantity":1})",
                                  {.follow_redirects = false, .at_most_once = false});
    ASSERT_FALSE(reused.has_value());
    // One from the first attempt plus two from this call, where at_most_once is off. A total of 2
    // would mean that the repeat no longer happens in this setup, and the count of 1 above would
    // then prove little.
    EXPECT_EQ(seen("/drop-orders/api/orders/single"), 3);

    // Nothing listening: the request never went out.
    HttpClient lonely(options());
    auto never = lonely.exchange(HttpMethod::Post, "http://127.0.0.1:1/api/orders/single", {}, "{}",
                                 {.follow_redirects = false, .at_most_once = true});
    ASSERT_FALSE(never.has_value());
    // With written false the order cannot have reached a server, so sending it again cannot create
    // a duplicate.
    EXPECT_FALSE(never.error().written);
}

class HttpsHostile : public ::testing::Test {
protected:
    test::TestPki m_pki;
};

TEST_F(HttpsHostile, NoHopLeavesHttps) {
    auto peer = test::start_peer("http_peer.py", {}, &m_pki);
    HttpClientOptions o;
    o.ca_file = m_pki.ca();
    o.connect_timeout = 10s;
    o.request_timeout = 20s;
    HttpClient client(o);
    const std::string base = "https://127.0.0.1:" + std::to_string(peer->port());
    // The request carries no secret and stays on the same host, so the change of scheme is what
    // must be refused. The peer speaks TLS on that port, so actually following the hop would fail
    // with a different message.
    auto r = client.get(base + "/to?code=302&url=http://127.0.0.1:" + std::to_string(peer->port()) + "/echo", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("leaves https"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace ambrel::net
