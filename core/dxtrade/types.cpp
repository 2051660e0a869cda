/*
 * Turns one pushed JSON message into domain events in three steps: parse_envelope splits off the
 * type, into_message decodes the body that belongs to that type, and into_broker_events converts
 * the result. Body decoding is strict about shape, and a body that fails becomes an Unhandled
 * message, which is logged and yields no event. An envelope holds simdjson elements that point
 * into the parser's memory, so the parser must stay alive and unused for other input until
 * into_message has returned. Nothing is kept between messages.
 */
#include "core/dxtrade/types.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/domain/decode.hpp"
#include "core/util/diag.hpp"
#include "core/util/json_read.hpp"
#include "core/util/json_writer.hpp"
#include "core/util/time.hpp"

namespace ambrel::dxtrade {

namespace {

using json::decode_array;
using json::decode_object;
using json::Fields;

// A missing body prints as "null", so in the log it looks the same as a body that is null.
std::string compact(std::optional<element> value) { return value ? to_json(*value) : "null"; }

// The body, or a null element when the envelope had none. Callers handle absence first.
bool body_is(std::optional<element> body, bool (element::*is)() const) { return body && ((*body).*is)(); }

// Only the id is required. It is read through value_to_string, so an id sent as a number is
// accepted and kept as text.
std::expected<DxTradeAccount, std::string> decode_account(element value, const std::string& path) {
    bool has_id = false;
    auto r = decode_object<DxTradeAccount>(value, path, "an account",
                                           [&](Fields& f, DxTradeAccount& a, std::string_view k, element v) {
                                               if (k == "id") {
                                                   a.id = value_to_string(v);
                                                   has_id = true;
                                               } else if (k == "accountCode")
                                                   f.text(k, v, a.accountCode);
                                               else if (k == "paperMoney")
                                                   f.flag(k, v, a.paperMoney);
                                               else if (k == "cashType")
                                                   f.text(k, v, a.cashType);
                                               else if (k == "tradeAssetTypes")
                                                   f.text_list(k, v, a.tradeAssetTypes);
                                               else if (k == "currency")
                                                   f.text(k, v, a.currency);
                                           });
    // The path makes the error point at the right place: for the path "currentAccount" the text is
    // "missing member `currentAccount.id`".
    if (r && !has_id) return std::unexpected(fmt::format("missing member `{}id`", path.empty() ? "" : path + "."));
    return r;
}

std::expected<msg::AccountList, std::string> decode_accounts_body(std::optional<element> body) {
    if (!body) return std::unexpected(std::string("invalid type: expected an object, found null"));
    std::optional<element> current, available;
    auto r = decode_object<int>(*body, "", "the ACCOUNTS body", [&](Fields&, int&, std::string_view k, element v) {
        // Null counts as absent for both members, so decode_account is not called with a null that
        // would fail the whole message.
        if (k == "currentAccount" && !v.is_null()) current = v;
        if (k == "availableAccounts" && !v.is_null()) available = v;
    });
    if (!r) return std::unexpected(r.error());
    // Either part may be missing: `current` then stays unset and `available` empty. One account
    // that cannot be decoded discards the message, including the part that was fine.
    msg::AccountList out;
    if (current) {
        auto a = decode_account(*current, "currentAccount");
        if (!a) return std::unexpected(a.error());
        out.current = std::move(*a);
    }
    if (available) {
        auto list = decode_array<DxTradeAccount>(*available, "availableAccounts", decode_account);
        if (!list) return std::unexpected(list.error());
        out.available = std::move(*list);
    }
    return out;
}

// The symbol is kept apart as an optional until with_symbols runs, so that an element without one
// can be recognised and dropped instead of producing a price with no name.
struct QuoteElement {
    std::optional<std::string> symbol;
    PriceQuote quote;
};

// A quote's markPrice is stored as the last price. Members not named here are ignored.
std::expected<QuoteElement, std::string> decode_quote(element value, const std::string& path) {
    return decode_object<QuoteElement>(value, path, "a quote",
                                       [](Fields& f, QuoteElement& q, std::string_view k, element v) {
                                           if (k == "symbol")
                                               f.text(k, v, q.symbol);
                                           else if (k == "bid")
                                               f.number(k, v, q.quote.bid);
                                           else if (k == "ask")
                                               f.number(k, v, q.quote.ask);
                                           else if (k == "markPrice")
                                               f.number(k, v, q.quote.last);
                                           else if (k == "date")
                                               f.integer(k, v, q.quote.time);
                                       });
}

// A trade fills only the last price and the time; bid and ask are left as a new PriceQuote has
// them.
std::expected<QuoteElement, std::string> decode_trade(element value, const std::string& path) {
    return decode_object<QuoteElement>(value, path, "a trade",
                                       [](Fields& f, QuoteElement& q, std::string_view k, element v) {
                                           // Volume, quantity and direction go through the same
                                           // typed reader as the members that are kept, and the
                                           // value is then discarded.
                                           std::optional<std::int64_t> unused;
                                           if (k == "symbol")
                                               f.text(k, v, q.symbol);
                                           else if (k == "last")
                                               f.number(k, v, q.quote.last);
                                           else if (k == "time")
                                               f.integer(k, v, q.quote.time);
                                           else if (k == "volume" || k == "quantity" || k == "lastDirection")
                                               f.integer(k, v, unused);
                                       });
}

// Reads the members of a summary by type and keeps none of them; the int result is just something
// for decode_object to return.
std::expected<int, std::string> decode_summary(element value, const std::string& path) {
    return decode_object<int>(value, path, "a summary", [](Fields& f, int&, std::string_view k, element v) {
        std::optional<std::string> text;
        std::optional<double> number;
        std::optional<std::int64_t> integer;
        if (k == "symbol")
            f.text(k, v, text);
        else if (k == "dayHigh" || k == "dayLow" || k == "dayOpen" || k == "dayClosePrice" || k == "prevDayClose")
            f.number(k, v, number);
        else if (k == "openInterest" || k == "quantity")
            f.integer(k, v, integer);
    });
}

// Quotes and trades without a symbol are dropped; the others keep body order.
std::vector<PriceQuote> with_symbols(std::vector<QuoteElement>&& elements) {
    std::vector<PriceQuote> out;
    for (auto& e : elements) {
        if (!e.symbol) continue;
        e.quote.symbol = std::move(*e.symbol);
        out.push_back(std::move(e.quote));
    }
    return out;
}

// Fills what the platform leaves out of an order from what it does send.
void complete_order(Order& o, element raw, const std::string& account_id) {
    // Every step here fills a gap only, so a value the platform sent is never overwritten. An
    // empty envelope account is not copied, which leaves the order's account unset rather than set
    // to empty text.
    if (!o.account && !account_id.empty()) o.account = account_id;
    if (!o.instrument) {
        element inst;
        if (raw.at_key("instruments").get(inst) == simdjson::SUCCESS && inst.is_object()) {
            // Takes the smallest key in byte order, so the choice does not depend on the order of
            // members: {"MSFT":{},"AAPL":{}} gives "AAPL". An empty object leaves the instrument
            // unset.
            std::optional<std::string_view> first;
            for (auto field : simdjson::dom::object(inst)) {
                if (!first || field.key < *first) first = field.key;
            }
            if (first) o.instrument = std::string(*first);
        }
    }
    // The sign of the quantity tells the side: -100 gives SELL, 100 gives BUY, and zero also
    // counts as BUY. This is the same convention order_body uses when it sends an order. Without a
    // quantity the side stays unset.
    if (!o.side && o.quantity) o.side = *o.quantity >= 0 ? "BUY" : "SELL";
    if (!o.tif) o.tif = o.timeInForce;
    if (!o.issueTime && o.createdTime) o.issueTime = epoch_ms_to_iso(*o.createdTime);
    // The last fill is preferred to the last modification. With neither time the field stays
    // unset.
    if (!o.transactionTime && (o.lastFillTime || o.modifiedTime)) {
        o.transactionTime = epoch_ms_to_iso(o.lastFillTime ? *o.lastFillTime : *o.modifiedTime);
    }
}

// Adapts the domain decoders, which return an Error, to the text errors that decode_array and
// array_body work with.
template <class T>
std::expected<T, std::string> from_result(Result<T>&& r) {
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
}

// Copies the body out as text, so the message no longer depends on the parser's memory.
msg::Unhandled unhandled(const WsEnvelope& e) { return {e.type, compact(e.body)}; }

// Wall-clock time since the Unix epoch, on the same scale as the millisecond times in the
// messages, so that it can take the place of a missing createdTime.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Absent and null both give an empty string. A caller that has to tell them from real empty text
// must test the element first, as search_symbol does for the id.
std::string value_to_string(std::optional<element> value) {
    if (!value || value->is_null()) return {};
    return json::scalar_text(*value);
}

// Checks only what routing needs: an object with a string type. The account id and the body are
// stored undecoded, and their shape is judged later by into_message.
std::expected<WsEnvelope, std::string> parse_envelope(element value) {
    if (!value.is_object()) {
        return std::unexpected(
            fmt::format("invalid type: expected an envelope object, found {}", json::type_phrase(value)));
    }
    WsEnvelope e;
    bool has_type = false;
    // If a member is repeated the last one wins, because each match overwrites the one before.
    for (auto field : simdjson::dom::object(value)) {
        if (field.key == "type") {
            if (!field.value.is_string()) {
                return std::unexpected(fmt::format("invalid type for member `type`: expected a string, found {}",
                                                   json::type_phrase(field.value)));
            }
            e.type = std::string(std::string_view(field.value));
            has_type = true;
        } else if (field.key == "accountId") {
            e.accountId = field.value;
        } else if (field.key == "body") {
            // A body that is null is stored as a present null element. The `!e.body` checks in
            // into_message therefore catch only a member that was left out; a null goes on to the
            // type's decoder.
            e.body = field.value;
        }
    }
    if (!has_type) return std::unexpected(std::string("missing member `type`"));
    return e;
}

// The values are matched to Account by position, not by name. If Account's members are reordered,
// two of the same type would swap here without a compiler error.
Account into_normalized(const DxTradeAccount& a) {
    return Account{a.id, a.accountCode, a.cashType, a.tradeAssetTypes, a.currency, a.paperMoney};
}

// One decoder for all short-locate messages. No member is required at this level, because the
// messages carry different subsets; to_short_locate_request decides what can be done with the
// result.
std::expected<ShortLocateUpdateBody, std::string> decode_short_locate_body(element value) {
    return decode_object<ShortLocateUpdateBody>(value, "", "the short-locate body",
                                                [](Fields& f, ShortLocateUpdateBody& b, std::string_view k, element v) {
                                                    if (k == "id")
                                                        f.text(k, v, b.id);
                                                    else if (k == "requestId")
                                                        f.text(k, v, b.requestId);
                                                    else if (k == "symbol")
                                                        f.text(k, v, b.symbol);
                                                    else if (k == "requestedQuantity")
                                                        f.integer(k, v, b.requestedQuantity);
                                                    else if (k == "quantity")
                                                        f.integer(k, v, b.quantity);
                                                    else if (k == "destination")
                                                        f.text(k, v, b.destination);
                                                    else if (k == "status")
                                                        f.text(k, v, b.status);
                                                    else if (k == "availableQuantity")
                                                        f.integer(k, v, b.availableQuantity);
                                                    else if (k == "rate")
                                                        f.number(k, v, b.rate);
                                                    else if (k == "ratePerShare")
                                                        f.number(k, v, b.ratePerShare);
                                                    else if (k == "totalCost")
                                                        f.number(k, v, b.totalCost);
                                                    else if (k == "expiresAt")
                                                        f.text(k, v, b.expiresAt);
                                                    else if (k == "expirationTime")
                                                        f.integer(k, v, b.expirationTime);
                                                    else if (k == "createdTime")
                                                        f.integer(k, v, b.createdTime);
                                                    else if (k == "message")
                                                        f.text(k, v, b.message);
                                                });
}

// Maps the platform's words onto the few states the program knows. The match is exact and
// case-sensitive, and a missing or unknown word counts as Pending, so a new platform status does
// not make the message fail.
ShortLocateStatus normalize_short_locate_status(const std::optional<std::string>& status) {
    using S = ShortLocateStatus;
    if (!status) return S::Pending;
    const std::string& s = *status;
    if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return S::Quoted;
    if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return S::Accepted;
    // REJECTED_BY_USER is a decline by the trader, whereas plain REJECTED further down is a
    // failure.
    if (s == "DECLINED" || s == "REJECTED_BY_USER") return S::Declined;
    if (s == "EXPIRED" || s == "TIMEOUT") return S::Expired;
    if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return S::Failed;
    return S::Pending;
}

// Builds a request from whatever members arrived, with a fallback for each. The one thing it
// cannot do without is an identifier: `id` is preferred, then `requestId`, and with neither it
// returns nullopt. `now` is a parameter, so the result depends on the arguments alone.
std::optional<ShortLocateRequest> to_short_locate_request(const ShortLocateUpdateBody& b, std::int64_t now) {
    ShortLocateRequest r;
    if (b.id) {
        r.id = *b.id;
    } else if (b.requestId) {
        r.id = *b.requestId;
    } else {
        return std::nullopt;
    }
    r.symbol = b.symbol.value_or("");
    r.destination = b.destination.value_or("");
    // Has to be settled before the quote below, which uses it as the default for the available
    // quantity. If both members are missing it is 0.
    r.quantity = b.requestedQuantity ? *b.requestedQuantity : b.quantity.value_or(0);
    r.status = normalize_short_locate_status(b.status);
    // Any one of these three members is enough to make a quote. A total cost or an expiry alone is
    // not, and is then dropped.
    if (b.availableQuantity || b.rate || b.ratePerShare) {
        ShortLocateQuote q;
        q.ratePerShare = b.ratePerShare ? *b.ratePerShare : b.rate.value_or(0.0);
        q.availableQuantity = b.availableQuantity.value_or(r.quantity);
        // A total sent by the platform wins over the computed one. Example: requestedQuantity 500
        // and ratePerShare 0.02 with nothing else give an available quantity of 500 and a total of
        // 500 * 0.02 = 10.
        q.totalCost = b.totalCost ? *b.totalCost : static_cast<double>(q.availableQuantity) * q.ratePerShare;
        // The text form of the expiry is taken as it came; the millisecond form is converted only
        // when the text is missing. With neither, expiresAt keeps its initial value.
        if (b.expiresAt) {
            q.expiresAt = *b.expiresAt;
        } else if (b.expirationTime) {
            q.expiresAt = epoch_ms_to_iso(*b.expirationTime);
        }
        r.quote = std::move(q);
    }
    // Without a creation time the request is stamped with `now`, so two updates for the same
    // locate that both lack it get different times.
    r.createdAt = epoch_ms_to_iso(b.createdTime ? *b.createdTime : now);
    return r;
}

// Picks the decoder by the envelope's type. Each branch returns, either with the typed message or
// with Unhandled, so the caller always gets a message and never an error.
DxTradeMessage into_message(const WsEnvelope& e) {
    const std::string account_id = value_to_string(e.accountId);
    const std::string& type = e.type;
    // Common exit for bodies that do not decode: the reason is logged here, and the Unhandled
    // result carries the raw text for a second log line in into_broker_events.
    auto failed = [&](const std::string& why) -> DxTradeMessage {
        diag("[ws] Failed to parse {} body: {}", type, why);
        return unhandled(e);
    };
    // The array-bodied types: a missing body is null, which is the wrong shape.
    auto array_body = [&](auto decode_one, auto tag) -> std::expected<std::vector<decltype(tag)>, std::string> {
        // `tag` is there only for its type, which sets the element type of the vector; its value
        // is not used. An error rejects the list as a whole, so no partial list gets through.
        if (!e.body) return std::unexpected(std::string("invalid type for the body: expected an array, found null"));
        return decode_array<decltype(tag)>(*e.body, "", decode_one);
    };

    if (type == "ACCOUNTS") {
        auto body = decode_accounts_body(e.body);
        if (!body) return failed(body.error());
        return std::move(*body);
    }
    if (type == "ACCOUNT_SWITCHED") {
        std::string id;
        element v;
        // body_is comes first because it also tests that a body exists; the dereference after it
        // relies on that. This branch cannot fail: a missing body, or an account id that is not a
        // string, gives an event with an empty id.
        if (body_is(e.body, &element::is_object) && e.body->at_key("accountId").get(v) == simdjson::SUCCESS &&
            v.is_string()) {
            id = std::string(std::string_view(v));
        }
        diag("[ws] ACCOUNT_SWITCHED to {}", id);
        return msg::AccountChange{std::move(id)};
    }
    if (type == "ACCOUNT_METRICS") {
        if (!e.body) return failed("invalid type: expected an object, found null");
        std::optional<element> all;
        auto r = decode_object<int>(*e.body, "", "the ACCOUNT_METRICS body",
                                    [&](Fields&, int&, std::string_view k, element v) {
                                        if (k == "allMetrics" && !v.is_null()) all = v;
                                    });
        if (!r) return failed(r.error());
        // A body without metrics is not a decoding error, so it becomes Unhandled without the
        // "Failed to parse" line.
        if (!all) return unhandled(e);
        auto m = decode_account_metrics(*all);
        if (!m) return failed(m.error().message());
        return msg::MetricsUpdate{account_id, std::move(*m)};
    }
    if (type == "ORDERS") {
        diag("[ws] ORDERS raw body: {}", compact(e.body));
        auto orders = array_body([](element v, const std::string&) { return from_result(decode_order(v)); }, Order{});
        if (!orders) return failed(orders.error());
        // The decoded orders and the raw elements are walked side by side, since complete_order
        // needs members that Order does not keep. This relies on decode_array returning one order
        // per element in body order; an element it skipped would shift all later pairs. It must
        // come after the error check, which also guarantees that the body is an array.
        std::size_t i = 0;
        for (element raw : simdjson::dom::array(*e.body)) complete_order((*orders)[i++], raw, account_id);
        return msg::OrderList{account_id, std::move(*orders)};
    }
    if (type == "POSITIONS") {
        diag("[ws] POSITIONS raw body: {}", compact(e.body));
        auto positions =
            array_body([](element v, const std::string&) { return from_result(decode_position(v)); }, Position{});
        if (!positions) return failed(positions.error());
        return msg::PositionList{account_id, std::move(*positions)};
    }
    if (type == "QUOTE") {
        auto quotes = array_body(decode_quote, QuoteElement{});
        if (!quotes) return failed(quotes.error());
        // Elements without a symbol are removed after decoding, so they still have to be well
        // formed or the message is rejected.
        return msg::QuoteList{with_symbols(std::move(*quotes))};
    }
    // Trades share the element type of quotes and later become the same price event, but carry
    // only a last price and a time.
    if (type == "TRADE") {
        auto trades = array_body(decode_trade, QuoteElement{});
        if (!trades) return failed(trades.error());
        return msg::TradeList{with_symbols(std::move(*trades))};
    }
    if (type == "SUMMARY") {
        // The result is used only for its error. A valid summary gives an empty list and so no
        // events, while a malformed one is logged like any other bad body.
        auto summaries = array_body(decode_summary, int{});
        if (!summaries) return failed(summaries.error());
        return msg::SummaryList{};
    }
    if (type == "SHORT_LOCATE_DESTINATIONS") {
        if (!e.body) return failed("invalid type: expected an object, found null");
        std::optional<std::vector<std::string>> codes;
        auto r = decode_object<int>(*e.body, "", "the SHORT_LOCATE_DESTINATIONS body",
                                    [&](Fields& f, int&, std::string_view k, element v) {
                                        if (k == "destinationCodes") f.text_list(k, v, codes);
                                    });
        if (!r) return failed(r.error());
        // An answer without codes becomes an empty list, and the event is still sent.
        return msg::LocateDestinations{codes.value_or(std::vector<std::string>{})};
    }
    // The four types are handled alike. What happened to the locate is read from the status in the
    // body, not from the type.
    if (type == "SHORT_LOCATE_UPDATE" || type == "SHORT_LOCATE_QUOTE" || type == "SHORT_LOCATE_STATUS" ||
        type == "SHORT_LOCATE_REQUEST") {
        diag("[ws] {} raw body: {}", type, compact(e.body));
        if (!e.body) return failed("invalid type: expected an object, found null");
        auto body = decode_short_locate_body(*e.body);
        if (!body) return failed(body.error());
        auto request = to_short_locate_request(*body, now_ms());
        // The body was well formed but names no locate, so there is no request it could be matched
        // to.
        if (!request) {
            diag("[ws] Failed to convert {} body to ShortLocateRequest", type);
            return unhandled(e);
        }
        return msg::LocateUpdate{std::move(*request)};
    }
    if (type == "INSTRUMENTS") {
        auto list =
            array_body([](element v, const std::string&) { return from_result(decode_instrument(v)); }, Instrument{});
        if (!list) return failed(list.error());
        return msg::InstrumentList{std::move(*list)};
    }
    // Types without a branch above end up here. They are logged later and otherwise ignored, so a
    // new platform message does no harm to the others.
    return unhandled(e);
}

namespace {

// Visitor with one overload for each message type; the events collect in `out` in the order they
// are added. A new alternative in DxTradeMessage needs an overload here, or the std::visit call
// below will not compile.
struct ToEvents {
    std::vector<BrokerEvent> out;

