#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/state.hpp"
#include "core/dxtrade/types.hpp"

namespace ambrel::dxtrade {

struct AtmosphereFrame {
    std::optional<std::string> tracking_id;
    // The handshake message is "{tracking id}|{heartbeat ms}|{padding}|": how often an idle
    // connection gets a heartbeat.
    std::optional<std::chrono::milliseconds> heartbeat_interval;
    std::vector<DxTradeMessage> messages;
};

// Splits one Atmosphere text frame at every "|". Length prefixes and empty parts are
// skipped, the first 36-character hex part is the tracking id (a number right behind it the
// heartbeat interval), every other part is tried as an envelope; parts that are not are
// dropped.
AtmosphereFrame parse_atmosphere_frame(std::string_view text);

// Turns the message into events and folds them into the state, in order.
void apply_message(AppState& state, DxTradeMessage message);

}  // namespace ambrel::dxtrade
