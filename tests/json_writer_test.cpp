/*
 * Pins the JSON output helpers to exact strings, so a change in spacing, escaping or number text
 * fails here. Doubles and strings are formatted directly, a document parsed by test::Parsed is
 * written back in both layouts, and a chained JsonWriter builds one from nothing.
 */
#include "core/util/json_writer.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "tests/json_fixture.hpp"

namespace ambrel {
namespace {

TEST(FormatDouble, ShortestRoundTripKeepingFraction) {
    const std::pair<double, std::string> cases[] = {
        {100.0, "100.0"},   {0.0, "0.0"},
        {-0.0, "-0.0"},     {1.5, "1.5"},
        {0.1, "0.1"},       {1e21, "1e+21"},
        {-3.0, "-3.0"},     {0.30000000000000004, "0.30000000000000004"},
        {5e-324, "5e-324"}, {123456789.0, "123456789.0"},
    };
    for (const auto& [v, text] : cases) {
        EXPECT_EQ(format_double(v), text);
        const std::string text_form = format_double(v);
        // Starts at 1, a value no case uses, because from_chars leaves its target untouched on
        // failure. -0.0 equals 0.0 here, so only the text check above covers the sign.
        double back = 1;
        std::from_chars(text_form.data(), text_form.data() + text_form.size(), back);
        EXPECT_EQ(back, v) << text_form;
    }
}

TEST(JsonWriter, EscapesStrings) {
    std::string out;
    append_json_string(out, "q\"b\\n\nr\rt\tb\bf\f\x01\x1f\x7f é");
    EXPECT_EQ(out, "\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f\x7f é\"");
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
    // The value of f is 2^64-1, too large for a signed 64-bit integer or an exact double. Empty
    // containers stay on one line even when indented.
    test::Parsed p(R"({"a":1,"b":[true,null,{"c":"x"},[]],"d":{},"e":-2.5,"f":18446744073709551615})");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(to_json(p.root()), R"({"a":1,"b":[true,null,{"c":"x"},[]],"d":{},"e":-2.5,"f":18446744073709551615})");
    EXPECT_EQ(to_json(p.root(), true),
              "{\n"
              "  \"a\": 1,\n"
              "  \"b\": [\n"
              "    true,\n"
              "    null,\n"
              "    {\n"
              "      \"c\": \"x\"\n"
              "    },\n"
              "    []\n"
              "  ],\n"
              "  \"d\": {},\n"
              "  \"e\": -2.5,\n"
              "  \"f\": 18446744073709551615\n"
              "}");
}

TEST(JsonWriter, BuildsDocumentsAndWritesNonFiniteAsNull) {
    JsonWriter w;
    w.begin_object()
        .key("n")
        .number(std::numeric_limits<double>::quiet_NaN())
        .key("i")
        .integer(-4)
        .key("o")
        .string(std::optional<std::string>{})
        .key("raw")
        .raw("[1,2]")
        .key("list")
        .begin_array()
        .number(2.0)
        .string("s")
        .end_array()
        .end_object();
    EXPECT_EQ(w.str(), R"({"n":null,"i":-4,"o":null,"raw":[1,2],"list":[2.0,"s"]})");
}

}  // namespace
}  // namespace ambrel
