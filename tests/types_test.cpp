/*
 * Checks how orders, positions, instruments and account metrics are read from JSON, how orders are
 * written back, and how times, status names and tick prices turn into text. Order input goes
 * through one helper that parses and then decodes, so broken syntax and wrong shapes both reach
 * the tests as a failed Result. Tables pair an input with its expected value or with text the
 * error must contain, usually the path of the member at fault. The encoder's output is also fed to
 * the decoder, so a change to one side that the other does not follow shows up here.
 */
#include "core/domain/types.hpp"
#include "core/domain/decode.hpp"
#include "core/domain/ticks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/util/time.hpp"
#include "tests/json_fixture.hpp"

namespace ambrel {
namespace {

using test::Parsed;
using ::testing::HasSubstr;

// A parse failure is turned into a Json error, so callers handle it like a decoding failure. The
// parsed document ends with this call while the Order is read afterwards, so the Order must not
// point into it.
Result<Order> order_from(const std::string& json) {
    Parsed p(json);
    if (!p.ok()) return std::unexpected(Error::json(simdjson::error_message(p.error())));
    return decode_order(p.root());
}

// One row per member kind and JSON shape: what the member holds, or the failure naming it.
struct KindCase {
    // This is pasted unquoted after the member's key, so a string value has to bring its own
    // quotes.
    std::string json;
    bool ok;
    std::string expect;  // on success: the member's rendering; on failure: text in the message
};

// The prefixes keep kinds and emptiness apart: an empty string shows as "s:", an unset member as
// "none", and the text true as "s:true" rather than "b:true".
std::string show(const std::optional<std::string>& v) { return v ? "s:" + *v : "none"; }
// std::to_string writes six decimals, hence "d:10.000000" for 10.
std::string show(const std::optional<double>& v) { return v ? "d:" + std::to_string(*v) : "none"; }
std::string show(const std::optional<std::int64_t>& v) { return v ? "i:" + std::to_string(*v) : "none"; }
std::string show(const std::optional<bool>& v) { return v ? (*v ? "b:true" : "b:false") : "none"; }
std::string show(const std::optional<JsonValue>& v) { return v ? "j:" + v->compact : "none"; }

TEST(OrderDecoding, MemberKindsAcceptAndRejectAsTabled) {
    // The kinds differ in strictness. Text takes strings or null and keeps an empty string as a
    // value. Text-or-number keeps the JSON spelling, so 100.0 does not shrink to 100 and the
    // largest unsigned 64-bit number survives. Number-or-none turns a wrong kind, even "10" in
    // quotes, into no value instead of failing. Integer refuses 3.0 as well as 3.5 and anything
    // past the signed 64-bit range. The json kind stores compact text, where 2.50 becomes 2.5.
    const std::vector<std::pair<std::string, std::vector<KindCase>>> table = {
        // text
        {"type",
         {{"\"LIMIT\"", true, "s:LIMIT"},
          {"null", true, "none"},
          {"\"\"", true, "s:"},
          {"5", false, "`type`"},
          {"true", false, "`type`"},
          {"[]", false, "`type`"},
          {"{}", false, "`type`"}}},
        // text-or-number
        {"orderId",
         {{"12345", true, "s:12345"},
          {"\"A-1\"", true, "s:A-1"},
          {"true", true, "s:true"},
          {"1.5", true, "s:1.5"},
          {"100.0", true, "s:100.0"},
          {"-7", true, "s:-7"},
          {"18446744073709551615", true, "s:18446744073709551615"},
          {"[1,{\"a\":null}]", true, "s:[1,{\"a\":null}]"},
          {"null", true, "none"}}},
        // number-or-none
        {"quantity",
         {{"10", true, "d:10.000000"},
          {"2.5", true, "d:2.500000"},
          {"\"NaN\"", true, "none"},
          {"\"10\"", true, "none"},
          {"true", true, "none"},
          {"{}", true, "none"},
          {"null", true, "none"}}},
        // integer
        {"version",
         {{"3", true, "i:3"},
          {"-9223372036854775808", true, "i:-9223372036854775808"},
          {"null", true, "none"},
          {"3.5", false, "`version`"},
          {"3.0", false, "`version`"},
          {"9223372036854775808", false, "`version`"},
          {"\"3\"", false, "`version`"}}},
        // flag
        {"finalStatus",
         {{"true", true, "b:true"},
          {"false", true, "b:false"},
          {"null", true, "none"},
          {"1", false, "`finalStatus`"},
          {"\"true\"", false, "`finalStatus`"}}},
        // json
        {"instruments",
         {{"{\"a\": [1, 2.50, \"x\"]}", true, "j:{\"a\":[1,2.5,\"x\"]}"}, {"7", true, "j:7"}, {"null", true, "none"}}},
    };
    for (const auto& [member, cases] : table) {
        for (const auto& c : cases) {
            auto r = order_from("{\"" + member + "\":" + c.json + "}");
            // This has to be an ASSERT, because the code below reads either the value or the error
            // according to c.ok. The message asks for the error only when there is one.
            ASSERT_EQ(r.has_value(), c.ok) << member << " = " << c.json << (r ? "" : " -> " + r.error().text());
            if (!c.ok) {
                EXPECT_EQ(r.error().kind(), ErrorKind::Json);
                EXPECT_THAT(r.error().text(), HasSubstr(c.expect)) << member << " = " << c.json;
                continue;
            }
            // A member with no matching line below leaves this empty, which no rendering equals,
            // so a new table row for another member fails until its line is added.
            std::string got;
            if (member == "type") got = show(r->type);
            if (member == "orderId") got = show(r->orderId);
            if (member == "quantity") got = show(r->quantity);
            if (member == "version") got = show(r->version);
            if (member == "finalStatus") got = show(r->finalStatus);
            if (member == "instruments") got = show(r->instruments);
            EXPECT_EQ(got, c.expect) << member << " = " << c.json;
        }
    }
}

TEST(OrderDecoding, MissingKeysAndUnknownKeys) {
    auto r = order_from(R"({"unknown": {"deep": [1,2,3]}, "other": "x"})");
    ASSERT_TRUE(r);
    // Unknown keys are skipped whatever they hold, and missing keys leave their members unset, so
    // the result equals a default Order.
    EXPECT_EQ(*r, Order{});
}

TEST(OrderDecoding, FullOrderWithLegs) {
    auto r = order_from(R"({
      "account":"ACC-1","orderId":991,"orderCode":"C1","version":4,"clientOrderId":"cl-1","actionCode":"NEW",
      "legCount":1,"type":"LIMIT","instrument":"AAPL","status":"WORKING","finalStatus":false,"side":"BUY",
      "tif":"DAY","legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":190.5,"legRatio":1,
      "quantity":100,"filledQuantity":0,"remainingQuantity":100,"averagePrice":null}],
      "issueTime":"2024-01-02T14:30:00Z","transactionTime":"2024-01-02T14:30:01Z","orderChainId":"chain-9",
      "quantity":100,"limitPrice":190.5,"averagePrice":"NaN","filledQuantity":0,"remainingQuantity":100,
      "timeInForce":"GTC","instruments":[{"symbol":"AAPL"}],"createdTime":1704205800000,
      "modifiedTime":1704205801000,"lastFillTime":null})");
    ASSERT_TRUE(r) << r.error().text();
    // The input holds a bare number; the identifier is kept as text.
    EXPECT_EQ(r->orderId, "991");
    EXPECT_EQ(r->version, 4);
    EXPECT_EQ(r->finalStatus, false);
    ASSERT_TRUE(r->legs);
    ASSERT_EQ(r->legs->size(), 1u);
    EXPECT_EQ((*r->legs)[0].positionEffect, "OPENING");
    EXPECT_EQ((*r->legs)[0].legRatio, 1.0);
    EXPECT_FALSE((*r->legs)[0].averagePrice);
    // The input here is the string "NaN", which reads as no value, just as the null in the leg
    // does.
    EXPECT_FALSE(r->averagePrice);
    // The input sets tif to DAY as well, so GTC shows that the two keys fill separate members.
    EXPECT_EQ(r->timeInForce, "GTC");
    EXPECT_EQ(r->instruments->compact, "[{\"symbol\":\"AAPL\"}]");
    EXPECT_EQ(r->createdTime, 1704205800000);
    EXPECT_FALSE(r->lastFillTime);
}

