#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ambrel::net {

// WebSocket framing (RFC 6455, section 5) as pure functions over bytes, so every rule can
// be checked from tables and the decoder can be fuzzed without a socket.

enum class Opcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

constexpr bool is_control(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

// Control frames carry at most this much payload and are never fragmented.
inline constexpr std::size_t kMaxControlPayload = 125;

struct Frame {
    bool fin = true;
    Opcode opcode = Opcode::Text;
    std::string payload;  // always unmasked

    friend bool operator==(const Frame&, const Frame&) = default;
};

using MaskKey = std::array<std::uint8_t, 4>;

// Close codes that fail the connection for the matching kind of violation.
namespace close_code {
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kGoingAway = 1001;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kInvalidPayload = 1007;
inline constexpr std::uint16_t kTooBig = 1009;
}  // namespace close_code

// A violation of the protocol by the peer: what to say in our Close frame, and why.
struct FrameError {
    std::uint16_t close_code = close_code::kProtocolError;
    std::string message;

    friend bool operator==(const FrameError&, const FrameError&) = default;
};

template <class T>
using FrameResult = std::expected<T, FrameError>;

// The bytes of one frame. Client frames must be masked with a fresh key, server frames not.
std::string encode_frame(const Frame& frame, std::optional<MaskKey> mask);

struct DecodeLimits {
    std::size_t max_payload = 16u << 20;
    // A client decodes server frames, which must not be masked; a server the opposite.
    bool expect_masked = false;
};

struct DecodedFrame {
    Frame frame;
    std::size_t size = 0;  // bytes of input the frame took up
};

// Decodes the frame at the start of `bytes`: nullopt when more bytes are needed. A header
// that announces more than the limit fails at once, before its payload arrives.
FrameResult<std::optional<DecodedFrame>> decode_frame(std::string_view bytes, const DecodeLimits& limits);

// The payload of a Close frame: an optional status code and a UTF-8 reason.
struct CloseStatus {
    std::optional<std::uint16_t> code;
    std::string reason;

    friend bool operator==(const CloseStatus&, const CloseStatus&) = default;
};

// Codes an endpoint may put in a Close frame (1005, 1006 and 1015 are reserved for reporting).
bool valid_close_code(std::uint16_t code);

std::string encode_close_payload(const CloseStatus& status);
FrameResult<CloseStatus> decode_close_payload(std::string_view payload);

}  // namespace ambrel::net
