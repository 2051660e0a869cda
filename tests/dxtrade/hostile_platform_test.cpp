// The DXtrade connector against a platform at its worst, over loopback: an order whose
// connection dies unanswered, answers that redirect, a login sent elsewhere, a push channel
// that goes silent and one that floods. Runs in a private user namespace (the keyring).
#include <gtest/gtest.h>
#include <keyutils.h>

#include "core/config/credentials.hpp"
#include "core/dxtrade/connect.hpp"
#include "core/dxtrade/handle.hpp"
#include "tests/net/child_rss.hpp"
#include "tests/net/net_peers.hpp"
#include "tests/userns_guard.hpp"

namespace ambrel::dxtrade {
namespace {

using namespace std::chrono_literals;

// Each call builds a new client, so the counting requests of seen() do not share a connection with
// the handle under test.
std::shared_ptr<net::HttpClient> client() {
    net::HttpClientOptions o;
    o.connect_timeout = 10s;
    o.request_timeout = 20s;
    return std::make_shared<net::HttpClient>(o);
}

// Each test gets its own peer process, so request counts start afresh. The first path segment,
// given as the site, selects how the peer behaves, and seen() asks the peer how many requests
// reached a path.
class HostileHttp : public ::testing::Test {
protected:
    void SetUp() override { m_peer = test::start_peer("http_peer.py"); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_peer->port()); }
    // The handle is built with a ready token, tracking id and account, so these tests need no
    // login.
    DxTradeHandle handle(const std::string& site) const {
        return DxTradeHandle(origin() + "/" + site, "tok-1", "0f8fad5b-d9cb-469f-a165-70867728950e", client(), {},
                             "A1");
    }
    int seen(const std::string& path) const {
        auto r = client()->get(origin() + "/count?path=" + path, {});
        // A failed count request gives -1, which matches neither the 0 nor the 1 the tests expect,
        // so a lost peer cannot pass for an unsent request. The body must start with a number, or
        // stoi throws.
        return r ? std::stoi(r->body) : -1;
    }
    std::unique_ptr<test::PeerProcess> m_peer;
};

// A lost answer does not tell whether the platform acted, so sending again could place the order
// twice. The peer's counts prove the single attempt, and the error must tell the user where to
// look.
TEST_F(HostileHttp, AnOrderWhoseConnectionDiesIsSentOnceAndReportedUnknown) {
    auto h = handle("drop-orders");
    // A request before it leaves a kept-alive connection behind, as in a live session.
    ASSERT_TRUE(h.subscribe_quotes({"ACME"}).has_value());
    // One call makes two requests, prospectiveMetrics and then the order itself; both are counted
    // below.
    auto r = h.place_order("ACME", "BUY", 1, "LIMIT", 10.2, "DAY", std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    EXPECT_NE(r.error().message().find("outcome is unknown"), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("check the orders table (r refreshes)"), std::string::npos);
    // The delivery value gives callers the same fact as the message text, without having to search
    // it.
    EXPECT_EQ(r.error().delivery(), Delivery::Unknown);
    EXPECT_EQ(seen("/drop-orders/api/prospectiveMetrics/orders/single"), 1);
    EXPECT_EQ(seen("/drop-orders/api/orders/single"), 1);

    auto close = h.close_position("P1", "ACME");
    ASSERT_FALSE(close.has_value());
    EXPECT_NE(close.error().message().find("outcome is unknown"), std::string::npos) << close.error().message();
    EXPECT_EQ(close.error().delivery(), Delivery::Unknown);
    EXPECT_EQ(seen("/drop-orders/api/positions/close"), 1);

    auto locate = h.request_short_locate("ACME", 100);
    ASSERT_FALSE(locate.has_value());
    EXPECT_NE(locate.error().message().find("outcome is unknown"), std::string::npos) << locate.error().message();
    EXPECT_EQ(seen("/drop-orders/api/shortlocate/issue"), 1);
    // For the accept, just the failure and the single request are checked, not the wording.
    ASSERT_FALSE(h.accept_short_locate("L1").has_value());
    EXPECT_EQ(seen("/drop-orders/api/shortlocate/accept"), 1);
}

// Clients that follow a 302 commonly repeat a POST as a GET, and the landing page's success would
// then look like an accepted order. The redirect must therefore surface as the error itself, with
// its status, address and body.
TEST_F(HostileHttp, ARedirectedApiRequestIsAnErrorNeverSent) {
    auto h = handle("moved");
    const std::string base = origin() + "/moved";
    auto order = h.place_order("ACME", "BUY", 1, "LIMIT", 10.2, "DAY", std::nullopt, std::nullopt);
    ASSERT_FALSE(order.has_value());
    EXPECT_EQ(order.error().text(), "HTTP error: HTTP 302 from " + base + "/api/orders/single: <html>landing</html>");
    auto cancel = h.cancel_order("A1", "7");
    ASSERT_FALSE(cancel.has_value());
    EXPECT_NE(cancel.error().message().find("HTTP 302"), std::string::npos);
    ASSERT_FALSE(h.close_position("P1", "ACME").has_value());
    ASSERT_FALSE(h.search_symbol("AC").has_value());
    ASSERT_FALSE(h.request_short_locate("ACME", 1).has_value());
    // None of them went on to the landing page.
    EXPECT_EQ(seen("/moved"), 0);
}

class HostileLogin : public HostileHttp {
protected:
    // The base SetUp comes first because origin() needs the peer's port. Clearing the keyring
    // removes credentials left by an earlier test; it empties the user keyring of the current
    // namespace, so main must have entered the private one before.
    void SetUp() override {
        HostileHttp::SetUp();
        keyctl_clear(KEY_SPEC_USER_KEYRING);
        // The key is derived from the same address that the test puts into its config; with
        // another one connect would not find the login.
        ASSERT_TRUE(save_credentials(credential_platform(origin() + "/login-307"), "trader", "secret-pass"));
    }
};

// A 307 asks the client to repeat the request with its method and body, so following it would hand
// the password to the new address. One request at the login path and none at /steal show that it
// stayed put.
TEST_F(HostileLogin, ALoginSentElsewhereTakesNoPasswordAlong) {
    Config c;
    c.broker.base_url = origin() + "/login-307";
    ConnectOptions o;
    o.http_timeout = 10s;
    auto session = connect(c, o);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().kind(), ErrorKind::Http);
    EXPECT_NE(session.error().message().find("HTTP 307"), std::string::npos) << session.error().text();
    EXPECT_EQ(seen("/login-307/api/auth/login"), 1);
    EXPECT_EQ(seen("/steal"), 0);
}

// The scenario in the path selects what the WebSocket peer does after the connection is made.
class HostilePush : public ::testing::Test {
protected:
    void SetUp() override { m_peer = test::start_peer("raw_ws_peer.py"); }
    std::string base(const std::string& scenario) const {
        return "http://127.0.0.1:" + std::to_string(m_peer->port()) + "/" + scenario;
    }
    static PushTimings timings() {
        PushTimings t;
        t.collect_deadline = 300ms;
        t.collect_read_timeout = 1s;
        t.settle_window = 100ms;
        // At 100 ms a read times out well within the 300 ms heartbeat interval that the silent
        // peer announces.
        t.stream_read_timeout = 100ms;
        return t;
    }
    std::unique_ptr<test::PeerProcess> m_peer;
};

// Polls every 20 ms on the steady clock, which changes to the system time do not move. The check
// after the loop catches a condition that came true during the last sleep, and runs the predicate
// once even for a limit of zero.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

TEST_F(HostilePush, ASilentStreamGoesStaleAndComesBack) {
    auto h = handshake(base("silent"), "JSESSIONID=s1", timings());
    ASSERT_TRUE(h.has_value()) << h.error().text();
    EXPECT_EQ(h->heartbeat_interval, 300ms);
    // The socket is moved into the streamer, while the heartbeat interval stays readable in h.
    DxTradeStreamer streamer(std::move(h->socket), timings().stream_read_timeout, h->heartbeat_interval);
    auto started = streamer.start();
    ASSERT_TRUE(started.has_value());
    // Detached because the test ends without waiting for the stream to close.
    started->thread.detach();
    ASSERT_TRUE(started->health);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(started->health->stale());
    // Two intervals of silence; the peer stays quiet for 1.5 s, then sends heartbeats.
    ASSERT_TRUE(eventually([&] { return started->health->stale(); }, 5s));
    // Two intervals are 600 ms; the bound is 100 ms lower because the clock is read after the
    // stream has started.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    ASSERT_TRUE(eventually([&] { return !started->health->stale(); }, 5s));
}

TEST_F(HostilePush, AFloodOfLargeFramesKeepsMemoryBoundedAndTheLatestQuotes) {
    // 75 MB where memory is measured; a little under the sanitizers, which make it slow.
    const int frames = test::kRssMeaningful ? 150 : 20;
    const std::string where = base("flood-" + std::to_string(frames));
    // A child process has a peak memory of its own, unaffected by the other tests. The lambda's
    // result is its exit code, which names the step that failed: 10 handshake, 11 start, 12 no
    // close in time, 20 + i a wrong quote for SYMi.
    const auto run = test::run_in_child(
        [&] {
            auto h = handshake(where, "JSESSIONID=s1", timings());
            if (!h) return 10;
            DxTradeStreamer streamer(std::move(h->socket), 1s, h->heartbeat_interval);
            auto started = streamer.start();
            if (!started) return 11;
            // A loop far slower than the platform: at most 2000 events every 50 ms.
            AppState state;
            bool closed = false;
            // 90 s is less than the 120 s granted to the child, so a stream that does not end is
            // reported as 12 by the loop itself.
            const auto give_up = std::chrono::steady_clock::now() + 90s;
            while (!closed && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(50ms);
                for (int taken = 0; taken < 2000; ++taken) {
                    auto e = started->events.try_recv();
                    if (!e) {
                        // Any error ends this round, but just Closed ends the outer loop;
                        // otherwise the queue is empty for now and is tried again after the next
                        // sleep.
                        closed = e.error() == RecvError::Closed;
                        break;
                    }
                    state.apply(std::move(*e));
                }
            }
            if (!closed) return 12;
            started->thread.join();
            for (int i = 0; i < 8; ++i) {
                const auto q = state.quotes.find("SYM" + std::to_string(i));
                // The expected prices depend on the frame count, 150.25 and 150.75 after 150
                // frames, so a stale quote shows up. Quarters are exact in binary, which makes the
                // comparison with != sound.
                if (q == state.quotes.end() || q->second.bid != frames + 0.25 || q->second.ask != frames + 0.75)
                    return 20 + i;
            }
            return 0;
        },
        120s);
    EXPECT_EQ(run.exit_code, 0);
    // 75 MB of quotes went by; what waits is one quote per symbol.
    if (test::kRssMeaningful) {
        // The limit of 64 MiB lies below the 75 MB sent, so a queue that kept every quote would
        // exceed it.
        EXPECT_LT(run.max_rss_kib, 64 * 1024) << "peak RSS " << run.max_rss_kib << " KiB";
    }
}

}  // namespace
}  // namespace ambrel::dxtrade

// The namespace has to be entered before any test touches the keyring.
int main(int argc, char** argv) { return ambrel::test::run_tests_in_private_user_namespace(argc, argv); }
