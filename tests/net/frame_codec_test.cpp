/*
 * Checks WebSocket frames and close payloads against hand-written bytes, in both directions where
 * the input is valid. A decode has three outcomes: an error carrying a close code, success with an
 * empty inner optional when more bytes are needed, or a frame with the number of bytes it used.
 * The tables therefore test the outer and inner results separately. Masking is checked from both
 * ends, since a decoder is told through DecodeLimits whether incoming frames must be masked.
 */
#include "core/net/frame_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ambrel::net {
namespace {

// Takes ints so that values such as 0x81 and character literals mix in one list without narrowing
// errors. Appending one char at a time keeps zero bytes, which a C string literal would end at.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// Payload byte i is XORed with key byte i % 4. In the masked "Hello", 'H' 0x48 ^ 0x37 gives 0x7f,
// and the fifth byte wraps to the first key byte: 'o' 0x6f ^ 0x37 gives 0x58.
const MaskKey kRfcMask{0x37, 0xfa, 0x21, 0x3d};

// The framing examples of RFC 6455, section 5.7, byte for byte.
struct WireCase {
    const char* name;
    Frame frame;
    // Empty means the frame is sent unmasked; the test also derives from it what the decoder is
    // told to require.
    std::optional<MaskKey> mask;
    std::string wire;
};

TEST(FrameCodec, EncodesAndDecodesTheRfcExamples) {
    const std::vector<WireCase> cases = {
        {"unmasked text", {true, Opcode::Text, "Hello"}, std::nullopt, bytes({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'})},
        {"masked text",
         {true, Opcode::Text, "Hello"},
         kRfcMask,
         bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58})},
        {"first fragment", {false, Opcode::Text, "Hel"}, std::nullopt, bytes({0x01, 0x03, 'H', 'e', 'l'})},
        {"last fragment", {true, Opcode::Continuation, "lo"}, std::nullopt, bytes({0x80, 0x02, 'l', 'o'})},
        {"unmasked ping", {true, Opcode::Ping, "Hello"}, std::nullopt, bytes({0x89, 0x05, 'H', 'e', 'l', 'l', 'o'})},
        {"masked pong",
         {true, Opcode::Pong, "Hello"},
         kRfcMask,
         bytes({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58})},
        {"empty close", {true, Opcode::Close, ""}, std::nullopt, bytes({0x88, 0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_frame(c.frame, c.mask), c.wire);
        // The second limit must match the frame, because a masked frame is refused where unmasked
        // ones are expected and the other way round.
        auto decoded = decode_frame(c.wire, DecodeLimits{1 << 20, c.mask.has_value()});
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        ASSERT_TRUE(decoded->has_value());
        EXPECT_EQ((*decoded)->frame, c.frame);
        // The size covers the whole frame, not just the payload: the masked "Hello" counts 2
        // header bytes, 4 key bytes and 5 payload bytes, 11 in all.
        EXPECT_EQ((*decoded)->size, c.wire.size());
    }
}

// Each length form at its edges: 7-bit up to 125, 16-bit from 126 to 65535, 64-bit above.
struct LengthCase {
    std::size_t length;
    std::string header;  // unmasked binary frame header
};

TEST(FrameCodec, LengthBoundaries) {
    // Extended lengths are big-endian: 256 is 01 00 after the 0x7e marker, and 65536 is 0x10000,
    // so its eight bytes end in 00 01 00 00.
    const std::vector<LengthCase> cases = {
        {0, bytes({0x82, 0x00})},
        {125, bytes({0x82, 0x7d})},
        {126, bytes({0x82, 0x7e, 0x00, 0x7e})},
        {256, bytes({0x82, 0x7e, 0x01, 0x00})},
        {65535, bytes({0x82, 0x7e, 0xff, 0xff})},
        {65536, bytes({0x82, 0x7f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Frame frame{true, Opcode::Binary, std::string(c.length, '\0')};
        // The cast keeps the low byte of i * 7, which repeats only after 256 positions, so payload
        // bytes that are shifted or swapped with near neighbours show up in the comparison.
        for (std::size_t i = 0; i < c.length; ++i) frame.payload[i] = static_cast<char>(i * 7);
        const std::string wire = encode_frame(frame, std::nullopt);
        ASSERT_EQ(wire.size(), c.header.size() + c.length);
        EXPECT_EQ(wire.substr(0, c.header.size()), c.header);

        const DecodeLimits limits{1 << 20, false};
        auto whole = decode_frame(wire, limits);
        ASSERT_TRUE(whole.has_value() && whole->has_value());
        EXPECT_EQ((*whole)->frame, frame);
        EXPECT_EQ((*whole)->size, wire.size());

        // Any shorter prefix asks for more bytes: inside the header and inside the payload.
        for (std::size_t cut : {std::size_t{1}, c.header.size() - 1, wire.size() - 1}) {
            if (cut >= wire.size()) continue;
            auto part = decode_frame(std::string_view(wire).substr(0, cut), limits);
            ASSERT_TRUE(part.has_value()) << "cut " << cut;
            EXPECT_FALSE(part->has_value()) << "cut " << cut;
        }

        // The same frame masked decodes to the same payload on the server side.
        const std::string masked = encode_frame(frame, MaskKey{1, 2, 3, 4});
        // Masking adds only the four key bytes; the length form stays the same.
        EXPECT_EQ(masked.size(), wire.size() + 4);
        auto unmasked = decode_frame(masked, DecodeLimits{1 << 20, true});
        ASSERT_TRUE(unmasked.has_value() && unmasked->has_value());
        EXPECT_EQ((*unmasked)->frame, frame);
    }
}

TEST(FrameCodec, DecodesOnlyTheFirstFrameOfAStream) {
    const std::string wire = encode_frame({true, Opcode::Text, "one"}, std::nullopt) +
                             encode_frame({true, Opcode::Text, "two"}, std::nullopt);
    auto first = decode_frame(wire, {});
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->frame.payload, "one");
    // The reported size is the offset of the next frame. "one" takes 2 header bytes and 3 payload
    // bytes, so the second decode starts at byte 5.
    auto second = decode_frame(std::string_view(wire).substr((*first)->size), {});
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ((*second)->frame.payload, "two");
}

struct ViolationCase {
    const char* name;
    std::string wire;
    DecodeLimits limits;
    std::uint16_t close_code;
    // Matched as a substring, so the rest of the message can be reworded without breaking the
    // case.
    const char* message_part;
};

TEST(FrameCodec, RejectsProtocolViolations) {
    // Both roles share the 1000-byte limit and differ only in the masking they require of incoming
    // frames.
    const DecodeLimits client{1000, false};
    const DecodeLimits server{1000, true};
    // The reserved bits sit below the FIN bit: 0xc1 is FIN, the first reserved bit and opcode 1.
    // The oversized close has just two bytes, so it must be refused before its extended length
    // arrives. The top-bit case raises the limit to SIZE_MAX so that the size check cannot be what
    // rejects it. Length 0x03e9 is 1001, one over the limit.
    const std::vector<ViolationCase> cases = {
        {"rsv1", bytes({0xc1, 0x00}), client, 1002, "reserved bits"},
        {"rsv2", bytes({0xa1, 0x00}), client, 1002, "reserved bits"},
        {"rsv3", bytes({0x91, 0x00}), client, 1002, "reserved bits"},
        {"opcode 3", bytes({0x83, 0x00}), client, 1002, "unknown opcode 0x3"},
        {"opcode 0xB", bytes({0x8b, 0x00}), client, 1002, "unknown opcode 0xb"},
        {"masked frame from a server", bytes({0x81, 0x81, 1, 2, 3, 4, 'x'}), client, 1002, "masked"},
        {"unmasked frame from a client", bytes({0x81, 0x01, 'x'}), server, 1002, "unmasked"},
        {"fragmented ping", bytes({0x09, 0x00}), client, 1002, "fragmented control"},
        {"ping over 125 bytes", bytes({0x89, 0x7e, 0x00, 0x7e}), client, 1002, "125"},
        {"close over 125 bytes", bytes({0x88, 0x7f}), client, 1002, "125"},
        {"64-bit length with top bit", bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}), DecodeLimits{SIZE_MAX, false},
         1002, "most significant"},
        {"just over the limit", bytes({0x82, 0x7e, 0x03, 0xe9}), client, 1009, "1001 bytes exceeds the limit of 1000"},
        // Refused from the header alone: nothing waits for a terabyte to arrive.
        {"huge length, header only", bytes({0x82, 0x7f, 0, 0, 0x01, 0, 0, 0, 0, 0}), client, 1009, "exceeds the limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = decode_frame(c.wire, c.limits);
        // An incomplete frame would count as a value here, so this also proves that the truncated
        // inputs are refused at once instead of waiting for more bytes.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().close_code, c.close_code);
        EXPECT_NE(result.error().message.find(c.message_part), std::string::npos) << result.error().message;
    }
}

// Together with the 1001-byte violation above, this fixes the limit as inclusive.
TEST(FrameCodec, AcceptsAFrameExactlyAtTheLimit) {
    const std::string wire = encode_frame({true, Opcode::Binary, std::string(1000, 'a')}, std::nullopt);
    auto result = decode_frame(wire, DecodeLimits{1000, false});
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ((*result)->frame.payload.size(), 1000u);
}

struct CloseCase {
    const char* name;
    CloseStatus status;
    // A two-byte big-endian code followed by the reason text: 1000 is 03 e8 and 4001 is 0f a1.
    std::string payload;
};

TEST(CloseCodec, EncodesAndDecodesCloseWithAndWithoutCode) {
    // An empty payload decodes to no code at all, not to a substitute number, and so stays
    // distinct from a normal 1000 close.
    const std::vector<CloseCase> cases = {
        {"no code", {std::nullopt, ""}, ""},
        {"normal", {1000, ""}, bytes({0x03, 0xe8})},
        {"going away with reason", {1001, "bye"}, bytes({0x03, 0xe9, 'b', 'y', 'e'})},
        {"application code", {4001, "stale session"}, bytes({0x0f, 0xa1}) + "stale session"},
        {"utf-8 reason", {3000, "\xc3\xa9t\xc3\xa9"}, bytes({0x0b, 0xb8}) + "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_close_payload(c.status), c.payload);
        auto decoded = decode_close_payload(c.payload);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(*decoded, c.status);
    }
}

struct BadCloseCase {
    const char* name;
    std::string payload;
    std::uint16_t close_code;
};

TEST(CloseCodec, RejectsMalformedClosePayloads) {
    // A single byte cannot hold a code. 999 and 5000 lie just outside the accepted range of 1000
    // to 4999, and the reserved codes lie inside it, so a plain range check would let them
    // through. The last case carries the valid code 1000, leaving the bytes ff fe, which never
    // occur in UTF-8, as the only cause of 1007.
    const std::vector<BadCloseCase> cases = {
        {"one byte", bytes({0x03}), 1002},
        {"code 999", bytes({0x03, 0xe7}), 1002},
        {"reserved 1004", bytes({0x03, 0xec}), 1002},
        {"reporting-only 1005", bytes({0x03, 0xed}), 1002},
        {"reporting-only 1006", bytes({0x03, 0xee}), 1002},
        {"reporting-only 1015", bytes({0x03, 0xf7}), 1002},
        {"code 5000", bytes({0x13, 0x88}), 1002},
        {"reason not UTF-8", bytes({0x03, 0xe8, 0xff, 0xfe}), 1007},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_close_payload(c.payload);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().close_code, c.close_code);
    }
}

}  // namespace
}  // namespace ambrel::net
