// The configuration editor and the account switcher popups: their keys.
#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "core/config/credentials.hpp"
#include "core/util/secret.hpp"
#include "tui/app/app.hpp"
#include "tui/app/config_fields.hpp"
#include "tui/app/text_edit.hpp"
#include "tui/debug_log.hpp"

namespace ambrel::tui {

using term::Key;

namespace {

std::optional<std::int32_t> read_client_id(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-')) return std::nullopt;
    }
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The `[risk]` section the editor's fields describe, or the message naming the key whose text
// cannot stand. A configuration without the section gets one only when a limit is set or
// trading is to start disarmed; one that had it keeps it, so that the arm key stays.
std::expected<std::optional<RiskConfig>, std::string> risk_of(const ConfigEditor& e,
                                                              const std::optional<RiskConfig>& before) {
    RiskConfig r;
    r.start_disarmed = e.start_disarmed;
    bool any = e.start_disarmed;
    std::optional<double> window;
    struct Limit {
        const char* key;
        const std::string& text;
        std::optional<double>& value;
    };
    const Limit limits[] = {{"max_order_quantity", e.max_quantity, r.max_order_quantity},
                            {"max_order_notional", e.max_notional, r.max_order_notional},
                            {"price_band_percent", e.price_band, r.price_band_percent},
                            {"duplicate_window_ms", e.duplicate_window, window},
                            {"daily_loss_limit", e.loss_limit, r.daily_loss_limit}};
    for (const Limit& l : limits) {
        const std::string text = trim_text(l.text);
        if (text.empty()) continue;
        const std::optional<double> v = read_number(text);
        if (!v) return std::unexpected(fmt::format("invalid value for `risk.{}`: {} is not a number", l.key, text));
        if (auto problem = risk_value_problem(l.key, *v)) return std::unexpected(*problem);
        l.value = v;
        any = true;
    }
    if (window) r.duplicate_window_ms = static_cast<std::uint64_t>(*window);
    if (!any && !before) return std::nullopt;
    return r;
}

std::string* editor_text(ConfigEditor& e) {
    const ConfigFieldRow& entry = config_field(e.field);
    return entry.text ? &(e.*entry.text) : nullptr;
}

Intents switch_to_cursor(const App& app, const Screen& screen) {
    if (!app.session.handle || screen.account_cursor >= app.session.state.accounts.size()) return {};
    const Account& account = app.session.state.accounts[screen.account_cursor];
    if (!app.config.account.allow_live && account.paperMoney != true) {
        return status(fmt::format("Blocked: {} is a live account (enable allow_live to trade live)", account.id));
    }
    return {intent::SwitchAccount{account.id, account.paperMoney != true}, intent::SetMode{InputMode::Normal}};
}

}  // namespace

std::optional<std::string> save_config(App& app) {
    ConfigEditor& e = app.config_editor;
    Config& c = app.config;
    auto risk = risk_of(e, c.risk);
    if (!risk) return std::move(risk.error());
    if (e.broker == BrokerType::Ibkr) {
        const std::string gateway = trim_text(e.gateway);
        if (gateway.empty()) return "Gateway address is required";
        c.broker.broker_type = BrokerType::Ibkr;
        c.broker.gateway_address = gateway;
        c.broker.client_id = read_client_id(trim_text(e.client_id));
        c.broker.base_url.clear();
    } else {
        const std::string url = trim_text(e.url);
        if (url.empty()) return "URL is required";
        if (auto r = save_credentials(credential_platform(url), e.username, e.password); !r) {
            return fmt::format("Keyring error: {}", r.error().text());
        }
        c.broker.login_user = e.username;
        c.broker.broker_type = BrokerType::DxTrade;
        c.broker.base_url = url;
        c.broker.gateway_address.reset();
        c.broker.client_id.reset();
    }
    const std::string account = trim_text(e.account);
    c.account.id = account.empty() ? std::nullopt : std::optional(account);
    c.account.allow_live = e.allow_live;
    const std::string log = trim_text(e.debug_log);
    c.tui.debug_log = log.empty() ? std::nullopt : std::optional(log);
    if (!log.empty()) init_debug_log(log);
    // The gate reads the limits at every order: the next one is checked against these.
    c.risk = std::move(*risk);
    // The file it was read from: a change written elsewhere would be lost at the next start.
    const std::optional<std::string> path =
        app.config_path.empty() ? std::nullopt : std::optional<std::string>(app.config_path);
    if (auto r = Config::save(c, path); !r) return fmt::format("Save error: {}", r.error().text());
    return std::nullopt;
}

ConfigEditor ConfigEditor::from_config(const Config& config) {
    ConfigEditor e = settings_of(config);
    // Room for typing, so that editing does not leave copies behind in freed buffers.
    e.username.reserve(256);
    e.password.reserve(256);
    if (auto creds = load_credentials(credential_platform(config.broker.base_url), config.broker.login_user)) {
        e.username = creds->first;
        e.password = creds->second;
        wipe(creds->first);
        wipe(creds->second);
    }
    return e;
}

void ConfigEditor::forget_credentials() {
    wipe(username);
    wipe(password);
}

ConfigEditor ConfigEditor::settings_of(const Config& config) {
    ConfigEditor e;
    e.url = config.broker.base_url;
    e.gateway = config.broker.gateway_address.value_or("");
    e.client_id = config.broker.client_id ? std::to_string(*config.broker.client_id) : "";
    e.account = config.account.id.value_or("");
    e.debug_log = config.tui.debug_log.value_or("");
    e.broker = config.broker.broker_type;
    e.allow_live = config.account.allow_live;
    if (const auto& r = config.risk) {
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

void toggle_cfg_field(Screen& screen) {
    ConfigEditor& e = screen.config_editor;
    if (const ConfigFieldRow& entry = config_field(e.field); entry.is_toggle()) entry.flip(e);
}

Intents decide_config_editor(const App& /*app*/, Screen& screen, KeyCode code, Modifiers mods) {
    ConfigEditor& e = screen.config_editor;
    const ConfigFieldRow& entry = config_field(e.field);
    if (code.key == Key::Char) {
        const char32_t c = code.ch;
        if (entry.is_toggle()) {
            if (c == U' ') toggle_cfg_field(screen);
        } else if (entry.digits_only || entry.decimal) {
            if ((c >= U'0' && c <= U'9') || (entry.decimal && c == U'.')) append_utf8(*editor_text(e), c);
        } else if (std::string* t = editor_text(e)) {
            append_utf8(*t, c);
        }
    } else if (code == Key::Backspace) {
        if (std::string* t = editor_text(e)) pop_char(*t);
    } else if (code == Key::Left || code == Key::Right) {
        toggle_cfg_field(screen);
    } else if (code == Key::Tab || code == Key::BackTab) {
        e.field = next_config_field(e, code == Key::BackTab || term::has(mods, Modifiers::Shift));
        e.message.clear();
    } else if (code == Key::Enter) {
        return {intent::SaveConfig{}, intent::SetMode{InputMode::Normal}};
    } else if (code == Key::Esc) {
        e.forget_credentials();
        return {intent::SetMode{InputMode::Normal}};
    }
    return {};
}

void config_editor_key(App& app, KeyCode code, Modifiers mods) {
    execute(app, decide_config_editor(app, app, code, mods));
}

Intents decide_account_switcher(const App& app, Screen& screen, KeyCode code, Modifiers /*mods*/) {
    const std::size_t n = app.session.state.accounts.size();
    std::size_t& cursor = screen.account_cursor;
    if (code == Key::Up || code.is_char(U'k')) {
        if (n > 0) cursor = (cursor == 0 ? n : cursor) - 1;
    } else if (code == Key::Down || code.is_char(U'j')) {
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
