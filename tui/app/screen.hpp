#pragma once

// What the keys change on the spot: the tables' selections, the focus, the input mode and the
// popups' fields. Key handlers get it to change and the application only to read, so a read of
// keys can be tried on a copy before any of it acts (the paste guard).

#include <cstddef>
#include <optional>
#include <string>

#include "core/config/config.hpp"
#include "tui/app/selection.hpp"
#include "tui/ui/table.hpp"

namespace ambrel::tui {

using ui::TableView;

enum class Focus { PositionsTable, OrdersTable };
enum class InputMode { Normal, OrderEntry, AccountSwitcher, ConfigEditor };

enum class OrderField { Symbol, Qty, Price, Side, Type, Tif };
// The configuration editor's fields in Tab order; config_fields.hpp says what each one is.
enum class ConfigField {
    Broker,
    Url,
    Username,
    Password,
    Gateway,
    ClientId,
    Account,
    AllowLive,
    DebugLog,
    MaxQuantity,
    MaxNotional,
    PriceBand,
    DuplicateWindow,
    LossLimit,
    StartDisarmed,
};

struct OrderEntry {
    std::string symbol;
    std::string quantity;
    std::string price;
    std::string message;
    std::string side = "BUY";           // "BUY" or "SELL"
    std::string order_type = "LIMIT";   // "LIMIT" or "MARKET"
    std::string time_in_force = "DAY";  // "DAY" or "GTC"
    OrderField field = OrderField::Symbol;
    // The price is the form's own: taken from the symbol's quote, or empty until a quote
    // arrives. Typing in the price field makes it the trader's, and it is never refilled.
    bool price_from_quote = true;
};

struct ConfigEditor {
    std::string url;
    std::string username;
    std::string password;
    std::string gateway;
    std::string client_id;
    std::string account;
    std::string debug_log;
    std::string message;
    // The `[risk]` limits as typed; empty: no limit.
    std::string max_quantity;
    std::string max_notional;
    std::string price_band;
    std::string duplicate_window;
    std::string loss_limit;
    BrokerType broker = BrokerType::DxTrade;
    bool allow_live = false;
    bool start_disarmed = false;
    ConfigField field = ConfigField::Broker;

    // The saved configuration, with user name and password from the secret store: what the
    // editor holds while it is open.
    static ConfigEditor from_config(const Config& config);
    // The same without user name and password: what it keeps while closed.
    static ConfigEditor settings_of(const Config& config);
    // Wipes user name and password from memory; called whenever the editor closes.
    void forget_credentials();
};

struct Screen {
    TableView positions_view;
    TableView orders_view;
    // The rows the two table selections stand for (see selection.hpp).
    std::optional<RowAnchor> positions_anchor;
    std::optional<RowAnchor> orders_anchor;
    Focus focus = Focus::PositionsTable;
    InputMode mode = InputMode::Normal;
    OrderEntry order_entry;
    ConfigEditor config_editor;
    std::size_t account_cursor = 0;
};

}  // namespace ambrel::tui
