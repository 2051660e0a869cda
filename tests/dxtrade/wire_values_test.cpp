// Every trading, reference and short-locate request of a DXtrade session as the platform
// receives it: method, path, query, body, and each header's name, value and place. The
// simulator runs with --strict-headers, so a request its browser would not send is refused
// there too. Runs in a private user namespace (the login's credentials live in its keyring).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <keyutils.h>

#include <functional>
#include <regex>
#include <set>

#include "core/config/credentials.hpp"
#include "core/dxtrade/connect.hpp"
#include "core/dxtrade/handle.hpp"
#include "tests/dxtrade/fast_connect.hpp"
#include "tests/sim_process.hpp"
#include "tests/test_util.hpp"
#include "tests/userns_guard.hpp"

namespace ambrel::dxtrade {
namespace {

using namespace std::chrono_literals;
using test::LoggedRequest;
using Header = std::pair<std::string, std::string>;

// The whole header list is compared as exact text, so this value and kChUa have to move together:
// both name major version 133, and this one names Linux just as the Sec-CH-UA-Platform value in
// expected_headers does.
const std::string kAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";
const std::string kChUa = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";

ConnectOptions fast() { return test::fast_connect(); }

// Splits a Cookie header at "; " into a set, so the order of the pairs and any repeats do not
// count in comparisons. For "a=1; b=2" the first separator is at 3, the next piece starts at 5,
// its end is clamped from npos to 8, and start becomes 10, which ends the loop. An empty header
// gives an empty set.
std::set<std::string> cookie_pairs(const std::string& header) {
    std::set<std::string> out;
    std::size_t start = 0;
    while (start <= header.size()) {
        const std::size_t end = std::min(header.find("; ", start), header.size());
        if (end > start) out.insert(header.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

// A session against the simulator and its request log.
class WireValues : public ::testing::Test {
protected:
    // Each test starts without the login an earlier one saved. The keyring cleared here is that of
    // the private user namespace main sets up, not that of the user who runs the tests.
    void SetUp() override { keyctl_clear(KEY_SPEC_USER_KEYRING); }
    // The ASSERT macros in here only return from this helper, not from the test that called it.
    // Each test therefore checks HasFatalFailure right after start(), because handle may still be
    // null when a step failed.
    void start(std::vector<std::string> extra = {}) {
        // Port 0 lets the system pick a free port, which is why later code asks sim->port() for
        // the real one. Extra arguments go after the fixed ones.
        std::vector<std::string> argv = {AMBREL_DXSIM,
                                         "--port",
                                         "0",
                                         "--scenario",
                                         std::string(AMBREL_SOURCE_DIR) + "/tools/dxsim/scenarios/demo.toml",
                                         "--lifetime-s",
                                         "120",
                                         "--log",
                                         dir.file("requests.jsonl"),
                                         "--tick-ms",
                                         "0",
                                         "--strict-headers"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        sim = std::make_unique<test::SimProcess>(argv);
        ASSERT_GT(sim->port(), 0);
        Config c;
        c.broker.base_url = sim->http_base() + "/";
        // The credentials are stored under a name derived from the same base_url the config holds,
        // and before connect() runs, since the login reads them from the keyring.
        ASSERT_TRUE(save_credentials(credential_platform(c.broker.base_url), "demo", "demo-pass"));
        auto connected = connect(c, fast());
        ASSERT_TRUE(connected) << connected.error().text();
        session = std::move(*connected);
        // The tests need csrf_token() and tracking_id(), which they reach through the concrete
        // type. The pointer is borrowed from the session and must not outlive it.
        handle = dynamic_cast<DxTradeHandle*>(session->handle.get());
        ASSERT_NE(handle, nullptr);
        // This has to be the last step: whatever is in the log by now belongs to the connect, and
        // session_requests() skips exactly that many entries.
        connect_requests = requests().size();
    }
    // The log is read from disk again on each call, so a caller sees what was written since its
    // last look and can compare two counts.
    std::vector<LoggedRequest> requests() const { return test::read_request_log(dir.file("requests.jsonl")); }
    // The requests sent since the session came up.
    std::vector<LoggedRequest> session_requests() const {
        auto all = requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(connect_requests), all.end()};
    }
    // The cookie header the session's jar sends: what the account switch of the connect carried.
    std::string jar_cookie() const {
        // A switch request counts only if it has exactly two Cookie lines, the second being the
        // jar's. Without one the placeholder is returned, which cookie_pairs turns into a single
        // piece, so the caller's check for two pairs fails and prints it.
        for (const auto& r : requests()) {
            if (r.path != "/api/accounts/switch") continue;
            std::vector<std::string> cookies;
            for (const auto& [n, v] : r.headers) {
                if (n == "Cookie") cookies.push_back(v);
            }
            if (cookies.size() == 2) return cookies[1];
        }
        return "<no switch request>";
    }

    // Every header an API request of this session carries, in order. libcurl puts its own
    // Cookie line and the jar's right after User-Agent, and Content-Length last.
    std::vector<Header> expected_headers(bool with_body, const std::string& length) const {
        // The result is compared as a vector, so the order, the spelling of the names and the
        // number of headers all matter. The two Cookie values are placeholders, since the test
        // checks the cookies separately and then writes the same placeholders into what it
        // received.
        const std::string base = sim->http_base();
        std::vector<Header> h = {{"Host", "127.0.0.1:" + std::to_string(sim->port())},
                                 {"User-Agent", kAgent},
                                 {"Cookie", "<curl store>"},
                                 {"Cookie", "<jar>"}};
        const std::vector<Header> xhr = {{"Content-Type", "application/json; charset=UTF-8"},
                                         {"Accept", "*/*"},
                                         {"Accept-Language", "en-US,en;q=0.9"},
                                         {"Accept-Encoding", "gzip, deflate, br, zstd"},
                                         {"X-Requested-With", "XMLHttpRequest"},
                                         {"X-CSRF-Token", handle->csrf_token()},
                                         {"X-Atmosphere-tracking-id", handle->tracking_id()},
                                         {"Sec-CH-UA", kChUa},
                                         {"Sec-CH-UA-Mobile", "?0"},
                                         {"Sec-CH-UA-Platform", "\"Linux\""},
                                         {"Sec-Fetch-Dest", "empty"},
                                         {"Sec-Fetch-Mode", "cors"},
                                         {"Sec-Fetch-Site", "same-origin"},
                                         {"Origin", base},
                                         {"Referer", base + "/"}};
        h.insert(h.end(), xhr.begin(), xhr.end());
        // A body that is present but empty still counts as a body: the order history POST expects
        // "Content-Length: 0", while a GET or DELETE expects no such header.
        if (with_body) h.emplace_back("Content-Length", length);
        return h;
    }

    // Members are destroyed in reverse order, so the session goes first, then the simulator it
    // talks to, and last the directory that holds the simulator's log.
    test::TempDir dir;
    std::unique_ptr<test::SimProcess> sim;
    std::optional<BrokerSession> session;
    DxTradeHandle* handle = nullptr;
    std::size_t connect_requests = 0;
};

// Runs a table of handle calls and compares the log entries each one adds, field by field. Random
// parts of a body are replaced by placeholders first, so the rest can be compared as exact text.
TEST_F(WireValues, EveryOperationOnTheWire) {
    start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // The session's token and tracking id are the ones the platform handed out.
    ASSERT_EQ(handle->csrf_token().size(), 40u);
    ASSERT_EQ(handle->tracking_id().size(), 36u);
    const std::string jar = jar_cookie();
    const auto jar_pairs = cookie_pairs(jar);
    ASSERT_EQ(jar_pairs.size(), 2u) << jar;
    EXPECT_TRUE(jar_pairs.contains("locale=en_US")) << jar;
    // The set is sorted by byte value and capitals come before small letters, so JSESSIONID is
    // ahead of locale and begin() is the session cookie. The next check confirms it; "JSESSIONID="
    // is 11 characters long, so a size above 11 means the value is not empty.
    const std::string session_cookie = *jar_pairs.begin();
    ASSERT_TRUE(session_cookie.starts_with("JSESSIONID=") && session_cookie.size() > 11) << jar;

    // Each call and the requests it must cause, in order. "{rid}" stands for a request id whose
    // four digits are random; "{uuid}" for a fresh random UUID.
    struct Expect {
        std::string method;
        std::string path;
        std::string query;
        // An empty string and none compare alike as bodies but differ in the headers: only the
        // empty string expects a Content-Length.
        std::optional<std::string> body;  // none: no body at all (GET, DELETE)
    };
    struct Case {
        std::string name;
        std::function<bool(DxTradeHandle&)> call;  // true when the operation reported success
        std::vector<Expect> wire;
        bool accepted = true;  // false: made-up ids the platform does not know
    };
    // The position code comes from the platform, so the close case takes it from the session's
    // state. The check below stops the test if there is no ACME position with a code, as the
    // expected body would be meaningless.
    std::string acme_code;
    for (const auto& p : session->state.positions) {
        if (p.symbol == "ACME" && p.positionKey && p.positionKey->positionCode)
            acme_code = *p.positionKey->positionCode;
    }
    ASSERT_FALSE(acme_code.empty());
    // The call passes SELL and a quantity of 2, and the wire carries the sign in the number as -2.
    // The keys are in alphabetical order, and the comparison is on text, so that order matters
    // too.
    const std::string order =
        R"({"accountId":"DX-PAPER-01","directExchange":false,"legs":[{"positionEffect":"CLOSING","ratioQuantity":1,)"
        R"("symbol":"ACME"}],"limitPrice":150.0,"orderSide":"SELL","orderType":"LIMIT","quantity":-2,)"
        R"("requestId":"{rid}-{tracking}","timeInForce":"GTC"})";
    // The odd arguments test the query encoding. "chain 7/é" becomes chain%207%2F%C3%A9: the space
    // is %20 and not a plus sign, the slash is escaped, and é gives one escape for each of its two
    // UTF-8 bytes. "AC ME&x" must escape the ampersand, or x would start a new parameter.
    const std::vector<Case> cases = {
        {"place_order",
         [](DxTradeHandle& h) {
             return h.place_order("ACME", "SELL", 2, "LIMIT", 150.0, "GTC", std::string("CLOSING"), std::nullopt)
                 .has_value();
         },
         {{"POST", "/api/prospectiveMetrics/orders/single", "", order}, {"POST", "/api/orders/single", "", order}}},
        {"cancel_order",
         [](DxTradeHandle& h) { return h.cancel_order("DX-PAPER-01", "chain 7/é").has_value(); },
         {{"DELETE", "/api/orders/cancel", "accountId=DX-PAPER-01&orderChainId=chain%207%2F%C3%A9", std::nullopt}},
         false},
        {"close_position",
         [&](DxTradeHandle& h) { return h.close_position(acme_code, "ACME").has_value(); },
         {{"POST", "/api/positions/close", "",
           R"({"positionKey":{"accountId":"DX-PAPER-01","positionCode":")" + acme_code +
               R"(","symbol":"ACME"},"requestId":"{rid}-{uuid}"})"}}},
        {"search_symbol",
         [](DxTradeHandle& h) { return h.search_symbol("AC ME&x").has_value(); },
         {{"GET", "/api/suggest", "text=AC%20ME%26x", std::nullopt}}},
        {"get_instrument_info",
         [](DxTradeHandle& h) { return h.get_instrument_info("ACME").has_value(); },
         {{"GET", "/api/instruments/info", "symbol=ACME&timezoneOffset=-300&withExDividends=true", std::nullopt}}},
        {"subscribe_quotes",
         [](DxTradeHandle& h) {
             return h.subscribe_quotes({"ACME", "GLBX"}).has_value();
         },
         {{"PUT", "/api/instruments/subscribeInstrumentSymbols", "", R"({"instruments":["ACME","GLBX"]})"},
          {"PUT", "/api/marketdata", "", R"({"symbolsToAdd":["ACME","GLBX"],"symbolsToRemove":[]})"}}},
        {"request_order_history",
         [](DxTradeHandle& h) { return h.request_order_history(1700000000000, 1700000360000).has_value(); },
         {{"POST", "/api/orders/historyToOrders", "from=1700000000000&to=1700000360000", ""}}},
        {"request_short_locate",
         [](DxTradeHandle& h) { return h.request_short_locate("GLBX", 300).has_value(); },
         {{"POST", "/api/shortlocate/issue", "accountId=DX-PAPER-01&symbol=GLBX&quantity=300", ""}}},
        {"accept_short_locate",
         [](DxTradeHandle& h) { return h.accept_short_locate("L 1").has_value(); },
         {{"POST", "/api/shortlocate/accept", "accountId=DX-PAPER-01&locateId=L%201", ""}},
         false},
        {"decline_short_locate",
         [](DxTradeHandle& h) { return h.decline_short_locate("L-2").has_value(); },
         {{"POST", "/api/shortlocate/decline", "accountId=DX-PAPER-01&locateId=L-2", ""}},
         false},
    };

    // The first digit is never zero, so the number lies between 1000 and 9999.
    const std::regex rid("gwt-uid-[1-9][0-9]{3}");
    // This is the version 4 form: the third group starts with 4 and the fourth with 8, 9, a or b.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is read right before and right after the call, so the difference is what this
        // call sent, provided the requests are logged by the time it returns.
        const std::size_t before = session_requests().size();
        EXPECT_EQ(c.call(*handle), c.accepted);
        const auto sent = session_requests();
        // This must be fatal, since the loop below indexes sent by the expected count. It ends the
        // whole test, so the cases after a wrong count do not run.
        ASSERT_EQ(sent.size() - before, c.wire.size());
        for (std::size_t i = 0; i < c.wire.size(); ++i) {
            const LoggedRequest& got = sent[before + i];
            const Expect& want = c.wire[i];
            EXPECT_EQ(got.method, want.method);
            EXPECT_EQ(got.path, want.path);
            EXPECT_EQ(got.query, want.query);
            std::string body = got.body;
            // The tracking id is replaced before the UUID pattern runs. Otherwise an id of that
            // form would turn into {uuid}, and the order case could not show that it carries this
            // session's own id. The loop ends because the id is 36 characters long and cannot
            // occur in the shorter placeholder.
            for (std::size_t at; (at = body.find(handle->tracking_id())) != std::string::npos;) {
                body.replace(at, handle->tracking_id().size(), "{tracking}");
            }
            body = std::regex_replace(body, rid, "{rid}");
            body = std::regex_replace(body, uuid, "{uuid}");
            EXPECT_EQ(body, want.body.value_or("")) << got.body;

            std::vector<Header> headers = got.headers;
            // The two Cookie lines: libcurl's store, then the jar; both hold the session cookie.
            std::vector<std::size_t> cookie_at;
            for (std::size_t k = 0; k < headers.size(); ++k) {
                if (headers[k].first == "Cookie") cookie_at.push_back(k);
            }
            ASSERT_EQ(cookie_at.size(), 2u);
            EXPECT_TRUE(cookie_pairs(headers[cookie_at[0]].second).contains(session_cookie))
                << headers[cookie_at[0]].second;
            // The jar's line has to hold the same pairs as at the account switch, neither more nor
            // fewer. For libcurl's own line above, it is enough that the session cookie is among
            // them.
            EXPECT_EQ(cookie_pairs(headers[cookie_at[1]].second), jar_pairs);
            headers[cookie_at[0]].second = "<curl store>";
            headers[cookie_at[1]].second = "<jar>";
            // The length is taken from the body as received, because the placeholders changed the
            // length of the copy.
            const std::string length = std::to_string(got.body.size());
            EXPECT_EQ(headers, expected_headers(want.body.has_value(), length));
        }
    }
    // Whatever the platform answered, it never took a request for a stranger's.
    EXPECT_EQ(test::read_file(dir.file("requests.jsonl")).find("NOT_A_BROWSER"), std::string::npos);
}

// The simulator answers the pre-check with 400, and place_order must still succeed and send the
// order itself.
TEST_F(WireValues, RefusedPreCheckStillSendsTheOrder) {
    start({"--http-status=/api/prospectiveMetrics/orders/single=400"});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto placed = handle->place_order("ACME", "BUY", 1, "MARKET", std::nullopt, "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(placed) << placed.error().text();
    const auto sent = session_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/api/prospectiveMetrics/orders/single");
    EXPECT_EQ(sent[1].path, "/api/orders/single");
    // The bodies are compared raw, without placeholders, so both requests must carry the same
    // random request id. The table test above cannot show that, as it blanks out the digits.
    EXPECT_EQ(sent[0].body, sent[1].body);
}

TEST_F(WireValues, CloseWithoutAnAccountLeavesItOut) {
    start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // A handle that never learnt an account, on the same platform.
    DxTradeHandle bare(sim->http_base(), "token", "tracking", std::make_shared<net::HttpClient>(), CookieJar{},
                       std::nullopt);
    (void)bare.close_position("PC-ACME", "ACME");
    (void)bare.request_short_locate("GLBX", 5);
    // The bare handle talks to the same simulator, so its requests land in the same log after
    // those of the connect. Its results are ignored because only the wire matters here.
    const auto sent = session_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        sent[0].body,
        std::regex(R"(\{"positionKey":\{"positionCode":"PC-ACME","symbol":"ACME"\},"requestId":"gwt-uid-[1-9][0-9]{3}-)"
                   R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})")))
        << sent[0].body;
    // Unlike the close body, which drops the accountId key altogether, the locate query keeps the
    // key with an empty value.
    EXPECT_EQ(sent[1].query, "accountId=&symbol=GLBX&quantity=5");
}

}  // namespace
}  // namespace ambrel::dxtrade

int main(int argc, char** argv) { return ambrel::test::run_tests_in_private_user_namespace(argc, argv); }
