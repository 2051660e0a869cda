// The configuration editor and the account switcher popups: their keys.
#include <fmt/format.h>

#include <limits>

#include "core/config/credentials.hpp"
#include "core/connectors.hpp"
#include "core/util/secret.hpp"
#include "tui/app/app.hpp"
#include "tui/app/config_fields.hpp"
#include "tui/app/text_edit.hpp"
#include "tui/debug_log.hpp"

namespace ambrel::tui {

using term::Key;

namespace {

// The `[risk]` section the editor's fields describe, or the message naming the key whose text
// cannot stand. A configuration without the section gets one only when a limit is set or
// trading is to start disarmed; one that had it keeps it, so that the arm key stays.
std::expected<std::optional<RiskConfig>, std::string> risk_of(const ConfigEditor& e,
                                                              const std::optional<RiskConfig>& before) {
    // Built afresh from the editor's texts, so a limit whose field was cleared does not linger
    // from the old section.
    RiskConfig r;
    r.start_disarmed = e.start_disarmed;
    // The editor has no field for it: what the file says stays.
    if (before) r.disarm_on_reconnect = before->disarm_on_reconnect;
    // Becomes true once something asks for a section: starting disarmed, or one limit that passes
    // its checks.
    bool any = e.start_disarmed;
    // The table binds to optional doubles while the window is stored as an integer, so it is read
    // here and converted after the loop.
    std::optional<double> window;
    struct Limit {
        const char* key;
        const std::string& text;
        std::optional<double>& value;
    };
    // Each entry ties a key to the text typed for it and the place its number goes. Both are
    // references, so writing `l.value` in the loop fills `r` (or `window`) directly.
    const Limit limits[] = {{"max_order_quantity", e.max_quantity, r.max_order_quantity},
                            {"max_order_notional", e.max_notional, r.max_order_notional},
                            {"price_band_percent", e.price_band, r.price_band_percent},
                            {"duplicate_window_ms", e.duplicate_window, window},
                            {"daily_loss_limit", e.loss_limit, r.daily_loss_limit}};
    for (const Limit& l : limits) {
        const std::string text = trim_text(l.text);
        // Blank or all spaces means no limit, not zero: the field is skipped and does not count
        // towards `any`.
        if (text.empty()) continue;
        const std::optional<double> v = read_number(text);
        if (!v) return std::unexpected(fmt::format("invalid value for `risk.{}`: {} is not a number", l.key, text));
        // Checked before the value is stored, so the window has passed this check by the time it
        // is cast to an unsigned integer. The first bad field ends the whole conversion.
        if (auto problem = risk_value_problem(l.key, *v)) return std::unexpected(*problem);
        l.value = v;
        any = true;
    }
    if (window) r.duplicate_window_ms = static_cast<std::uint64_t>(*window);
    // With no section before, all limits blank and trading starting armed, the result is no
    // section. With one before, the same fields give a section without these limits.
    if (!any && !before) return std::nullopt;
    return r;
}

// Null when the current field is a toggle, so callers check it unless the row is known to hold
// text.
std::string* editor_text(ConfigEditor& e) { return field_text(e, config_field(e.field)); }

// The setting of `kind` among a broker's own (its user name, its password), if it has one.
const ConnectorSetting* setting_of_kind(const ConnectorInfo& broker, ConnectorSetting::Kind kind) {
    for (const ConnectorSetting& s : broker.settings) {
        if (s.kind == kind) return &s;
    }
    return nullptr;
}

// Returns no intents when there is no session or the cursor lies past the list, which also covers
// an empty list.
Intents switch_to_cursor(const App& app, const Screen& screen) {
    if (!app.session.handle || screen.account_cursor >= app.session.state.accounts.size()) return {};
    const Account& account = app.session.state.accounts[screen.account_cursor];
    // Only an account reported as paper passes without `allow_live`; one whose kind is not
    // reported counts as live. The same test fills the intent's live flag below.
    if (!app.config.account.allow_live && account.paperMoney != true) {
        return status(fmt::format("Blocked: {} is a live account (enable allow_live to trade live)", account.id));
    }
    return {intent::SwitchAccount{account.id, account.paperMoney != true}, intent::SetMode{InputMode::Normal}};
}

}  // namespace

// Returns nothing on success, else the message to show. The executor stops at a message, so the
// intent that would leave the editor is not carried out and the typed text stays.
std::optional<std::string> save_config(App& app) {
    ConfigEditor& e = app.config_editor;
    // Limits and required settings are checked before the keyring or the file is touched.
    auto risk = risk_of(e, app.config.risk);
    if (!risk) return std::move(risk.error());
    const ConnectorInfo& chosen = connector_for(e.broker);
    for (const ConnectorSetting& s : chosen.settings) {
        // `required` is itself the message shown when the setting is blank; an empty one marks the
        // setting as optional.
        if (!s.required.empty() && trim_text(e.setting(s.key)).empty()) return std::string(s.required);
    }
    // Worked on a copy: what cannot be saved changes nothing.
    Config c = app.config;
    c.broker.broker_type = e.broker;
    // The other brokers' settings leave the file; the chosen one's are written as typed.
    for (const ConnectorInfo& other : connectors()) {
        // The others are blanked before the chosen broker's settings are written. In the reverse
        // order, a configuration value shared by two brokers would end up empty.
        if (other.type == e.broker) continue;
        for (const ConnectorSetting& s : other.settings) {
            if (s.write) s.write(c, "");
        }
    }
    for (const ConnectorSetting& s : chosen.settings) {
        if (s.write) s.write(c, trim_text(e.setting(s.key)));
    }
    // Must follow the loop above: the platform is worked out from `c`, which by now holds the new
    // settings. The user name and password are passed untrimmed, unlike the other settings, since
    // a space can be part of a password.
    if (chosen.credential_platform) {
        const ConnectorSetting* user = setting_of_kind(chosen, ConnectorSetting::Kind::UserName);
        const ConnectorSetting* password = setting_of_kind(chosen, ConnectorSetting::Kind::Password);
        const std::string& user_text = user ? e.setting(user->key) : e.setting("");
        const std::string& password_text = password ? e.setting(password->key) : e.setting("");
        if (auto r = save_credentials(chosen.credential_platform(c), user_text, password_text); !r) {
            return fmt::format("Keyring error: {}", r.error().text());
        }
        // `from_config` looks the credentials up by this name the next time the editor opens.
        c.broker.login_user = user_text;
    }
    const std::string account = trim_text(e.account);
    c.account.id = account.empty() ? std::nullopt : std::optional(account);
    c.account.allow_live = e.allow_live;
    const std::string log = trim_text(e.debug_log);
    c.tui.debug_log = log.empty() ? std::nullopt : std::optional(log);
    // The gate reads the limits at every order: the next one is checked against these.
    c.risk = std::move(*risk);
    // The file it was read from: a change written elsewhere would be lost at the next start.
    const std::optional<std::string> path =
        app.config_path.empty() ? std::nullopt : std::optional<std::string>(app.config_path);
    if (auto r = Config::save(c, path); !r) return fmt::format("Save error: {}", r.error().text());
    if (!log.empty()) init_debug_log(log);
    // Replaced only after the file is written, so every earlier return leaves the running
    // configuration as it was.
    app.config = std::move(c);
    return std::nullopt;
}

// Fills the plain fields first, then the credentials of the configured broker only. If they cannot
// be loaded, the editor still opens with what `settings_of` gave.
ConfigEditor ConfigEditor::from_config(const Config& config) {
    ConfigEditor e = settings_of(config);
    const ConnectorInfo& broker = connector_for(config.broker.broker_type);
    for (const ConnectorSetting& s : broker.settings) {
        // Room for typing, so that editing does not leave copies behind in freed buffers.
        if (s.is_credential()) e.setting(s.key).reserve(256);
    }
    if (!broker.credential_platform) return e;
    const ConnectorSetting* user = setting_of_kind(broker, ConnectorSetting::Kind::UserName);
    const ConnectorSetting* password = setting_of_kind(broker, ConnectorSetting::Kind::Password);
    if (auto creds = load_credentials(broker.credential_platform(config), config.broker.login_user)) {
        // Copied rather than moved: the text goes into the buffer reserved above, whereas a move
        // could replace that buffer. The loaded copies are then wiped.
        if (user) e.setting(user->key) = creds->first;
        if (password) e.setting(password->key) = creds->second;
        wipe(creds->first);
        wipe(creds->second);
    }
    return e;
}

// Goes through every broker, not just the chosen one, because the user may have typed credentials
// for one and then toggled to another. It uses `find`, so no entries are created on the way.
void ConfigEditor::forget_credentials() {
    for (const ConnectorInfo& c : connectors()) {
        for (const ConnectorSetting& s : c.settings) {
            if (!s.is_credential()) continue;
            if (auto it = settings.find(s.key); it != settings.end()) wipe(it->second);
        }
    }
}

// Adds an empty entry for a key not seen before, so the returned text can always be edited in
// place.
std::string& ConfigEditor::setting(std::string_view key) {
    auto it = settings.find(key);
    if (it == settings.end()) it = settings.emplace(std::string(key), std::string()).first;
    return it->second;
}

// Never adds an entry. The shared empty string is static because the returned reference must
// outlive the call.
const std::string& ConfigEditor::setting(std::string_view key) const {
    static const std::string kNone;
    const auto it = settings.find(key);
    return it == settings.end() ? kNone : it->second;
}

// Reads the settings of all brokers, so that toggling the broker shows what the configuration
// holds for each. A setting without a reader starts empty.
ConfigEditor ConfigEditor::settings_of(const Config& config) {
    ConfigEditor e;
    for (const ConnectorInfo& c : connectors()) {
        for (const ConnectorSetting& s : c.settings) {
            e.settings[std::string(s.key)] = s.read ? s.read(config) : std::string();
        }
    }
    e.account = config.account.id.value_or("");
    e.debug_log = config.tui.debug_log.value_or("");
    e.broker = config.broker.broker_type;
    e.allow_live = config.account.allow_live;
    if (const auto& r = config.risk) {
        // The reverse of `risk_of`: an absent limit becomes an empty text, and a limit of 500
        // becomes "500".
        auto text = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string(); };
        e.max_quantity = text(r->max_order_quantity);
        e.max_notional = text(r->max_order_notional);
        e.price_band = text(r->price_band_percent);
        e.duplicate_window = text(r->duplicate_window_ms);
        e.loss_limit = text(r->daily_loss_limit);
        e.start_disarmed = r->start_disarmed;
    }
    return e;
}

