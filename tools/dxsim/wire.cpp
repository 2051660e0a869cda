/*
 * Renders the engine's records as JSON text, one function for each kind of record or message body.
 * Functions that return a complete object can be nested: accounts_body embeds account,
 * metrics_body embeds metrics, and envelope and array take text rendered beforehand. Such text is
 * inserted raw, so it must already be valid JSON. Optional facts are mostly left out when absent,
 * while a few members are written as null to keep their place. Nothing is stored between calls.
 */
#include "tools/dxsim/wire.hpp"

#include <cmath>

#include "tools/dxsim/json_writer.hpp"

namespace ambrel::dxsim::wire {

namespace {

// Rounds to the nearest integer with halves away from zero, so 2.5 gives 3 and -2.5 gives -3. The
// engine keeps sizes and volumes as doubles, and this sends them as integers.
std::int64_t whole(double v) { return static_cast<std::int64_t>(std::llround(v)); }

// Decimals needed to write a multiple of the increment (1 -> 0, 0.01 -> 2).
double round_to(double value, int decimals) {
    // Shifts the wanted decimals in front of the point, rounds, and shifts back. With 1.23456 and
    // 3 decimals, 1234.56 becomes 1235 and the result is 1.235. Zero decimals leave the scale at 1
    // and round to a whole number.
    double scale = 1.0;
    for (int i = 0; i < decimals; ++i) scale *= 10.0;
    return std::round(value * scale) / scale;
}

// Money as the platform shows it: to the cent.
double cents(double value) { return round_to(value, 2); }

// Multiplies by ten until the value is whole and counts the steps: 0.25 becomes 2.5, then 25,
// which gives 2. The tolerance absorbs binary rounding errors, and the limit of 8 ends the loop
// for a value such as one third that never becomes whole.
int decimals_of(double increment) {
    int d = 0;
    double v = increment;
    while (d < 8 && std::abs(v - std::round(v)) > 1e-9) {
        v *= 10;
        ++d;
    }
    return d;
}

}  // namespace

// Wraps a rendered body in the common message frame. Without an account the accountId member is
// still present, as null.
std::string envelope(std::string_view type, std::optional<std::string_view> account_id, std::string_view body) {
    JsonWriter w;
    w.begin_object().member("type", type).key("accountId");
    if (account_id) {
        w.value(*account_id);
    } else {
        // The key has already been written, so a value must follow in either case or the JSON
        // would be broken.
        w.null();
    }
    w.key("body").raw(body).end_object();
    return w.take();
}

// Elements are joined without quoting, unlike the plain strings in locate_destinations_body. An
// empty vector gives an empty array.
std::string array(const std::vector<std::string>& elements) {
    JsonWriter w;
    w.begin_array();
    for (const auto& e : elements) w.raw(e);
    w.end_array();
    return w.take();
}

std::string account(const sim::AccountSpec& a) {
    JsonWriter w;
    w.begin_object().member("id", a.id).member("accountCode", a.code);
    // paper_reported decides whether the member appears at all and paper gives its value, so an
    // absent member does not mean false.
    if (a.paper_reported) w.member("paperMoney", a.paper);
    w.member("cashType", a.cash_type).key("tradeAssetTypes").begin_array();
    for (const auto& t : a.trade_asset_types) w.value(t);
    w.end_array().member("currency", a.currency).end_object();
    return w.take();
}

// A null current writes currentAccount as null; the list of available accounts is written either
// way and may be empty.
std::string accounts_body(const sim::AccountSpec* current, const std::vector<sim::AccountSpec>& available) {
    JsonWriter w;
    w.begin_object().key("currentAccount");
    if (current != nullptr) {
        w.raw(account(*current));
    } else {
        w.null();
    }
    w.key("availableAccounts").begin_array();
    for (const auto& a : available) w.raw(account(a));
    w.end_array().end_object();
    return w.take();
}

// Each amount is rounded to the cent on its own, so displayed figures that belong together may
// differ from their exact sum by a cent.
std::string metrics(const sim::Metrics& m) {
    JsonWriter w;
    w.begin_object()
        .member("availableFunds", cents(m.available_funds))
        .member("openPl", cents(m.open_pl))
        .member("equity", cents(m.equity))
        .member("initialMargin", cents(m.initial_margin))
        .member("maintenanceMargin", cents(m.maintenance_margin))
        .member("netLiquidation", cents(m.net_liquidation))
        .member("cashWithoutLoan", cents(m.cash_without_loan))
        .member("stockBuyingPower", cents(m.buying_power))
        .member("settledFunds", cents(m.settled_funds))
        .member("dayClosedPl", cents(m.day_closed_pl))
        .member("dayNetPl", cents(m.day_net_pl))
        .member("dayOpenPl", cents(m.day_open_pl))
        .member("balance", cents(m.balance))
        .end_object();
    return w.take();
}

std::string metrics_body(const sim::Metrics& m) {
    JsonWriter w;
    w.begin_object().key("allMetrics").raw(metrics(m)).end_object();
    return w.take();
}

std::string order(const sim::Order& o) {
    // Quantities are signed by side, as the order request carried them.
    const double sign = o.side == sim::Side::Buy ? 1.0 : -1.0;
    JsonWriter w;
    w.begin_object()
        .member("account", o.account)
        .member("orderId", o.id)
        .member("orderCode", "O" + std::to_string(o.id))
        .member("version", o.version)
        .member("clientOrderId", o.client_order_id)
        .member("legCount", 1)
        .member("type", sim::to_string(o.type))
        .member("instrument", o.symbol)
        .member("status", sim::to_string(o.status))
        .member("finalStatus", o.is_final())
        .member("side", sim::to_string(o.side))
        .member("timeInForce", sim::to_string(o.tif));
    // An order has exactly one leg, so the leg repeats the order's instrument, quantities and
    // prices. A change to one of these values has to be made in both places.
    w.key("legs").begin_array().begin_object();
    w.member("instrument", o.symbol).member("positionEffect", sim::to_string(o.effect));
    if (o.limit_price) w.member("price", *o.limit_price);
    w.member("legRatio", 1.0)
        .member("quantity", sign * o.quantity)
        .member("filledQuantity", sign * o.filled_quantity)
        .member("remainingQuantity", sign * o.remaining());
    if (o.average_price) w.member("averagePrice", *o.average_price);
    w.end_object().end_array();
    w.member("orderChainId", o.chain_id).member("quantity", sign * o.quantity);
    // Prices that do not exist are left out instead of being sent as 0 or null. The average price
    // and last fill time are treated in the same way.
    if (o.limit_price) w.member("limitPrice", *o.limit_price);
    if (o.stop_price) w.member("stopPrice", *o.stop_price);
    if (o.average_price) w.member("averagePrice", *o.average_price);
    w.member("filledQuantity", sign * o.filled_quantity).member("remainingQuantity", sign * o.remaining());
    // This object is keyed by the symbol itself and maps it to the instrument id.
    w.key("instruments")
        .begin_object()
        .key(o.symbol)
        .begin_object()
        .member("id", o.instrument_id)
        .end_object()
        .end_object();
    w.member("createdTime", o.created_ms).member("modifiedTime", o.modified_ms);
    if (o.last_fill_ms) w.member("lastFillTime", *o.last_fill_ms);
    if (!o.reject_reason.empty()) w.member("statusReason", o.reject_reason);
    w.end_object();
    return w.take();
}

// The margin rate and the user's login come from the caller. The quantity keeps its sign, while
// cost uses the absolute size: -50 at an average price of 20 gives a cost of 1000 and a costBasis
// of 20.
std::string position(const sim::Position& p, double margin_rate, std::string_view user_login) {
    const double size = std::abs(p.quantity);
    JsonWriter w;
    w.begin_object()
        .member("uid", p.code)
        .member("accountId", p.account)
        .key("positionKey")
        .begin_object()
        .member("instrumentId", p.instrument_id)
        .member("positionCode", p.code)
        .end_object()
        .member("quantity", p.quantity)
        .member("cost", size * p.average_price)
        .member("costBasis", p.average_price)
        .member("openCost", p.open_cost)
        .member("marginRate", margin_rate)
        .member("time", p.opened_ms)
        .member("modifiedTime", p.modified_ms)
        .member("userLogin", user_login)
        .key("takeProfit")
        .null()
        .key("stopLoss")
        .null()
        .member("symbol", p.symbol)
        .end_object();
    return w.take();
}

// Most members are copied from the definition. quantityPrecision is derived from the quantity
// increment, so an increment of 0.01 gives 2, and pipsSize and priceIncrement carry the same
// value.
std::string instrument(const sim::InstrumentSpec& i) {
    JsonWriter w;
    w.begin_object()
        .member("id", i.id)
        .member("symbol", i.symbol)
        .member("description", i.description)
        .member("type", i.type)
        .member("subtype", "COMMON")
        .member("currency", i.currency)
        .member("currencyPrecision", 2)
        .member("precision", i.precision)
        .member("pipsSize", i.price_increment)
        .member("quantityIncrement", i.quantity_increment)
        .member("quantityPrecision", decimals_of(i.quantity_increment))
        .member("priceIncrement", i.price_increment)
        .member("lotSize", i.lot_size)
        .member("multiplier", i.multiplier)
        .member("open", i.open)
        .member("tradingHours", i.trading_hours)
        .key("additionalFields")
        .begin_object()
        .member("exchange", i.exchange)
        .member("shortable", i.borrow == sim::Borrow::Easy ? "EASY" : (i.borrow == sim::Borrow::Hard ? "HARD" : "NONE"))
        .end_object()
        .end_object();
    return w.take();
}

// The mark price gets one decimal more than the instrument's prices, because a midpoint can lie
// half a tick between them. At precision 2 a midpoint of 10.015 is kept, where two decimals would
// lose the half tick.
std::string quote(const sim::InstrumentSpec& instrument, const sim::Quote& q) {
    JsonWriter w;
    w.begin_object()
        .member("symbol", instrument.symbol)
        .member("bid", q.bid)
        .member("ask", q.ask)
        .member("bidSize", whole(q.bid_size))
        .member("askSize", whole(q.ask_size))
        .member("markPrice", round_to(q.mid(), instrument.precision + 1))
        .member("date", q.time_ms)
        .end_object();
    return w.take();
}

// Price and size of the trade are passed in, while volume and last direction are read from the
// quote. Here quantity is the size of this one trade.
std::string trade(std::string_view symbol, const sim::Quote& q, double price, double size, std::int64_t time_ms) {
    JsonWriter w;
    w.begin_object()
        .member("symbol", symbol)
        .member("last", price)
        .member("volume", whole(q.volume))
        .member("quantity", whole(size))
        .member("time", time_ms)
        .member("lastDirection", q.last_direction)
        .end_object();
    return w.take();
}

// In this message quantity holds the volume, which trade sends under the name volume.
std::string summary(std::string_view symbol, const sim::Quote& q) {
    JsonWriter w;
    w.begin_object()
        .member("symbol", symbol)
        .member("dayHigh", q.day_high)
        .member("dayLow", q.day_low)
        .member("dayOpen", q.day_open)
        .member("prevDayClose", q.prev_close)
        .member("openInterest", std::int64_t{0})
        .member("quantity", whole(q.volume))
        .end_object();
    return w.take();
}

std::string locate(const sim::Locate& l) {
    JsonWriter w;
    w.begin_object()
        .member("id", l.id)
        .member("symbol", l.symbol)
        .member("destination", l.destination)
        .member("requestedQuantity", whole(l.requested_quantity))
        .member("status", sim::to_string(l.status))
        .member("createdTime", l.created_ms);
    // The offer's terms are written together or not at all. With nothing available the message has
    // no rate, cost or expiry, so a reader must not expect a quantity of 0.
    if (l.available_quantity > 0.0) {
        w.member("availableQuantity", whole(l.available_quantity))
            .member("ratePerShare", l.rate_per_share)
            .member("totalCost", l.total_cost())
            .member("expirationTime", l.expires_ms);
    }
    if (!l.message.empty()) w.member("message", l.message);
    w.end_object();
    return w.take();
}

std::string locate_destinations_body(const std::vector<std::string>& codes) {
    JsonWriter w;
    w.begin_object().key("destinationCodes").begin_array();
    for (const auto& c : codes) w.value(c);
    w.end_array().end_object();
    return w.take();
}

// The type follows the current status, so one locate is announced under different types as it
// moves on. Statuses other than Pending and Quoted, including any added later, use the general
// one.
std::string_view locate_message_type(const sim::Locate& l) {
    switch (l.status) {
        case sim::LocateStatus::Pending:
            return "SHORT_LOCATE_REQUEST";
        case sim::LocateStatus::Quoted:
            return "SHORT_LOCATE_QUOTE";
        default:
            return "SHORT_LOCATE_STATUS";
    }
}

}  // namespace ambrel::dxsim::wire
