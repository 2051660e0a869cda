// The platform logic without sockets: requests in, answers and push frames out.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <map>
#include <regex>

#include "tools/dxsim/atmosphere.hpp"
#include "tools/dxsim/demo_scenario.hpp"
#include "tools/dxsim/platform.hpp"

namespace ambrel::dxsim {
namespace {

// Time is an argument of the platform calls, so the tests choose it and move it by adding to this
// value; nothing has to wait.
constexpr std::int64_t kNow = 1'700'000'000'000;

struct SentFrame {
    std::uint64_t connection;
    std::string text;
    std::string kind;
};

// Takes the place of the socket layer and keeps what the platform sends, in order and for all
// connections together. Tests clear frames before an action to see only what that action caused.
class RecordingTransport : public PushTransport {
public:
    void send_frame(std::uint64_t connection, std::string frame, std::string_view kind) override {
        // The kind is copied because a string_view does not own its characters, and the record
        // outlives the call.
        frames.push_back({connection, std::move(frame), std::string(kind)});
    }
    // Only noted: frames sent to this connection later would still be recorded.
    void close_push(std::uint64_t connection) override { closed.push_back(connection); }

    // The message types of every frame sent to a connection, frame by frame.
    std::vector<std::vector<std::string>> types(std::uint64_t connection) const {
        std::vector<std::vector<std::string>> out;
        for (const auto& f : frames) {
            if (f.connection != connection || f.kind != "push") continue;
            std::vector<std::string> kinds;
            // Requiring accountId right after the type counts message envelopes and not a "type"
            // field deeper in a payload. The raw string needs its own delimiter, since the pattern
            // contains a closing parenthesis followed by a quote, which would end a plain one.
            static const std::regex type_re(R"re(\{"type":"([A-Z_]+)","accountId")re");
            for (std::sregex_iterator it(f.text.begin(), f.text.end(), type_re), end; it != end; ++it) {
                kinds.push_back((*it)[1]);
            }
            // A push frame without a match still adds an empty list, so the size of the result is
            // the number of push frames.
            out.push_back(kinds);
        }
        return out;
    }

    std::vector<SentFrame> frames;
    std::vector<std::uint64_t> closed;
};

class PlatformTest : public ::testing::Test {
protected:
    PlatformTest() : platform(scenario(), options(), faults, transport, kNow) {}

    static sim::Scenario scenario() { return sim::parse_scenario(kDemoScenario, "demo").value(); }
    static PlatformOptions options() {
        PlatformOptions o;
        o.tick_ms = 0;
        return o;
    }

    // What a browser would hold for one session. Tests copy a working client and spoil one field
    // to see which check refuses it.
    struct Client {
        std::string cookie;
        std::string csrf;
        std::string tracking_id;
        std::uint64_t connection = 0;
    };

    // The flags leave a header out altogether, while an empty or wrong value in the client is
    // still sent; so a missing token and a wrong one are separate cases. The cookie header is
    // dropped when the client has no cookie.
    HttpRequest request(const std::string& method, const std::string& target, const Client& c, std::string body = {},
                        bool csrf = true, bool tracking = true) {
        HttpRequest r;
        r.method = method;
        r.target = target;
        const auto q = target.find('?');
        // Without a question mark find gives npos, and substr(0, npos) is the whole target.
        // "/api/suggest?text=A" becomes the path "/api/suggest" and the query "text=A".
        r.path = target.substr(0, q);
        r.query = q == std::string::npos ? "" : target.substr(q + 1);
        if (!c.cookie.empty()) r.headers.emplace_back("Cookie", "JSESSIONID=" + c.cookie);
        if (csrf) r.headers.emplace_back("X-CSRF-Token", c.csrf);
        if (tracking) r.headers.emplace_back("X-Atmosphere-tracking-id", c.tracking_id);
        r.body = std::move(body);
        return r;
    }