TEST(OrderDecoding, NestedFailuresNameTheMemberPath) {
    // Leg indexes count from zero, so the second leg is legs[1]. A leg that is not an object is
    // named by its index alone, and a root that is not an object has no member to name, so the
    // message speaks of "an order".
    const std::pair<std::string, std::string> cases[] = {
        {R"({"legs":[{"instrument":"A"},{"instrument":5}]})", "`legs[1].instrument`"},
        {R"({"legs":{"instrument":"A"}})", "`legs`"},
        {R"({"legs":["x"]})", "legs[0]"},
        {R"([1,2])", "an order"},
        {R"("text")", "an order"},
    };
    for (const auto& [json, needle] : cases) {
        auto r = order_from(json);
        ASSERT_FALSE(r) << json;
        EXPECT_THAT(r.error().message(), HasSubstr(needle)) << json;
    }
    // Null and an empty array stay distinct: null leaves legs without a value, while [] gives a
    // list with no entries. Code that reads legs must therefore check for a value before asking
    // for its size.
    auto null_legs = order_from(R"({"legs":null})");
    ASSERT_TRUE(null_legs);
    EXPECT_FALSE(null_legs->legs);
    auto empty_legs = order_from(R"({"legs":[]})");
    ASSERT_TRUE(empty_legs);
    EXPECT_TRUE(empty_legs->legs && empty_legs->legs->empty());
}

