// Dashboard keys: navigation, the single-letter commands, and the trading hotkeys.
#include <fmt/format.h>

#include <cmath>

#include "tui/app/app.hpp"
#include "tui/debug_log.hpp"

namespace ambrel::tui {

using term::Key;

namespace {

std::size_t row_count(const App& app) {
    return app.focus == Focus::PositionsTable ? app.state.positions.size() : app.session_orders.size();
}

TableView& focused_view(App& app) {
    return app.focus == Focus::PositionsTable ? app.positions_view : app.orders_view;
}

// Quantities in status lines are whole numbers, cut toward zero.
long long whole(double v) { return static_cast<long long>(std::trunc(v)); }

// Shortest text of a double: 1, 2.5.
std::string short_number(double v) {
    std::string s = fmt::format("{}", v);
    return s;
}

const Position* position_for(const App& app, const std::string& symbol) {
    for (const Position& p : app.state.positions) {
        if (p.symbol && *p.symbol == symbol) return &p;
    }
    return nullptr;
}

std::string position_reference(const Position& p) {
    if (p.uid) return *p.uid;
    if (p.positionKey && p.positionKey->positionCode) return *p.positionKey->positionCode;
    return {};
}

void move_up(App& app) {
    const std::size_t n = row_count(app);
    if (n == 0) return;
    TableView& v = focused_view(app);
    v.selected = !v.selected || *v.selected == 0 ? n - 1 : *v.selected - 1;
}

void move_down(App& app) {
    const std::size_t n = row_count(app);
    if (n == 0) return;
    TableView& v = focused_view(app);
    v.selected = (v.selected.value_or(0) + 1) % n;
}

void switch_focus(App& app) {
    app.focus = app.focus == Focus::PositionsTable ? Focus::OrdersTable : Focus::PositionsTable;
    TableView& v = focused_view(app);
    if (row_count(app) > 0 && !v.selected) v.selected = 0;
}

void open_account_switcher(App& app) {
    if (!app.handle) {
        app.status_message = "Not connected";
        return;
    }
    if (app.state.accounts.empty()) {
        app.status_message = "No accounts available";
        return;
    }
    if (app.state.current_account) {
        app.account_cursor = 0;
        for (std::size_t i = 0; i < app.state.accounts.size(); ++i) {
            if (app.state.accounts[i].id == app.state.current_account->id) {
                app.account_cursor = i;
                break;
            }
        }
    }
    app.mode = InputMode::AccountSwitcher;
}

void refresh(App& app) {
    if (!app.handle) {
        app.status_message = "Not connected";
        return;
    }
    const std::string account = app.state.current_account_id().value_or("");
    auto positions = app.handle->get_positions();
    if (!positions) {
        app.status_message = fmt::format("Refresh error: {}", positions.error().text());
        return;
    }
    app.state.apply(event::Positions{account, std::move(*positions)});
    auto orders = app.handle->get_orders();
    if (!orders) {
        app.status_message = fmt::format("Refresh error: {}", orders.error().text());
        return;
    }
    if (app.order_logger) app.order_logger->log_orders(account, *orders);
    app.state.apply(event::Orders{account, std::move(*orders)});
    app.sync_session_orders();
    const auto [from, to] = today_order_range_ms();
    if (auto r = app.handle->request_order_history(from, to); !r) {
        debug_log("request_order_history failed: {}", r.error().text());
    }
    app.status_message = "Refreshed";
}

void close_or_cancel(App& app) {
    if (!app.handle) {
        app.status_message = "Not connected";
        return;
    }
    if (app.focus == Focus::OrdersTable) {
        const std::vector<Order> rows = sorted_orders(app.session_orders);
        const std::size_t row = app.orders_view.selected.value_or(0);
        if (row >= rows.size()) {
            app.status_message = "No order selected — use ↑↓ to select";
            return;
        }
        const Order& o = rows[row];
        if (is_terminal(o)) {
            app.status_message = fmt::format("Order already {}", *o.status);
            return;
        }
        const auto key = order_key(o);
        if (!key) {
            app.status_message = "No order ID";
            return;
        }
        auto r = app.handle->cancel_order(app.state.current_account_id().value_or(""), *key);
        app.status_message = r ? fmt::format("Cancelling {}", *key) : fmt::format("Cancel error: {}", r.error().text());
        return;
    }
    const std::size_t row = app.positions_view.selected.value_or(0);
    if (row >= app.state.positions.size()) {
        app.status_message = "No position selected — use ↑↓ to select";
        return;
    }
    const Position& p = app.state.positions[row];
    std::string symbol;
    if (p.symbol) {
        symbol = *p.symbol;
    } else if (p.positionKey && p.positionKey->positionCode) {
        symbol = *p.positionKey->positionCode;
    }
    if (symbol.empty()) {
        app.status_message = "No symbol for position";
        return;
    }
    auto r = app.handle->close_position(position_reference(p), symbol);
    app.status_message = r ? fmt::format("Closing {}", symbol) : fmt::format("Close error: {}", r.error().text());
}

void limit_order(App& app, const HotkeyBinding& b, const std::string& symbol, bool buy) {
    const double quantity = b.quantity.value_or(1.0);
    const auto price = get_limit_price(app, symbol, buy, b.price_offset);
    if (!price) {
        app.status_message = fmt::format("No quote for {} — press r", symbol);
        return;
    }
    debug_log("hotkey {} {} x{} @ {:.2f}", buy ? "limit_buy" : "limit_sell", symbol, short_number(quantity), *price);
    auto r = app.handle->place_order(symbol, buy ? "BUY" : "SELL", quantity, "LIMIT", *price, "DAY", std::nullopt,
                                     std::nullopt);
    if (r) {
        app.status_message =
            fmt::format("{} {} ×{} @ {:.2f} → {}", buy ? "Buy" : "Sell", symbol, whole(quantity), *price, *r);
    } else {
        app.status_message = fmt::format("{} error: {}", buy ? "Buy" : "Sell", r.error().text());
    }
}

void close_half(App& app, const std::string& symbol) {
    const Position* p = position_for(app, symbol);
    if (p == nullptr) {
        app.status_message = fmt::format("No open position in {}", symbol);
        return;
    }
    const double q = p->quantity.value_or(0.0);
    const double half = std::max(std::fabs(q) * 0.5, 1.0);
    const bool buy = q < 0;
    const auto price = get_limit_price(app, symbol, buy, std::nullopt);
    if (!price) {
        app.status_message = fmt::format("No quote for {} — press r", symbol);
        return;
    }
    debug_log("hotkey close_half {} x{} @ {:.2f}", symbol, short_number(half), *price);
    auto r = app.handle->place_order(symbol, buy ? "BUY" : "SELL", half, "LIMIT", *price, "DAY", std::nullopt,
                                     std::nullopt);
    app.status_message = r ? fmt::format("Close ½ {} ×{} @ {:.2f} → {}", symbol, whole(half), *price, *r)
                           : fmt::format("Close ½ error: {}", r.error().text());
}

void close_whole(App& app, const std::string& symbol) {
    const Position* p = position_for(app, symbol);
    if (p == nullptr) {
        app.status_message = fmt::format("No open position in {}", symbol);
        return;
    }
    debug_log("hotkey close_position {}", symbol);
    auto r = app.handle->close_position(position_reference(*p), symbol);
    app.status_message = r ? fmt::format("Closing {}", symbol) : fmt::format("Close error: {}", r.error().text());
}

void hotkey(App& app, KeyCode code, Modifiers mods) {
    if (!app.handle) return;
    const HotkeyBinding* binding = nullptr;
    for (const auto& b : app.config.hotkeys) {
        if (hotkey_matches(b.key, code, mods)) {
            binding = &b;
            break;
        }
    }
    if (binding == nullptr) return;
    if (!app.active_symbol) {
        app.status_message = "No active symbol — navigate to a position or order first";
        return;
    }
    const std::string symbol = *app.active_symbol;
    if (binding->action == "limit_buy") {
        limit_order(app, *binding, symbol, true);
    } else if (binding->action == "limit_sell") {
        limit_order(app, *binding, symbol, false);
    } else if (binding->action == "close_half") {
        close_half(app, symbol);
    } else if (binding->action == "close_position") {
        close_whole(app, symbol);
    } else {
        app.status_message = fmt::format("Unknown hotkey action: {}", binding->action);
    }
}

}  // namespace

bool hotkey_matches(const std::string& binding_key, KeyCode code, Modifiers mods) {
    Modifiers want = Modifiers::None;
    std::string_view rest = binding_key;
    std::string_view name;
    while (true) {
        const auto plus = rest.find('+');
        if (plus == std::string_view::npos) {
            name = rest;
            break;
        }
        const std::string_view word = rest.substr(0, plus);
        if (word == "Shift") want |= Modifiers::Shift;
        if (word == "Alt") want |= Modifiers::Alt;
        if (word == "Ctrl") want |= Modifiers::Ctrl;
        rest.remove_prefix(plus + 1);
    }
    KeyCode key;
    if (name.size() == 1) {
        key = KeyCode::character(static_cast<unsigned char>(name[0]));
    } else if (name == "Enter") {
        key = Key::Enter;
    } else if (name == "Esc") {
        key = Key::Esc;
    } else if (name == "Tab") {
        key = Key::Tab;
    } else if (name == "Backspace") {
        key = Key::Backspace;
    } else if (name == "Up") {
        key = Key::Up;
    } else if (name == "Down") {
        key = Key::Down;
    } else if (name == "Left") {
        key = Key::Left;
    } else if (name == "Right") {
        key = Key::Right;
    } else if (name == "Space") {
        key = KeyCode::character(U' ');
    } else {
        return false;
    }
    // A single non-ASCII byte is no character of its own.
    if (key.key == Key::Char && key.ch >= 0x80) return false;
    return code == key && (mods == want || (mods | Modifiers::Shift) == want);
}

std::optional<double> get_limit_price(const App& app, const std::string& symbol, bool buy,
                                      std::optional<double> offset) {
    const auto it = app.state.quotes.find(symbol);
    if (it == app.state.quotes.end()) return std::nullopt;
    const PriceQuote& q = it->second;
    const std::optional<double> side = buy ? q.ask : q.bid;
    const std::optional<double> base = side ? side : q.last;
    if (!base) return std::nullopt;
    return *base + offset.value_or(0.0);
}

bool normal_key(App& app, KeyCode code, Modifiers mods) {
    const bool is_k = code.is_char(U'k'), is_j = code.is_char(U'j');
    if (code == Key::Up || is_k) {
        move_up(app);
    } else if (code == Key::Down || is_j) {
        move_down(app);
    } else if (code == Key::Tab) {
        switch_focus(app);
    } else if (code == Key::Esc) {
        app.config_editor = ConfigEditor::from_config(app.config);
        app.mode = InputMode::ConfigEditor;
    } else if (code.is_char(U'a')) {
        open_account_switcher(app);
    } else if (code.is_char(U'b')) {
        open_order_entry(app, "BUY");
    } else if (code.is_char(U's')) {
        open_order_entry(app, "SELL");
    } else if (code.is_char(U'c')) {
        if (app.handle || app.connecting) {
            app.status_message = "Already connected — press d to disconnect";
        } else {
            start_connect(app);
        }
    } else if (code.is_char(U'd')) {
        if (app.handle || app.connecting) {
            do_disconnect(app);
        } else {
            app.status_message = "Not connected";
        }
    } else if (code.is_char(U'q')) {
        return true;
    } else if (code.is_char(U'r')) {
        refresh(app);
    } else if (code.is_char(U'x')) {
        close_or_cancel(app);
    } else {
        hotkey(app, code, mods);
    }
    return false;
}

}  // namespace ambrel::tui