    static std::string cookie_of(const HttpResponse& r) {
        for (const auto& [k, v] : r.headers) {
            // "JSESSIONID=" has 11 characters. In "JSESSIONID=abc; Path=/" the semicolon is at 14,
            // so 14 - 11 = 3 characters are taken: "abc".
            if (k == "Set-Cookie" && v.starts_with("JSESSIONID=")) return v.substr(11, v.find(';') - 11);
        }
        return {};
    }

    // Follows the browser's order: the landing page gives a cookie and a token, and the login is
    // posted with both. The cookie is then taken again from the login's answer, while the token
    // from the landing page stays in use.
    Client login(const std::string& user = "demo", const std::string& password = "demo-pass") {
        Client c;
        const auto landing = platform.handle(request("GET", "/", c), kNow);
        c.cookie = cookie_of(landing);
        const auto at = landing.body.find("content=\"");
        // The token runs from just after content=", 9 characters long, to the next quote. With the
        // match at 100 and the closing quote at 141 the length is 141 - 100 - 9 = 32. The first
        // content attribute of the page must therefore be the token's.
        c.csrf = landing.body.substr(at + 9, landing.body.find('"', at + 9) - at - 9);
        const auto answer = platform.handle(
            request("POST", "/api/auth/login", c, R"({"password":")" + password + R"(","username":")" + user + R"("})"),
            kNow);
        // An ASSERT would not compile here, as it returns without a value from a function that has
        // to return a Client.
        EXPECT_NE(answer.body.find("\"successful\":true"), std::string::npos) << answer.body;
        c.cookie = cookie_of(answer);
        return c;
    }

    // The upgrade asks with tracking id 0 and without the token and tracking headers; the decision
    // carries the assigned id, which later requests need. push_opened takes that same decision, so
    // the check has to come first.
    void open_push(Client& c, std::uint64_t connection) {
        HttpRequest r = request("GET",
                                "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Transport=websocket"
                                "&X-Atmosphere-TrackMessageSize=true&X-atmo-protocol=true",
                                c, {}, false, false);
        const auto d = platform.check_upgrade(r, kNow);
        ASSERT_FALSE(d.refusal.has_value());
        c.tracking_id = d.tracking_id;
        c.connection = connection;
        platform.push_opened(connection, d, kNow);
    }

