#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/config/config.hpp"
#include "core/domain/state.hpp"
#include "core/ibkr/handle.hpp"
#include "core/tws/client.hpp"

namespace ambrel::ibkr {

// Added to the base client id for a connect that has no earlier session's id to present: it
// starts at 0 and rises by one each time TWS answers that the id is in use (error 326).
extern std::atomic<std::int32_t> CLIENT_ID_OFFSET;

inline constexpr std::string_view kDefaultGatewayAddress = "127.0.0.1:4002";
inline constexpr std::int32_t kDefaultClientId = 2001;

struct ConnectOptions {
    tws::ConnectOptions client;
    Timings timings;
};

// Connects to TWS or IB Gateway, chooses the account, applies the live-account guard, collects
// the first positions, open orders and metrics, and opens the order update and P&L
// subscriptions. Blocks for the handshake and those requests.
Result<BrokerSession> connect(const Config& config);
Result<BrokerSession> connect(const Config& config, const ConnectOptions& options);

// The hint added to a failed connection's text: what the failure most likely means.
std::string_view connection_hint(std::string_view error_text);

}  // namespace ambrel::ibkr
