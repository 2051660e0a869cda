#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.hpp"

namespace ambrel {

enum class BrokerType { DxTrade, Ibkr };

std::string_view broker_type_name(BrokerType type);

struct BrokerConfig {
    BrokerType broker_type = BrokerType::DxTrade;
    std::string base_url;
    std::optional<std::string> gateway_address;
    std::optional<std::int32_t> client_id;
    // Read from the file only so that start-up can move them into the secret store;
    // never written back.
    std::optional<std::string> username;
    std::optional<std::string> password;
    // The user this process logs in as on `base_url`, once it is known (read from the secret
    // store at start, or saved since). Never read from or written to the file: another
    // instance saving another user for the same platform does not change who this one is.
    std::optional<std::string> login_user;

    friend bool operator==(const BrokerConfig&, const BrokerConfig&) = default;
};

struct AccountConfig {
    std::optional<std::string> id;
    bool allow_live = false;

    friend bool operator==(const AccountConfig&, const AccountConfig&) = default;
};

// `[tui] glyphs`: which glyphs the screen is drawn with. Absent: the Linux console's set on
// TERM=linux, the full Unicode set elsewhere.
enum class GlyphsSetting { Unicode, Console };

// When the terminal bell rings: on fills, on problems (a rejected or failed order, a lost
// stream), on both, or never.
enum class BellSetting { Fills, Problems, All, Off };

// "fills", "problems", "all", "off".
std::string_view bell_name(BellSetting bell);

struct TuiConfig {
    std::uint64_t refresh_ms = 100;
    std::optional<std::string> debug_log;
    std::optional<GlyphsSetting> glyphs;
    BellSetting bell = BellSetting::Problems;

    friend bool operator==(const TuiConfig&, const TuiConfig&) = default;
};

// Interactive Brokers' own settings (section `ibkr`): the market data asked for, TWS's live (1)
// or delayed (3).
struct IbkrConfig {
    int market_data = 1;

    friend bool operator==(const IbkrConfig&, const IbkrConfig&) = default;
};

// The pre-trade checks every order passes before it leaves (section `risk`). A limit that is
// absent checks nothing; without the section no order is checked at all.
struct RiskConfig {
    std::optional<double> max_order_quantity;
    std::optional<double> max_order_notional;
    std::optional<double> price_band_percent;
    std::optional<std::uint64_t> duplicate_window_ms;
    std::optional<double> daily_loss_limit;
    bool start_disarmed = false;
    // After the program reconnects by itself, trading stays off until the trader arms it.
    bool disarm_on_reconnect = true;

    friend bool operator==(const RiskConfig&, const RiskConfig&) = default;
};

// Why `value` cannot stand for the `[risk]` key `key` ("max_order_quantity"), or nothing when
// it can: every limit is a positive finite number, a percentage at most 100, a window a whole
// number of milliseconds.
std::optional<std::string> risk_value_problem(std::string_view key, double value);

struct HotkeyBinding {
    std::string key;
    std::string action;
    std::optional<double> quantity;
    std::optional<double> price_offset;

    friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

std::vector<HotkeyBinding> default_hotkeys();

// A hotkey's key text taken apart: "Shift+Alt+B" is Shift, Alt and the key name "B". Words
// before the last "+" other than Shift, Alt and Ctrl add nothing.
struct HotkeyKey {
    bool shift = false;
    bool alt = false;
    bool ctrl = false;
    // One ASCII character, or Enter, Esc, Tab, Backspace, Up, Down, Left, Right, Space.
    std::string name;
};
// Nothing when the text names no key a terminal sends (an empty, non-ASCII or unknown name).
std::optional<HotkeyKey> parse_hotkey_key(std::string_view text);

// The dashboard's command letters. Without Ctrl or Alt they are commands, taken before any
// hotkey; Ctrl+c quits.
inline constexpr std::string_view kCommandLetters = "kjabscdqrxt/FWL";
// Whether the dashboard takes this key for itself, so a hotkey on it can never fire: a
// command letter without Ctrl and Alt, Ctrl+c, and Up, Down, Tab and Esc however modified.
bool is_command_owned(const HotkeyKey& key);

// The shortest wait for a key that the main loop accepts: below it the loop only spins.
inline constexpr std::uint64_t kMinRefreshMs = 10;

struct Config {
    BrokerConfig broker;
    AccountConfig account;
    TuiConfig tui;
    IbkrConfig ibkr;
    std::vector<HotkeyBinding> hotkeys = default_hotkeys();
    std::optional<std::string> theme;
    std::optional<RiskConfig> risk;

    // Parses TOML text against the schema. The error is the reader's message, which the
    // caller wraps in its own text.
    static std::expected<Config, std::string> parse(std::string_view toml_text);

    // Serialises to TOML text, keys in the documented order, credentials never included.
    std::expected<std::string, std::string> to_toml() const;

    // Writes the file (the default path when `path` is absent or empty). The file is
    // replaced atomically, so a failed save never leaves it half written.
    static Status save(const Config& config, const std::optional<std::string>& path);

    friend bool operator==(const Config&, const Config&) = default;
};

// $HOME/.config/ambrel/config.toml
Result<std::string> default_config_path();

}  // namespace ambrel