    // Members are built in the order of declaration: faults and transport must stand before
    // platform, whose constructor receives them, and they are destroyed after it.
    FaultPlan faults;
    RecordingTransport transport;
    Platform platform;
};

TEST_F(PlatformTest, EachEndpointAsksForWhatItNeeds) {
    Client c = login();
    open_push(c, 1);
    // The copies are made after open_push, so each has a valid tracking id and differs from c in
    // one field only.
    Client no_cookie = c;
    no_cookie.cookie.clear();
    Client bad_csrf = c;
    bad_csrf.csrf = "x";
    Client bad_tracking = c;
    bad_tracking.tracking_id = "0";
    struct Case {
        std::string name;
        HttpRequest request;
        int status;
    };
    const std::string switch_path = "/api/accounts/switch?accountId=DX-PAPER-01";
    // Switching accounts works without a tracking id, while suggest insists on one. The cookie is
    // checked before the path is looked up: an unknown path gives 404 to a session but 403 without
    // a cookie.
    const Case cases[] = {
        {"switch without cookie", request("POST", switch_path, no_cookie), 403},
        {"switch with wrong token", request("POST", switch_path, bad_csrf), 403},
        {"switch without token", request("POST", switch_path, c, {}, false, false), 403},
        {"switch without tracking id", request("POST", switch_path, c, {}, true, false), 200},
        {"suggest without tracking id", request("GET", "/api/suggest?text=A", c, {}, true, false), 403},
        {"suggest with tracking id 0", request("GET", "/api/suggest?text=A", bad_tracking), 403},
        {"suggest with wrong token", request("GET", "/api/suggest?text=A", bad_csrf), 403},
        {"suggest", request("GET", "/api/suggest?text=A", c), 200},
        {"history without cookie", request("POST", "/api/orders/historyToOrders?from=0&to=1", no_cookie), 403},
        {"login without cookie", request("POST", "/api/auth/login", no_cookie, "{}"), 403},
        {"unknown api path", request("GET", "/api/x", c), 404},
        {"unknown api path, no cookie", request("GET", "/api/x", no_cookie), 403},
    };
    for (const auto& k : cases) EXPECT_EQ(platform.handle(k.request, kNow).status, k.status) << k.name;
}

TEST_F(PlatformTest, TheFirstBurstPutsAccountDataBeforeTheAccountList) {
    Client c = login();
    open_push(c, 7);
    ASSERT_GE(transport.frames.size(), 4u);
    EXPECT_EQ(transport.frames[0].kind, "handshake");
    // The number before the first bar is the length of the rest: "|30000|X|" takes 9 characters,
    // which leaves 36 for the tracking id, 45 together.
    EXPECT_EQ(transport.frames[0].text, "45|" + c.tracking_id + "|30000|X|");
    const auto types = transport.types(7);
    // The handshake is not of kind "push", so three lists here match the four frames required
    // above.
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(types[0],
              (std::vector<std::string>{"INSTRUMENTS", "ACCOUNT_METRICS", "ACCOUNT_METRICS", "POSITIONS", "ORDERS"}));
    EXPECT_EQ(types[1], (std::vector<std::string>{"ACCOUNTS"}));
    EXPECT_EQ(types[2], (std::vector<std::string>{"SHORT_LOCATE_DESTINATIONS"}));
}

TEST_F(PlatformTest, PushesGoToTheSessionsThatWatchTheAccount) {
    Client demo = login();
    open_push(demo, 1);
    Client other_demo = login();
    open_push(other_demo, 2);
    Client live = login("live-only", "live-pass");
    open_push(live, 3);
    // The second demo session watches the live account.
    ASSERT_EQ(platform.handle(request("POST", "/api/accounts/switch?accountId=DX-LIVE-01", other_demo), kNow).status,
              200);
    // Drops the handshakes, the first bursts and whatever the switch sent, so that the exact
    // comparisons below see the order's effects alone.
    transport.frames.clear();

    const std::string order = R"({"accountId":"DX-PAPER-01","legs":[{"symbol":"ACME"}],"orderSide":"BUY",)"
                              R"("orderType":"MARKET","quantity":5,"timeInForce":"DAY"})";
    const auto placed = platform.handle(request("POST", "/api/orders/single", demo, order), kNow);
    ASSERT_EQ(placed.status, 200) << placed.body;
    EXPECT_EQ(transport.types(1), (std::vector<std::vector<std::string>>{{"ORDERS", "POSITIONS", "ACCOUNT_METRICS"}}));
    // The paper account's metrics also reach the other session of the same login, nothing else does.
    EXPECT_EQ(transport.types(2), (std::vector<std::vector<std::string>>{{"ACCOUNT_METRICS"}}));
    EXPECT_TRUE(transport.types(3).empty());
}

TEST_F(PlatformTest, MarketDataGoesToTheSubscribedChannelOnly) {
    Client a = login();
    open_push(a, 1);
    Client b = login();
    open_push(b, 2);
    transport.frames.clear();
    const auto r = platform.handle(
        request("PUT", "/api/marketdata", a, R"({"symbolsToAdd":["ACME","NOPE"],"symbolsToRemove":[]})"), kNow);
    // The unknown symbol NOPE does not fail the request; it is passed over, and one QUOTE and one
    // SUMMARY arrive, for ACME.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(transport.types(1), (std::vector<std::vector<std::string>>{{"QUOTE", "SUMMARY"}}));
    EXPECT_TRUE(transport.types(2).empty());
    transport.frames.clear();
    // Each round moves the market and then polls at the same time value, which lets the platform
    // send what changed.
    for (int i = 1; i <= 3; ++i) {
        platform.engine().step_market(kNow + i);
        platform.poll(kNow + i);
    }
    const auto after = transport.types(1);
    ASSERT_FALSE(after.empty());
    EXPECT_NE(std::find(after[0].begin(), after[0].end(), "QUOTE"), after[0].end());
    // The second client may receive other messages from these rounds, so only quotes are ruled
    // out, not frames as such.
    for (const auto& frame : transport.types(2)) {
        EXPECT_EQ(std::find(frame.begin(), frame.end(), "QUOTE"), frame.end());
    }
    // Unsubscribed, no more quotes.
    platform.handle(request("PUT", "/api/marketdata", a, R"({"symbolsToAdd":[],"symbolsToRemove":["ACME"]})"), kNow);
    // Cleared after the unsubscribe, so quotes from before it are not counted. The time goes on
    // from 4 and never runs backwards.
    transport.frames.clear();
    for (int i = 4; i <= 6; ++i) {
        platform.engine().step_market(kNow + i);
        platform.poll(kNow + i);
    }
    for (const auto& frame : transport.types(1)) {
        EXPECT_EQ(std::find(frame.begin(), frame.end(), "QUOTE"), frame.end());
    }
}

TEST_F(PlatformTest, ALoginClosesTheSessionsEarlierPushChannels) {
    Client c = login();
    open_push(c, 5);
    // Posted by hand because login() starts with a fresh client and would get a new session. Here
    // the same cookie logs in as another user, and the channel opened under the first login must
    // be closed.
    HttpRequest again = request("POST", "/api/auth/login", c, R"({"password":"live-pass","username":"live-only"})");
    const auto r = platform.handle(again, kNow);
    EXPECT_NE(r.body.find("\"successful\":true"), std::string::npos);
    EXPECT_EQ(transport.closed, (std::vector<std::uint64_t>{5}));
}

TEST(SessionStore, BoundedAndExpiring) {
    // At most 3 sessions, each dropped after 1000 without use. Five are created, so the first two
    // have to go, and the cookie at index 4 belongs to the newest.
    SessionStore store(1, 3, 1000);
    std::vector<std::string> cookies;
    for (int i = 0; i < 5; ++i) cookies.push_back(store.create(kNow + i).cookie);
    EXPECT_EQ(store.size(), 3u);
    HttpRequest r;
    r.headers = {{"Cookie", "JSESSIONID=" + cookies[0]}};
    EXPECT_EQ(store.find(r, kNow + 5), nullptr);  // the oldest made room
    r.headers = {{"Cookie", "JSESSIONID=" + cookies[4]}};
    Session* s = store.find(r, kNow + 10);
    ASSERT_NE(s, nullptr);
    const std::string before = s->cookie;
    // The session object stays and only its cookie changes: the old cookie, still in r, finds
    // nothing, while the new one and the serial lead to the same pointer.
    store.renew_cookie(*s);
    EXPECT_NE(s->cookie, before);
    EXPECT_EQ(store.find(r, kNow + 11), nullptr);
    r.headers = {{"Cookie", "JSESSIONID=" + s->cookie}};
    EXPECT_EQ(store.find(r, kNow + 12), s);
    EXPECT_EQ(store.by_serial(s->serial), s);
    // The last successful find was at kNow + 12, so this is 1001 later, one past the limit.
    EXPECT_EQ(store.find(r, kNow + 12 + 1001), nullptr);  // idle too long
    // The bound also has to hold when the new sessions are given tracking ids.
    for (int i = 0; i < 10; ++i) store.new_tracking_id(store.create(kNow + 3000));
    EXPECT_LE(store.size(), 3u);
}

}  // namespace
}  // namespace ambrel::dxsim
