// The pure pieces of a DXtrade session: cookies, the CSRF scrape, header sets, URLs and the
// order body.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/dxtrade/auth.hpp"
#include "core/dxtrade/connect.hpp"
#include "core/dxtrade/handle.hpp"
#include "core/dxtrade/ws.hpp"
#include "core/util/percent.hpp"

namespace ambrel::dxtrade {
namespace {

// Each header gives one cookie: the text before the first ";", split at its first "=", with both
// sides trimmed. So "token=a=b=c" has the value "a=b=c", and Max-Age=0 does not remove it. A pair
// without "=" is dropped, while one with an empty name is kept.
TEST(CookieJarMerge, FirstPairOnlyTrimmedReplacingAndNeverDeleting) {
    CookieJar jar;
    net::HttpResponse r;
    r.set_cookies = {
        "JSESSIONID=abc; Path=/; HttpOnly; Secure",
        "token=a=b=c; Max-Age=0",
        "  spaced  =  v  ; Domain=x",
        "flagonly; Path=/",
        "empty=",
        "JSESSIONID=def",
        "=novalue",
    };
    jar.merge_from_response(r);
    // The jar is a map sorted by name, and the second JSESSIONID has replaced the first.
    EXPECT_EQ(jar.cookies(),
              (std::map<std::string, std::string>{
                  {"", "novalue"}, {"JSESSIONID", "def"}, {"empty", ""}, {"spaced", "v"}, {"token", "a=b=c"}}));
    CookieJar two;
    two.merge_set_cookie("a=1");
    two.merge_set_cookie("b=2");
    EXPECT_EQ(two.to_header_string(), "a=1; b=2");
    EXPECT_EQ(CookieJar().to_header_string(), "");
}

TEST(CsrfScrape, TableOfPages) {
    // The content is taken from behind the name attribute, so "early" is passed over for "late".
    // The first matching tag wins and entities such as &amp; stay undecoded. A missing, empty or
    // unterminated token gives an empty string, so callers cannot tell these cases apart.
    const std::pair<std::string, std::string> cases[] = {
        {R"(<meta name="csrf" content="tok-123">)", "tok-123"},
        {R"(<meta content="early" name="csrf" x content="late">)", "late"},
        {R"(<meta name="csrf" content="">)", ""},
        {R"(<meta name="csrf" content="unterminated)", ""},
        {R"(<meta name="other" content="x">)", ""},
        {R"(<meta name="csrf">)", ""},
        {R"(<meta name="csrf" content="a&amp;b"><meta name="csrf" content="second">)", "a&amp;b"},
        {"", ""},
    };
    for (const auto& [html, token] : cases) EXPECT_EQ(scrape_csrf(html), token) << html;
}

TEST(BaseUrl, TrailingSlashesGoAndLoginNeedsTls) {
    EXPECT_EQ(trim_base_url("https://x.test/trade//"), "https://x.test/trade");
    EXPECT_EQ(trim_base_url("https://x.test"), "https://x.test");
    EXPECT_EQ(trim_base_url("///"), "");
    // https is accepted for any host in any letter case, plain http just for the loopback forms:
    // 127.x.x.x, localhost and [::1]. The host must match as a whole, so neither
    // 127.0.0.1.evil.test nor a localhost behind "user@" that goes on with .evil gets through. An
    // address without a scheme is refused.
    const std::pair<std::string, bool> cases[] = {
        {"https://trade.example.com", true}, {"HTTPS://trade.example.com", true},
        {"http://127.0.0.1:8080", true},     {"http://127.1.2.3/x", true},
        {"http://localhost:9", true},        {"http://[::1]:80/", true},
        {"http://trade.example.com", false}, {"http://127.0.0.1.evil.test/", false},
        {"http://10.0.0.1", false},          {"http://user@localhost.evil/", false},
        {"ftp://127.0.0.1", false},          {"", false},
        {"127.0.0.1:8080", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(safe_login_url(url), ok) << url;
}

TEST(LoginAnswer, OnlyTheLiteralTrueLogsIn) {
    // The flag must be the JSON value true inside loginInfoTO; the string "true", the number 1 and
    // a flag at the top level are all refused.
    const std::pair<std::string, bool> cases[] = {
        {R"({"loginInfoTO":{"successful":true}})", true},
        {R"({"other":1,"loginInfoTO":{"successful":true,"message":"hi"}})", true},
        {R"({"loginInfoTO":{"successful":false}})", false},
        {R"({"loginInfoTO":{"successful":"true"}})", false},
        {R"({"loginInfoTO":{"successful":1}})", false},
        {R"({"loginInfoTO":true})", false},
        {R"({"successful":true})", false},
        {R"([])", false},
    };
    for (const auto& [body, ok] : cases) EXPECT_EQ(check_login_answer(body).has_value(), ok) << body;
    // The error carries the platform's whole answer, laid out with an indent of two spaces, so the
    // reason for a refusal can be read from it.
    EXPECT_EQ(check_login_answer(R"({"loginInfoTO":{"successful":false}})").error().text(),
              "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": false\n  }\n}");
    // An answer that is not JSON has a different kind of error from a refused login.
    auto not_json = check_login_answer("<html>");
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error().kind(), ErrorKind::Io);
    EXPECT_THAT(not_json.error().text(), ::testing::StartsWith("IO error: Failed to read JSON: "));
}

TEST(HeaderSets, DocumentAndXhrInBrowserOrder) {
    const net::Headers doc = document_headers();
    // Headers are checked by position, as their order is part of what is tested; a header added in
    // the middle shifts the indexes below.
    ASSERT_EQ(doc.size(), 11u);
    EXPECT_EQ(doc[3],
              (net::Header{"Sec-CH-UA", R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")"}));
    EXPECT_EQ(doc[5], (net::Header{"Sec-CH-UA-Platform", "\"Linux\""}));
    EXPECT_EQ(doc.back(), (net::Header{"Upgrade-Insecure-Requests", "1"}));

    std::vector<std::string> names;
    // An optional value that is present but empty still produces its header, so all sixteen names
    // appear.
    for (const auto& [n, v] : xhr_headers("https://b", "c=1", std::string(""), std::string("T"))) names.push_back(n);
    EXPECT_THAT(names, ::testing::ElementsAre("Content-Type", "Accept", "Accept-Language", "Accept-Encoding",
                                              "X-Requested-With", "X-CSRF-Token", "X-Atmosphere-tracking-id",
                                              "Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest",
                                              "Sec-Fetch-Mode", "Sec-Fetch-Site", "Origin", "Referer", "Cookie"));
    // With both optional values absent the two X- headers for the token and the tracking id drop
    // out: 16 - 2 = 14. Cookie is sent even when empty, and Referer is the base address with a
    // slash added.
    const net::Headers login = xhr_headers("https://b/t", "", std::nullopt, std::nullopt);
    EXPECT_EQ(login.size(), 14u);
    EXPECT_EQ(login[12], (net::Header{"Referer", "https://b/t/"}));
    EXPECT_EQ(login[13], (net::Header{"Cookie", ""}));

    // A handle with an empty token and tracking id sends both headers with empty values instead of
    // leaving them out, unlike the nullopt case above.
    DxTradeHandle h("https://b", "", "", std::make_shared<net::HttpClient>(), CookieJar{}, std::nullopt);
    const net::Headers auth = h.auth_headers();
    ASSERT_EQ(auth.size(), 16u);
    EXPECT_EQ(auth[5], (net::Header{"X-CSRF-Token", ""}));
    EXPECT_EQ(auth[6], (net::Header{"X-Atmosphere-tracking-id", ""}));
}

TEST(PushChannel, UrlAndUpgradeHeaders) {
    // The scheme follows the base address, https to wss and http to ws. The Content-Type value is
    // encoded as a query value, with its space written as "+".
    EXPECT_EQ(push_channel_url("https://dx.test/trade"),
              "wss://dx.test/trade/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
              "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
              "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new"
              "&guest-mode=false");
    EXPECT_THAT(push_channel_url("http://127.0.0.1:8080"), ::testing::StartsWith("ws://127.0.0.1:8080/client/"));
    const std::string url = push_channel_url("https://dx.test:8443/x");
    auto h = upgrade_headers(url, "https://dx.test:8443/x", "a=1; b=2");
    ASSERT_TRUE(h);
    ASSERT_EQ(h->size(), 7u);
    // Host keeps the port but drops the path, while Origin is the base address exactly as it was
    // passed in.
    EXPECT_EQ((*h)[0], (net::Header{"Host", "dx.test:8443"}));
    EXPECT_EQ((*h)[1], (net::Header{"Cookie", "a=1; b=2"}));
    EXPECT_EQ((*h)[2], (net::Header{"Origin", "https://dx.test:8443/x"}));
    EXPECT_EQ((*h)[3], (net::Header{"Connection", "Upgrade"}));
    EXPECT_EQ((*h)[4], (net::Header{"Upgrade", "websocket"}));
    EXPECT_EQ((*h)[5], (net::Header{"Sec-WebSocket-Version", "13"}));
    // The key is checked by name and length, not by value, because the protocol calls for a random
    // one per connection.
    EXPECT_EQ((*h)[6].first, "Sec-WebSocket-Key");
    EXPECT_EQ((*h)[6].second.size(), 24u);  // 16 bytes in Base64
}

// The whole body is compared as text, so the alphabetical order of the keys and the format of the
// numbers count too.
TEST(OrderRequest, BodyTable) {
    struct Case {
        std::string side;
        double qty;
        std::string type;
        std::optional<double> limit;
        std::optional<std::string> effect;
        std::optional<std::string> instrument;
        std::string expected;
    };
    const std::string rid = "gwt-uid-1234-T";
    // The side decides the sign and the magnitude comes from the quantity: SELL 100 gives -100 and
    // BUY -100 gives 100. Whole quantities print without a fraction, but zero prints as 0.0. A
    // limit price is left out for MARKET, even when given, and for LIMIT when absent. The position
    // effect falls back to OPENING. An instrument id that is not a number, such as "4x" or an
    // empty text, is left out, while "+7" becomes 7.
    const Case cases[] = {
        {"SELL", 100, "LIMIT", 150.0, std::nullopt, std::nullopt,
         R"({"accountId":"A","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":150.0,"orderSide":"SELL","orderType":"LIMIT","quantity":-100,"requestId":"gwt-uid-1234-T","timeInForce":"DAY"})"},
        {"BUY", -100, "MARKET", 150.0, "CLOSING", std::string("42"),
         R"({"accountId":"A","directExchange":false,"legs":[{"instrumentId":42,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"gwt-uid-1234-T","timeInForce":"DAY"})"},
        {"BUY", 0.5, "LIMIT", std::nullopt, std::nullopt, std::string("4x"),
         R"({"accountId":"A","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"LIMIT","quantity":0.5,"requestId":"gwt-uid-1234-T","timeInForce":"DAY"})"},
        {"BUY", 0, "STOP_LIMIT", 9.25, std::nullopt, std::string("+7"),
         R"({"accountId":"A","directExchange":false,"legs":[{"instrumentId":7,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":9.25,"orderSide":"BUY","orderType":"STOP_LIMIT","quantity":0.0,"requestId":"gwt-uid-1234-T","timeInForce":"DAY"})"},
        {"SELL", 2.5, "LIMIT", 1.0, std::nullopt, std::string(""),
         R"({"accountId":"A","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":1.0,"orderSide":"SELL","orderType":"LIMIT","quantity":-2.5,"requestId":"gwt-uid-1234-T","timeInForce":"DAY"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(order_body("A", rid, "AAPL", c.side, c.qty, c.type, c.limit, "DAY", c.effect, c.instrument),
                  c.expected);
    }
    // Instrument ids must read as a signed 64-bit decimal integer.
    for (const char* bad : {"+-5", "--5", "9223372036854775808", " 5", "5 "}) {
        // 9223372036854775808 is 2^63, one more than the largest signed 64-bit value. A second
        // sign or a space around the digits also makes the id drop out, and the order body is
        // still built.
        EXPECT_THAT(order_body("A", rid, "X", "BUY", 1, "LIMIT", 1.0, "DAY", std::nullopt, std::string(bad)),
                    ::testing::Not(::testing::HasSubstr("instrumentId")))
            << bad;
    }
    // The smallest signed 64-bit value, -2^63, is still in range and must come through exactly.
    EXPECT_THAT(
        order_body("A", rid, "X", "BUY", 1, "LIMIT", 1.0, "DAY", std::nullopt, std::string("-9223372036854775808")),
        ::testing::HasSubstr(R"("instrumentId":-9223372036854775808)"));
}

