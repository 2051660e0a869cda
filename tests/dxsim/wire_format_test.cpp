// The pure pieces of dxsim: JSON writing, Atmosphere framing, HTTP helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "tools/dxsim/atmosphere.hpp"
#include "tools/dxsim/compression.hpp"
#include "tools/dxsim/http_types.hpp"
#include "tools/dxsim/json_writer.hpp"

namespace ambrel::dxsim {
namespace {

// Pins the exact text that the simulator's building blocks produce by calling them on literals and
// comparing the results, with no socket or process involved. Several tests keep their cases in a
// local table walked by one loop, so a new rule is usually one more row. The tests share no state
// and can run in any order. Malformed input is covered too: JSON strings still come out, while
// percent decoding answers with no value.
TEST(JsonWriter, StringsComeOutAsAscii) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Bytes are read as UTF-8 and written as escapes above ASCII: e2 82 ac becomes U+20AC. The row
    // with a null byte passes its length, 5, because a plain literal would end at the null.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x7f", R"("\u007f")"},
        {"caf\xc3\xa9", R"("caf\u00e9")"},
        {"\xe2\x82\xac", R"("\u20ac")"},
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},    // outside the basic plane: a surrogate pair
        {"bad\xff", R"("bad\u00ff")"},                // not UTF-8: the byte stays visible
        {"\xc3", R"("\u00c3")"},                      // cut-off sequence
        {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},  // an encoded surrogate is not valid UTF-8
        {"a|b", R"("a|b")"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << c.in;
}

TEST(JsonWriter, NumbersReadBackAsTheSameDouble) {
    struct Case {
        double in;
        std::string out;
    };
    // Whole numbers keep a .0, so 100 is written 100.0. JSON has no form for NaN or infinity,
    // hence null.
    const Case cases[] = {
        {100.0, "100.0"},
        {182.4, "182.4"},
        {-48.1, "-48.1"},
        {0.0, "0.0"},
        {0.03, "0.03"},
        {100000.0, "100000.0"},
        {1e20, "1e+20"},
        {1e-9, "1e-09"},
        {123456789.25, "123456789.25"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_double(c.in), c.out);
        // std::stod throws on the text null, so the rows that are not finite skip the way back.
        // The comparison is exact: a nearby double fails.
        if (std::isfinite(c.in)) {
            EXPECT_EQ(std::stod(format_double(c.in)), c.in);
        }
    }
}

TEST(JsonWriter, ContainersGetTheirCommas) {
    JsonWriter w;
    w.begin_object()
        .member("a", std::int64_t{1})
        .key("b")
        .begin_array()
        .value(true)
        .null()
        .begin_object()
        .end_object()
        .raw(R"({"x":1})")
        .end_array()
        .member("c", "t")
        .key("d")
        .begin_array()
        .end_array()
        .end_object();
    // The empty object and the raw text count as array elements and get commas. After the array
    // closes, c still gets the comma that follows b.
    EXPECT_EQ(w.str(), R"({"a":1,"b":[true,null,{},{"x":1}],"c":"t","d":[]})");
}

TEST(Atmosphere, FramesCarryLengthsAndSeparators) {
    // The prefix counts the characters of its part: {"a":1} has 7 and {"bc":22} has 9. Bars stand
    // between parts and not after the last.
    EXPECT_EQ(atmosphere::frame({R"({"a":1})"}, true), R"(7|{"a":1})");
    EXPECT_EQ(atmosphere::frame({R"({"a":1})", R"({"bc":22})"}, true), R"(7|{"a":1}|9|{"bc":22})");
    EXPECT_EQ(atmosphere::frame({R"({"a":1})", R"({"bc":22})"}, false), R"({"a":1}|{"bc":22})");
    EXPECT_EQ(atmosphere::frame({}, true), "");
    const std::string id = "0b6a4e1e-3d0c-4c8e-9a55-7d0e4c1f2a3b";
    // The id has 36 characters and |30000|X| has 9, so the prefix is 45; the closing bar counts as
    // content.
    EXPECT_EQ(atmosphere::handshake_frame(id, 30000, true), "45|" + id + "|30000|X|");
    EXPECT_EQ(atmosphere::handshake_frame(id, 30000, false), id + "|30000|X|");
    EXPECT_EQ(atmosphere::heartbeat_frame(true), "1|X");
    EXPECT_EQ(atmosphere::heartbeat_frame(false), "X");
}

TEST(Atmosphere, GarbageCyclesThroughItsKinds) {
    std::set<std::string> seen;
    // The set drops duplicates, so a size of 7 means that n from 0 to 6 gave seven different
    // frames; 7 then wraps round to the frame of 0.
    for (std::uint64_t n = 0; n < 7; ++n) seen.insert(atmosphere::garbage_frame(n, true));
    EXPECT_EQ(seen.size(), 7u);
    EXPECT_EQ(atmosphere::garbage_frame(7, true), atmosphere::garbage_frame(0, true));
    EXPECT_EQ(atmosphere::garbage_frame(0, true), "7|garbage");
    EXPECT_EQ(atmosphere::garbage_frame(6, true).substr(0, 4), "999|");  // a length that lies
}

TEST(HttpHelpers, PercentDecoding) {
    struct Case {
        std::string in;
        bool plus;
        std::optional<std::string> out;
    };
    // No value marks a broken escape and stays distinct from the empty string, which decodes to
    // itself. The flag decides whether a plus sign becomes a space.
    const Case cases[] = {
        {"abc", true, "abc"},        {"a%20b", true, "a b"},       {"a+b", true, "a b"},
        {"a+b", false, "a+b"},       {"%41%62", true, "Ab"},       {"%2", true, std::nullopt},
        {"%zz", true, std::nullopt}, {"100%", true, std::nullopt}, {"", true, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus), c.out) << c.in;
}

TEST(HttpHelpers, QueryValues) {
    const std::string q = "accountId=DX%2D1&symbol=A+B&empty=&flag&accountId=second";
    EXPECT_EQ(query_value(q, "accountId"), "DX-1");  // the first one counts
    EXPECT_EQ(query_value(q, "symbol"), "A B");
    EXPECT_EQ(query_value(q, "empty"), "");
    EXPECT_EQ(query_value(q, "flag"), "");
    EXPECT_EQ(query_value(q, "missing"), std::nullopt);
    EXPECT_EQ(query_value("a=%zz", "a"), std::nullopt);
    // Empty pieces between ampersands are dropped, which leaves the single pair a=1.
    EXPECT_EQ(parse_query("&&a=1&").value().size(), 1u);
}

TEST(HttpHelpers, CookiesFromEveryCookieHeader) {
    HttpRequest r;
    r.headers = {{"cookie", "locale=en; JSESSIONID=one"},
                 {"X-Other", "JSESSIONID=nope"},
                 {"Cookie", " JSESSIONID = two ;broken; JSESSIONID=three=3"}};
    // Values keep the order of the headers and of the pairs within them. Spaces are trimmed, a
    // piece without an equals sign is skipped, and the split is at the first one, so three=3 stays
    // whole.
    EXPECT_EQ(cookie_values(r, "JSESSIONID"), (std::vector<std::string>{"one", "two", "three=3"}));
    EXPECT_EQ(cookie_values(r, "locale"), (std::vector<std::string>{"en"}));
    EXPECT_TRUE(cookie_values(r, "missing").empty());
    EXPECT_EQ(header_value(r, "x-other"), "JSESSIONID=nope");
    EXPECT_EQ(header_value(r, "Absent"), std::nullopt);
}

TEST(HttpHelpers, ErrorAnswers) {
    const auto r = error_response(409, "CONFLICT", "order \"7\" is FILLED");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"errorCode":"CONFLICT","description":"order \"7\" is FILLED"})");
    EXPECT_EQ(reason_phrase(431), "Request Header Fields Too Large");
}