TEST(OtherRecords, PositionDecoding) {
    Parsed ok(R"({"uid":"u1","accountId":"A","positionKey":{"instrumentId":42,"positionCode":"P1"},"quantity":-5,
                 "cost":500,"costBasis":100.5,"openCost":1,"marginRate":0.25,"time":1,"modifiedTime":2,
                 "userLogin":"me","takeProfit":{"price":1},"stopLoss":null,"symbol":"MSFT"})");
    auto p = decode_position(ok.root());
    ASSERT_TRUE(p) << p.error().text();
    // The numeric instrumentId becomes text, but a number for positionCode is refused in the table
    // below.
    EXPECT_EQ(p->positionKey->instrumentId, "42");
    EXPECT_EQ(p->positionKey->positionCode, "P1");
    EXPECT_EQ(p->quantity, -5.0);
    EXPECT_EQ(p->takeProfit->compact, "{\"price\":1}");
    EXPECT_FALSE(p->stopLoss);

    // Position numbers are stricter than order quantities: "5" in quotes or true is an error here,
    // where an order would read no value. A nested failure gives the whole path, as in
    // positionKey.positionCode.
    const std::pair<std::string, std::string> bad[] = {
        {R"({"quantity":"5"})", "`quantity`"},
        {R"({"quantity":true})", "`quantity`"},
        {R"({"positionKey":{"positionCode":7}})", "`positionKey.positionCode`"},
        {R"({"positionKey":"P1"})", "positionKey"},
        {R"({"time":1.5})", "`time`"},
    };
    for (const auto& [json, needle] : bad) {
        Parsed p2(json);
        auto r = decode_position(p2.root());
        ASSERT_FALSE(r) << json;
        EXPECT_THAT(r.error().message(), HasSubstr(needle));
    }
    Parsed no_key(R"({"symbol":"X"})");
    // The result is dereferenced unchecked, which relies on a position without a key decoding
    // successfully.
    EXPECT_FALSE(decode_position(no_key.root())->positionKey);
}