TEST(OrderRequest, RequestIdsDrawFourDigits) {
    const std::regex shape(R"(gwt-uid-([0-9]{4})-(.*))");
    std::set<std::string> seen;
    // Odd rounds pass an empty tracking id, which leaves the request id ending in its dash.
    for (int i = 0; i < 200; ++i) {
        const std::string id = request_id(i % 2 ? "" : "trk");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(id, m, shape)) << id;
        const int n = std::stoi(m[1]);
        EXPECT_GE(n, 1000);
        EXPECT_LE(n, 9999);
        EXPECT_EQ(m[2], i % 2 ? "" : "trk");
        seen.insert(m[1]);
    }
    // 200 draws from the 9000 values between 1000 and 9999 give about 198 different ones on
    // average, so the bound of 100 is not missed by chance.
    EXPECT_GT(seen.size(), 100u);  // random, not a constant
}

TEST(QueryValues, PercentEncoding) {
    EXPECT_EQ(percent_encode("AZaz09-_.~"), "AZaz09-_.~");
    // A space becomes %20 here, not "+", and a slash is encoded too. The é is encoded byte by byte
    // from UTF-8, which gives %C3%A9.
    EXPECT_EQ(percent_encode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(percent_encode(""), "");
}

}  // namespace
}  // namespace ambrel::dxtrade
