/*
 * Builds the text of simulated Atmosphere WebSocket frames: batches of messages, the handshake,
 * heartbeats and deliberately odd input. Almost all output goes through one helper that adds
 * separators and optional lengths, and only the mismatched frame bypasses it. Nothing is kept
 * between calls.
 */
#include "tools/dxsim/atmosphere.hpp"

namespace ambrel::dxsim::atmosphere {

namespace {

// The length counts the bytes of the message alone, so "ab" and "c" with sizes give "2|ab|1|c".
void append_message(std::string& out, std::string_view message, bool track_sizes) {
    if (!out.empty()) out.push_back('|');
    if (track_sizes) {
        out += std::to_string(message.size());
        out.push_back('|');
    }
    out += message;
}

}  // namespace

std::string frame(const std::vector<std::string>& messages, bool track_sizes) {
    std::string out;
    for (const auto& m : messages) append_message(out, m, track_sizes);
    return out;
}

std::string handshake_frame(std::string_view tracking_id, std::int64_t heartbeat_ms, bool track_sizes) {
    std::string message(tracking_id);
    message += '|';
    message += std::to_string(heartbeat_ms);
    message += '|';
    message += kPadding;
    // This closing bar belongs to the message and is counted in its length: id "t" and 5000 give
    // "9|t|5000|X|".
    message += '|';
    std::string out;
    append_message(out, message, track_sizes);
    return out;
}

std::string heartbeat_frame(bool track_sizes) {
    std::string out;
    append_message(out, std::string(1, kPadding), track_sizes);
    return out;
}

std::string garbage_frame(std::uint64_t n, bool track_sizes) {
    static const char* const kinds[] = {
        "garbage",
        R"({"type":"ORDERS","accountId":"x","body":[{"orderId":)",
        R"({"type":"NO_SUCH_TYPE","accountId":null,"body":{}})",
        R"({"type":"QUOTE","accountId":null,"body":{"symbol":"ACME"}})",
        "00000000-0000-4000-8000-000000000000",
        R"({"type":"INSTRUMENTS","accountId":null,"body":[{"symbol":"A|B"}]})",
    };
    constexpr std::uint64_t count = sizeof kinds / sizeof kinds[0];
    // The extra value stands for the mismatched frame below: n = 6 selects it and n = 7 starts
    // again at "garbage".
    const std::uint64_t kind = n % (count + 1);
    if (kind == count) {
        // A length prefix that does not match what follows.
        return track_sizes ? "999|{\"type\":\"TRADE\",\"body\":[]}" : "{\"type\":\"TRADE\",\"body\":[]";
    }
    std::string out;
    append_message(out, kinds[kind], track_sizes);
    return out;
}

}  // namespace ambrel::dxsim::atmosphere