TEST(OtherRecords, InstrumentDecoding) {
    Parsed ok(R"({"id":7,"symbol":"EUR/USD","currencyPrecision":2,"precision":5,"pipsSize":0.0001,"open":true,
                 "additionalFields":{"a":"1","b":""},"lotSize":1})");
    auto i = decode_instrument(ok.root());
    ASSERT_TRUE(i) << i.error().text();
    EXPECT_EQ(i->id, "7");
    EXPECT_EQ(i->precision, 5);
    // An empty string is kept as an entry of its own.
    EXPECT_EQ(i->additionalFields, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));

    // One additional field that is not a string fails the whole instrument and is named by its
    // key. The two large precisions lie one step outside the signed 32-bit range, and 1.0 is
    // refused because it is not written as an integer.
    const std::pair<std::string, std::string> bad[] = {
        {R"({"additionalFields":{"a":"1","n":2}})", "additionalFields.n"},
        {R"({"additionalFields":["a"]})", "`additionalFields`"},
        {R"({"precision":2147483648})", "`precision`"},
        {R"({"precision":-2147483649})", "`precision`"},
        {R"({"precision":1.0})", "`precision`"},
        {R"({"open":"yes"})", "`open`"},
        {R"({"pipsSize":"0.1"})", "`pipsSize`"},
    };
    for (const auto& [json, needle] : bad) {
        Parsed p(json);
        auto r = decode_instrument(p.root());
        ASSERT_FALSE(r) << json;
        EXPECT_THAT(r.error().message(), HasSubstr(needle));
    }
    // The exact 32-bit limits must be accepted, which pins the range from the inside.
    Parsed edge(R"({"precision":-2147483648,"currencyPrecision":2147483647})");
    EXPECT_EQ(decode_instrument(edge.root())->precision, std::numeric_limits<std::int32_t>::min());
}

TEST(OtherRecords, MetricsDecoding) {
    Parsed ok(R"({"availableFunds":1,"openPl":-2.5,"equity":100000,"initialMargin":0,"maintenanceMargin":1,
                 "netLiquidation":2,"cashWithoutLoan":3,"stockBuyingPower":4,"settledFunds":5,"dayClosedPl":6,
                 "dayNetPl":7,"dayOpenPl":null})");
    auto m = decode_account_metrics(ok.root());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->equity, 100000.0);
    EXPECT_EQ(m->openPl, -2.5);
    // Null leaves a metric unset, which differs from the 0 that initialMargin carries in the same
    // input.
    EXPECT_FALSE(m->dayOpenPl);
    // Metrics refuse a quoted number, as positions do.
    Parsed bad(R"({"equity":"1"})");
    EXPECT_THAT(decode_account_metrics(bad.root()).error().message(), HasSubstr("`equity`"));
}

TEST(OrderEncoding, EveryKeyInOrderWithNulls) {
    // The whole text is compared, so moving, adding or dropping a key breaks this. Unset members
    // here are written as null rather than left out. The members instruments, createdTime,
    // modifiedTime and lastFillTime do not appear at all.
    EXPECT_EQ(encode_order(Order{}),
              "{\"account\":null,\"orderId\":null,\"orderCode\":null,\"version\":null,\"clientOrderId\":null,"
              "\"actionCode\":null,\"legCount\":null,\"type\":null,\"instrument\":null,\"status\":null,"
              "\"finalStatus\":null,\"side\":null,\"tif\":null,\"legs\":null,\"issueTime\":null,"
              "\"transactionTime\":null,\"orderChainId\":null,\"quantity\":null,\"limitPrice\":null,"
              "\"averagePrice\":null,\"filledQuantity\":null,\"remainingQuantity\":null,\"timeInForce\":null}");
}

