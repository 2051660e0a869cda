#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Framing of the Atmosphere WebSocket transport as the platform writes it. With tracked
// message sizes each message goes out as "<length>|<message>"; several messages in one frame
// are separated by "|" ("12|{...}|15|{...}"). The first frame of a connection carries the
// tracking id the server assigned, then the heartbeat interval and the padding character that
// idle connections receive as heartbeats.
namespace ambrel::dxsim::atmosphere {

inline constexpr char kPadding = 'X';

std::string frame(const std::vector<std::string>& messages, bool track_sizes);
std::string handshake_frame(std::string_view tracking_id, std::int64_t heartbeat_ms, bool track_sizes);
std::string heartbeat_frame(bool track_sizes);

// Fault injection: a frame of parts a client must survive. `n` picks one of several kinds
// (not JSON, cut-off JSON, unknown type, wrong body shape, a stray id-like part, a "|" inside
// a message, a wrong length prefix), cycling.
std::string garbage_frame(std::uint64_t n, bool track_sizes);

}  // namespace ambrel::dxsim::atmosphere
