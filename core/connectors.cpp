/*
 * Picks the connect function for a broker type from one constant table: connect_configured finds
 * the row for the configured type and calls its pointer, which forwards to that broker's own
 * connect.
 */
#include "core/connectors.hpp"

#include <array>

#include "core/dxtrade/connect.hpp"
#include "core/ibkr/connect.hpp"

namespace ambrel {

namespace {

ConnectResult connect_dxtrade(const Config& config) { return dxtrade::connect(config); }

ConnectResult connect_ibkr(const Config& config) { return ibkr::connect(config); }

// Lives for the whole run, so the span and references handed out below never dangle.
constexpr std::array kConnectors{
    ConnectorInfo{BrokerType::DxTrade, "dxTrade", connect_dxtrade},
    ConnectorInfo{BrokerType::Ibkr, "IBKR", connect_ibkr},
};

}  // namespace

std::span<const ConnectorInfo> connectors() { return kConnectors; }

const ConnectorInfo& connector_for(BrokerType type) {
    for (const ConnectorInfo& c : kConnectors) {
        if (c.type == type) return c;
    }
    // Every broker type has a row; the configuration cannot name another.
    return kConnectors.front();
}

ConnectResult connect_configured(const Config& config) {
    return connector_for(config.broker.broker_type).connect(config);
}

}  // namespace ambrel
