#pragma once

// The brokers this build can connect to: for each broker type, the name the screen shows
// before a session names itself, and the function that connects. The terminal picks a
// connector only through this table, so adding a broker is a change here and in the build.

#include <span>
#include <string_view>

#include "core/config/config.hpp"
#include "core/domain/state.hpp"

namespace ambrel {

using ConnectResult = Result<BrokerSession>;

struct ConnectorInfo {
    BrokerType type;
    // Shown in the header while no session is up, and in "Connecting to {}…".
    std::string_view display_name;
    // Blocks for as long as logging in takes; runs on the connect thread.
    ConnectResult (*connect)(const Config& config);
};

std::span<const ConnectorInfo> connectors();
const ConnectorInfo& connector_for(BrokerType type);

// Connects with the connector of the configuration's broker type.
ConnectResult connect_configured(const Config& config);

}  // namespace ambrel
