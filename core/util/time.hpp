#pragma once

#include <cstdint>
#include <string>

namespace ambrel {

// Epoch milliseconds as "%Y-%m-%dT%H:%M:%SZ" in UTC, milliseconds dropped (the seconds are
// the truncated quotient). Empty when the date is outside years -262143..262142.
std::string epoch_ms_to_iso(std::int64_t ms);

}  // namespace ambrel
