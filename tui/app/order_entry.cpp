// The order entry form: opened by b and s, sends one order per Enter, stays open.
#include <fmt/format.h>

#include "tui/app/app.hpp"
#include "tui/app/text_edit.hpp"

namespace ambrel::tui {

using term::Key;

namespace {

// Null stands for the three fields that hold a choice instead of text: Side, Type and Tif. The
// pointer leads into the form itself, so a write through it edits the field directly.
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
void prefill_price(App& app) {
    OrderEntry& oe = app.order_entry;
    if (app.quote_refusal(oe.symbol)) return;
    // With no price to be had the text stays as it was, so a caller that must not keep an old
    // price clears it first. A price of 101.5 is written as "101.50".
    if (auto p = get_limit_price(app, oe.symbol, oe.side == "BUY", std::nullopt)) oe.price = fmt::format("{:.2f}", *p);
}

// A new symbol takes its own quote's price, never the old symbol's.
void reprice(App& app) {
    OrderEntry& oe = app.order_entry;
    // Cleared before the prefill, which may find no quote. The empty text and the flag together
    // then let refill_order_price try again on later frames, until a quote comes or the trader
    // types a price.
    oe.price.clear();
    oe.price_from_quote = true;
    prefill_price(app);
}

// The checks run in order, and the first that fails leaves its message in the form and returns
// before anything is handed over. What passes goes to send_order as a call, and the broker's reply
// comes back later as an Answer.
void send(App& app) {
    OrderEntry& oe = app.order_entry;
    if (!app.session.handle) {
        oe.message = "Not connected";
        return;
    }
    if (app.too_small) {
        // The form was not drawn: nothing goes out that the trader could not see.
        oe.message = "Terminal too small — enlarge it; nothing sent";
        return;
    }
    std::string symbol = trim_text(oe.symbol);
    // Typed letters are already capitals, but a symbol taken from the selected row or the active
    // symbol has not been through order_entry_key.
    for (char& c : symbol) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (symbol.empty()) {
        oe.message = "Enter symbol";
        return;
    }
    const auto qty = read_number(trim_text(oe.quantity));
    // Written as a negated comparison so that NaN is refused too; a plain test for zero or less
    // would let it pass.
    if (!qty || !(*qty > 0)) {
        oe.message = "Enter valid quantity";
        return;
    }
    // Stays empty for a market order, so whatever text is left in the price field is neither read
    // nor checked.
    std::optional<double> limit;
    if (oe.order_type == "LIMIT") {
        limit = read_number(trim_text(oe.price));
        if (!limit || !(*limit > 0)) {
            oe.message = "Enter valid price";
            return;
        }
    }
    // Names the order in each message about it: a limit buy of 2.5 ABC at 12.5 reads "Buy ABC ×2.5
    // @ 12.5", and at market "Buy ABC ×2.5 at market".
    std::string what = fmt::format("{} {} ×{}", oe.side == "BUY" ? "Buy" : "Sell", symbol, fmt::format("{}", *qty));
    if (limit) what += fmt::format(" @ {}", *limit);
    if (oe.order_type != "LIMIT") what += " at market";
    const OrderTicket ticket{symbol, oe.side,
                             *qty,   oe.order_type == "LIMIT" ? OrderKind::Limit : OrderKind::Market,
                             limit,  reduces_position(app, symbol, oe.side, *qty)};
    // Set before send_order, because a text returned by it has to replace this one.
    oe.message = what + " … sending";
    // The call carries its own copies of symbol, side, quantity, limit and the rest, since the
    // trader can edit or close the form before it runs. The form is touched again only through the
    // App given to the Answer.
    auto held = send_order(
        app, ticket, "", what, [=, side = oe.side, type = oe.order_type, tif = oe.time_in_force](BrokerHandle& h) {
            auto r = h.place_order(symbol, side, *qty, type, limit, tif, std::nullopt, std::nullopt);
            return Answer([r = std::move(r), what](App& later) {
                std::string text;
                if (r) {
                    text = fmt::format("Sent: {}", *r);
                } else if (const auto d = r.error().delivery(); d == Delivery::Unknown || d == Delivery::NotSent) {
                    // The prefix is empty because trading_failure uses it only for the other
                    // outcomes, which are worded in the branch below.
                    text = trading_failure(what, "", r.error());
                } else {
                    text = fmt::format("Error: {}", r.error().text());
                }
                // The form may have been closed meanwhile: the footer tells then.
                if (later.mode != InputMode::OrderEntry) later.status_message = text;
                // Moves the text away, so the copy for the footer has to be made first.
                later.order_entry.message = std::move(text);
            });
        });
    if (held) oe.message = std::move(*held);
}

// Wraps round six fields numbered 0 to 5. Adding 5 steps back by one without going below zero:
// from 0 it gives 5, and from 3 it gives 2.
OrderField next_field(OrderField f, bool back) {
    const int i = static_cast<int>(f);
    return static_cast<OrderField>(back ? (i + 5) % 6 : (i + 1) % 6);
}

}  // namespace

void open_order_entry(App& app, const std::string& side) {
    if (!app.session.handle) {
        app.status_message = "Not connected — press c to connect";
        return;
    }
    const std::optional<std::string> candidate = selected_row_symbol(app);
    // The row under the cursor wins over the active symbol; with neither, the form opens with the
    // symbol still to be typed.
    const std::string symbol = candidate && !candidate->empty() ? *candidate : app.session.active_symbol.value_or("");
    app.order_entry = OrderEntry{};
    app.order_entry.side = side;
    if (!symbol.empty()) {
        app.order_entry.symbol = symbol;
        app.order_entry.field = OrderField::Qty;
        // Called directly, as refill_order_price does nothing until the mode below is set.
        prefill_price(app);
        subscribe_quotes(app, symbol);
    }
    app.mode = InputMode::OrderEntry;
}

void toggle_oe_field(App& app) {
    OrderEntry& oe = app.order_entry;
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

void order_entry_key(App& app, KeyCode code, Modifiers mods) {
    OrderEntry& oe = app.order_entry;
    if (code == Key::Enter) {
        send(app);
        return;
    }
    if (code == Key::Esc) {
        app.mode = InputMode::Normal;
        return;
    }
    const std::string symbol_before = oe.symbol;
    if (code.key == Key::Char) {
        const char32_t c = code.ch;
        switch (oe.field) {
            case OrderField::Symbol:
                append_utf8(oe.symbol, c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c);
                break;
            case OrderField::Qty:
            case OrderField::Price: {
                // Needs no null test: both cases that lead here have a text.
                std::string& text = *text_field(oe);
                const bool digit = c >= U'0' && c <= U'9';
                const bool point = c == U'.' && text.find('.') == std::string::npos;
                if (digit || point) {
                    append_utf8(text, c);
                    // From here on the price is the trader's own, and deleting it to nothing does
                    // not bring the quote back.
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
                if (c == U' ') toggle_oe_field(app);
        }
    } else if (code == Key::Backspace) {
        if (std::string* t = text_field(oe)) pop_char(*t);
        if (oe.field == OrderField::Price) oe.price_from_quote = false;
    } else if (code == Key::Left || code == Key::Right) {
        toggle_oe_field(app);
    } else if (code == Key::Tab || code == Key::BackTab) {
        // Quotes are asked for on leaving the field, in either direction, not at each letter of a
        // half-typed symbol.
        if (oe.field == OrderField::Symbol && !oe.symbol.empty() && app.session.handle) {
            subscribe_quotes(app, oe.symbol);
        }
        oe.field = next_field(oe.field, code == Key::BackTab || term::has(mods, Modifiers::Shift));
    }
    // Compares the text, so a Backspace in an empty symbol field does not wipe a price already
    // typed.
    if (oe.symbol != symbol_before) reprice(app);
    refill_order_price(app);
}

void refill_order_price(App& app) {
    OrderEntry& oe = app.order_entry;
    if (app.mode == InputMode::OrderEntry && oe.price_from_quote && oe.price.empty() && !oe.symbol.empty()) {
        prefill_price(app);
    }
}

}  // namespace ambrel::tui
