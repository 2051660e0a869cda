// The order entry form: opened by b and s, sends one order per Enter, stays open.
#include <fmt/format.h>

#include "tui/app/app.hpp"
#include "tui/app/text_edit.hpp"

namespace ambrel::tui {

using term::Key;

namespace {

// Points into the form itself, so callers edit the text in place. Side, Type and Tif hold no free
// text and give null; a caller that has not already narrowed the field must test for it.
std::string* text_field(OrderEntry& oe) {
    switch (oe.field) {
        case OrderField::Symbol:
            return &oe.symbol;
        case OrderField::Qty:
            return &oe.quantity;
        case OrderField::Price:
            return &oe.price;
        default:
            return nullptr;
    }
}

// Only a live quote fills the price: one from a lost or silent stream would be a guess.
void prefill_price(const App& app, OrderEntry& oe) {
    if (app.quote_refusal(oe.symbol)) return;
    // Leaves the old text alone when there is no price, so a caller wanting a blank must clear it
    // first. The price is written with two decimals: 101.5 becomes "101.50".
    if (auto p = get_limit_price(app, oe.symbol, oe.side == "BUY", std::nullopt)) oe.price = fmt::format("{:.2f}", *p);
}

// A new symbol takes its own quote's price, never the old symbol's.
void reprice(const App& app, OrderEntry& oe) {
    oe.price.clear();
    // Re-arms refill_order_price even after a hand-typed price: if no quote can be used yet, the
    // field stays empty and is filled on a later try.
    oe.price_from_quote = true;
    prefill_price(app, oe);
}

// Checks connection, visibility, symbol, quantity and price in that order. The first failure puts
// its reason in the form's message and returns no intents, so nothing is placed.
Intents send(const App& app, OrderEntry& oe) {
    if (!app.session.handle) {
        oe.message = not_connected_text(app);
        return {};
    }
    if (app.too_small) {
        // The form was not drawn: nothing goes out that the trader could not see.
        oe.message = "Terminal too small — enlarge it; nothing sent";
        return {};
    }
    std::string symbol = trim_text(oe.symbol);
    for (char& c : symbol) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (symbol.empty()) {
        oe.message = "Enter symbol";
        return {};
    }
    const auto qty = read_number(trim_text(oe.quantity));
    // Written as !(x > 0) rather than x <= 0 so that NaN is refused as well.
    if (!qty || !(*qty > 0)) {
        oe.message = "Enter valid quantity";
        return {};
    }
    // Stays empty for a market order, whatever text the price field still holds.
    std::optional<double> limit;
    if (oe.order_type == "LIMIT") {
        limit = read_number(trim_text(oe.price));
        if (!limit || !(*limit > 0)) {
            oe.message = "Enter valid price";
            return {};
        }
    }
    intent::Place order;
    order.what = fmt::format("{} {} ×{}", oe.side == "BUY" ? "Buy" : "Sell", symbol, fmt::format("{}", *qty));
    if (limit) order.what += fmt::format(" @ {}", *limit);
    if (oe.order_type != "LIMIT") order.what += " at market";
    order.ticket = {symbol, oe.side,
                    *qty,   oe.order_type == "LIMIT" ? OrderKind::Limit : OrderKind::Market,
                    limit,  reduces_position(app, symbol, oe.side, *qty)};
    order.time_in_force = oe.time_in_force;
    order.from_form = true;
    // Must come before the return, which moves `order` and its text away.
    oe.message = order.what + " … sending";
    return {std::move(order)};
}

// Steps through the six fields in enum order and wraps at both ends. Going back adds 5 instead of
// subtracting 1, because -1 % 6 is -1 in C++: from 0, (0 + 5) % 6 gives 5. The 5 and 6 must follow
// the number of OrderField values.
OrderField next_field(OrderField f, bool back) {
    const int i = static_cast<int>(f);
    return static_cast<OrderField>(back ? (i + 5) % 6 : (i + 1) % 6);
}

}  // namespace

Intents open_order_entry(const App& app, Screen& screen, const std::string& side) {
    if (!app.session.handle && app.reconnect) return status(not_connected_text(app));
    if (!app.session.handle) return status("Not connected — press c to connect");
    const std::optional<std::string> candidate =
        screen.chosen_symbol ? screen.chosen_symbol : selected_row_symbol(screen, app.session);
    const std::string symbol = candidate && !candidate->empty() ? *candidate : app.session.active_symbol.value_or("");
    OrderEntry& oe = screen.order_entry;
    // Drops the quantity, price and message of the last order. The side is set after this reset,
    // and before prefill_price, which reads it.
    oe = OrderEntry{};
    oe.side = side;
    Intents intents;
    if (!symbol.empty()) {
        oe.symbol = symbol;
        oe.field = OrderField::Qty;
        prefill_price(app, oe);
        intents.push_back(intent::Subscribe{symbol});
    }
    intents.push_back(intent::SetMode{InputMode::OrderEntry});
    return intents;
}

// The same App goes in twice, read-only and as its Screen: the decision may change screen state
// directly, but asks for everything else through the intents executed here.
void open_order_entry(App& app, const std::string& side) { execute(app, open_order_entry(app, app, side)); }

void toggle_oe_field(Screen& screen) {
    OrderEntry& oe = screen.order_entry;
    switch (oe.field) {
        case OrderField::Side:
            oe.side = oe.side == "BUY" ? "SELL" : "BUY";
            break;
        case OrderField::Type:
            oe.order_type = oe.order_type == "LIMIT" ? "MARKET" : "LIMIT";
            break;
        case OrderField::Tif:
            oe.time_in_force = oe.time_in_force == "DAY" ? "GTC" : "DAY";
            break;
        default:
            break;
    }
}

Intents decide_order_entry(const App& app, Screen& screen, KeyCode code, Modifiers mods) {
    OrderEntry& oe = screen.order_entry;
    if (code == Key::Enter) return send(app, oe);
    if (code == Key::Esc) return {intent::SetMode{InputMode::Normal}};
    Intents intents;
    // Compared at the end, so typing and Backspace share one place that notices a changed symbol.
    const std::string symbol_before = oe.symbol;
    if (code.key == Key::Char) {
        const char32_t c = code.ch;
        switch (oe.field) {
            case OrderField::Symbol:
                append_utf8(oe.symbol, c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c);
                break;
            case OrderField::Qty:
            case OrderField::Price: {
                std::string& text = *text_field(oe);
                const bool digit = c >= U'0' && c <= U'9';
                const bool point = c == U'.' && text.find('.') == std::string::npos;
                if (digit || point) {
                    append_utf8(text, c);
                    if (oe.field == OrderField::Price) oe.price_from_quote = false;
                } else {
                    // Said, not silently dropped: "1e3" must not read as 13 without a word.
                    std::string typed;
                    append_utf8(typed, c);
                    oe.message = fmt::format("{} takes digits and one point — \"{}\" not typed",
                                             oe.field == OrderField::Qty ? "Qty" : "Price", typed);
                }
                break;
            }
            default:
                if (c == U' ') toggle_oe_field(screen);
        }
    } else if (code == Key::Backspace) {
        if (std::string* t = text_field(oe)) pop_char(*t);
        // Deleting counts as editing too. Without this, emptying the price would let
        // refill_order_price put the quote's price straight back.
        if (oe.field == OrderField::Price) oe.price_from_quote = false;
    } else if (code == Key::Left || code == Key::Right) {
        toggle_oe_field(screen);
    } else if (code == Key::Tab || code == Key::BackTab) {
        // Subscribes on leaving the field, not per key: typing ABC would otherwise ask for A, AB
        // and ABC.
        if (oe.field == OrderField::Symbol && !oe.symbol.empty() && app.session.handle) {
            intents.push_back(intent::Subscribe{oe.symbol});
        }
        oe.field = next_field(oe.field, code == Key::BackTab || term::has(mods, Modifiers::Shift));
    }
    if (oe.symbol != symbol_before) reprice(app, oe);
    refill_order_price(app, screen);
    return intents;
}

void order_entry_key(App& app, KeyCode code, Modifiers mods) { execute(app, decide_order_entry(app, app, code, mods)); }

// Retries a prefill that found no usable quote earlier. Once the price has text it is left alone,
// so a moving quote does not change a price already on the form.
void refill_order_price(const App& app, Screen& screen) {
    OrderEntry& oe = screen.order_entry;
    if (screen.mode == InputMode::OrderEntry && oe.price_from_quote && oe.price.empty() && !oe.symbol.empty()) {
        prefill_price(app, oe);
    }
}

}  // namespace ambrel::tui
