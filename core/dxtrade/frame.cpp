/*
 * Splits a text from the push channel at its vertical bars and sorts the parts into a tracking id,
 * a heartbeat interval and typed messages. A part that cannot be read is logged and skipped, so
 * the others still get through. Parsing leaves AppState alone; apply_message later expands one
 * message into broker events and applies them in sequence.
 */
#include "core/dxtrade/frame.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/util/diag.hpp"
#include "core/util/json_writer.hpp"

namespace ambrel::dxtrade {

namespace {

// Also true for empty text, which the caller has already skipped.
bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks length and alphabet, not where the hyphens stand. A part of 36 digits never gets here, as
// all_digits claims it first.
bool looks_like_tracking_id(std::string_view s) {
    return s.size() == 36 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
           });
}

// A heartbeat interval from 10 ms to one day; anything else is not one.
std::optional<std::chrono::milliseconds> heartbeat_ms(std::string_view digits) {
    std::int64_t ms = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    // A number too large for 64 bits shows in ec. By the range test "10" passes and "9" does not.
    if (ec != std::errc() || end != digits.data() + digits.size() || ms < 10 || ms > 86'400'000) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(ms);
}

// One parser per thread: its buffers are reused frame after frame. It never holds more
// than the largest part seen, which the WebSocket layer's message limit bounds.
simdjson::dom::parser& thread_parser() {
    // An element is valid only until its parser parses again, so each part must become a message
    // before the next is read.
    thread_local simdjson::dom::parser parser;
    return parser;
}

}  // namespace

AtmosphereFrame parse_atmosphere_frame(std::string_view text) {
    AtmosphereFrame frame;
    std::size_t start = 0;
    bool after_tracking_id = false;
    // With <=, a text ending in a bar gets one more, empty part; after the last part start is
    // size() + 1, which ends the loop.
    while (start <= text.size()) {
        std::size_t bar = text.find('|', start);
        if (bar == std::string_view::npos) bar = text.size();
        const std::string_view part = text.substr(start, bar - start);
        start = bar + 1;

        // Reset by every part, even an empty one, so only the part right after the tracking id can
        // set the interval: id|30000|5 gives 30 seconds, id||30000 gives none.
        const bool heartbeat_slot = std::exchange(after_tracking_id, false);
        if (part.empty()) continue;
        if (all_digits(part)) {
            if (heartbeat_slot) frame.heartbeat_interval = heartbeat_ms(part);
            continue;
        }
        if (!frame.tracking_id && looks_like_tracking_id(part)) {
            frame.tracking_id = std::string(part);
            after_tracking_id = true;
            continue;
        }
        simdjson::dom::element root;
        // The true lets simdjson copy the part into a padded buffer, as a view into the middle of
        // a text guarantees no spare bytes behind it.
        const auto err = thread_parser().parse(part.data(), part.size(), true).get(root);
        if (err != simdjson::SUCCESS) {
            if (part.front() == '{') {
                diag("[ws] Failed to parse envelope: {} | raw: {}", simdjson::error_message(err),
                     truncate_chars(part, 300));
            } else {
                diag("[ws] Non-JSON frame part ({} chars): {}", part.size(), truncate_chars(part, 200));
            }
            continue;
        }
        auto envelope = parse_envelope(root);
        // Valid JSON can still fail here; the leading brace again only picks the log wording.
        if (!envelope) {
            if (part.front() == '{') {
                diag("[ws] Failed to parse envelope: {} | raw: {}", envelope.error(), truncate_chars(part, 300));
            } else {
                diag("[ws] Non-JSON frame part ({} chars): {}", part.size(), truncate_chars(part, 200));
            }
            continue;
        }
        diag("[ws] Got message type={} accountId={}", envelope->type,
             envelope->accountId ? to_json(*envelope->accountId) : "null");
        frame.messages.push_back(into_message(*envelope));
    }
    return frame;
}

void apply_message(AppState& state, DxTradeMessage message) {
    for (BrokerEvent& e : into_broker_events(std::move(message))) state.apply(std::move(e));
}

}  // namespace ambrel::dxtrade