// Does nothing on a text field, so Left and Right have no effect there.
void toggle_cfg_field(Screen& screen) {
    ConfigEditor& e = screen.config_editor;
    if (const ConfigFieldRow& entry = config_field(e.field); entry.is_toggle()) entry.flip(e);
}

// Typing changes the editor at once; saving and leaving are only returned as intents, for
// `execute` to carry out in order.
Intents decide_config_editor(const App& /*app*/, Screen& screen, KeyCode code, Modifiers mods) {
    ConfigEditor& e = screen.config_editor;
    const ConfigFieldRow& entry = config_field(e.field);
    if (code.key == Key::Char) {
        const char32_t c = code.ch;
        if (entry.is_toggle()) {
            if (c == U' ') toggle_cfg_field(screen);
        } else if (entry.digits_only || entry.decimal) {
            // The pointer is not checked because the rows marked digits or decimal all hold text.
            // Keys are filtered one at a time, so "1.2.3" can be typed; the whole text is judged
            // by `risk_of` on saving.
            if ((c >= U'0' && c <= U'9') || (entry.decimal && c == U'.')) append_utf8(*editor_text(e), c);
        } else if (std::string* t = editor_text(e)) {
            append_utf8(*t, c);
        }
    } else if (code == Key::Backspace) {
        if (std::string* t = editor_text(e)) pop_char(*t);
    } else if (code == Key::Left || code == Key::Right) {
        toggle_cfg_field(screen);
    } else if (code == Key::Tab || code == Key::BackTab) {
        // Shift+Tab may arrive as its own key or as Tab with the Shift modifier; both go back.
        e.field = next_config_field(e, code == Key::BackTab || term::has(mods, Modifiers::Shift));
        e.message.clear();
    } else if (code == Key::Enter) {
        // The order matters: a failed save stops the list before the mode changes, which keeps the
        // editor open with its message.
        return {intent::SaveConfig{}, intent::SetMode{InputMode::Normal}};
    } else if (code == Key::Esc) {
        e.forget_credentials();
        return {intent::SetMode{InputMode::Normal}};
    }
    return {};
}

