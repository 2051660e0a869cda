#pragma once

// What the keys change on the spot: the tables' selections, the focus, the input mode and the
// popups' fields. Key handlers get it to change and the application only to read, so a read of
// keys can be tried on a copy before any of it acts (the paste guard).

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "tui/app/selection.hpp"
#include "tui/ui/table.hpp"

namespace ambrel::tui {

using ui::TableView;

enum class Focus { PositionsTable, OrdersTable };
enum class InputMode { Normal, OrderEntry, AccountSwitcher, ConfigEditor, SymbolPrompt, Locates };

enum class OrderField { Symbol, Qty, Price, Side, Type, Tif };
// A field of the configuration editor, by name: one of the editor's own below, or the key of a
// broker's setting in the connector table (core/connectors.hpp), such as "base_url".
struct ConfigField {
    std::string_view key;

    friend bool operator==(const ConfigField&, const ConfigField&) = default;

    static const ConfigField Broker;
    static const ConfigField Account;
    static const ConfigField AllowLive;
    static const ConfigField DebugLog;
    static const ConfigField MaxQuantity;
    static const ConfigField MaxNotional;
    static const ConfigField PriceBand;
    static const ConfigField DuplicateWindow;
    static const ConfigField LossLimit;
    static const ConfigField StartDisarmed;
};
inline constexpr ConfigField ConfigField::Broker{"broker_type"};
inline constexpr ConfigField ConfigField::Account{"account.id"};
inline constexpr ConfigField ConfigField::AllowLive{"account.allow_live"};
inline constexpr ConfigField ConfigField::DebugLog{"tui.debug_log"};
inline constexpr ConfigField ConfigField::MaxQuantity{"risk.max_order_quantity"};
inline constexpr ConfigField ConfigField::MaxNotional{"risk.max_order_notional"};
inline constexpr ConfigField ConfigField::PriceBand{"risk.price_band_percent"};
inline constexpr ConfigField ConfigField::DuplicateWindow{"risk.duplicate_window_ms"};
inline constexpr ConfigField ConfigField::LossLimit{"risk.daily_loss_limit"};
inline constexpr ConfigField ConfigField::StartDisarmed{"risk.start_disarmed"};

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
    // Each broker's own settings as typed, by their keys in the connector table; the user name
    // and password among them come from the secret store.
    std::map<std::string, std::string, std::less<>> settings;
    std::string account;
    std::string debug_log;
    std::string message;
    // The `[risk]` limits as typed; empty: no limit.
    std::string max_quantity;
    std::string max_notional;
    std::string price_band;
    std::string duplicate_window;
    std::string loss_limit;
    BrokerType broker = BrokerConfig{}.broker_type;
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

    // The text of a broker's setting; an empty one for a key no broker has.
    std::string& setting(std::string_view key);
    const std::string& setting(std::string_view key) const;
};

// Orders and positions taken off together, after the trader said y.
enum class BulkAction { CancelAll, FlattenAll, CancelSymbol, FlattenSymbol };

// A flatten or cancel-all waiting for its y. Any other key answers no.
struct Confirmation {
    BulkAction action = BulkAction::CancelAll;
    // The symbol of a symbol's flatten or cancel; empty for the whole account.
    std::string symbol;
    // As asked. A y sends only while the plan still reads the same; otherwise it is asked again.
    std::string question;
    // Asked in an earlier read of the terminal than the key that answers: a y typed or pasted
    // together with the key that asked is no answer.
    bool answerable = false;
};

// The short locates window: a quantity to ask for in the symbol, and the day's locates, the
// highlighted one to accept or decline.
struct LocateWindow {
    std::string symbol;
    std::string quantity;
    std::size_t cursor = 0;
    // What the platform last said to this window's requests.
    std::string message;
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
    // The symbol being typed after `/`.
    std::string symbol_prompt;
    // A symbol the trader chose with `/` (and the broker knows): the active symbol until the
    // selection moves.
    std::optional<std::string> chosen_symbol;
    std::optional<Confirmation> confirmation;
    LocateWindow locates;
};

}  // namespace ambrel::tui
