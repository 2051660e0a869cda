/*
 * Converts WebSocket frames and close payloads to and from wire bytes, keeping no state between
 * calls. The encoder builds a whole frame, masked if a key is given; the decoder reads one frame
 * from the front of a buffer and has three outcomes: a frame with its wire size, nothing while
 * bytes are missing, or an error carrying a close code. Close payloads are a second layer, applied
 * to the payload of a close frame.
 */
#include "core/net/frame_codec.hpp"

#include <fmt/format.h>

#include "core/net/utf8.hpp"

namespace ambrel::net {

namespace {

bool known_opcode(std::uint8_t op) {
    switch (op) {
        case 0x0:
        case 0x1:
        case 0x2:
        case 0x8:
        case 0x9:
        case 0xA:
            return true;
        default:
            return false;
    }
}

std::unexpected<FrameError> violation(std::string message, std::uint16_t code = close_code::kProtocolError) {
    return std::unexpected(FrameError{code, std::move(message)});
}

}  // namespace

std::string encode_frame(const Frame& frame, std::optional<MaskKey> mask) {
    const std::size_t len = frame.payload.size();
    std::string out;
    // 14 is the longest header: 2 fixed bytes, 8 of extended length and 4 of mask key.
    out.reserve(len + 14);
    out += static_cast<char>((frame.fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(frame.opcode));
    const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
    // The shortest length form is mandatory: 7 bits, then 16, then 64.
    if (len <= 125) {
        out += static_cast<char>(mask_bit | len);
    } else if (len <= 0xFFFF) {
        out += static_cast<char>(mask_bit | 126);
        // Lengths go out high byte first: 300 is 0x012C, sent as 126, 0x01, 0x2C.
        out += static_cast<char>((len >> 8) & 0xFF);
        out += static_cast<char>(len & 0xFF);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((static_cast<std::uint64_t>(len) >> shift) & 0xFF);
    }
    if (!mask) {
        out += frame.payload;
        return out;
    }
    for (std::uint8_t b : *mask) out += static_cast<char>(b);
    const std::size_t start = out.size();
    out += frame.payload;
    // The XOR runs on the copy in the output, so the caller's frame keeps its plain payload.
    for (std::size_t i = 0; i < len; ++i) out[start + i] = static_cast<char>(out[start + i] ^ (*mask)[i % 4]);
    return out;
}

FrameResult<std::optional<DecodedFrame>> decode_frame(std::string_view bytes, const DecodeLimits& limits) {
    // An empty optional is no error: the caller retries with the same bytes plus more.
    if (bytes.size() < 2) return std::nullopt;
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    const auto b1 = static_cast<std::uint8_t>(bytes[1]);

    // No extension is ever negotiated, so no reserved bit may be set.
    if ((b0 & 0x70) != 0) return violation(fmt::format("reserved bits set in frame header (0x{:02x})", b0));
    const std::uint8_t op = b0 & 0x0F;
    if (!known_opcode(op)) return violation(fmt::format("unknown opcode 0x{:x}", op));
    const auto opcode = static_cast<Opcode>(op);
    const bool fin = (b0 & 0x80) != 0;
    const bool masked = (b1 & 0x80) != 0;
    if (masked != limits.expect_masked) {
        return violation(masked ? "the server sent a masked frame" : "the client sent an unmasked frame");
    }
    const std::uint8_t len7 = b1 & 0x7F;
    // Checked before any extended length is read, so a control frame marked 126 or 127 fails at
    // once instead of waiting for more bytes.
    if (is_control(opcode)) {
        if (!fin) return violation("fragmented control frame");
        if (len7 > kMaxControlPayload) return violation("control frame with more than 125 bytes of payload");
    }

    std::size_t header = 2;
    std::uint64_t len = len7;
    if (len7 == 126) {
        if (bytes.size() < 4) return std::nullopt;
        len = (std::uint64_t{static_cast<std::uint8_t>(bytes[2])} << 8) | static_cast<std::uint8_t>(bytes[3]);
        header = 4;
    } else if (len7 == 127) {
        if (bytes.size() < 10) return std::nullopt;
        len = 0;
        for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | static_cast<std::uint8_t>(bytes[i]);
        if ((len >> 63) != 0) return violation("frame length has its most significant bit set");
        header = 10;
    }
    // Judged from the header alone, so an oversized frame is refused before its payload has
    // arrived.
    if (len > limits.max_payload) {
        return violation(fmt::format("frame of {} bytes exceeds the limit of {} bytes", len, limits.max_payload),
                         close_code::kTooBig);
    }
    MaskKey key{};
    if (masked) {
        if (bytes.size() < header + 4) return std::nullopt;
        for (std::size_t i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(bytes[header + i]);
        header += 4;
    }
    const auto size = static_cast<std::size_t>(len);
    // Earlier checks ensure the buffer holds the header, so this subtraction cannot wrap, whereas
    // header + size could for a huge length.
    if (bytes.size() - header < size) return std::nullopt;

    DecodedFrame out;
    out.frame.fin = fin;
    out.frame.opcode = opcode;
    out.frame.payload.assign(bytes.substr(header, size));
    if (masked) {
        for (std::size_t i = 0; i < size; ++i)
            out.frame.payload[i] = static_cast<char>(out.frame.payload[i] ^ key[i % 4]);
    }
    // Header and payload together: the next frame in the buffer starts at this offset.
    out.size = header + size;
    return out;
}

// Codes 1005, 1006 and 1015 are absent because they only describe a close locally and must not be
// sent; 3000 to 4999 belong to libraries and applications.
bool valid_close_code(std::uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;
    switch (code) {
        case 1000:
        case 1001:
        case 1002:
        case 1003:
        case 1007:
        case 1008:
        case 1009:
        case 1010:
        case 1011:
        case 1012:
        case 1013:
        case 1014:
            return true;
        default:
            return false;
    }
}

std::string encode_close_payload(const CloseStatus& status) {
    // A reason cannot travel without a code, so it is dropped here.
    if (!status.code) return {};
    std::string out;
    out += static_cast<char>((*status.code >> 8) & 0xFF);
    out += static_cast<char>(*status.code & 0xFF);
    out += status.reason;
    return out;
}

FrameResult<CloseStatus> decode_close_payload(std::string_view payload) {
    // An empty payload is legal and gives a status without a code; a single byte cannot hold the
    // two-byte code.
    if (payload.empty()) return CloseStatus{};
    if (payload.size() == 1) return violation("close frame with a one-byte payload");
    const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                 static_cast<std::uint8_t>(payload[1]));
    if (!valid_close_code(code)) return violation(fmt::format("close frame with invalid code {}", code));
    const auto reason = payload.substr(2);
    if (!valid_utf8(reason)) return violation("close reason is not valid UTF-8", close_code::kInvalidPayload);
    return CloseStatus{code, std::string(reason)};
}

}  // namespace ambrel::net
