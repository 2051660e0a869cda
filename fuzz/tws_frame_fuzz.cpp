// Fuzz target for the TWS frame reader and message decoder: bytes as a hostile or broken
// gateway could send them must give messages, "need more", or an error, never a crash, a
// hang or undefined behaviour, whatever the negotiated version and however reads split them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/tws/decode.hpp"
#include "core/tws/wire.hpp"

namespace {

using namespace ambrel::tws;

void check(std::string_view payload, int version) {
    auto decoded = decode(payload, version);
    if (decoded && decoded->fields_used > decoded->field_count) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte picks the negotiated version, the second the size of the reads.
    const int version = 100 + data[0] % 79;
    const std::size_t chunk = 1 + data[1] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    // The bytes as one message payload, so the decoder is reached without a length prefix.
    check(bytes, version);

    // The bytes as a stream of frames arriving in pieces.
    FrameReader reader;
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
        reader.feed(bytes.substr(offset, chunk));
        for (;;) {
            auto next = reader.next();
            if (!next) return 0;  // a bad length ends the stream for good
            if (!*next) break;
            if ((*next)->size() > max_frame_length) std::abort();
            check(**next, version);
        }
    }
    return 0;
}
