#pragma once

#include <cstdint>
#include <string>

namespace ambrel::twsim {

// Transport faults, counted per connection in frames sent after the version reply. 0 switches a
// fault off.
struct FaultPlan {
    std::int64_t drop_after = 0;       // cut the connection after this many frames
    std::int64_t cut_inside = 0;       // after this many frames, half of the next one, then cut
    std::int64_t stall_after = 0;      // then send nothing...
    std::int64_t stall_ms = 0;         // ...for this long (0: until the connection ends)
    std::int64_t garbage_every = 0;    // after every this many frames, one frame of garbage
    std::int64_t chunk_bytes = 0;      // write frames in pieces of this many bytes, one write each
    bool close_after_version = false;  // refuse the session right after the version reply
};

struct Garbage {
    std::string bytes;  // what goes on the wire, length prefix included
    std::string kind;   // for the log
};

// The n-th garbage frame (0-based), cycling through: an unknown message id, a known message with
// a field missing, a known message with a field too many, a number that is no number, an empty
// frame, text with bytes that are not UTF-8, and last a length prefix above the 16 MiB limit,
// after which the stream cannot be read on.
Garbage garbage_frame(std::int64_t n);

}  // namespace ambrel::twsim
