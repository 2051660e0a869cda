/*
 * Checks the three layers a message passes through on the wire: framing, field text and send
 * pacing. Bytes go into a FrameReader in pieces and come out as whole payloads; a payload splits
 * into fields, which FieldReader consumes strictly in order and FieldWriter produces. Failures
 * come back as values, so the tests look at the result or at ok(), not for exceptions. The pacer
 * tests run on a simulated clock, so nothing sleeps.
 */
#include <cfloat>
#include <cmath>

#include <gtest/gtest.h>

#include "core/tws/pacer.hpp"
#include "core/tws/wire.hpp"

namespace ambrel::tws {
namespace {

// The result of next() has two levels: no outer value means the stream was refused, an empty inner
// one means that more bytes are needed. Both end the loop, so a refused stream fails the test but
// cannot hang it.
std::vector<std::string> drain(FrameReader& reader) {
    std::vector<std::string> out;
    for (;;) {
        auto next = reader.next();
        EXPECT_TRUE(next.has_value());
        if (!next || !*next) return out;
        out.push_back(**next);
    }
}

TEST(TwsFrames, LengthPrefixIsBigEndian) {
    // The explicit lengths keep the embedded NULs, at which a plain C string would stop. The
    // literals are split after the NUL because \01 would be read as one octal escape.
    EXPECT_EQ(frame(std::string("61\0"
                                "1\0",
                                5)),
              std::string("\0\0\0\x05"
                          "61\0"
                          "1\0",
                          9));
    EXPECT_EQ(frame(std::string(0x010203, 'x')).substr(0, 4), std::string("\x00\x01\x02\x03", 4));
}

TEST(TwsFrames, SplitAtEveryByteAndCoalesced) {
    const std::string a = std::string(
        "9\0"
        "1\0"
        "101\0",
        8);
    const std::string b = std::string(
        "15\0"
        "1\0"
        "DU111\0",
        11);
    // The empty frame between the two must come out as an empty payload, not be taken for "nothing
    // yet". The wire is 12 + 4 + 15 = 31 bytes.
    const std::string wire = frame(a) + frame("") + frame(b);
    // One byte at a time: the length prefix itself arrives in pieces.
    FrameReader slow;
    std::vector<std::string> got;
    for (char c : wire) {
        // The view points at the loop variable, so the reader has to keep its own copy of each
        // byte for later rounds.
        slow.feed(std::string_view(&c, 1));
        for (auto& p : drain(slow)) got.push_back(p);
    }
    EXPECT_EQ(got, (std::vector<std::string>{a, "", b}));
    EXPECT_EQ(slow.pending(), 0u);
    // All at once.
    FrameReader fast;
    fast.feed(wire);
    EXPECT_EQ(drain(fast), (std::vector<std::string>{a, "", b}));
    // Every split point of two reads.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        FrameReader r;
        r.feed(wire.substr(0, cut));
        auto first = drain(r);
        r.feed(wire.substr(cut));
        auto rest = drain(r);
        first.insert(first.end(), rest.begin(), rest.end());
        EXPECT_EQ(first.size(), 3u) << cut;
    }
}

TEST(TwsFrames, OversizedLengthIsRefused) {
    FrameReader ok;
    ok.feed(std::string("\x00\xFF\xFF\xFF", 4));  // the largest allowed: waits for the payload
    auto waiting = ok.next();
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(*waiting);
    FrameReader bad;
    // 0x01000000 is one more than the largest length. Four bytes are enough to refuse it, before
    // any payload arrives.
    bad.feed(std::string("\x01\x00\x00\x00", 4));
    EXPECT_FALSE(bad.next());
    FrameReader huge;
    huge.feed(std::string("\xFF\xFF\xFF\xFF", 4));
    EXPECT_FALSE(huge.next());
}

TEST(TwsFields, SplitDropsThePieceAfterTheLastNul) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_fields(std::string_view("61\0"
                                            "1\0",
                                            5)),
              (V{"61", "1"}));
    EXPECT_EQ(split_fields(std::string_view("\0\0", 2)), (V{"", ""}));
    EXPECT_EQ(split_fields(""), V{});
    // Only an empty piece after the last NUL is dropped; text left there without its NUL still
    // counts as a field.
    EXPECT_EQ(split_fields(std::string_view("4\0"
                                            "x",
                                            3)),
              (V{"4", "x"}));
}

