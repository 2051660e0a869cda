/*
 * Tests how frames become messages by sending real wire bytes through the encoder, the decoder and
 * MessageAssembler. Each case lists frames, which are encoded into one string, then decoded one at
 * a time and pushed into a fresh assembler until the bytes run out or something fails. The tests
 * compare the finished messages in order, or the close code and part of the error text. Errors of
 * the decoder and of the assembler land in the same field, so a case does not show which stage
 * refused it.
 */
#include "core/net/message_assembler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ambrel::net {
namespace {

// Feeds a byte stream through the decoder and the assembler, as the socket reader does.
struct Replay {
    // In order of completion: a ping inside a fragmented text comes before that text.
    std::vector<Message> messages;
    // The first failure; messages finished before it stay in the list.
    std::optional<FrameError> error;
};

Replay replay(const std::string& wire, std::size_t max_message) {
    Replay out;
    MessageAssembler assembler(max_message);
    std::string_view rest = wire;
    while (!rest.empty()) {
        // The decoder has its own fixed limits, so max_message reaches only the assembler.
        auto decoded = decode_frame(rest, DecodeLimits{1 << 20, false});
        if (!decoded) {
            out.error = decoded.error();
            return out;
        }
        // No frame can be taken from what is left. The loop ends without an error, so a cut-off
        // tail shows only as a missing message.
        if (!*decoded) break;
        rest.remove_prefix((*decoded)->size);
        auto message = assembler.push(std::move((*decoded)->frame));
        if (!message) {
            out.error = message.error();
            return out;
        }
        // An empty inner value means the frame was accepted but finished no message, as with a
        // first fragment.
        if (*message) out.messages.push_back(std::move(**message));
    }
    return out;
}

std::string frames(const std::vector<Frame>& list) {
    std::string wire;
    for (const auto& f : list) wire += encode_frame(f, std::nullopt);
    return wire;
}

struct StreamCase {
    const char* name;
    std::vector<Frame> frames;
    std::vector<Message> messages;
};

// In the ping case "Hel" is held, the ping comes out at once, and the text follows when "world"
// ends it: four frames, two messages.
TEST(MessageAssembler, ReassemblesFragmentsAroundControlFrames) {
    const std::vector<StreamCase> cases = {
        {"single frame", {{true, Opcode::Text, "whole"}}, {{Opcode::Text, "whole"}}},
        {"three fragments",
         {{false, Opcode::Text, "alpha-"},
          {false, Opcode::Continuation, "beta-"},
          {true, Opcode::Continuation, "gamma"}},
         {{Opcode::Text, "alpha-beta-gamma"}}},
        {"ping between fragments",
         {{false, Opcode::Text, "Hel"},
          {true, Opcode::Ping, "hb"},
          {false, Opcode::Continuation, "lo, "},
          {true, Opcode::Continuation, "world"}},
         {{Opcode::Ping, "hb"}, {Opcode::Text, "Hello, world"}}},
        {"binary with an empty last fragment",
         {{false, Opcode::Binary, std::string("\x00\x01", 2)}, {true, Opcode::Continuation, ""}},
         {{Opcode::Binary, std::string("\x00\x01", 2)}}},
        // A two-byte character split over two fragments is valid once joined.
        {"character across fragments",
         {{false, Opcode::Text, "caf\xc3"}, {true, Opcode::Continuation, "\xa9"}},
         {{Opcode::Text, "caf\xc3\xa9"}}},
        {"messages in a row",
         {{true, Opcode::Text, "a"}, {true, Opcode::Pong, ""}, {true, Opcode::Binary, "b"}},
         {{Opcode::Text, "a"}, {Opcode::Pong, ""}, {Opcode::Binary, "b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = replay(frames(c.frames), 1 << 20);
        ASSERT_FALSE(result.error.has_value()) << result.error->message;
        EXPECT_EQ(result.messages, c.messages);
    }
}

struct BadStreamCase {
    const char* name;
    std::vector<Frame> frames;
    std::size_t max_message;
    std::uint16_t close_code;
    const char* message_part;
};

// The codes are the protocol's own: 1002 for a protocol error, 1007 for bad payload data, 1009 for
// a message too big. The limit case adds 60 and 41 bytes to 101, one over.
TEST(MessageAssembler, RejectsBrokenSequences) {
    const std::vector<BadStreamCase> cases = {
        {"continuation first", {{true, Opcode::Continuation, "x"}}, 100, 1002, "without a message"},
        {"new message inside a fragmented one",
         {{false, Opcode::Text, "a"}, {true, Opcode::Text, "b"}},
         100,
         1002,
         "before the previous"},
        {"fragments add up past the limit",
         {{false, Opcode::Binary, std::string(60, 'a')}, {true, Opcode::Continuation, std::string(41, 'b')}},
         100,
         1009,
         "limit of 100"},
        {"invalid UTF-8 text", {{true, Opcode::Text, "\xff"}}, 100, 1007, "UTF-8"},
        {"overlong encoding", {{true, Opcode::Text, "\xc0\xaf"}}, 100, 1007, "UTF-8"},
        {"surrogate", {{true, Opcode::Text, "\xed\xa0\x80"}}, 100, 1007, "UTF-8"},
        {"truncated character at the end",
         {{false, Opcode::Text, "ok"}, {true, Opcode::Continuation, "\xe2\x82"}},
         100,
         1007,
         "UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = replay(frames(c.frames), c.max_message);
        ASSERT_TRUE(result.error.has_value());
        EXPECT_EQ(result.error->close_code, c.close_code);
        EXPECT_NE(result.error->message.find(c.message_part), std::string::npos) << result.error->message;
    }
}

// The limit is inclusive: 60 + 40 = 100 passes, where 101 fails above.
TEST(MessageAssembler, MessageExactlyAtTheLimitPasses) {
    auto result = replay(
        frames({{false, Opcode::Binary, std::string(60, 'a')}, {true, Opcode::Continuation, std::string(40, 'b')}}),
        100);
    ASSERT_FALSE(result.error.has_value());
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0].payload.size(), 100u);
}

}  // namespace
}  // namespace ambrel::net
