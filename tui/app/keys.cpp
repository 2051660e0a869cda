// Dashboard keys: navigation, the single-letter commands, and the trading hotkeys.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/domain/position.hpp"
#include "core/domain/ticks.hpp"
#include "tui/app/app.hpp"
#include "tui/debug_log.hpp"
#include "tui/term/terminal_session.hpp"

namespace ambrel::tui {

using term::Key;

namespace {

// Counts the rows of the table that has the focus. move_up and move_down wrap around this number,
// so it has to describe the same table as focused_view.
std::size_t row_count(const App& app, const Screen& s) {
    return s.focus == Focus::PositionsTable ? app.session.state.positions.size() : app.session.orders.size();
}

// Returns a reference, so a caller that assigns `selected` moves the real selection of the focused
// table. The matching anchor comes from focused_anchor, and the two are meant to change together
// through anchor_focused.
TableView& focused_view(Screen& s) { return s.focus == Focus::PositionsTable ? s.positions_view : s.orders_view; }

// Shortest text of a double that reads back as the same value: 1, 2.5, 96.5. Status lines
// show a quantity this way, exactly as it was sent.
std::string short_number(double v) { return fmt::format("{}", v); }

// One wording for a missing quote, shared by quote_refusal, limit_order and close_half.
std::string no_quote(const std::string& symbol) { return fmt::format("No quote for {} — press r", symbol); }

// A step the platform named for the symbol's instrument (`member`: its quantity or its price
// increment), when it is a usable one.
std::optional<double> instrument_step(const App& app, const std::string& symbol,
                                      std::optional<double> Instrument::*member) {
    // The first instrument with this symbol decides. When its step is missing, not finite, zero or
    // negative the answer is "none", and later entries with the same symbol are not looked at.
    // Callers can therefore divide by a returned step without checking it again.
    for (const Instrument& i : app.session.state.instruments) {
        if (i.symbol == symbol) {
            const std::optional<double>& step = i.*member;
            if (step && std::isfinite(*step) && *step > 0) return step;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The quantity step of the symbol, or none. What none means is up to the caller: close_half falls
// back to whole shares for a market close and passes none on to half_quantity for a limit.
std::optional<double> quantity_increment(const App& app, const std::string& symbol) {
    return instrument_step(app, symbol, &Instrument::quantityIncrement);
}

// Finds the first position whose symbol is set and equal. The pointer refers into the session's
// positions, so it must be used before that list changes; the handlers here only read it while
// deciding one key.
const Position* position_for(const App& app, const std::string& symbol) {
    for (const Position& p : app.session.state.positions) {
        if (p.symbol && *p.symbol == symbol) return &p;
    }
    return nullptr;
}

// The position a close hotkey acts on: the highlighted one on the positions table (an account
// may hold two positions in one instrument), else the first one in the row's symbol.
const Position* close_target(const App& app, const Screen& s, const std::string& symbol) {
    // The stored index can outlive its row when positions leave the table, so it is checked
    // against the current size before it is used.
    if (s.focus == Focus::PositionsTable && s.positions_view.selected &&
        *s.positions_view.selected < app.session.state.positions.size()) {
        const Position& p = app.session.state.positions[*s.positions_view.selected];
        // The highlighted row counts only when it holds the symbol asked for. With a symbol chosen
        // by `/`, the highlight may sit on another instrument, and then the search by symbol below
        // decides.
        if (p.symbol == symbol) return &p;
    }
    return position_for(app, symbol);
}

// A limit price worth sending: the quote plus the offset can be anything arithmetic gives.
bool sendable_price(double price) { return std::isfinite(price) && price > 0; }

// The anchor that belongs to focused_view. It is returned by reference because anchor_selection is
// handed it to bring up to date.
std::optional<RowAnchor>& focused_anchor(Screen& s) {
    return s.focus == Focus::PositionsTable ? s.positions_anchor : s.orders_anchor;
}

// The selection now stands for the row the trader sees at that index.
void anchor_focused(const App& app, Screen& s) {
    // The keys must be listed in the order in which the rows are numbered. For positions that is
    // the order in the state; for orders it is the order of sorted_order_refs, not that of
    // session.orders. A list in another order would tie the selection to the wrong row.
    if (s.focus == Focus::PositionsTable) {
        anchor_selection(focused_view(s), focused_anchor(s), position_keys(app.session.state.positions));
    } else {
        anchor_selection(focused_view(s), focused_anchor(s), order_keys(sorted_order_refs(app.session.orders)));
    }
}

// Wraps at the top: with 3 rows, row 2 goes to 1 and row 0 goes to 2. With nothing selected the
// last row is taken. The selection is changed directly on the screen, so there is no intent to
// return.
Intents move_up(const App& app, Screen& s) {
    // Moving the selection makes the row's symbol the active one again.
    s.chosen_symbol.reset();
    // The chosen symbol is already dropped at this point, so the key gives it up even when the
    // table is empty.
    const std::size_t n = row_count(app, s);
    if (n == 0) return {};
    TableView& v = focused_view(s);
    v.selected = !v.selected || *v.selected == 0 ? n - 1 : *v.selected - 1;
    anchor_focused(app, s);
    return {};
}

Intents move_down(const App& app, Screen& s) {
    s.chosen_symbol.reset();
    const std::size_t n = row_count(app, s);
    // Besides having nothing to select, an empty table would make the remainder below a division
    // by zero.
    if (n == 0) return {};
    TableView& v = focused_view(s);
    // The remainder wraps the last row to the first: with 3 rows, row 2 gives 3 % 3 = 0. It also
    // brings an index left over from a longer table back into range.
    v.selected = (v.selected.value_or(0) + 1) % n;
    anchor_focused(app, s);
    return {};
}

// Each table keeps its own selection, so coming back to one finds the row that was selected there.
// Only a table that has rows but no selection yet gets its first row, which is then anchored like
// any other move.
Intents switch_focus(const App& app, Screen& s) {
    s.chosen_symbol.reset();
    s.focus = s.focus == Focus::PositionsTable ? Focus::OrdersTable : Focus::PositionsTable;
    TableView& v = focused_view(s);
    if (row_count(app, s) > 0 && !v.selected) {
        v.selected = 0;
        anchor_focused(app, s);
    }
    return {};
}

// Puts the cursor on the current account before the window opens, so an Enter pressed at once does
// not land on a different one. An account that is missing from the list leaves the cursor at 0.
// The window itself appears when the SetMode intent is carried out.
Intents open_account_switcher(const App& app, Screen& s) {
    if (!app.session.handle) return status("Not connected");
    if (app.session.state.accounts.empty()) return status("No accounts available");
    if (app.session.state.current_account) {
        s.account_cursor = 0;
        for (std::size_t i = 0; i < app.session.state.accounts.size(); ++i) {
            if (app.session.state.accounts[i].id == app.session.state.current_account->id) {
                s.account_cursor = i;
                break;
            }
        }
    }
    return {intent::SetMode{InputMode::AccountSwitcher}};
}

Intents refresh(const App& app, Screen& /*s*/) {
    if (!app.session.handle) return status("Not connected");
    return {intent::Refresh{}};
}

// Builds the close of a whole position and sends nothing itself. The sign gives the side: a
// quantity of -200 is a short and becomes BUY 200, while 200 becomes SELL 200. The ticket has no
// price and is marked as reducing the position. Used by x, by the close hotkey and, once per
// position, by plan_bulk.
Intents send_close(const Position& position, const std::string& symbol, std::string sent_log) {
    const double q = position.quantity.value_or(0.0);
    const OrderTicket ticket{symbol, q < 0 ? "BUY" : "SELL", std::fabs(q), OrderKind::ClosePosition, std::nullopt,
                             true};
    return {intent::Close{ticket, position_reference(position), std::move(sent_log)}};
}

const char* const kTooSmall = "Terminal too small — enlarge it; nothing sent";

// Acts on the highlighted row of the focused table: a cancel among the orders, a whole close among
// the positions. Unlike the hotkeys it ignores a symbol chosen with `/`. It refuses while the
// terminal is too small, because the row it would act on is not drawn.
Intents close_or_cancel(const App& app, Screen& s) {
    if (!app.session.handle) return status(not_connected_text(app));
    if (app.too_small) return status(kTooSmall);
    if (s.focus == Focus::OrdersTable) {
        // Only the highlighted row: with nothing highlighted there is nothing to act on.
        const auto rows = sorted_order_refs(app.session.orders);
        // With no selection the index becomes the size, so one bounds check below covers both
        // "nothing selected" and a row that has gone. The index counts in the sorted list, the one
        // move_up and move_down anchor to.
        const std::size_t row = s.orders_view.selected.value_or(rows.size());
        if (row >= rows.size()) return status("No order selected — use ↑↓ to select");
        const Order& o = *rows[row];
        // A finished order is refused here and the footer says how it ended. The status is read
        // without a check, which relies on is_terminal being true only for an order that has one.
        if (is_terminal(o)) return status(fmt::format("Order already {}", *o.status));
        if (o.placedBy) {
            // The broker lets only whoever placed an order cancel it: a cancel from here fails.
            return status(fmt::format("Not sent: this order was placed by {} — cancel it there", *o.placedBy));
        }
        // The key is what the Cancel intent names the order by. Without one there is nothing to
        // put in the intent, so the trader is told instead.
        const auto key = order_key(o);
        if (!key) return status("No order ID");
        return {intent::Cancel{app.session.state.current_account_id().value_or(""), *key}};
    }
    // The same trick as for orders: no selection turns into an index that is out of range.
    const std::size_t row = s.positions_view.selected.value_or(app.session.state.positions.size());
    if (row >= app.session.state.positions.size()) return status("No position selected — use ↑↓ to select");
    const Position& p = app.session.state.positions[row];
    const std::string symbol = position_symbol(p).value_or("");
    if (symbol.empty()) return status("No symbol for position");
    return send_close(p, symbol, "");
}

// Shared by the buy and the sell hotkey. It either returns one Place intent or one footer line
// that says why nothing is sent. A binding without a quantity means 1.
Intents limit_order(const App& app, const HotkeyBinding& b, const std::string& symbol, bool buy) {
    const double quantity = b.quantity.value_or(1.0);
    // Has to come before the price is worked out: get_limit_price looks only at the numbers in the
    // quote and would happily price from a delayed one or from a stream that has gone silent.
    if (auto refusal = app.quote_refusal(symbol)) return status(std::move(*refusal));
    const auto price = get_limit_price(app, symbol, buy, b.price_offset);
    // Still needed after quote_refusal, which is content with any one of bid, ask and last. A
    // quote with only a bid passes there, yet a buy finds neither an ask nor a last price to start
    // from.
    if (!price) return status(no_quote(symbol));
    // An offset can push the price to zero or below: a bid of 0.50 with an offset of -0.60 gives
    // -0.10 before it is put on a tick.
    if (!sendable_price(*price)) return status(fmt::format("No order: the price for {} would be {}", symbol, *price));
    const std::string side = buy ? "BUY" : "SELL";
    intent::Place order;
    // A limit order may open, add to or reduce a position, so the flag is worked out from side and
    // quantity here, whereas the closes set it to true outright.
    order.ticket = {symbol, side, quantity, OrderKind::Limit, *price, reduces_position(app, symbol, side, quantity)};
    // Two decimals are for reading only. The ticket above carries the price as it was calculated,
    // so an instrument with finer ticks is still sent its exact price.
    order.what = fmt::format("{} {} ×{} @ {:.2f}", buy ? "Buy" : "Sell", symbol, short_number(quantity), *price);
    order.error_prefix = buy ? "Buy" : "Sell";
    order.sent_log = fmt::format("hotkey {} {} x{} @ {:.2f}", buy ? "limit_buy" : "limit_sell", symbol,
                                 short_number(quantity), *price);
    return {std::move(order)};
}

// Closes half of one position, on the side opposite to it. There are two ways, by what the broker
// offers: at market without looking at quotes, or as a limit that needs a usable live quote.
Intents close_half(const App& app, const Screen& s, const std::string& symbol) {
    const Position* p = close_target(app, s, symbol);
    if (p == nullptr) return status(fmt::format("No open position in {}", symbol));
    const double q = p->quantity.value_or(0.0);
    const std::string side = q < 0 ? "BUY" : "SELL";
    // One half close, at market or at `price`, with its debug line once it went out.
    const auto send_half = [&](double half, std::optional<double> price) -> Intents {
        const std::string at = price ? fmt::format("@ {:.2f}", *price) : std::string("at market");
        intent::Place order;
        // The price alone decides the kind: with one the order is a limit, without one a market
        // order. The closing flag is always true, since the side was taken from the position's
        // sign.
        order.ticket = {symbol, side, half, price ? OrderKind::Limit : OrderKind::Market, price, true};
        order.what = fmt::format("Close ½ {} ×{} {}", symbol, short_number(half), at);
        order.error_prefix = "Close ½";
        order.sent_log = fmt::format("hotkey close_half {} x{} {}", symbol, short_number(half), at);
        return {std::move(order)};
    };
    if (app.session.handle && app.session.handle->closes_at_market()) {
        // No quote to price a limit from: half of it at market, in whole shares.
        return send_half(half_quantity(q, quantity_increment(app, symbol).value_or(1.0)), std::nullopt);
    }
    // Without a known step no rounding takes place here, so 5 shares give 2.5.
    const double half = half_quantity(q, quantity_increment(app, symbol));
    if (auto refusal = app.quote_refusal(symbol)) return status(std::move(*refusal));
    // A long is sold from the bid and a short bought back from the ask, or from the last price
    // when that side is missing. No offset is added: a price offset in the binding does not reach
    // this action.
    const auto price = get_limit_price(app, symbol, side == "BUY", std::nullopt);
    if (!price) return status(no_quote(symbol));
    if (!sendable_price(*price)) return status(fmt::format("No order: the price for {} would be {}", symbol, *price));
    return send_half(half, price);
}

// Needs no quote, because the close carries no price. It therefore still works while the limit
// hotkeys are refused for a lost or silent stream.
Intents close_whole(const App& app, const Screen& s, const std::string& symbol) {
    const Position* p = close_target(app, s, symbol);
    if (p == nullptr) return status(fmt::format("No open position in {}", symbol));
    return send_close(*p, symbol, fmt::format("hotkey close_position {}", symbol));
}

// Reached only when no built-in command took the key. It finds the binding, settles which symbol
// is meant and lets the action decide; a key bound to nothing gives an empty list and leaves the
// footer alone.
Intents hotkey(const App& app, Screen& s, KeyCode code, Modifiers mods) {
    if (!app.session.handle) {
        // During a reconnect only a key that would have fired gets an answer, so the trader learns
        // that the order did not go out. Without a reconnect pending the key is ignored silently.
        if (app.reconnect && std::any_of(app.hotkeys.begin(), app.hotkeys.end(),
                                         [&](const Hotkey& h) { return h.fires_on(code, mods); })) {
            return status("Reconnecting to the broker — nothing sent");
        }
        return {};
    }
    // The first binding in the list wins when two fire on the same key.
    const auto found =
        std::find_if(app.hotkeys.begin(), app.hotkeys.end(), [&](const Hotkey& h) { return h.fires_on(code, mods); });
    if (found == app.hotkeys.end()) return {};
    const Hotkey& hk = *found;
    // Asked after the lookup, so that an unbound key in a small terminal does not produce a
    // message about orders.
    if (app.too_small) return status(kTooSmall);
    if (hk.action == nullptr) return status(fmt::format("Unknown hotkey action: {}", hk.binding.action));
    // Actions on the whole account get an empty symbol and skip the questions below, so they work
    // with no row highlighted.
    if (!hk.action->needs_symbol) return hk.action->run(app, s, hk.binding, "");
    // A symbol chosen with / is the one the hotkeys act on until the selection moves.
    if (s.chosen_symbol) return hk.action->run(app, s, hk.binding, *s.chosen_symbol);
    // Otherwise the order is for the highlighted row and nothing else: with no row highlighted
    // (it left the table, or none was chosen) the key sends nothing.
    const TableView& view = s.focus == Focus::PositionsTable ? s.positions_view : s.orders_view;
    // Distinguishes two situations: there is an active symbol but no highlighted row, so the hint
    // is to select one; or there is no symbol at all, which the next check reports. The active
    // symbol itself is never used for the order.
    if (!view.selected && app.session.active_symbol) return status("No row selected — select a row first (↑↓)");
    const std::optional<std::string> row_symbol = selected_row_symbol(s, app.session);
    if (!row_symbol || row_symbol->empty()) {
        return status("No active symbol — navigate to a position or order first, or type one after /");
    }
    return hk.action->run(app, s, hk.binding, *row_symbol);
}

// Gives "1 order" but "0 orders" and "2 orders".
std::string counted(std::size_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

// What a flatten or cancel-all would send now, and how it asks.
struct BulkPlan {
    // A BeginBatch first, then the cancels, then the closes. Stays empty when `question` is empty.
    Intents intents;
    // "Flatten 3 positions and cancel 2 orders in PAPER1? y/n"; empty when there is nothing.
    std::string question;
    // Said instead when there is nothing to send.
    std::string nothing;
};

// Works out the whole batch from the current state without changing anything. It runs twice for
// one flatten: ask_bulk shows its question and drops the intents, and answer_bulk runs it again
// and hands them on if the question still reads the same. An empty symbol means the whole account.
BulkPlan plan_bulk(const App& app, BulkAction action, const std::string& symbol) {
    const bool flatten = action == BulkAction::FlattenAll || action == BulkAction::FlattenSymbol;
    const std::string account = app.session.state.current_account_id().value_or("");
    const auto& current = app.session.state.current_account;
    const std::string shown = current ? current->accountCode.value_or(current->id) : std::string("this account");
    const std::string of = symbol.empty() ? std::string() : " of " + symbol;
    // With no symbol everything qualifies, also an order that names no instrument. With a symbol,
    // an entry without one never matches.
    const auto wanted = [&](const std::optional<std::string>& s) { return symbol.empty() || s == symbol; };

    // Working orders go first, so that none of them can open again what the closes take off.
    Intents cancels;
    // Orders that cannot be cancelled from here are counted, not dropped silently: the question
    // names them, so the trader knows what will remain.
    std::size_t elsewhere = 0;
    for (const Order* o : sorted_order_refs(app.session.orders)) {
        if (is_terminal(*o) || !wanted(o->instrument)) continue;
        const auto key = order_key(*o);
        if (!key) continue;
        if (o->placedBy) {
            // Only whoever placed it can cancel it.
            ++elsewhere;
            continue;
        }
        cancels.push_back(intent::Cancel{account, *key, true});
    }
    Intents closes;
    if (flatten) {
        for (const Position& p : app.session.state.positions) {
            const double q = p.quantity.value_or(0.0);
            // Leaves out positions with nothing to close or nothing to name: a missing quantity
            // counts as 0, and infinite or not-a-number quantities are skipped too.
            if (!p.symbol || p.symbol->empty() || q == 0 || !std::isfinite(q) || !wanted(p.symbol)) continue;
            Intents close = send_close(p, *p.symbol, fmt::format("flatten: close {}", *p.symbol));
            // send_close returns exactly one intent and it is a Close, which is why taking the
            // front and reading it as one cannot fail.
            auto& c = std::get<intent::Close>(close.front());
            c.in_batch = true;
            // The y to the batch's question stands for the confirmation of each close in it. These
            // intents leave only through answer_bulk, after that y.
            c.ticket.confirmed = true;
            closes.push_back(std::move(c));
        }
    }

    BulkPlan plan;
    // Reads " (1 order placed elsewhere stays)" or " (2 orders placed elsewhere stay)". It is
    // appended to the question and also to the text for nothing to send, where it explains why
    // visible orders are not acted on.
    const std::string stays = elsewhere == 0
                                  ? std::string()
                                  : fmt::format(" ({} placed elsewhere stay{})", counted(elsewhere, "order", "orders"),
                                                elsewhere == 1 ? "s" : "");
    if (cancels.empty() && closes.empty()) {
        plan.nothing = flatten ? fmt::format("Nothing to flatten{} in {}{}", of, shown, stays)
                               : fmt::format("No working orders{} in {}{}", of, shown, stays);
        return plan;
    }
    std::string what;
    // The two parts join into one sentence: 3 closes and 2 cancels give "Flatten 3 positions and
    // cancel 2 orders", and 2 cancels alone give "Cancel 2 orders".
    if (!closes.empty()) what = "Flatten " + counted(closes.size(), "position", "positions");
    if (!cancels.empty()) {
        what += what.empty() ? "Cancel " : " and cancel ";
        what += counted(cancels.size(), "order", "orders");
    }
    // More than text for the footer: answer_bulk compares it with a newly made one to notice a
    // change, so anything that should make the trader answer again has to show in it.
    plan.question = fmt::format("{}{} in {}{}? y/n", what, of, shown, stays);
    const std::string title =
        (flatten ? std::string("Flatten") : std::string("Cancel all")) + (symbol.empty() ? "" : " " + symbol);
    // The count must equal the number of cancels and closes that follow, because the report waits
    // for that many outcomes. Anything added to or left out of the two loops below has to be
    // reflected here.
    plan.intents.push_back(intent::BeginBatch{title, cancels.size() + closes.size()});
    for (Intent& i : cancels) plan.intents.push_back(std::move(i));
    for (Intent& i : closes) plan.intents.push_back(std::move(i));
    return plan;
}

// Why a flatten or cancel-all cannot be asked for now, if it cannot.
std::optional<std::string> bulk_refusal(const App& app) {
    if (!app.session.handle) return std::string(not_connected_text(app));
    if (app.too_small) return std::string(kTooSmall);
    // The app keeps a single batch, so a second one would mix its outcomes into the report of the
    // first.
    if (app.batch) return fmt::format("{} is still running — wait for its report; nothing sent", app.batch->title);
    return std::nullopt;
}

// Only asks. It stores the action and symbol with the question as shown; the orders are not kept,
// since they are worked out again when the answer comes.
Intents ask_bulk(const App& app, Screen& s, BulkAction action, const std::string& symbol) {
    if (auto refusal = bulk_refusal(app)) return status(std::move(*refusal));
    BulkPlan plan = plan_bulk(app, action, symbol);
    if (plan.question.empty()) return status(std::move(plan.nothing));
    // Not answerable yet. take_read sets the flag at the next read of keys, so a y that arrived in
    // the same read as the asking key confirms nothing.
    s.confirmation = Confirmation{action, symbol, plan.question, false};
    return status(std::move(plan.question));
}

// The key after a flatten's or cancel-all's question: y sends what it named, anything else
// nothing.
Intents answer_bulk(const App& app, Screen& s, KeyCode code, Modifiers mods) {
    // Takes the question off the screen before anything else, so whatever this key is, it answers
    // once. The caller must have checked that there is a question.
    const Confirmation asked = *std::exchange(s.confirmation, std::nullopt);
    // Only a lower-case y without Ctrl or Alt. An upper-case Y is a different character and counts
    // as no.
    const bool yes = code == KeyCode::character(U'y') && !has(mods, Modifiers::Ctrl) && !has(mods, Modifiers::Alt);
    if (!yes || !asked.answerable) return status("Not confirmed — nothing sent");
    // Asked again because the connection, the terminal's size or a running batch may have changed
    // between question and answer.
    if (auto refusal = bulk_refusal(app)) return status(std::move(*refusal));
    // Made afresh, so what is sent is taken from the orders and positions as they are now.
    BulkPlan plan = plan_bulk(app, asked.action, asked.symbol);
    if (plan.question.empty()) return status(std::move(plan.nothing));
    if (plan.question != asked.question) {
        // Orders filled or positions changed since it was asked: the trader answers what it is now.
        s.confirmation = Confirmation{asked.action, asked.symbol, plan.question, false};
        // The new question starts as not answerable too, so it needs another y from a later read.
        return status("Changed meanwhile — " + plan.question);
    }
    debug_log("confirmed: {}", asked.question);
    return std::move(plan.intents);
}

// A short label such as "buy×100", with 1 when the binding has no quantity. The fraction is cut
// off for the label only; limit_order sends and reports the full quantity.
std::string quantity_label(const char* verb, const HotkeyBinding& b) {
    return fmt::format("{}×{}", verb, static_cast<long long>(std::trunc(b.quantity.value_or(1.0))));
}

// One row per action: its id, its name in a binding, its label and the function that decides. The
// functions capture nothing and only adapt the shared signature to the handlers above. The final
// `false` on the last two rows marks actions that need no symbol, which hotkey then runs with an
// empty one.
const HotkeyActionRow kHotkeyActions[] = {
    {HotkeyAction::LimitBuy, "limit_buy", [](const HotkeyBinding& b) { return quantity_label("buy", b); },
     [](const App& app, Screen&, const HotkeyBinding& b, const std::string& symbol) {
         return limit_order(app, b, symbol, true);
     }},
    {HotkeyAction::LimitSell, "limit_sell", [](const HotkeyBinding& b) { return quantity_label("sell", b); },
     [](const App& app, Screen&, const HotkeyBinding& b, const std::string& symbol) {
         return limit_order(app, b, symbol, false);
     }},
    {HotkeyAction::CloseHalf, "close_half", [](const HotkeyBinding&) { return std::string("½close"); },
     [](const App& app, Screen& s, const HotkeyBinding&, const std::string& symbol) {
         return close_half(app, s, symbol);
     }},
    {HotkeyAction::ClosePosition, "close_position", [](const HotkeyBinding&) { return std::string("close"); },
     [](const App& app, Screen& s, const HotkeyBinding&, const std::string& symbol) {
         return close_whole(app, s, symbol);
     }},
    {HotkeyAction::CancelSymbol, "cancel_symbol", [](const HotkeyBinding&) { return std::string("cancel sym"); },
     [](const App& app, Screen& s, const HotkeyBinding&, const std::string& symbol) {
         return ask_bulk(app, s, BulkAction::CancelSymbol, symbol);
     }},
    {HotkeyAction::FlattenSymbol, "flatten_symbol", [](const HotkeyBinding&) { return std::string("flat sym"); },
     [](const App& app, Screen& s, const HotkeyBinding&, const std::string& symbol) {
         return ask_bulk(app, s, BulkAction::FlattenSymbol, symbol);
     }},
    {HotkeyAction::CancelAll, "cancel_all", [](const HotkeyBinding&) { return std::string("cancel all"); },
     [](const App& app, Screen& s, const HotkeyBinding&, const std::string&) {
         return ask_bulk(app, s, BulkAction::CancelAll, "");
     },
     false},
    {HotkeyAction::FlattenAll, "flatten_all", [](const HotkeyBinding&) { return std::string("flatten"); },
     [](const App& app, Screen& s, const HotkeyBinding&, const std::string&) {
         return ask_bulk(app, s, BulkAction::FlattenAll, "");
     },
     false},
};

// The short locates window for the highlighted row's symbol (or the one chosen with /).
Intents open_locates(const App& app, Screen& s) {
    if (!app.session.handle) return status(not_connected_text(app));
    if (!app.session.handle->offers_short_locates()) {
        const std::string& name = app.session.broker_label;
        return status(
            fmt::format("Short locates are not offered by {} — nothing sent", name.empty() ? "this broker" : name));
    }
    // The same precedence as in hotkey: a symbol chosen with `/` wins over the highlighted row.
    const std::optional<std::string> symbol = s.chosen_symbol ? s.chosen_symbol : selected_row_symbol(s, app.session);
    if (!symbol || symbol->empty()) {
        return status("No active symbol — navigate to a position or order first, or type one after /");
    }
    // A new window every time, so a quantity typed for an earlier symbol cannot be requested for
    // this one.
    s.locates = LocateWindow{*symbol, "", 0, ""};
    return {intent::SetMode{InputMode::Locates}};
}

// Clears what was typed last time. The mode is changed through an intent and not here, so the
// executor and the trial run in order_intents_in both follow it.
Intents open_symbol_prompt(const App& app, Screen& s) {
    if (!app.session.handle) return status("Not connected");
    s.symbol_prompt.clear();
    return {intent::SetMode{InputMode::SymbolPrompt}};
}

// The order matters: the editor is filled before keys are sent to it.
Intents open_config_editor(const App& /*app*/, Screen& /*s*/) {
    return {intent::OpenEditor{}, intent::SetMode{InputMode::ConfigEditor}};
}

Intents connect_key(const App& app, Screen& /*s*/) {
    // Waiting to reconnect: c tries at once.
    if (app.reconnect && !app.connecting) return {intent::Connect{}};
    // An attempt still under way counts as connected, so pressing c again does not start a second
    // one.
    if (app.session.handle || app.connecting) return status("Already connected — press d to disconnect");
    return {intent::Connect{}};
}

Intents disconnect_key(const App& app, Screen& /*s*/) {
    // Also while waiting to reconnect: d stops trying.
    if (app.session.handle || app.connecting || app.reconnect) return {intent::Disconnect{}};
    return status("Not connected");
}

// Plain modifiers are required for a letter. That is what lets c connect while Ctrl+C quits.
constexpr CommandKey letter(char32_t c, std::string_view shown) {
    return CommandKey{KeyCode::character(c), KeyMods::Plain, shown};
}
// A named key matches whatever modifiers are reported with it.
constexpr CommandKey key(Key k, std::string_view shown) { return CommandKey{KeyCode(k), KeyMods::Any, shown}; }

// In the footer's order. "↑↓/jk:select" stands for both directions.
const Command kCommands[] = {
    {CommandId::SelectUp, {key(Key::Up, "↑"), letter(U'k', "k")}, "↑↓/jk:select", kWhenConnected, move_up},
    {CommandId::SelectDown, {key(Key::Down, "↓"), letter(U'j', "j")}, "", kNeverInFooter, move_down},
    {CommandId::SwitchFocus,
     {key(Key::Tab, "Tab"), key(Key::BackTab, "Shift+Tab")},
     "Tab:focus",
     kWhenConnected,
     switch_focus},
    {CommandId::Connect, {letter(U'c', "c")}, "c:connect", kWhenDisconnected, connect_key},
    {CommandId::Buy,
     {letter(U'b', "b")},
     "b:buy",
     kWhenConnected,
     [](const App& app, Screen& s) { return open_order_entry(app, s, "BUY"); }},
    {CommandId::Sell,
     {letter(U's', "s")},
     "s:sell",
     kWhenConnected,
     [](const App& app, Screen& s) { return open_order_entry(app, s, "SELL"); }},
    {CommandId::CloseOrCancel, {letter(U'x', "x")}, "x:close/cancel", kWhenConnected, close_or_cancel},
    {CommandId::FlattenAll,
     {letter(U'F', "F")},
     "F:flatten",
     kWhenConnected,
     [](const App& app, Screen& s) { return ask_bulk(app, s, BulkAction::FlattenAll, ""); }},
    {CommandId::CancelAll,
     {letter(U'W', "W")},
     "W:cancel all",
     kWhenConnected,
     [](const App& app, Screen& s) { return ask_bulk(app, s, BulkAction::CancelAll, ""); }},
    {CommandId::Locates, {letter(U'L', "L")}, "L:locates", kWhenConnected, open_locates},
    {CommandId::Accounts, {letter(U'a', "a")}, "a:accounts", kWhenConnected, open_account_switcher},
    {CommandId::Refresh, {letter(U'r', "r")}, "r:refresh", kWhenConnected, refresh},
    {CommandId::ChooseSymbol, {letter(U'/', "/")}, "/:symbol", kWhenConnected, open_symbol_prompt},
    {CommandId::Arm,
     {letter(U't', "t")},
     "t:arm/disarm",
     kWhenConnected | kWhenDisconnected | kOnlyWithRisk,
     [](const App& /*app*/, Screen& /*s*/) { return Intents{intent::ToggleArm{}}; }},
    {CommandId::Disconnect, {letter(U'd', "d")}, "", kNeverInFooter, disconnect_key},
    {CommandId::Config, {key(Key::Esc, "Esc")}, "Esc:config", kWhenConnected | kWhenDisconnected, open_config_editor},
    {CommandId::Quit,
     {letter(U'q', "q"), CommandKey{KeyCode::character(U'c'), KeyMods::Ctrl, "Ctrl+C"}},
     "q:quit",
     kWhenConnected | kWhenDisconnected | kWhenConnecting,
     [](const App& /*app*/, Screen& /*s*/) { return Intents{intent::Quit{}}; }},
    // As in a shell: the terminal goes back to it until fg. The session stays connected.
    {CommandId::Suspend,
     {CommandKey{KeyCode::character(U'z'), KeyMods::Ctrl, "Ctrl+Z"}},
     "",
     kNeverInFooter,
     [](const App& /*app*/, Screen& /*s*/) { return Intents{intent::Suspend{}}; }},
};

}  // namespace

// Turns a binding's text into the key code and modifiers to compare with, or nothing when it
// cannot be parsed.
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
    // Starts from the first character and lets the table below replace it for a named key: "Enter"
    // begins as E and ends as the Enter key. The cast keeps a byte above 127 from turning negative
    // before it becomes a character code.
    KeyCode key = KeyCode::character(static_cast<unsigned char>(parsed->name[0]));
    for (const auto& [name, named] : kNamed) {
        if (parsed->name == name) key = named;
    }
    return BoundKey{key, want};
}

// A binding that cannot be parsed matches no key.
bool hotkey_matches(const std::string& binding_key, KeyCode code, Modifiers mods) {
    const std::optional<BoundKey> key = bound_key(binding_key);
    return key && key->matches(code, mods);
}

// A buy starts from the ask and a sell from the bid; when that side is missing the last price
// stands in. The offset is added before the result is put on the instrument's tick: an ask of
// 10.00 with an offset of 0.05 gives 10.05. The age of the quote is not judged here, so callers
// ask quote_refusal first and check the result with sendable_price.
std::optional<double> get_limit_price(const App& app, const std::string& symbol, bool buy,
                                      std::optional<double> offset) {
    const auto it = app.session.state.quotes.find(symbol);
    if (it == app.session.state.quotes.end()) return std::nullopt;
    const PriceQuote& q = it->second;
    const std::optional<double> side = buy ? q.ask : q.bid;
    const std::optional<double> base = side ? side : q.last;
    if (!base) return std::nullopt;
    return on_tick(*base + offset.value_or(0.0), instrument_step(app, symbol, &Instrument::priceIncrement));
}

// A view of the static table, valid for as long as the program runs. Its order is the footer's
// order.
std::span<const Command> commands() { return kCommands; }

std::span<const HotkeyActionRow> hotkey_actions() { return kHotkeyActions; }

// The order is the rule here. An open question takes the next key, whatever it is, so even q only
// declines it. Then come the built-in commands, and a hotkey is looked up last, so a binding on a
// command's key is not reached.
Intents decide_normal(const App& app, Screen& screen, KeyCode code, Modifiers mods) {
    if (screen.confirmation) return answer_bulk(app, screen, code, mods);
    if (const Command* c = command_for(code, mods)) return c->run(app, screen);
    return hotkey(app, screen, code, mods);
}

// Turns one key into intents. It may change `screen` but sees the app as const, which is what
// allows order_intents_in to run it on a copy without anything being sent.
Intents decide(const App& app, Screen& screen, const term::KeyEvent& key) {
    // Below the dashboard's size only the size message is drawn: a popup that is not on
    // screen takes no key (an Enter would switch accounts or save unseen).
    if (screen.mode != InputMode::Normal && app.too_small) {
        // The dashboard's own keys are let through, so that quitting or disconnecting still works
        // at this size. The handlers that send orders check the size themselves.
        return status("Terminal too small — enlarge it; the key did nothing");
    }
    switch (screen.mode) {
        case InputMode::Normal:
            return decide_normal(app, screen, key.code, key.mods);
        case InputMode::OrderEntry:
            return decide_order_entry(app, screen, key.code, key.mods);
        case InputMode::AccountSwitcher:
            return decide_account_switcher(app, screen, key.code, key.mods);
        case InputMode::ConfigEditor:
            return decide_config_editor(app, screen, key.code, key.mods);
        case InputMode::SymbolPrompt:
            return decide_symbol_prompt(app, screen, key.code, key.mods);
        case InputMode::Locates:
            return decide_locates(app, screen, key.code, key.mods);
    }
    // Not reached for a valid mode, as each case above returns.
    return {};
}

// Lists the locates from the last stored to the first. The window's cursor counts in this order,
// so whatever draws or answers a row has to go through the same list. The pointers refer into the
// state and hold only until it changes.
std::vector<const ShortLocateRequest*> locate_rows(const AppState& state) {
    std::vector<const ShortLocateRequest*> rows;
    for (auto it = state.short_locates.rbegin(); it != state.short_locates.rend(); ++it) rows.push_back(&*it);
    return rows;
}

// The window's keys: arrows move, digits and Enter ask for a locate, a and x answer the
// highlighted one.
Intents decide_locates(const App& app, Screen& screen, KeyCode code, Modifiers mods) {
    LocateWindow& w = screen.locates;
    const auto rows = locate_rows(app.session.state);
    // Comes before the check for a connection, so the window can still be closed after the broker
    // has gone.
    if (code == Key::Esc) return {intent::SetMode{InputMode::Normal}};
    if (!app.session.handle) {
        w.message = not_connected_text(app);
        return {};
    }
    if (code == Key::Up && w.cursor > 0) --w.cursor;
    // Written as cursor + 1 < size because size - 1 would wrap to a huge number for an empty list.
    if (code == Key::Down && w.cursor + 1 < rows.size()) ++w.cursor;
    if (code == Key::Backspace && !w.quantity.empty()) w.quantity.pop_back();
    // Arrows and Backspace have done their work by now; from here on only Enter and characters
    // matter.
    if (code.key != Key::Char && code != Key::Enter) return {};
    if (has(mods, Modifiers::Ctrl) || has(mods, Modifiers::Alt)) return {};
    if (code == Key::Enter) {
        std::int64_t quantity = 0;
        const auto r = std::from_chars(w.quantity.data(), w.quantity.data() + w.quantity.size(), quantity);
        // Refuses an empty field, text that does not parse and zero. The digits typed below never
        // exceed nine, so the number fits the 64-bit quantity.
        if (w.quantity.empty() || r.ec != std::errc() || quantity <= 0) {
            w.message = "Type the number of shares to locate, then Enter";
            return {};
        }
        // Emptied before the request goes out, so a second Enter asks for a number and does not
        // repeat the locate, which costs a fee.
        w.quantity.clear();
        return {intent::RequestLocate{w.symbol, quantity}};
    }
    const char32_t c = code.ch;
    constexpr std::size_t kLongest = 9;
    if (c >= U'0' && c <= U'9') {
        // A leading zero and a tenth digit are dropped silently, so the field holds 1 to 999999999
        // or nothing.
        if (w.quantity.size() < kLongest && !(w.quantity.empty() && c == U'0'))
            w.quantity.push_back(static_cast<char>(c));
        return {};
    }
    if (c != U'a' && c != U'x') return {};
    // Covers an empty list as well as a cursor left beyond the end of a list that became shorter.
    if (w.cursor >= rows.size()) {
        w.message = "No locate to answer yet";
        return {};
    }
    const ShortLocateRequest& l = *rows[w.cursor];
    // Only a quoted locate has an offer to take or turn down; in other states the message names
    // the state and nothing is sent.
    if (l.status != ShortLocateStatus::Quoted) {
        w.message = fmt::format("The locate of {} is {}: only a quoted one can be {}", l.symbol, to_string(l.status),
                                c == U'a' ? "accepted" : "declined");
        return {};
    }
    return {intent::AnswerLocate{l.id, l.symbol, c == U'a'}};
}

// Edits the typed symbol on the screen and returns an intent only when the prompt closes. Whether
// the symbol exists is left to the ChooseSymbol intent.
Intents decide_symbol_prompt(const App& /*app*/, Screen& screen, KeyCode code, Modifiers /*mods*/) {
    std::string& text = screen.symbol_prompt;
    if (code == Key::Esc) return {intent::SetMode{InputMode::Normal}};
    if (code == Key::Enter) {
        // Enter on an empty prompt is the same as Esc, so no empty symbol is ever chosen and the
        // current one stays.
        if (text.empty()) return {intent::SetMode{InputMode::Normal}};
        return {intent::ChooseSymbol{text}, intent::SetMode{InputMode::Normal}};
    }
    if (code == Key::Backspace) {
        if (!text.empty()) text.pop_back();
        return {};
    }
    // Symbols are letters, digits and the few marks tickers use (BRK.B, BF-B); upper-cased.
    constexpr std::size_t kLongest = 24;
    // Characters that are not allowed, and those beyond 24, are dropped without a message.
    if (code.key == Key::Char && text.size() < kLongest) {
        const char32_t c = code.ch;
        if (c >= U'a' && c <= U'z') {
            text.push_back(static_cast<char>(c - U'a' + U'A'));
        } else if ((c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'.' || c == U'-' || c == U'/') {
            text.push_back(static_cast<char>(c));
        }
    }
    return {};
}

// Counts the keys of one read that would send something on orders or locates. `app` is only read:
// each key is decided against the present state, while the copy of the screen moves on from key to
// key.
std::size_t order_intents_in(const App& app, const std::vector<term::KeyEvent>& keys) {
    // The keys run one after the other on a copy of the screen, through the same handlers as
    // when they act, so "b" and two Enters count two order keys while a password pasted into the
    // editor counts none. Of the intents only the mode changes are carried out on the copy:
    // everything else they ask for reaches beyond the screen.
    Screen trial = app;
    std::size_t n = 0;
    for (const term::KeyEvent& k : keys) {
        // A key counts once, however many orders it sends (a flatten's y sends several).
        bool sends = false;
        // The real app supplies the session and the copy supplies mode, selection, form and any
        // open question. A y that would confirm a flatten is therefore counted as well.
        for (const Intent& i : decide(app, trial, k)) {
            sends = sends || acts_on_orders(i);
            // Without this the following keys would be judged in the wrong mode: after b, the
            // Enter would go to the dashboard and not to the order form.
            if (const auto* m = std::get_if<intent::SetMode>(&i)) trial.mode = m->mode;
        }
        n += sends ? 1 : 0;
    }
    // The copy held the editor's user name and password.
    trial.config_editor.forget_credentials();
    return n;
}

// Decides about one read as a whole before any key of it runs. The question is made answerable
// first, because the count below works on a copy of the screen and has to see a y the way it will
// act.
PendingKeys take_read(App& app, std::vector<term::KeyEvent> keys) {
    // A question drawn before this read was seen: a key of this read may answer it.
    if (app.confirmation) app.confirmation->answerable = true;
    // One order key among many others is let through, since a person can type that. Two in a
    // single read are treated as a paste, and the whole read is dropped.
    if (const std::size_t n = order_intents_in(app, keys); n > 1) {
        // Pasted text, not typing: nothing of it runs, the commands around the order keys
        // included.
        app.status_message = fmt::format(
            "Ignored {} keys that arrived at once ({} of them order keys; a paste?) — nothing sent", keys.size(), n);
        return {};
    }
    return PendingKeys{{keys.begin(), keys.end()}};
}

// Runs one key and returns true when it asks to quit. Keys are decided one at a time, each against
// the app as the previous key left it. The key is removed before it is carried out, so it cannot
// run twice. With nothing pending it returns false.
bool handle_next(App& app, PendingKeys& pending) {
    if (pending.keys.empty()) return false;
    const term::KeyEvent key = pending.keys.front();
    pending.keys.pop_front();
    return execute(app, decide(app, app, key));
}

// Treats the key as a dashboard key whatever mode the screen is in, and carries it out at once.
// True when it asks to quit.
bool normal_key(App& app, KeyCode code, Modifiers mods) { return execute(app, decide_normal(app, app, code, mods)); }

// Says why no price may be taken from this symbol's quote now, or nothing when one may. The state
// of the stream is asked first, as it affects all symbols, then the quote itself. limit_order and
// the limit branch of close_half call it before pricing.
std::optional<std::string> App::quote_refusal(const std::string& symbol) const {
    if (session.stream_lost) {
        return fmt::format("Stream lost — no live price for {}, nothing sent; it reconnects by itself", symbol);
    }
    // A special case of the silent stream below, so it has to be tested first; otherwise the
    // general message would hide the known cause.
    if (session.stream_stale && session.stream_health && session.stream_health->link_lost()) {
        return fmt::format("The broker lost its link to the market — no live price for {}, nothing sent", symbol);
    }
    if (session.stream_stale) {
        return fmt::format("Stream silent — no live price for {}, nothing sent; wait for it or press d then c", symbol);
    }
    const auto it = session.state.quotes.find(symbol);
    // One of the three prices is enough to pass here. Whether it suits a buy or a sell is found
    // out by get_limit_price.
    if (it == session.state.quotes.end() || (!it->second.bid && !it->second.ask && !it->second.last))
        return no_quote(symbol);
    // Delayed data is minutes old and frozen data the last of a closed market: shown, never
    // a price to send.
    if (it->second.delayed == true || it->second.frozen == true) {
        // A quote that is both is called delayed. A flag that is not set counts as no, so such a
        // quote passes.
        return fmt::format("{}: quote is {} — no hotkey order", symbol,
                           it->second.delayed == true ? "delayed" : "frozen");
    }
    return std::nullopt;
}

double half_quantity(double position_quantity, std::optional<double> increment) {
    const double held = std::fabs(position_quantity);
    const double half = held * 0.5;
    // Never more than is held: a position under one step (or under one share) closes whole.
    if (!increment) return std::min(std::max(half, 1.0), held);
    const double step = *increment;
    // A little slack, so that 0.3 / 0.1 counts as the 3 steps it is.
    const double steps = std::max(std::floor(half / step + 1e-9), 1.0);
    // The limit to what is held matters when the minimum of one step is more than the position:
    // 0.5 held with a step of 1 gives one step, cut back to 0.5.
    return std::min(steps_of(steps, step), held);
}

}  // namespace ambrel::tui