TEST(TwsFields, NumbersAsJavaWritesThem) {
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"0.0", 0.0},
        {"196.52", 196.52},
        {"-110", -110.0},
        {"1.23456789E7", 12345678.9},
        {"5.0E-4", 0.0005},
        {"1.7976931348623157E308", DBL_MAX},
        {"Infinity", HUGE_VAL},
        {"-Infinity", -HUGE_VAL},
        {"", std::nullopt},
        {"1,5", std::nullopt},
        {"1.5x", std::nullopt},
        {" 1", std::nullopt},
        // What Java never writes is no number: only its own spellings are read as infinite.
        {"inf", std::nullopt},
        {"-inf", std::nullopt},
        {"nan", std::nullopt},
        {"infinity", std::nullopt},
        {"INF", std::nullopt},
        {"NAN", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_double(c.text), c.value) << c.text;
    // NaN is unequal to itself, so it cannot stand in the table. A failed parse would give 0.0
    // here and fail.
    EXPECT_TRUE(std::isnan(parse_double("NaN").value_or(0.0)));
}

TEST(TwsFields, UnsetSentinels) {
    // Three fields for opt_int32, three for opt_double and five for decimal, which takes both
    // integer maxima as well as the largest double for unset.
    FieldReader r({"", "2147483647", "7", "", "1.7976931348623157E308", "2.5", "", "2147483647", "9223372036854775807",
                   "1.7976931348623157E308", "0"});
    EXPECT_FALSE(r.opt_int32());
    EXPECT_FALSE(r.opt_int32());
    EXPECT_EQ(r.opt_int32(), 7);
    EXPECT_FALSE(r.opt_double());
    EXPECT_FALSE(r.opt_double());
    EXPECT_EQ(r.opt_double(), 2.5);
    EXPECT_FALSE(r.decimal());
    EXPECT_FALSE(r.decimal());
    EXPECT_FALSE(r.decimal());
    EXPECT_FALSE(r.decimal());
    EXPECT_EQ(r.decimal(), 0.0);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.at_end());
    // The eleven fields are used up: reading on clears ok() for good measure of the end.
    r.str();
    EXPECT_FALSE(r.ok());
}

TEST(TwsFields, EmptyNumbersReadAsZero) {
    FieldReader r({"", "", "", "1"});
    EXPECT_EQ(r.int32(), 0);
    EXPECT_EQ(r.dbl(), 0.0);
    EXPECT_FALSE(r.boolean());
    EXPECT_TRUE(r.boolean());
    EXPECT_TRUE(r.ok());
}

TEST(TwsFields, UnicodeEscapes) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\\u00e9", "caf\xc3\xa9"},
        {"\\u20AC 5", "\xe2\x82\xac 5"},
        {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},  // a surrogate pair is one character
        {"\\ud83d alone", "\xef\xbf\xbd alone"},
        {"\\ude00", "\xef\xbf\xbd"},
        {"\\u00", "\\u00"},  // too short: kept as it is
        {"\\uzzzz", "\\uzzzz"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_unicode_escapes(c.in), c.out) << c.in;
}

TEST(TwsFields, WriterSpellings) {
    FieldWriter w;
    w.add(7).add(-1LL).add(true).add(0.0).add(std::optional<double>()).add(std::optional<int>(3)).add("AAPL");
    w.add(HUGE_VAL);
    EXPECT_EQ(w.field_count(), 8u);
    auto text = std::move(w).finish();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::string("7\0-1\0"
                                 "1\0"
                                 "0\0\0"
                                 "3\0"
                                 "AAPL\0"
                                 "Infinity\0",
                                 26));
    FieldWriter nan;
    // add() returns the writer for chaining and cannot report the NaN, so the failure shows in
    // finish().
    nan.add(std::nan(""));
    EXPECT_FALSE(std::move(nan).finish());
}

TEST(TwsPacer, NoOneSecondWindowHoldsMoreThanTheLimit) {
    using namespace std::chrono_literals;
    // Without a limit the 41st send would come after 40 ms; the pacer's delay has to push it out
    // of the first send's window.
    Pacer pacer(40);
    Pacer::Clock::time_point now{};
    std::vector<Pacer::Clock::time_point> sent;
    for (int i = 0; i < 200; ++i) {
        now += pacer.delay(now);
        pacer.record(now);
        sent.push_back(now);
        now += 1ms;  // a sender far faster than the limit
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
        std::size_t in_window = 0;
        for (std::size_t j = i; j < sent.size() && sent[j] - sent[i] < 1s; ++j) ++in_window;
        EXPECT_LE(in_window, 40u) << i;
    }
    // ... and it does not slow down a sender that stays under the limit.
    Pacer relaxed(40);
    Pacer::Clock::time_point t{};
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(relaxed.delay(t), Pacer::Clock::duration::zero());
        relaxed.record(t);
        // One send every 30 ms puts at most 34 into a second (0 to 990 ms), under the limit of 40.
        t += 30ms;
    }
}

}  // namespace
}  // namespace ambrel::tws
