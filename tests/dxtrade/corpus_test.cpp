// Replays the fuzz target over its committed seed corpus, and checks that the realistic
// frames in it decode to the events a trader's screen depends on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/dxtrade/push_helpers.hpp"
#include "tests/test_util.hpp"

// Feeds files from disk to two consumers: the fuzz entry point, called directly with C linkage,
// and the push decoder, whose events are compared as text. The first test takes whatever the
// corpus directory holds, so a new seed is picked up by itself. The second opens frames by name,
// so renaming one of those breaks it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace ambrel::dxtrade {
namespace {

const std::filesystem::path corpus = std::filesystem::path(AMBREL_SOURCE_DIR) / "fuzz/corpus/push_frame";

TEST(PushCorpus, EverySeedRunsThroughTheFuzzTarget) {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        const std::string bytes = test::read_file(entry.path().string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
        ++files;
    }
    // An empty directory would pass the loop without a single check, so the count needs a floor.
    EXPECT_GE(files, 20u);
}

TEST(PushCorpus, RealisticFramesDecode) {
    auto events = [](const char* name) { return test::frame_events(test::read_file((corpus / name).string())); };
    EXPECT_THAT(
        events("mixed"),
        ::testing::ElementsAre("Accounts[D-1001] current=D-1001", "Instruments n=2", "Positions(D-1001) n=2",
                               "Orders(D-1001) n=4", "Metrics(D-1001) equity=Some(100250.0)",
                               "Price(AAPL) bid=Some(190.2) ask=Some(190.24) last=Some(190.22) time=1765722600123",
                               "Price(MSFT) bid=None ask=Some(410.6) last=None time=None"));
    EXPECT_EQ(parse_atmosphere_frame(test::read_file((corpus / "open_accounts").string())).tracking_id,
              "3f2b8a1c-9d4e-4f60-8a7b-1c2d3e4f5a6b");
    EXPECT_THAT(events("locate_quote"), ::testing::ElementsAre("Locate(SL-1) Quoted"));
    EXPECT_THAT(events("locate_status"), ::testing::ElementsAre("Locate(SL-2) Expired"));
    // These three frames must give an empty list of events: a frame without news for the screen is
    // not an error.
    EXPECT_TRUE(events("summary").empty());
    EXPECT_TRUE(events("heartbeat_framed").empty());
    EXPECT_TRUE(events("bad_body").empty());
}

}  // namespace
}  // namespace ambrel::dxtrade
