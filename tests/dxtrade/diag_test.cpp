// The "[ws]" diagnostic lines. AMBREL_DEBUG is read once per process, so this binary sets
// it before anything else runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/dxtrade/frame.hpp"

namespace ambrel::dxtrade {
namespace {

// Parsing and conversion both run inside the capture, so a line written by either step is
// returned. The events themselves are thrown away.
std::string stderr_of(std::string_view frame) {
    ::testing::internal::CaptureStderr();
    auto f = parse_atmosphere_frame(frame);
    for (auto& m : f.messages) (void)into_broker_events(std::move(m));
    return ::testing::internal::GetCapturedStderr();
}

TEST(PushDiagnostics, LinesAsWritten) {
    // Needles that stop after a colon leave the parser's own wording open, while those ending in a
    // newline pin the line to its end. The match is by substring, so a frame may write other lines
    // as well.
    const std::pair<std::string, std::string> cases[] = {
        {"X", "[ws] Non-JSON frame part (1 chars): X\n"},
        {"{\"type\":", "[ws] Failed to parse envelope: "},
        {R"({"type":"QUOTE","accountId":7,"body":[]})", "[ws] Got message type=QUOTE accountId=7\n"},
        {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B"}})", "[ws] ACCOUNT_SWITCHED to B\n"},
        {R"({"type":"ORDERS","accountId":"A","body":[{"orderId": 1}]})", "[ws] ORDERS raw body: [{\"orderId\":1}]\n"},
        {R"({"type":"POSITIONS","body":[]})", "[ws] POSITIONS raw body: []\n"},
        {R"({"type":"ORDERS","body":{}})",
         "[ws] Failed to parse ORDERS body: invalid type for the body: expected an "
         "array, found an object\n"},
        {R"({"type":"QUOTE","body":[{"date":1.5}]})",
         "[ws] Failed to parse QUOTE body: invalid type for member `[0].date`"},
        {R"({"type":"SHORT_LOCATE_QUOTE","body":{"symbol":"X"}})",
         "[ws] SHORT_LOCATE_QUOTE raw body: {\"symbol\":\"X\"}\n"
         "[ws] Failed to convert SHORT_LOCATE_QUOTE body to ShortLocateRequest\n"},
        {R"({"type":"NEWS","body":{"a":1}})", "[ws] Unhandled message type=NEWS body={\"a\":1}\n"},
        {R"({"type":"ACCOUNTS","body":[]})", "[ws] Failed to parse ACCOUNTS body: "},
    };
    for (const auto& [frame, needle] : cases) {
        EXPECT_THAT(stderr_of(frame), ::testing::HasSubstr(needle)) << frame;
    }
}

TEST(PushDiagnostics, LongPartsAreCutByCharacters) {
    // The é takes two bytes in UTF-8, so the part is 402 bytes long. The line reports that byte
    // count, but the cut counts characters: é and 199 x make 200.
    const std::string part = "é" + std::string(400, 'x');
    const std::string err = stderr_of(part);
    EXPECT_EQ(err, "[ws] Non-JSON frame part (402 chars): é" + std::string(199, 'x') + "\n");
    // The opening brace sends this part to the JSON parser, and the raw text is cut at 300
    // characters: the brace and 299 y. The parser's message in front of it is not compared.
    const std::string json = "{" + std::string(400, 'y');
    EXPECT_THAT(stderr_of(json), ::testing::EndsWith("| raw: {" + std::string(299, 'y') + "\n"));
    // The body is printed as JSON text, so its opening quote takes one of the 200 characters and
    // 199 z remain.
    const std::string body = std::string(R"({"type":"NEWS","body":")") + std::string(300, 'z') + "\"}";
    EXPECT_THAT(stderr_of(body),
                ::testing::HasSubstr("[ws] Unhandled message type=NEWS body=\"" + std::string(199, 'z') + "\n"));
}

}  // namespace
}  // namespace ambrel::dxtrade

// The last argument of setenv overwrites a value inherited from the environment.
int main(int argc, char** argv) {
    ::setenv("AMBREL_DEBUG", "1", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
