/*
 * Checks how a push frame is cut at "|" into messages, a tracking id and a heartbeat interval, and
 * what the messages turn into. The tables compare the fields of parse_atmosphere_frame directly,
 * while frame_events takes the same text on through conversion and gives each event as a string.
 * Malformed parts are expected to yield no events and to leave their neighbours intact. The last
 * test goes one step further and folds the messages of one frame into an AppState.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/dxtrade/push_helpers.hpp"

namespace ambrel::dxtrade {
namespace {

using test::frame_events;
using V = std::vector<std::string>;

constexpr const char* uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(AtmosphereFrame, SplitsPartsTakesTheTrackingIdOnceAndKeepsOrder) {
    const std::string q1 = R"({"type":"QUOTE","body":[{"symbol":"A","bid":1}]})";
    const std::string q2 = R"({"type":"QUOTE","body":[{"symbol":"B","bid":2}]})";
    struct Case {
        std::string frame;
        std::optional<std::string> tracking;
        V events;
    };
    const std::string upper_uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    // Length prefixes such as 36 or q1.size() give neither an id nor an event, and messages
    // without a prefix decode just the same. An id is accepted in either case and returned as it
    // was written.
    const Case cases[] = {
        {"36|" + std::string(uuid) + "|X", uuid, {}},
        {std::to_string(q1.size()) + "|" + q1 + "|" + std::to_string(q2.size()) + "|" + q2,
         std::nullopt,
         {"Price(A) bid=Some(1.0) ask=None last=None time=None",
          "Price(B) bid=Some(2.0) ask=None last=None time=None"}},
        {std::string(uuid) + "|" + upper_uuid, uuid, {}},  // a second id is tried as JSON and dropped
        {upper_uuid + "|" + q1, upper_uuid, {"Price(A) bid=Some(1.0) ask=None last=None time=None"}},
        {"||||", std::nullopt, {}},
        {"", std::nullopt, {}},
        {"X", std::nullopt, {}},
        {"12345", std::nullopt, {}},
        {q1 + "|garbage|" + q2,
         std::nullopt,
         {"Price(A) bid=Some(1.0) ask=None last=None time=None",
          "Price(B) bid=Some(2.0) ask=None last=None time=None"}},
        // A "|" inside a JSON string splits the message; both halves are lost.
        {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"a|b"}})", std::nullopt, {}},
        // 35 and 37 characters of hex are not tracking ids.
        {std::string(uuid).substr(1), std::nullopt, {}},
        {std::string(uuid) + "0", std::nullopt, {}},
        {"36|0f8fad5b-d9cb-469f-a165-70867728950g", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto f = parse_atmosphere_frame(c.frame);
        EXPECT_EQ(f.tracking_id, c.tracking) << c.frame;
        // frame_events parses the frame again by itself, so f serves for the tracking id alone.
        EXPECT_EQ(frame_events(c.frame), c.events) << c.frame;
    }
}

TEST(AtmosphereFrame, TheHandshakeAnnouncesTheHeartbeatInterval) {
    using std::chrono::milliseconds;
    // The number is read as milliseconds. A day is 24 * 60 * 60 * 1000 = 86400000, so 86400001 is
    // the first value too large, and the 20-digit number does not even fit in 64 bits.
    const std::pair<std::string, std::optional<milliseconds>> cases[] = {
        {"54|" + std::string(uuid) + "|30000|X|", milliseconds(30000)},
        {std::string(uuid) + "|300|X|", milliseconds(300)},
        {std::string(uuid) + "|X|30000", std::nullopt},  // only right behind the id
        {"30000|" + std::string(uuid), std::nullopt},
        {std::string(uuid) + "||30000", std::nullopt},
        {std::string(uuid) + "|5|X", std::nullopt},         // below 10 ms: not a heartbeat
        {std::string(uuid) + "|86400001|X", std::nullopt},  // above a day
        {std::string(uuid) + "|99999999999999999999|X", std::nullopt},
        {"12|30000|X", std::nullopt},
    };
    for (const auto& [frame, interval] : cases) {
        EXPECT_EQ(parse_atmosphere_frame(frame).heartbeat_interval, interval) << frame;
    }
}

TEST(AtmosphereFrame, HostileBytesNeverCrash) {
    std::string binary;
    // 37 and 256 share no factor, so the 4096 bytes run through every byte value 16 times, the "|"
    // separator included.
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>(i * 37 % 256);
    std::string deep = R"({"type":"ORDERS","body":)";
    // Brackets nested this deep would exhaust the stack of a parser that recurses without a limit.
    for (int i = 0; i < 100000; ++i) deep += '[';
    std::string huge = R"({"type":"QUOTE","body":[)";
    while (huge.size() < 10 * 1024 * 1024) huge += R"({"symbol":"S","bid":1.5,"ask":2.5},)";
    huge += R"({"symbol":"LAST","bid":1}]})";
    // 1e400 is beyond the range of a double and 18446744073709551616 is 2^64, one more than an
    // unsigned 64-bit integer holds. The last entry passes its length, 17, because the text would
    // otherwise end at the embedded zero byte after 8 characters.
    const std::string inputs[] = {
        binary,
        deep,
        R"({"type":"QUOTE","body":[{"symbol":"A","bid":1e400}]})",
        R"({"type":"QUOTE","body":[{"symbol":"A","date":18446744073709551616}]})",
        "{\"type\":\"QUOTE\",\"body\":[{\"symbol\":\"\xff\xfe\"}]}",
        R"({"type":"ORDERS","body":[{"orderId":1)",
        std::string("{\"type\":\0\"QUOTE\"}", 17),
    };
    for (const auto& in : inputs) EXPECT_TRUE(frame_events(in).empty()) << in.substr(0, 60);
    const auto events = frame_events(huge);  // 10 MB of quotes decode whole
    // Each repeated quote is 35 characters, so 10 MiB hold close to 300,000 of them.
    EXPECT_GT(events.size(), 200000u);
    EXPECT_EQ(events.back(), "Price(LAST) bid=Some(1.0) ask=None last=None time=None");
}

TEST(ApplyMessage, FoldsEveryEventOfTheMessageInOrder) {
    AppState s;
    auto frame = parse_atmosphere_frame(
        R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A"},"availableAccounts":[{"id":"A"},{"id":"B"}]}})"
        "|"
        R"({"type":"ORDERS","accountId":"A","body":[{"orderId":1},{"orderId":2}]})"
        "|"
        R"({"type":"QUOTE","body":[{"symbol":"X","bid":1},{"symbol":"X","ask":2}]})");
    // The order of the messages matters: a later quote is laid over the earlier one for its
    // symbol.
    for (auto& m : frame.messages) apply_message(s, std::move(m));
    EXPECT_EQ(s.current_account_id(), "A");
    EXPECT_EQ(s.accounts.size(), 2u);
    ASSERT_EQ(s.orders.size(), 2u);
    // The orders carry no account of their own; it comes from the accountId of their envelope.
    EXPECT_EQ(s.orders[1].account, "A");
    // The second quote has an ask and no bid, and must leave the earlier bid in place.
    EXPECT_EQ(s.quotes.at("X").bid, 1.0);
    EXPECT_EQ(s.quotes.at("X").ask, 2.0);
}

}  // namespace
}  // namespace ambrel::dxtrade
