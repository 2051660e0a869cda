#pragma once

#include <chrono>
#include <string>

#include "core/config/config.hpp"
#include "core/domain/state.hpp"
#include "core/dxtrade/ws.hpp"

namespace ambrel::dxtrade {

struct ConnectOptions {
    PushTimings push;
    // Pause after the account switch before the push channel is (re)opened.
    std::chrono::milliseconds switch_wait{2000};
    // Trusted roots for https/wss; empty: the system's. Tests use a CA made at test time.
    std::string ca_file;
    // Shortened in tests that exercise unanswered requests.
    std::chrono::milliseconds http_timeout{30000};
};

// Logs in the way the platform's browser client does, opens the push channel, selects the
// account and applies the live-account guard. Blocks for several seconds.
Result<BrokerSession> connect(const Config& config, const ConnectOptions& options = {});

// Whether a base URL may carry the password: https anywhere, plain http only to this machine.
bool safe_login_url(const std::string& base);

}  // namespace ambrel::dxtrade
