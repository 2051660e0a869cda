#pragma once

#include <chrono>

#include "core/dxtrade/connect.hpp"

namespace ambrel::test {

// Short waits for connects against the simulator, which answers at once: the collection
// windows need not be long.
inline dxtrade::ConnectOptions fast_connect() {
    using namespace std::chrono_literals;
    dxtrade::ConnectOptions o;
    o.push.collect_deadline = 4s;
    o.push.collect_read_timeout = 1s;
    o.push.settle_window = 500ms;
    o.push.stream_read_timeout = 200ms;
    o.switch_wait = 100ms;
    o.http_timeout = 10s;
    return o;
}

}  // namespace ambrel::test
