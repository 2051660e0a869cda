#pragma once

// The brokers this build can connect to: for each broker type, the name the screen shows
// before a session names itself, and the function that connects. The terminal picks a
// connector only through this table, so adding a broker is a change here and in the build.

#include <span>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "core/domain/state.hpp"

namespace ambrel {

using ConnectResult = Result<BrokerSession>;

// One setting of a broker's own, as the configuration editor shows, edits and saves it.
struct ConnectorSetting {
    enum class Kind {
        Text,
        Digits,
        // The user name and password live in the secret store, never in the file.
        UserName,
        Password,
    };
    // Its name in the file's `[broker]` section; the editor keeps what is typed under it.
    std::string_view key;
    // The editor's label.
    std::string_view label;
    Kind kind = Kind::Text;
    // Said when the setting is left empty; empty: it may be.
    std::string_view required = {};
    // Its text in a configuration, and a configuration with it set from text (empty text
    // clears it). Absent for the user name and password.
    std::string (*read)(const Config& config) = nullptr;
    void (*write)(Config& config, const std::string& text) = nullptr;

    bool is_credential() const { return kind == Kind::UserName || kind == Kind::Password; }
};

struct ConnectorInfo {
    BrokerType type;
    // Shown in the header while no session is up, and in "Connecting to {}…".
    std::string_view display_name;
    // Blocks for as long as logging in takes; runs on the connect thread.
    ConnectResult (*connect)(const Config& config);
    // Its own settings, in the editor's order.
    std::span<const ConnectorSetting> settings;
    // The platform its user name and password are stored under, from the configuration; absent
    // for a broker that stores none.
    std::string (*credential_platform)(const Config& config) = nullptr;
};

std::span<const ConnectorInfo> connectors();
const ConnectorInfo& connector_for(BrokerType type);

// Connects with the connector of the configuration's broker type.
ConnectResult connect_configured(const Config& config);

}  // namespace ambrel
