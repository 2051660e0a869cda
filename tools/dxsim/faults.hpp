#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::dxsim {

// Faults on the push channel, counted per connection in frames sent (the handshake frame and
// heartbeats included). 0 switches a fault off.
struct PushFaults {
    std::int64_t close_after = 0;    // send a Close frame after this many frames
    std::int64_t drop_after = 0;     // cut the TCP connection, without a Close frame, after this many
    std::int64_t stall_after = 0;    // then send nothing at all, not even heartbeats...
    std::int64_t stall_ms = 0;       // ...for this long (0: until the connection ends)
    std::int64_t garbage_every = 0;  // after every this many frames, one frame of garbage parts
};

// A request path answered with a chosen status, or after a delay, or both.
struct HttpFault {
    std::string path;  // exact, or a prefix when it ends in "*"
    int status = 0;    // 0: answer normally (after the delay)
    std::int64_t delay_ms = 0;
    std::int64_t remaining = -1;  // how many more requests it hits; -1 for all
};

class FaultPlan {
public:
    PushFaults push;
    std::vector<HttpFault> http;

    // The fault that hits a request to this path, counted; none when no fault applies.
    std::optional<HttpFault> take(std::string_view path);
};

// "PATH=STATUS[*COUNT]" (status faults) or "PATH=MS[*COUNT]" (delays).
std::expected<HttpFault, std::string> parse_status_fault(std::string_view fault_text);
std::expected<HttpFault, std::string> parse_delay_fault(std::string_view fault_text);

// The plan as the control endpoint takes it:
// {"push":{"closeAfter":N,"dropAfter":N,"stallAfter":N,"stallMs":N,"garbageEvery":N},
//  "http":[{"path":"/api/...","status":503,"delayMs":0,"count":1}]}
std::expected<FaultPlan, std::string> parse_fault_plan_json(std::string_view json);
std::string fault_plan_json(const FaultPlan& plan);

}  // namespace ambrel::dxsim