// The app is passed twice, as the state to read and as the screen to change. The result of
// `execute` can be dropped because none of these intents quits.
void config_editor_key(App& app, KeyCode code, Modifiers mods) {
    execute(app, decide_config_editor(app, app, code, mods));
}

Intents decide_account_switcher(const App& app, Screen& screen, KeyCode code, Modifiers /*mods*/) {
    const std::size_t n = app.session.state.accounts.size();
    std::size_t& cursor = screen.account_cursor;
    if (code == Key::Up || code.is_char(U'k')) {
        // Wraps at the top: with 3 accounts, cursor 0 is taken as 3 and becomes 2. An empty list
        // leaves the cursor alone.
        if (n > 0) cursor = (cursor == 0 ? n : cursor) - 1;
    } else if (code == Key::Down || code.is_char(U'j')) {
        // With 3 accounts, cursor 2 goes to 3 % 3 = 0. The check on `n` also prevents a division
        // by zero.
        if (n > 0) cursor = (cursor + 1) % n;
    } else if (code == Key::Enter) {
        return switch_to_cursor(app, screen);
    } else if (code == Key::Esc || code.is_char(U'q')) {
        return {intent::SetMode{InputMode::Normal}};
    }
    return {};
}

void account_switcher_key(App& app, KeyCode code, Modifiers mods) {
    execute(app, decide_account_switcher(app, app, code, mods));
}

}  // namespace ambrel::tui