TEST(OrderEncoding, ValuesDoublesAndEscapes) {
    Order o;
    o.account = "A\"1\\\n";
    o.orderId = "7";
    o.version = -3;
    o.finalStatus = true;
    o.quantity = 100.0;
    // JSON has no spelling for infinity or NaN, so both are written as null and come back as
    // unset.
    o.limitPrice = std::numeric_limits<double>::infinity();
    o.averagePrice = std::nan("");
    // The sum is not exactly 0.3; it takes 17 digits to read back as the same double.
    o.filledQuantity = 0.1 + 0.2;
    o.remainingQuantity = 1e300;
    // The leg is filled by position: instrument, no positionEffect, price 2.0, no legRatio,
    // quantity 1.5 and the rest unset. Reordering the fields of OrderLeg would change what this
    // means.
    o.legs = std::vector<OrderLeg>{OrderLeg{"X", std::nullopt, 2.0, std::nullopt, 1.5, {}, {}, {}}};
    o.instruments = JsonValue{"[1]"};
    o.createdTime = 5;
    const std::string json = encode_order(o);
    // The quote, the backslash and the newline each get their own escape.
    EXPECT_THAT(json, HasSubstr("\"account\":\"A\\\"1\\\\\\n\""));
    EXPECT_THAT(json, HasSubstr("\"version\":-3"));
    EXPECT_THAT(json, HasSubstr("\"finalStatus\":true"));
    EXPECT_THAT(json, HasSubstr("\"legs\":[{\"instrument\":\"X\",\"positionEffect\":null,\"price\":2.0,"
                                "\"legRatio\":null,\"quantity\":1.5,\"filledQuantity\":null,"
                                "\"remainingQuantity\":null,\"averagePrice\":null}]"));
    // A whole double keeps its ".0", so 100 is written as 100.0, while the very large value uses
    // an exponent.
    EXPECT_THAT(json, HasSubstr("\"quantity\":100.0,\"limitPrice\":null,\"averagePrice\":null,"
                                "\"filledQuantity\":0.30000000000000004,\"remainingQuantity\":1e+300"));
    EXPECT_THAT(json, ::testing::Not(HasSubstr("instruments")));
    EXPECT_THAT(json, ::testing::Not(HasSubstr("createdTime")));

    // What the journal stores reads back as the same order (less the unencoded members).
    auto back = order_from(json);
    ASSERT_TRUE(back) << back.error().text();
    // Only four members may be lost on the way: two non-finite numbers written as null and two
    // members that are not encoded. Everything else must compare equal.
    Order expected = o;
    expected.limitPrice.reset();
    expected.averagePrice.reset();
    expected.instruments.reset();
    expected.createdTime.reset();
    EXPECT_EQ(*back, expected);

    // A refusal's reason and who placed an order elsewhere travel at the end, only when known.
    o.rejectReason = "Order rejected - reason:\x1b[2J";
    o.placedBy = "TWS";
    const std::string refused = encode_order(o);
    EXPECT_THAT(refused, ::testing::EndsWith(",\"rejectReason\":\"Order rejected - reason:\\u001b[2J\","
                                             "\"placedBy\":\"TWS\"}"));
    auto again = order_from(refused);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->rejectReason, o.rejectReason);
    EXPECT_EQ(again->placedBy, o.placedBy);
}

TEST(EpochToIso, TableOfTimes) {
    // Times are cut to whole seconds: 999 is still second 0, and 1700000000123 loses its 123 ms.
    // Negative values count back from 1970, so -1000 is the last second of 1969. 2000 is a leap
    // year although it is a century year. The table reaches from the first second of year 1 to the
    // last of 9999, and the 64-bit extremes give empty text instead of overflowing.
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1000, "1969-12-31T23:59:59Z"},
        {1700000000123, "2023-11-14T22:13:20Z"},
        {999, "1970-01-01T00:00:00Z"},
        {86399999, "1970-01-01T23:59:59Z"},
        {951782400000, "2000-02-29T00:00:00Z"},
        {253402300799000, "9999-12-31T23:59:59Z"},
        {-62135596800000, "0001-01-01T00:00:00Z"},
        {std::numeric_limits<std::int64_t>::max(), ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
    };
    for (const auto& [ms, iso] : cases) EXPECT_EQ(epoch_ms_to_iso(ms), iso) << ms;
}

