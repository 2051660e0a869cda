// Fuzz target for the WebSocket frame decoder and message assembler: arbitrary bytes, as a
// hostile server could send them, must yield frames, "need more" or a FrameError, never a
// crash, a hang or undefined behaviour. Every decoded frame must also survive a round trip
// through the encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/net/frame_codec.hpp"
#include "core/net/message_assembler.hpp"

namespace {

using namespace ambrel::net;

void check_round_trip(const Frame& frame, bool masked) {
    const std::string wire =
        encode_frame(frame, masked ? std::optional<MaskKey>(MaskKey{0xa1, 0x5e, 0x00, 0xff}) : std::nullopt);
    auto again = decode_frame(wire, DecodeLimits{frame.payload.size(), masked});
    if (!again || !*again || (*again)->frame != frame || (*again)->size != wire.size()) std::abort();
}

// Decodes the whole input as a stream of frames with the given settings.
void replay(std::string_view bytes, const DecodeLimits& limits, std::size_t max_message) {
    MessageAssembler assembler(max_message);
    while (!bytes.empty()) {
        auto decoded = decode_frame(bytes, limits);
        if (!decoded) return;
        if (!*decoded) {
            // "Need more" must stay so for every shorter prefix too.
            if (bytes.size() > 1) {
                auto shorter = decode_frame(bytes.substr(0, bytes.size() - 1), limits);
                if (shorter && *shorter) std::abort();
            }
            return;
        }
        const auto& frame = (*decoded)->frame;
        if ((*decoded)->size == 0 || (*decoded)->size > bytes.size()) std::abort();
        if (frame.payload.size() > limits.max_payload) std::abort();
        if (is_control(frame.opcode) && (!frame.fin || frame.payload.size() > kMaxControlPayload)) std::abort();
        check_round_trip(frame, limits.expect_masked);
        if (frame.opcode == Opcode::Close) {
            auto status = decode_close_payload(frame.payload);
            if (status && encode_close_payload(*status) != frame.payload) std::abort();
        }
        bytes.remove_prefix((*decoded)->size);
        auto message = assembler.push(frame);
        if (!message) return;
        if (*message && (*message)->payload.size() > max_message && !is_control((*message)->opcode)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The first byte picks the limits, so small limits are explored as well as large ones.
    const std::uint8_t knob = size > 0 ? data[0] : 0;
    const std::size_t max_payload = (knob & 0x0F) == 0 ? (1u << 20) : std::size_t{1} << (knob & 0x0F);
    const std::size_t max_message = (knob & 0x30) == 0 ? (1u << 20) : max_payload * ((knob >> 4) & 0x3);
    replay(bytes.substr(size > 0 ? 1 : 0), DecodeLimits{max_payload, (knob & 0x80) != 0}, max_message);
    replay(bytes, DecodeLimits{1u << 16, false}, 1u << 16);
    return 0;
}
