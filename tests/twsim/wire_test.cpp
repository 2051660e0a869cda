// The simulator's field codec: frames, Java number texts, the unset spellings of real clients.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "tools/twsim/outgoing.hpp"
#include "tools/twsim/wire.hpp"

namespace ambrel::twsim {
namespace {

TEST(TwsimWire, JavaDoubleTexts) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {196.52, "196.52"},
        {-110.0, "-110.0"},
        {201.8829709, "201.8829709"},
        {0.001, "0.001"},
        {5.0E-4, "5.0E-4"},
        {1.23456789E7, "1.23456789E7"},
        {9999999.0, "9999999.0"},
        {1.0E7, "1.0E7"},
        {-2.5E-7, "-2.5E-7"},
        {DBL_MAX, "1.7976931348623157E308"},
        {INFINITY, "Infinity"},
        {-INFINITY, "-Infinity"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(java_double(value), text) << value;
}

TEST(TwsimWire, DecimalTextsHaveNoTrailingZero) {
    EXPECT_EQ(decimal_text(100), "100");
    EXPECT_EQ(decimal_text(-110), "-110");
    EXPECT_EQ(decimal_text(1.5), "1.5");
    EXPECT_EQ(decimal_text(0), "0");
    // This value does not fit in 32 bits, so a conversion through int would spoil it.
    EXPECT_EQ(decimal_text(12345678901.0), "12345678901");
}

// The prefix is four bytes, high byte first, and counts the payload without itself: "61" and "1"
// with their NULs make 3 + 2 = 5, so the whole frame is 9 bytes. The explicit lengths keep
// std::string from stopping at the first NUL, and the literals are split so that a digit after an
// escape is not read as part of it.
TEST(TwsimWire, FramesCarryLengthAndNulTerminatedFields) {
    // reqPositions as the protocol reference spells it out byte for byte.
    EXPECT_EQ(encode_frame({"61", "1"}), std::string("\x00\x00\x00\x05"
                                                     "61\0"
                                                     "1\0",
                                                     9));
    EXPECT_EQ(encode_frame({"9", ""}), std::string("\x00\x00\x00\x03"
                                                   "9\0\0",
                                                   7));
    EXPECT_EQ(encode_frame({}), std::string("\x00\x00\x00\x00", 4));
    // A raw frame gets the prefix but no NUL: nine characters give length 9.
    EXPECT_EQ(encode_raw_frame("v100..178"), std::string("\x00\x00\x00\x09v100..178", 13));
}

TEST(TwsimWire, ReaderReassemblesSplitAndCoalescedFrames) {
    const std::string stream = encode_frame({"61", "1"}) + encode_frame({"17", "1"}) + encode_frame({"49", "1"});
    // One byte at a time: the length prefix itself arrives in pieces.
    FrameReader slow;
    std::vector<std::string> payloads;
    std::string p;
    for (const char ch : stream) {
        // The reader must keep a partial prefix or payload between calls; next() is drained after
        // each byte because any byte may complete a frame.
        slow.feed(std::string_view(&ch, 1));
        while (slow.next(p) == FrameReader::Status::Frame) payloads.push_back(p);
    }
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(payloads[1], std::string("17\0"
                                       "1\0",
                                       5));
    // All at once.
    FrameReader fast;
    fast.feed(stream);
    int frames = 0;
    while (fast.next(p) == FrameReader::Status::Frame) ++frames;
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(fast.buffered(), 0u);
}

TEST(TwsimWire, ReaderRefusesFramesOverTheLimit) {
    FrameReader r;
    // The prefix 0x01000000 is 16777216, one more than the largest length accepted. No payload is
    // fed, so the refusal must come from the prefix alone; at 16777215 the reader waits for the
    // payload instead.
    r.feed(std::string("\x01\x00\x00\x00", 4));
    std::string p;
    EXPECT_EQ(r.next(p), FrameReader::Status::TooLong);
    FrameReader at_limit;
    at_limit.feed(std::string("\x00\xff\xff\xff", 4));
    EXPECT_EQ(at_limit.next(p), FrameReader::Status::NeedMore);
}

TEST(TwsimWire, FieldsSplitAtTerminators) {
    EXPECT_EQ(split_fields(std::string("61\0"
                                       "1\0",
                                       5)),
              (Fields{"61", "1"}));
    // Two NULs in a row mean an empty second field, which must not be dropped.
    EXPECT_EQ(split_fields(std::string("9\0\0", 3)), (Fields{"9", ""}));
    EXPECT_FALSE(
        split_fields(std::string("61\0"
                                 "1",
                                 4)));  // text after the last NUL
}

TEST(TwsimWire, DoubleFieldsAcceptEveryClientsUnsetSpelling) {
    struct Case {
        const char* text;
        bool valid;
        std::optional<double> value;
    };
    // An unset field is valid with no value, while a malformed one is not valid. The ten-digit
    // spelling 1.797693135e+308 is slightly above DBL_MAX, so a plain conversion would overflow;
    // it must still count as unset, whereas "Infinity" is a real value.
    const Case cases[] = {
        {"", true, std::nullopt},
        {"1.7976931348623157E308", true, std::nullopt},   // Java
        {"1.7976931348623157e+308", true, std::nullopt},  // Python
        {"1.797693135e+308", true, std::nullopt},         // C++ with ten digits
        {"2147483647", true, std::nullopt},
        {"123.45", true, 123.45},
        {"0", true, 0.0},
        {"0.0", true, 0.0},
        {"-1", true, -1.0},
        {"1.23456789E7", true, 1.23456789E7},
        {"5.0E-4", true, 5.0E-4},
        {"Infinity", true, INFINITY},
        {"-Infinity", true, -INFINITY},
        {"Infinite", false, std::nullopt},  // a known client bug, not a number
        {"inf", false, std::nullopt},
        {"nan", false, std::nullopt},
        {"1,5", false, std::nullopt},
        {"12abc", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = parse_double_field(c.text);
        EXPECT_EQ(r.valid, c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(r.value, c.value) << c.text;
        }
    }
}

TEST(TwsimWire, IntFieldsTreatMaximaAsUnset) {
    EXPECT_FALSE(parse_int_field("2147483647").value);
    EXPECT_FALSE(parse_int_field("9223372036854775807").value);
    EXPECT_FALSE(parse_int_field("").value);
    EXPECT_TRUE(parse_int_field("").valid);
    EXPECT_EQ(parse_int_field("-1").value, -1.0);
    EXPECT_FALSE(parse_int_field("1.0").valid);
    EXPECT_FALSE(parse_int_field(" 1").valid);
}

TEST(TwsimWire, NonAsciiBecomesUtf16Escapes) {
    EXPECT_EQ(escape_non_ascii("Zürich"), "Z\\u00fcrich");
    EXPECT_EQ(escape_non_ascii("€"), "\\u20ac");
    // U+1F600 less 0x10000 is 0xF600; its upper ten bits 0x3D give d83d and its lower ten 0x200
    // give de00.
    EXPECT_EQ(escape_non_ascii("\xF0\x9F\x98\x80"), "\\ud83d\\ude00");  // outside the BMP: a surrogate pair
    // The bad byte becomes one replacement character and reading goes on at "b".
    EXPECT_EQ(escape_non_ascii("a\xff"
                               "b"),
              "a\\ufffdb");  // not UTF-8
    EXPECT_EQ(escape_non_ascii("plain"), "plain");
}

}  // namespace
}  // namespace ambrel::twsim