TEST(ShortLocateStatusText, NamesInOrder) {
    using S = ShortLocateStatus;
    const std::pair<S, std::string> cases[] = {{S::Pending, "Pending"},   {S::Quoted, "Quoted"},
                                               {S::Accepted, "Accepted"}, {S::Declined, "Declined"},
                                               {S::Expired, "Expired"},   {S::Failed, "Failed"}};
    for (const auto& [s, text] : cases) EXPECT_EQ(to_string(s), text);
}

TEST(HostileJson, NeverCrashesAndFailsCleanly) {
    using namespace std::string_literals;
    std::string deep;
    // Each round opens an object and an array and nothing closes them, so the text is 10000 levels
    // deep as well as cut short. It must be turned down without exhausting the stack.
    for (int i = 0; i < 5000; ++i) deep += "{\"legs\":[";
    // The orderId is 2^64, one more than the largest number the table of kinds accepts, and 1e400
    // is beyond a double; both fail even though those members are otherwise lenient. The next
    // input is not valid UTF-8, and two more break off in the middle of a value. The s suffix on
    // the last one keeps the text after the NUL, which a plain C string would drop.
    const std::string inputs[] = {
        deep,
        R"({"orderId": 18446744073709551616})",
        R"({"quantity": 1e400})",
        "{\"type\": \"\xff\xfe\"}",
        R"({"type": "trunc)",
        R"({"legs":[{"price":)",
        "{\"type\":\"a\0b\"}"s,  // a NUL inside a string, nothing after the object
    };
    for (const auto& in : inputs) {
        auto r = order_from(in);
        // Forty characters are enough to tell the inputs apart; the deep one is 45000 characters
        // long.
        EXPECT_FALSE(r.has_value()) << in.substr(0, 40);
    }
}

// A limit goes to the tick, never to a worse price; on-tick prices come out as their shortest
// decimal (what goes on the wire is that text).
TEST(Ticks, LimitsGoToTheTickNeverToAWorsePrice) {
    struct Case {
        double price, tick;
        bool buy;
        std::string expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A buy rounds down and a sell rounds up: 182.457 is 18245.7 ticks of 0.01, giving 182.45 or
    // 182.46. Prices already on a tick must not move because of floating-point error: 0.3 / 0.1 is
    // 2.9999999999999996, and a bare floor would turn that buy into 0.2. A tick that is zero,
    // negative or NaN leaves the price as it is.
    const Case cases[] = {
        {182.457, 0.01, true, "182.45"},       {182.457, 0.01, false, "182.46"}, {182.35 + 0.1, 0.01, true, "182.45"},
        {182.35 + 0.1, 0.01, false, "182.45"}, {0.3, 0.1, true, "0.3"},          {1.0001, 0.0001, false, "1.0001"},
        {47.13, 0.05, true, "47.1"},           {47.13, 0.05, false, "47.15"},    {182.457, 0, true, "182.457"},
        {182.457, -0.01, false, "182.457"},    {182.457, nan, true, "182.457"},  {12.5, 0.25, true, "12.5"},
    };
    for (const Case& c : cases) {
        // The "{}" format prints the shortest text that reads back as the same double, so even an
        // error in the last bit fails the comparison.
        EXPECT_EQ(fmt::format("{}", limit_on_tick(c.price, c.tick, c.buy)), c.expected)
            << c.price << " tick " << c.tick << (c.buy ? " buy" : " sell");
    }
    // NaN is not equal to itself, so this case cannot go in the table.
    EXPECT_TRUE(std::isnan(limit_on_tick(nan, 0.01, true)));
    // Plain 3 * 0.1 would print 0.30000000000000004.
    EXPECT_EQ(fmt::format("{}", steps_of(3, 0.1)), "0.3");
}

}  // namespace
}  // namespace ambrel