TEST(Compression, OnlyForClientsThatTakeGzip) {
    struct Case {
        std::optional<std::string> accept;
        bool gzip;
    };
    // q=0 is a refusal, and an entry that names gzip outranks the star, so "gzip;q=0, *" means no
    // gzip.
    const Case cases[] = {
        {std::nullopt, false},
        {"gzip, deflate, br, zstd", true},
        {"br, zstd", false},
        {"GZIP", true},
        {"gzip;q=0", false},
        {"gzip; q=0.5", true},
        {"*", true},
        {"*;q=0", false},
        {"gzip;q=0, *", false},
        {"identity", false},
    };
    for (const auto& c : cases) {
        HttpRequest r;
        if (c.accept) r.headers.emplace_back("Accept-Encoding", *c.accept);
        EXPECT_EQ(accepts_gzip(r), c.gzip) << c.accept.value_or("(none)");
    }
    HttpRequest r;
    r.headers.emplace_back("accept-encoding", "gzip");
    HttpResponse small;
    small.body = "tiny";
    maybe_compress(r, small, 10);
    EXPECT_EQ(small.body, "tiny");
    EXPECT_TRUE(small.headers.empty());
    HttpResponse big;
    big.body = std::string(1000, 'a');
    maybe_compress(r, big, 10);
    // A gzip stream has a 10-byte header and an 8-byte trailer, so it cannot be shorter than 18.
    // The assert also guards the index reads below.
    ASSERT_GE(big.body.size(), 18u);
    EXPECT_LT(big.body.size(), 100u);
    EXPECT_EQ(static_cast<unsigned char>(big.body[0]), 0x1f);  // the gzip magic
    EXPECT_EQ(static_cast<unsigned char>(big.body[1]), 0x8b);
    EXPECT_EQ(big.headers, (HeaderList{{"Content-Encoding", "gzip"}, {"Vary", "Accept-Encoding"}}));
}

}  // namespace
}  // namespace ambrel::dxsim
