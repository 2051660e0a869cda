/*
 * Builds a constant table pairing each broker type with its connect function and its editable
 * settings, and answers lookups from it. connect_configured finds the row through connector_for
 * and calls the function pointer stored there. The settings' read and write lambdas capture
 * nothing, so they convert to plain function pointers and the tables can be constexpr.
 */
#include "core/connectors.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/config/credentials.hpp"
#include "core/dxtrade/connect.hpp"
#include "core/ibkr/connect.hpp"

namespace ambrel {

namespace {

ConnectResult connect_dxtrade(const Config& config) { return dxtrade::connect(config); }

ConnectResult connect_ibkr(const Config& config) { return ibkr::connect(config); }

// A client id as typed: an optional "+" and digits that fit; anything else is no client id,
// and the connector takes its default.
std::optional<std::int32_t> read_client_id(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        // from_chars takes a minus sign itself, so without this test "+-5" would be read as -5.
        if (s.starts_with('-')) return std::nullopt;
    }
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Each test turns away a different input: "+" alone leaves nothing to parse, "3000000000" does
    // not fit 32 bits and sets ec, and "12a" parses as 12 but stops before the "a".
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

using Kind = ConnectorSetting::Kind;

constexpr ConnectorSetting kDxTradeSettings[] = {
    {.key = "base_url",
     .label = "URL",
     .required = "URL is required",
     .read = [](const Config& c) { return c.broker.base_url; },
     .write = [](Config& c, const std::string& text) { c.broker.base_url = text; }},
    {.key = "username", .label = "Username", .kind = Kind::UserName},
    {.key = "password", .label = "Password", .kind = Kind::Password},
};

constexpr ConnectorSetting kIbkrSettings[] = {
    {.key = "gateway_address",
     .label = "Gateway",
     .required = "Gateway address is required",
     .read = [](const Config& c) { return c.broker.gateway_address.value_or(""); },
     .write =
         [](Config& c, const std::string& text) {
             // Empty text is stored as no value, which read turns back into empty text.
             c.broker.gateway_address = text.empty() ? std::nullopt : std::optional(text);
         }},
    {.key = "client_id",
     .label = "Client ID",
     .kind = Kind::Digits,
     .read = [](const Config& c) { return c.broker.client_id ? std::to_string(*c.broker.client_id) : std::string(); },
     .write = [](Config& c, const std::string& text) { c.broker.client_id = read_client_id(text); }},
};

constexpr std::array kConnectors{
    ConnectorInfo{BrokerType::DxTrade, "dxTrade", connect_dxtrade, kDxTradeSettings,
                  [](const Config& c) { return credential_platform(c.broker.base_url); }},
    ConnectorInfo{BrokerType::Ibkr, "IBKR", connect_ibkr, kIbkrSettings, nullptr},
};

}  // namespace

std::span<const ConnectorInfo> connectors() { return kConnectors; }

// The reference points into the static table, so it stays valid for the whole run.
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
