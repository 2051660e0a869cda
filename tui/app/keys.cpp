// Dashboard keys: navigation, the single-letter commands, and the trading hotkeys.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/domain/position.hpp"
#include "core/domain/ticks.hpp"
#include "tui/app/app.hpp"
#include "tui/debug_log.hpp"
#include "tui/term/terminal_session.hpp"

namespace ambrel::tui {

using term::Key;

namespace {

// The selection wraps at this count, so it has to be the length of the list that the focused table
// shows.
std::size_t row_count(const App& app) {
    return app.focus == Focus::PositionsTable ? app.session.state.positions.size() : app.session.orders.size();
}

TableView& focused_view(App& app) { return app.focus == Focus::PositionsTable ? app.positions_view : app.orders_view; }

// Shortest text of a double that reads back as the same value: 1, 2.5, 96.5. Status lines
// show a quantity this way, exactly as it was sent.
std::string short_number(double v) { return fmt::format("{}", v); }

std::string no_quote(const std::string& symbol) { return fmt::format("No quote for {} — press r", symbol); }

// A step the platform named for the symbol's instrument (`member`: its quantity or its price
// increment), when it is a usable one.
std::optional<double> instrument_step(const App& app, const std::string& symbol,
                                      std::optional<double> Instrument::*member) {
    // The first instrument with this symbol decides, even when its step is unusable. Zero,
    // negative, infinite and NaN steps come back as absent, because half_quantity divides by the
    // step it is given.
    for (const Instrument& i : app.session.state.instruments) {
        if (i.symbol == symbol) {
            const std::optional<double>& step = i.*member;
            if (step && std::isfinite(*step) && *step > 0) return step;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<double> quantity_increment(const App& app, const std::string& symbol) {
    return instrument_step(app, symbol, &Instrument::quantityIncrement);
}

// The pointer goes into the session's position list and holds only until that list changes.
// Callers use it at once and copy what the later broker call needs.
const Position* position_for(const App& app, const std::string& symbol) {
    for (const Position& p : app.session.state.positions) {
        if (p.symbol && *p.symbol == symbol) return &p;
    }
    return nullptr;
}

// The position a close hotkey acts on: the highlighted one on the positions table (an account
// may hold two positions in one instrument), else the first one in the row's symbol.
const Position* close_target(const App& app, const std::string& symbol) {
    // The index is checked against the current list before use, and the symbol must still match
    // the one the hotkey was resolved for. With two positions in one symbol and the second
    // highlighted, the second is returned; position_for alone would always give the first.
    if (app.focus == Focus::PositionsTable && app.positions_view.selected &&
        *app.positions_view.selected < app.session.state.positions.size()) {
        const Position& p = app.session.state.positions[*app.positions_view.selected];
        if (p.symbol == symbol) return &p;
    }
    return position_for(app, symbol);
}

// A limit price worth sending: the quote plus the offset can be anything arithmetic gives.
bool sendable_price(double price) { return std::isfinite(price) && price > 0; }

// Each table has its own anchor, so this must follow the focus in the same way as focused_view, or
// one table's selection would be tied to the other's rows.
std::optional<RowAnchor>& focused_anchor(App& app) {
    return app.focus == Focus::PositionsTable ? app.session.positions_anchor : app.session.orders_anchor;
}

// The selection now stands for the row the trader sees at that index.
void anchor_focused(App& app) {
    if (app.focus == Focus::PositionsTable) {
        anchor_selection(focused_view(app), focused_anchor(app), position_keys(app.session.state.positions));
    } else {
        // The keys come from the sorted order list, the same order in which close_or_cancel looks
        // up the selected row. Keys in the unsorted order would anchor the selection to a
        // different order than the highlighted one.
        anchor_selection(focused_view(app), focused_anchor(app), order_keys(sorted_order_refs(app.session.orders)));
    }
}

void move_up(App& app) {
    const std::size_t n = row_count(app);
    // With no rows there is nothing to select, and n - 1 would wrap to a huge index.
    if (n == 0) return;
    TableView& v = focused_view(app);
    // From the top row, or with nothing selected, this goes to the last row: with 4 rows, 0
    // becomes 3.
    v.selected = !v.selected || *v.selected == 0 ? n - 1 : *v.selected - 1;
    anchor_focused(app);
}

void move_down(App& app) {
    const std::size_t n = row_count(app);
    // Also keeps the modulo below from dividing by zero.
    if (n == 0) return;
    TableView& v = focused_view(app);
    // Wraps at the bottom: with 4 rows, (3 + 1) % 4 is 0 again.
    v.selected = (v.selected.value_or(0) + 1) % n;
    anchor_focused(app);
}

void switch_focus(App& app) {
    app.focus = app.focus == Focus::PositionsTable ? Focus::OrdersTable : Focus::PositionsTable;
    TableView& v = focused_view(app);
    // Each table keeps its own selection while the other has the focus. Only a table without one
    // gets its first row, and that new choice has to be anchored like any other.
    if (row_count(app) > 0 && !v.selected) {
        v.selected = 0;
        anchor_focused(app);
    }
}

void open_account_switcher(App& app) {
    if (!app.session.handle) {
        app.status_message = "Not connected";
        return;
    }
    if (app.session.state.accounts.empty()) {
        app.status_message = "No accounts available";
        return;
    }
    if (app.session.state.current_account) {
        // Starts the cursor on the account in use; if that account is not in the list, the cursor
        // stays on the first entry.
        app.account_cursor = 0;
        for (std::size_t i = 0; i < app.session.state.accounts.size(); ++i) {
            if (app.session.state.accounts[i].id == app.session.state.current_account->id) {
                app.account_cursor = i;
                break;
            }
        }
    }
    app.mode = InputMode::AccountSwitcher;
}

void refresh(App& app) {
    if (!app.session.handle) {
        app.status_message = "Not connected";
        return;
    }
    // Taken before the request is queued, so the answers are labelled with the account they were
    // asked for, even if another one is current when they arrive.
    const std::string account = app.session.state.current_account_id().value_or("");
    if (!app.session.handle->has_snapshots()) {
        // Positions and orders of this broker arrive only by push: an empty snapshot would
        // wipe what is held. The day's order history is pushed again on request.
        request_history(app);
        app.status_message = "Refreshed";
        return;
    }
    // A read: an order pressed meanwhile goes out on the trading lane without waiting for it.
    to_broker(
        app, "Refreshing…", "",
        [account](BrokerHandle& h) -> Answer {
            auto positions = h.get_positions();
            if (!positions) {
                // The positions on screen stay: a list the broker did not finish is not an empty one.
                return [e = positions.error()](App& later) {
                    later.status_message = fmt::format("Positions could not be refreshed: {}", e.text());
                };
            }
            // An order list that fails does not discard the positions already read: the Answer
            // takes the positions first, then either reports the error and leaves the held orders
            // alone, or replaces them and asks for the history.
            auto orders = h.get_orders();
            return [account, positions = std::move(*positions), orders = std::move(orders)](App& later) mutable {
                later.session.take(event::Positions{account, std::move(positions)});
                if (!orders) {
                    later.status_message = fmt::format("Refresh error: {}", orders.error().text());
                    return;
                }
                later.session.take(event::Orders{account, std::move(*orders)});
                request_history(later);
                later.status_message = "Refreshed";
            };
        },
        Lane::Data);
}

// Closes the whole position, for both the x key and the close hotkey. The ticket describes the
// order to send_order, while the broker call itself names only the position's reference and
// symbol, not a quantity.
void send_close(App& app, const Position& position, const std::string& symbol) {
    const std::string what = fmt::format("Close {}", symbol);
    const double q = position.quantity.value_or(0.0);
    // A negative quantity is a short position, closed by buying: -5 gives BUY 5, and 5 gives SELL
    // 5. The last member says that the order reduces a position, which is true for a close by
    // definition; limit_order has to work it out.
    const OrderTicket ticket{symbol, q < 0 ? "BUY" : "SELL", std::fabs(q), OrderKind::ClosePosition, std::nullopt,
                             true};
    // send_order returns a text when it held the order back, and that text replaces the status
    // line. The reference is worked out here and captured by value, because the position may have
    // left the list by the time the lambda runs.
    auto held = send_order(app, ticket, what + " … sending", what,
                           [reference = position_reference(position), symbol, what](BrokerHandle& h) {
                               auto r = h.close_position(reference, symbol);
                               return Answer([r = std::move(r), symbol, what](App& later) {
                                   later.status_message = r ? fmt::format("Closing {}", symbol)
                                                            : trading_failure(what, "Close", r.error());
                               });
                           });
    if (held) app.status_message = std::move(*held);
}

const char* const kTooSmall = "Terminal too small — enlarge it; nothing sent";

// Acts on the highlighted row of the focused table: an order is cancelled, a position is closed
// whole. Each check that fails leaves its reason in the status line and returns before anything
// reaches the broker.
void close_or_cancel(App& app) {
    if (!app.session.handle) {
        app.status_message = "Not connected";
        return;
    }
    if (app.too_small) {
        app.status_message = kTooSmall;
        return;
    }
    if (app.focus == Focus::OrdersTable) {
        // Only the highlighted row: with nothing highlighted there is nothing to act on.
        const auto rows = sorted_order_refs(app.session.orders);
        // No selection is turned into an index one past the end, so the check below covers both a
        // missing selection and one that outlived its row.
        const std::size_t row = app.orders_view.selected.value_or(rows.size());
        if (row >= rows.size()) {
            app.status_message = "No order selected — use ↑↓ to select";
            return;
        }
        const Order& o = *rows[row];
        // The message dereferences the status, so is_terminal may be true only for an order that
        // has one.
        if (is_terminal(o)) {
            app.status_message = fmt::format("Order already {}", *o.status);
            return;
        }
        if (o.placedBy) {
            // The broker lets only whoever placed an order cancel it: a cancel from here fails.
            app.status_message = fmt::format("Not sent: this order was placed by {} — cancel it there", *o.placedBy);
            return;
        }
        const auto key = order_key(o);
        if (!key) {
            app.status_message = "No order ID";
            return;
        }
        const std::string what = fmt::format("Cancel {}", *key);
        // A cancel goes directly to to_broker and not through send_order, so the checks that can
        // hold an order back do not apply to it. Account and key are copied, since the order's row
        // may change before the call runs.
        to_broker(app, what + " … sending", "",
                  [account = app.session.state.current_account_id().value_or(""), key = *key, what](BrokerHandle& h) {
                      auto r = h.cancel_order(account, key);
                      // A broker that waits for the outcome says it ("cancelled", "cancel
                      // requested"); for the others the order's next update tells.
                      const bool confirms = h.cancel_confirms();
                      return Answer([r = std::move(r), key, what, confirms](App& later) {
                          if (!r) {
                              later.status_message = trading_failure(what, "Cancel", r.error());
                          } else {
                              later.status_message = confirms ? *r : fmt::format("Cancelling {}", key);
                          }
                      });
                  });
        return;
    }
    const std::size_t row = app.positions_view.selected.value_or(app.session.state.positions.size());
    if (row >= app.session.state.positions.size()) {
        app.status_message = "No position selected — use ↑↓ to select";
        return;
    }
    const Position& p = app.session.state.positions[row];
    const std::string symbol = position_symbol(p).value_or("");
    if (symbol.empty()) {
        app.status_message = "No symbol for position";
        return;
    }
    send_close(app, p, symbol);
}

// Serves both limit hotkeys; only the buy flag differs. The checks run from the general to the
// particular: is there a live quote, does it price this side, is the resulting price usable. Only
// then is a ticket built and handed to send_order.
void limit_order(App& app, const HotkeyBinding& b, const std::string& symbol, bool buy) {
    // A binding without a quantity trades 1.
    const double quantity = b.quantity.value_or(1.0);
    if (auto refusal = app.quote_refusal(symbol)) {
        app.status_message = std::move(*refusal);
        return;
    }
    const auto price = get_limit_price(app, symbol, buy, b.price_offset);
    // Can still happen after quote_refusal passed. That check accepts a quote with any one of bid,
    // ask and last, but a buy needs the ask or the last price, so a quote with only a bid ends
    // here.
    if (!price) {
        app.status_message = no_quote(symbol);
        return;
    }
    if (!sendable_price(*price)) {
        app.status_message = fmt::format("No order: the price for {} would be {}", symbol, *price);
        return;
    }
    // The text shows two decimals, while the ticket and the broker call carry the price unrounded.
    const std::string what =
        fmt::format("{} {} ×{} @ {:.2f}", buy ? "Buy" : "Sell", symbol, short_number(quantity), *price);
    const std::string side = buy ? "BUY" : "SELL";
    const OrderTicket ticket{symbol,           side,   quantity,
                             OrderKind::Limit, *price, reduces_position(app, symbol, side, quantity)};
    // Captures by value, because the lambda runs after this function has returned and its locals
    // and reference parameters are gone.
    auto held = send_order(app, ticket, what + " … sending", what, [=](BrokerHandle& h) {
        auto r = h.place_order(symbol, side, quantity, "LIMIT", *price, "DAY", std::nullopt, std::nullopt);
        return Answer([r = std::move(r), what, buy](App& later) {
            later.status_message =
                r ? fmt::format("{} → {}", what, *r) : trading_failure(what, buy ? "Buy" : "Sell", r.error());
        });
    });
    if (held) {
        app.status_message = std::move(*held);
        return;
    }
    // Only an order that went out is logged as the hotkey's; the gate logs what it held back.
    debug_log("hotkey {} {} x{} @ {:.2f}", buy ? "limit_buy" : "limit_sell", symbol, short_number(quantity), *price);
}

// Sends half of the position as an ordinary order on the opposite side, at market or as a limit at
// the current quote, depending on the broker. Both ways share send_half, so the ticket, the
// messages and the log line stay alike.
void close_half(App& app, const std::string& symbol) {
    const Position* p = close_target(app, symbol);
    if (p == nullptr) {
        app.status_message = fmt::format("No open position in {}", symbol);
        return;
    }
    const double q = p->quantity.value_or(0.0);
    const std::string side = q < 0 ? "BUY" : "SELL";
    // One half close, at market or at `price`: through the gate, its answer in the footer,
    // and a debug line once it went out.
    const auto send_half = [&](double half, std::optional<double> price) {
        const std::string at = price ? fmt::format("@ {:.2f}", *price) : std::string("at market");
        const std::string what = fmt::format("Close ½ {} ×{} {}", symbol, short_number(half), at);
        const OrderTicket ticket{symbol, side, half, price ? OrderKind::Limit : OrderKind::Market, price, true};
        // This inner lambda copies what it uses, although send_half itself captures by reference:
        // send_half is finished before close_half returns, but the broker call may run after that.
        auto held = send_order(app, ticket, what + " … sending", what, [=](BrokerHandle& h) {
            auto r =
                h.place_order(symbol, side, half, price ? "LIMIT" : "MARKET", price, "DAY", std::nullopt, std::nullopt);
            return Answer([r = std::move(r), what](App& later) {
                later.status_message =
                    r ? fmt::format("{} → {}", what, *r) : trading_failure(what, "Close ½", r.error());
            });
        });
        if (held) {
            app.status_message = std::move(*held);
            return;
        }
        debug_log("hotkey close_half {} x{} {}", symbol, short_number(half), at);
    };
    // Decided before any quote check, so a market close is not refused for want of a live price.
    if (app.session.handle && app.session.handle->closes_at_market()) {
        // No quote to price a limit from: half of it at market, in whole shares.
        send_half(half_quantity(q, quantity_increment(app, symbol).value_or(1.0)), std::nullopt);
        return;
    }
    const double half = half_quantity(q, quantity_increment(app, symbol));
    if (auto refusal = app.quote_refusal(symbol)) {
        app.status_message = std::move(*refusal);
        return;
    }
    // Closing a short position buys and is priced from the ask; closing a long one sells and is
    // priced from the bid. A price offset in the hotkey's binding is not used here.
    const auto price = get_limit_price(app, symbol, side == "BUY", std::nullopt);
    if (!price) {
        app.status_message = no_quote(symbol);
        return;
    }
    if (!sendable_price(*price)) {
        app.status_message = fmt::format("No order: the price for {} would be {}", symbol, *price);
        return;
    }
    send_half(half, price);
}

void close_whole(App& app, const std::string& symbol) {
    const Position* p = close_target(app, symbol);
    if (p == nullptr) {
        app.status_message = fmt::format("No open position in {}", symbol);
        return;
    }
    // Written before send_close is called, so this line records the key press and not an order
    // that went out.
    debug_log("hotkey close_position {}", symbol);
    send_close(app, *p, symbol);
}

// Runs a configured hotkey on the highlighted row. An unbound key or a missing connection is
// ignored silently; once a binding matches, every refusal is explained in the status line.
void hotkey(App& app, KeyCode code, Modifiers mods) {
    if (!app.session.handle) return;
    // The first matching binding wins, so the order of app.hotkeys settles two bindings on one
    // key.
    const auto found =
        std::find_if(app.hotkeys.begin(), app.hotkeys.end(), [&](const Hotkey& h) { return h.fires_on(code, mods); });
    if (found == app.hotkeys.end()) return;
    const Hotkey& hk = *found;
    if (app.too_small) {
        app.status_message = kTooSmall;
        return;
    }
    // The order is for the highlighted row and nothing else: with no row highlighted (it
    // left the table, or none was chosen) the key sends nothing.
    const TableView& view = app.focus == Focus::PositionsTable ? app.positions_view : app.orders_view;
    // The active symbol alone is not enough to trade on. This case gets its own message because
    // the trader may still have that symbol in view; with no active symbol either, the message
    // further down is used.
    if (!view.selected && app.session.active_symbol) {
        app.status_message = "No row selected — select a row first (↑↓)";
        return;
    }
    const std::optional<std::string> row_symbol = selected_row_symbol(app);
    if (!row_symbol || row_symbol->empty()) {
        app.status_message = "No active symbol — navigate to a position or order first";
        return;
    }
    // A binding without a resolved action is reported by the name it was configured with, and its
    // action pointer must not be followed.
    if (hk.action == nullptr) {
        app.status_message = fmt::format("Unknown hotkey action: {}", hk.binding.action);
        return;
    }
    hk.action->run(app, hk.binding, *row_symbol);
}

std::string quantity_label(const char* verb, const HotkeyBinding& b) {
    // The label drops the fraction to stay short: a quantity of 2.5 is shown as "buy×2", while
    // limit_order still sends 2.5.
    return fmt::format("{}×{}", verb, static_cast<long long>(std::trunc(b.quantity.value_or(1.0))));
}

// Each row ties an action to its configured name, its label and the function that runs it. The
// lambdas capture nothing, so a new action needs a row here and a function taking the app, the
// binding and the row's symbol.
const HotkeyActionRow kHotkeyActions[] = {
    {HotkeyAction::LimitBuy, "limit_buy", [](const HotkeyBinding& b) { return quantity_label("buy", b); },
     [](App& app, const HotkeyBinding& b, const std::string& symbol) { limit_order(app, b, symbol, true); }},
    {HotkeyAction::LimitSell, "limit_sell", [](const HotkeyBinding& b) { return quantity_label("sell", b); },
     [](App& app, const HotkeyBinding& b, const std::string& symbol) { limit_order(app, b, symbol, false); }},
    {HotkeyAction::CloseHalf, "close_half", [](const HotkeyBinding&) { return std::string("½close"); },
     [](App& app, const HotkeyBinding&, const std::string& symbol) { close_half(app, symbol); }},
    {HotkeyAction::ClosePosition, "close_position", [](const HotkeyBinding&) { return std::string("close"); },
     [](App& app, const HotkeyBinding&, const std::string& symbol) { close_whole(app, symbol); }},
};

void open_config_editor(App& app) {
    // The editor works on a ConfigEditor built afresh from the configuration at each opening, so
    // text left over from an earlier visit does not come back.
    app.config_editor = ConfigEditor::from_config(app.config);
    app.mode = InputMode::ConfigEditor;
}

void connect_key(App& app) {
    // A connection attempt under way counts as connected, so a second press does not start another
    // one.
    if (app.session.handle || app.connecting) {
        app.status_message = "Already connected — press d to disconnect";
    } else {
        start_connect(app);
    }
}

void disconnect_key(App& app) {
    // Also accepts an attempt still under way, so d can be used before a handle exists.
    if (app.session.handle || app.connecting) {
        do_disconnect(app);
    } else {
        app.status_message = "Not connected";
    }
}

// Letters are matched with KeyMods::Plain, which lets c connect while Ctrl+C, a separate entry in
// the table, quits. Keys such as the arrows and Tab use KeyMods::Any through the helper below.
constexpr CommandKey letter(char32_t c, std::string_view shown) {
    return CommandKey{KeyCode::character(c), KeyMods::Plain, shown};
}
constexpr CommandKey key(Key k, std::string_view shown) { return CommandKey{KeyCode(k), KeyMods::Any, shown}; }

// In the footer's order. "↑↓/jk:select" stands for both directions.
const Command kCommands[] = {
    {CommandId::SelectUp,
     {key(Key::Up, "↑"), letter(U'k', "k")},
     "↑↓/jk:select",
     kWhenConnected,
     [](App& app) {
         // The result of a command tells whether to quit, and normal_key and handle_next pass it
         // up unchanged. Quit is the only command that returns true.
         move_up(app);
         return false;
     }},
    {CommandId::SelectDown,
     {key(Key::Down, "↓"), letter(U'j', "j")},
     "",
     kNeverInFooter,
     [](App& app) {
         move_down(app);
         return false;
     }},
    {CommandId::SwitchFocus,
     {key(Key::Tab, "Tab"), key(Key::BackTab, "Shift+Tab")},
     "Tab:focus",
     kWhenConnected,
     [](App& app) {
         switch_focus(app);
         return false;
     }},
    {CommandId::Connect,
     {letter(U'c', "c")},
     "c:connect",
     kWhenDisconnected,
     [](App& app) {
         connect_key(app);
         return false;
     }},
    {CommandId::Buy,
     {letter(U'b', "b")},
     "b:buy",
     kWhenConnected,
     [](App& app) {
         open_order_entry(app, "BUY");
         return false;
     }},
    {CommandId::Sell,
     {letter(U's', "s")},
     "s:sell",
     kWhenConnected,
     [](App& app) {
         open_order_entry(app, "SELL");
         return false;
     }},
    {CommandId::CloseOrCancel,
     {letter(U'x', "x")},
     "x:close/cancel",
     kWhenConnected,
     [](App& app) {
         close_or_cancel(app);
         return false;
     }},
    {CommandId::Accounts,
     {letter(U'a', "a")},
     "a:accounts",
     kWhenConnected,
     [](App& app) {
         open_account_switcher(app);
         return false;
     }},
    {CommandId::Refresh,
     {letter(U'r', "r")},
     "r:refresh",
     kWhenConnected,
     [](App& app) {
         refresh(app);
         return false;
     }},
    {CommandId::Arm,
     {letter(U't', "t")},
     "t:arm/disarm",
     kWhenConnected | kWhenDisconnected | kOnlyWithRisk,
     [](App& app) {
         toggle_armed(app);
         return false;
     }},
    {CommandId::Disconnect,
     {letter(U'd', "d")},
     "",
     kNeverInFooter,
     [](App& app) {
         disconnect_key(app);
         return false;
     }},
    {CommandId::Config,
     {key(Key::Esc, "Esc")},
     "Esc:config",
     kWhenConnected | kWhenDisconnected,
     [](App& app) {
         open_config_editor(app);
         return false;
     }},
    {CommandId::Quit,
     {letter(U'q', "q"), CommandKey{KeyCode::character(U'c'), KeyMods::Ctrl, "Ctrl+C"}},
     "q:quit",
     kWhenConnected | kWhenDisconnected | kWhenConnecting,
     [](App&) { return true; }},
    // As in a shell: the terminal goes back to it until fg. The session stays connected.
    {CommandId::Suspend,
     {CommandKey{KeyCode::character(U'z'), KeyMods::Ctrl, "Ctrl+Z"}},
     "",
     kNeverInFooter,
     [](App&) {
         term::suspend();
         return false;
     }},
};

}  // namespace

void request_history(App& app) {
    // The day's range is fixed here, when the request is made, and not when the broker gets to it.
    const auto [from, to] = today_order_range_ms();
    to_broker(
        app, "", "",
        [from, to](BrokerHandle& h) -> Answer {
            // A failure goes to the debug log only, and the empty Answer leaves the status line
            // alone, so the result that refresh reports is not overwritten.
            if (auto r = h.request_order_history(from, to); !r) {
                debug_log("request_order_history failed: {}", r.error().text());
            }
            return {};
        },
        Lane::Data);
}

// Turns the text of a binding into a key code and the modifiers it asks for; text that does not
// parse gives nothing, and so matches no key in hotkey_matches.
std::optional<BoundKey> bound_key(std::string_view binding_key) {
    const std::optional<HotkeyKey> parsed = parse_hotkey_key(binding_key);
    if (!parsed) return std::nullopt;
    Modifiers want = Modifiers::None;
    if (parsed->shift) want |= Modifiers::Shift;
    if (parsed->alt) want |= Modifiers::Alt;
    if (parsed->ctrl) want |= Modifiers::Ctrl;
    static const std::pair<std::string_view, KeyCode> kNamed[] = {
        {"Enter", Key::Enter},         {"Esc", Key::Esc},     {"Tab", Key::Tab},
        {"Backspace", Key::Backspace}, {"Up", Key::Up},       {"Down", Key::Down},
        {"Left", Key::Left},           {"Right", Key::Right}, {"Space", KeyCode::character(U' ')}};
    // Starts with the first character of the name, and the loop below replaces it when the whole
    // name is listed: "Enter" is 'E' for a moment and then Key::Enter. A longer name accepted by
    // parse_hotkey_key must therefore be in kNamed, or it would bind its first letter. The cast
    // keeps a byte above 127 from turning negative.
    KeyCode key = KeyCode::character(static_cast<unsigned char>(parsed->name[0]));
    for (const auto& [name, named] : kNamed) {
        if (parsed->name == name) key = named;
    }
    return BoundKey{key, want};
}

bool hotkey_matches(const std::string& binding_key, KeyCode code, Modifiers mods) {
    const std::optional<BoundKey> key = bound_key(binding_key);
    return key && key->matches(code, mods);
}

// Prices a limit order from the held quote: the ask for a buy, the bid for a sell, the last price
// when that side is missing. It does not judge the result, so callers check it with
// sendable_price.
std::optional<double> get_limit_price(const App& app, const std::string& symbol, bool buy,
                                      std::optional<double> offset) {
    const auto it = app.session.state.quotes.find(symbol);
    if (it == app.session.state.quotes.end()) return std::nullopt;
    const PriceQuote& q = it->second;
    const std::optional<double> side = buy ? q.ask : q.bid;
    const std::optional<double> base = side ? side : q.last;
    if (!base) return std::nullopt;
    // The offset is added as it stands for both sides: a buy at an ask of 100.10 with 0.05 gives
    // 100.15, and a sell at a bid of 100 needs -0.05 to reach 99.95. The sum is then fitted to the
    // instrument's price step, if it has a usable one.
    return on_tick(*base + offset.value_or(0.0), instrument_step(app, symbol, &Instrument::priceIncrement));
}

std::span<const Command> commands() { return kCommands; }

std::span<const HotkeyActionRow> hotkey_actions() { return kHotkeyActions; }

namespace {

bool is_command(KeyCode code, Modifiers mods, CommandId id) {
    const Command* c = command_for(code, mods);
    return c != nullptr && c->id == id;
}

// In the account switcher q leaves the popup, whereas on the dashboard the same key quits, so it
// cannot be looked up among the dashboard's commands.
constexpr CommandKey kSwitcherQuit = letter(U'q', "q");

// The dashboard's commands take their keys before the hotkeys.
bool dashboard_order_key(const App& app, KeyCode code, Modifiers mods) {
    // Once a command claims the key, a hotkey bound to it does not count, which is the precedence
    // normal_key uses. Of the commands only CloseOrCancel is an order key by itself; Buy and Sell
    // merely open the entry form.
    if (const Command* c = command_for(code, mods)) return c->id == CommandId::CloseOrCancel;
    return std::any_of(app.hotkeys.begin(), app.hotkeys.end(), [&](const Hotkey& h) { return h.fires_on(code, mods); });
}

}  // namespace

// Counts the keys in one read that would send an order, without running any of them. The mode
// changes imitated here have to stay in step with what the key handlers do, or the count would
// follow a different screen than the keys.
std::size_t order_keys_in(const App& app, const std::vector<term::KeyEvent>& keys) {
    // Follows the mode the keys would put the screen in, so that a paste of "b" and two
    // Enters counts two orders while a password pasted into the editor counts none.
    InputMode mode = app.mode;
    std::size_t n = 0;
    for (const term::KeyEvent& k : keys) {
        const bool esc = k.code == Key::Esc, enter = k.code == Key::Enter;
        switch (mode) {
            case InputMode::Normal:
                if (dashboard_order_key(app, k.code, k.mods)) {
                    ++n;
                } else if (app.session.handle && (is_command(k.code, k.mods, CommandId::Buy) ||
                                                  is_command(k.code, k.mods, CommandId::Sell))) {
                    mode = InputMode::OrderEntry;
                } else if (app.session.handle && !app.session.state.accounts.empty() &&
                           is_command(k.code, k.mods, CommandId::Accounts)) {
                    // Without accounts the switcher does not open and what follows stays on
                    // the dashboard, where x acts.
                    mode = InputMode::AccountSwitcher;
                } else if (esc) {
                    mode = InputMode::ConfigEditor;
                }
                break;
            case InputMode::OrderEntry:
                // Enter leaves the mode as it is, so each further Enter counts as another order
                // until Esc.
                if (enter) ++n;
                if (esc) mode = InputMode::Normal;
                break;
            case InputMode::AccountSwitcher:
                // Enter here picks an account and sends no order, so it only brings the count back
                // to the dashboard, where a following x counts again.
                if (esc || enter || kSwitcherQuit.matches(k.code, k.mods)) mode = InputMode::Normal;
                break;
            case InputMode::ConfigEditor:
                // Letters typed into the editor count as nothing, even those that are order keys
                // on the dashboard.
                if (esc || enter) mode = InputMode::Normal;
                break;
        }
    }
    return n;
}

PendingKeys take_read(App& app, std::vector<term::KeyEvent> keys) {
    // A single order key passes, since fast typing can put a few keys into one read: b and Enter
    // arriving together count as one. From two on, the whole read is dropped, because running part
    // of it would leave the screen in a mode the rest was not meant for.
    if (const std::size_t n = order_keys_in(app, keys); n > 1) {
        // Pasted text, not typing: nothing of it runs, the commands around the order keys
        // included.
        app.status_message = fmt::format(
            "Ignored {} keys that arrived at once ({} of them order keys; a paste?) — nothing sent", keys.size(), n);
        return {};
    }
    return PendingKeys{{keys.begin(), keys.end()}};
}

// Handles one key per call and returns true only when the app should quit. Keys not yet reached
// stay in the queue for later calls.
bool handle_next(App& app, PendingKeys& pending) {
    if (pending.keys.empty()) return false;
    const term::KeyEvent key = pending.keys.front();
    // Removed before it is handled, so a key that is refused below is used up and not tried again.
    pending.keys.pop_front();
    // Below the dashboard's size only the size message is drawn: a popup that is not on
    // screen takes no key (an Enter would switch accounts or save unseen).
    if (app.mode != InputMode::Normal && app.too_small) {
        app.status_message = "Terminal too small — enlarge it; the key did nothing";
        return false;
    }
    // The mode is read anew for each key, so one that opens or closes a popup decides where the
    // next key goes. The popup handlers report nothing back, which leaves quitting to the
    // dashboard.
    switch (app.mode) {
        case InputMode::Normal:
            return normal_key(app, key.code, key.mods);
        case InputMode::OrderEntry:
            order_entry_key(app, key.code, key.mods);
            break;
        case InputMode::AccountSwitcher:
            account_switcher_key(app, key.code, key.mods);
            break;
        case InputMode::ConfigEditor:
            config_editor_key(app, key.code, key.mods);
            break;
    }
    return false;
}

// Gives the reason why no order may be priced for the symbol, or nothing when a quote can be used.
std::optional<std::string> App::quote_refusal(const std::string& symbol) const {
    // The stream's state is checked before the quote, because a quote from before the loss or
    // silence is still held and would look usable. A lost stream comes first, since waiting does
    // not help there and its message asks for a reconnect.
    if (session.stream_lost) {
        return fmt::format("Stream lost — no live price for {}, nothing sent; press d then c to reconnect", symbol);
    }
    if (session.stream_stale) {
        return fmt::format("Stream silent — no live price for {}, nothing sent; wait for it or press d then c", symbol);
    }
    const auto it = session.state.quotes.find(symbol);
    // An entry with neither bid, ask nor last counts as no quote. Any one of them is enough here;
    // whether it suits the order's side is left to get_limit_price.
    if (it == session.state.quotes.end() || (!it->second.bid && !it->second.ask && !it->second.last))
        return no_quote(symbol);
    return std::nullopt;
}

// Works on the size alone, so a short position of -5 gives the same half as one of 5; the caller
// picks the side. An increment must be greater than zero, which instrument_step ensures.
double half_quantity(double position_quantity, std::optional<double> increment) {
    const double held = std::fabs(position_quantity);
    const double half = held * 0.5;
    // Never more than is held: a position under one step (or under one share) closes whole.
    if (!increment) return std::min(std::max(half, 1.0), held);
    const double step = *increment;
    // A little slack, so that 0.3 / 0.1 counts as the 3 steps it is.
    const double steps = std::max(std::floor(half / step + 1e-9), 1.0);
    // Half of 0.6 in steps of 0.1 divides to just under 3, which the slack lifts so that the
    // result is 0.3 and not 0.2. With a step of 1, 5 gives 2. Holding 0.05 with a step of 0.1 is
    // raised to one step and then cut back to 0.05.
    return std::min(steps_of(steps, step), held);
}

bool normal_key(App& app, KeyCode code, Modifiers mods) {
    // Commands come first, so a hotkey bound to a command's key does not fire on the dashboard.
    // dashboard_order_key counts by the same rule, and the two must change together.
    if (const Command* c = command_for(code, mods)) return c->run(app);
    hotkey(app, code, mods);
    return false;
}

}  // namespace ambrel::tui