    void operator()(msg::AccountList&& m) {
        // The list and the current account travel in one event. The current account is not looked
        // up in the list, so it may be one the list does not contain.
        event::Accounts e;
        for (const auto& a : m.available) e.accounts.push_back(into_normalized(a));
        if (m.current) e.current = into_normalized(*m.current);
        out.emplace_back(std::move(e));
    }
    void operator()(msg::AccountChange&& m) { out.emplace_back(event::AccountSwitched{std::move(m.account_id)}); }
    void operator()(msg::MetricsUpdate&& m) {
        out.emplace_back(event::Metrics{std::move(m.account_id), std::move(m.metrics)});
    }
    void operator()(msg::OrderList&& m) {
        out.emplace_back(event::Orders{std::move(m.account_id), std::move(m.orders)});
    }
    void operator()(msg::PositionList&& m) {
        out.emplace_back(event::Positions{std::move(m.account_id), std::move(m.positions)});
    }
    void operator()(msg::InstrumentList&& m) { out.emplace_back(event::Instruments{std::move(m.instruments)}); }
    // One event per price, in list order: three quotes give three events and an empty list gives
    // none.
    void quotes(std::vector<PriceQuote>&& list) {
        for (auto& q : list) out.emplace_back(event::PriceUpdate{std::move(q)});
    }
    void operator()(msg::QuoteList&& m) { quotes(std::move(m.quotes)); }
    void operator()(msg::TradeList&& m) { quotes(std::move(m.quotes)); }
    void operator()(msg::SummaryList&& m) { quotes(std::move(m.quotes)); }
    void operator()(msg::LocateDestinations&& m) {
        out.emplace_back(event::ShortLocateDestinations{std::move(m.codes)});
    }
    void operator()(msg::LocateUpdate&& m) { out.emplace_back(event::ShortLocateUpdate{std::move(m.request)}); }
    void operator()(msg::Unhandled&& m) {
        // Adds nothing to `out`, so unknown and undecodable messages leave no trace beyond the
        // log. The body is cut to 200 characters to keep the line short.
        diag("[ws] Unhandled message type={} body={}", m.type, truncate_chars(m.body, 200));
    }
};

}  // namespace

// Takes the message by value and empties it, so large order or instrument lists are moved into the
// events and not copied. The result may hold no event, one or many.
std::vector<BrokerEvent> into_broker_events(DxTradeMessage message) {
    ToEvents visitor;
    // Visiting the moved variant hands each alternative over as an rvalue, and the forward keeps
    // it one; the overloads take only rvalues and would not accept it otherwise.
    std::visit([&](auto&& m) { visitor(std::forward<decltype(m)>(m)); }, std::move(message));
    // The explicit move is needed because `out` is a member of a local object, which the language
    // does not move from by itself on return.
    return std::move(visitor.out);
}

}  // namespace ambrel::dxtrade
