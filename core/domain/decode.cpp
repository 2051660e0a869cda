/*
 * Turns parsed platform JSON into domain records, one decoder for each record type. A decoder
 * hands decode_object a callback that takes a member's key and value and stores the value, through
 * Fields, in the record's field of the same name; the callback does nothing for a key its chain
 * does not list. Legs and position keys have file-local decoders that take a path prefix, so the
 * same code reads them alone or inside an order or position. Failures travel as plain strings
 * within the file, and as_result turns them into Json errors where they leave it.
 */
#include "core/domain/decode.hpp"

#include <fmt/format.h>

#include "core/util/json_read.hpp"

namespace ambrel {

using simdjson::dom::element;

// Null is taken out before scalar_text sees it, so a missing id stays distinct from any text. The
// string "42" and the number 42 both come out as the text 42, which lets callers compare ids
// without caring which form the platform sent.
std::optional<std::string> string_or_number(element value) {
    if (value.is_null()) return std::nullopt;
    return json::scalar_text(value);
}

// Runs the same number_or_none that the record decoders use, on a temporary Fields, so a value
// read alone and a record member follow one rule. The result starts empty and stays so unless a
// number is stored: 1.5 gives 1.5, while null or the string "NaN" gives no value and no error.
std::optional<double> nan_as_none(element value) {
    std::optional<double> out;
    json::Fields().number_or_none(value, out);
    return out;
}

namespace {

using json::decode_object;
using json::Fields;

// Keeps a member as its compact JSON text instead of decoding its structure. The text goes through
// a local optional because the target holds a JsonValue, not a string. When compact yields no text
// the target is cleared, so an earlier value cannot survive.
void json_value(Fields& f, element v, std::optional<JsonValue>& out) {
    std::optional<std::string> text;
    f.compact(v, text);
    out = text ? std::optional<JsonValue>(JsonValue{std::move(*text)}) : std::nullopt;
}

// The one place where a decoder's string error becomes an Error, so that each public decoder fails
// with the Json kind. It takes its argument as an rvalue and moves the record or the message out,
// which avoids copying whole orders and instruments.
template <class T>
Result<T> as_result(std::expected<T, std::string>&& r) {
    if (!r) return std::unexpected(Error::json(std::move(r.error())));
    return std::move(*r);
}

// The value and prefix parameters are the shape decode_array expects of an element decoder, so
// this function can be passed to it directly. The prefix tells where the leg sits, for use in
// error messages.
std::expected<OrderLeg, std::string> decode_leg_at(element value, const std::string& prefix) {
    return decode_object<OrderLeg>(value, prefix, "an order leg",
                                   [](Fields& f, OrderLeg& o, std::string_view k, element v) {
                                       // The two texts are read with their key, while the amounts
                                       // go through number_or_none, which takes no key: an amount
                                       // that is not a number becomes no value and does not fail
                                       // the leg, nor the order around it.
                                       if (k == "instrument")
                                           f.text(k, v, o.instrument);
                                       else if (k == "positionEffect")
                                           f.text(k, v, o.positionEffect);
                                       else if (k == "price")
                                           f.number_or_none(v, o.price);
                                       else if (k == "legRatio")
                                           f.number_or_none(v, o.legRatio);
                                       else if (k == "quantity")
                                           f.number_or_none(v, o.quantity);
                                       else if (k == "filledQuantity")
                                           f.number_or_none(v, o.filledQuantity);
                                       else if (k == "remainingQuantity")
                                           f.number_or_none(v, o.remainingQuantity);
                                       else if (k == "averagePrice")
                                           f.number_or_none(v, o.averagePrice);
                                   });
}

// Shared by decode_position_key, with an empty prefix, and decode_position, with the prefix
// "positionKey".
std::expected<PositionKey, std::string> decode_key_at(element value, const std::string& prefix) {
    return decode_object<PositionKey>(value, prefix, "a position key",
                                      [](Fields& f, PositionKey& o, std::string_view k, element v) {
                                          // The instrument id may arrive as a string or a number
                                          // and is stored as text. Instrument ids are read the
                                          // same way in decode_instrument, and AppState matches
                                          // the two by equality, so both must keep the same
                                          // conversion.
                                          if (k == "instrumentId")
                                              f.text_or_number(v, o.instrumentId);
                                          else if (k == "positionCode")
                                              f.text(k, v, o.positionCode);
                                      });
}

}  // namespace

// A record decoded alone has no enclosing member, hence the empty prefix.
Result<OrderLeg> decode_order_leg(element value) { return as_result(decode_leg_at(value, "")); }
Result<PositionKey> decode_position_key(element value) { return as_result(decode_key_at(value, "")); }

// Reads the order's ids as text or number, its amounts leniently and its times partly as text,
// partly as integers, following the type of each field. A bad leg fails the whole order, so a
// caller never gets an order with some of its legs left out.
Result<Order> decode_order(element value) {
    return as_result(
        decode_object<Order>(value, "", "an order", [&](Fields& f, Order& o, std::string_view k, element v) {
            if (k == "account")
                f.text(k, v, o.account);
            else if (k == "orderId")
                f.text_or_number(v, o.orderId);
            else if (k == "orderCode")
                f.text(k, v, o.orderCode);
            else if (k == "version")
                f.integer(k, v, o.version);
            else if (k == "clientOrderId")
                f.text(k, v, o.clientOrderId);
            else if (k == "rejectReason")
                f.text(k, v, o.rejectReason);
            else if (k == "placedBy")
                f.text(k, v, o.placedBy);
            else if (k == "actionCode")
                f.text(k, v, o.actionCode);
            else if (k == "legCount")
                f.integer(k, v, o.legCount);
            else if (k == "type")
                f.text(k, v, o.type);
            else if (k == "instrument")
                f.text(k, v, o.instrument);
            else if (k == "status")
                f.text(k, v, o.status);
            else if (k == "finalStatus")
                f.flag(k, v, o.finalStatus);
            else if (k == "side")
                f.text(k, v, o.side);
            else if (k == "tif")
                f.text(k, v, o.tif);
            else if (k == "legs") {
                // Null clears the optional, which keeps "no legs given" apart from a list that was
                // given.
                if (v.is_null()) {
                    o.legs.reset();
                } else {
                    // The name "legs" is the base of the path for errors inside the array, and
                    // decode_leg_at is run on the elements.
                    auto legs = json::decode_array<OrderLeg>(v, "legs", decode_leg_at);
                    if (!legs) {
                        // The error from the array decoder is already fully worded, so it is set
                        // as it stands and not built anew with fail. Returning here skips the
                        // assignment, which would otherwise read a value that does not exist.
                        f.set_error(std::move(legs.error()));
                        return;
                    }
                    o.legs = std::move(*legs);
                }
            } else if (k == "issueTime")
                f.text(k, v, o.issueTime);
            else if (k == "transactionTime")
                f.text(k, v, o.transactionTime);
            else if (k == "orderChainId")
                f.text_or_number(v, o.orderChainId);
            else if (k == "quantity")
                f.number_or_none(v, o.quantity);
            else if (k == "limitPrice")
                f.number_or_none(v, o.limitPrice);
            else if (k == "averagePrice")
                f.number_or_none(v, o.averagePrice);
            else if (k == "filledQuantity")
                f.number_or_none(v, o.filledQuantity);
            else if (k == "remainingQuantity")
                f.number_or_none(v, o.remainingQuantity);
            else if (k == "timeInForce")
                f.text(k, v, o.timeInForce);
            else if (k == "instruments")
                json_value(f, v, o.instruments);
            else if (k == "createdTime")
                f.integer(k, v, o.createdTime);
            else if (k == "modifiedTime")
                f.integer(k, v, o.modifiedTime);
            else if (k == "lastFillTime")
                f.integer(k, v, o.lastFillTime);
        }));
}

// Unlike an order's amounts, a position's figures go through number, which is given the key, and
// not through number_or_none. Moving a field from one to the other changes how a value of the
// wrong type is treated. Take-profit and stop-loss are kept as JSON text by json_value.
Result<Position> decode_position(element value) {
    return as_result(
        decode_object<Position>(value, "", "a position", [](Fields& f, Position& o, std::string_view k, element v) {
            if (k == "uid")
                f.text(k, v, o.uid);
            else if (k == "accountId")
                f.text(k, v, o.accountId);
            else if (k == "positionKey") {
                // A null key is valid and leaves the position without one; position_symbol and
                // position_reference check for that before they look for a positionCode.
                if (v.is_null()) {
                    o.positionKey.reset();
                } else {
                    // The prefix places an error inside the key under the position's own member,
                    // and such an error fails the whole position.
                    auto key = decode_key_at(v, "positionKey");
                    if (!key) {
                        f.set_error(std::move(key.error()));
                        return;
                    }
                    o.positionKey = std::move(*key);
                }
            } else if (k == "quantity")
                f.number(k, v, o.quantity);
            else if (k == "cost")
                f.number(k, v, o.cost);
            else if (k == "costBasis")
                f.number(k, v, o.costBasis);
            else if (k == "openCost")
                f.number(k, v, o.openCost);
            else if (k == "marginRate")
                f.number(k, v, o.marginRate);
            else if (k == "time")
                f.integer(k, v, o.time);
            else if (k == "modifiedTime")
                f.integer(k, v, o.modifiedTime);
            else if (k == "userLogin")
                f.text(k, v, o.userLogin);
            else if (k == "takeProfit")
                json_value(f, v, o.takeProfit);
            else if (k == "stopLoss")
                json_value(f, v, o.stopLoss);
            else if (k == "symbol")
                f.text(k, v, o.symbol);
        }));
}

// Precisions are read as 32-bit integers, increments and sizes as doubles. The id is turned into
// text like a position key's instrumentId, since the two are compared later.
Result<Instrument> decode_instrument(element value) {
    return as_result(decode_object<Instrument>(
        value, "", "an instrument", [](Fields& f, Instrument& o, std::string_view k, element v) {
            if (k == "id")
                f.text_or_number(v, o.id);
            else if (k == "symbol")
                f.text(k, v, o.symbol);
            else if (k == "description")
                f.text(k, v, o.description);
            else if (k == "type")
                f.text(k, v, o.type);
            else if (k == "subtype")
                f.text(k, v, o.subtype);
            else if (k == "currency")
                f.text(k, v, o.currency);
            else if (k == "currencyPrecision")
                f.int32(k, v, o.currencyPrecision);
            else if (k == "precision")
                f.int32(k, v, o.precision);
            else if (k == "pipsSize")
                f.number(k, v, o.pipsSize);
            else if (k == "quantityIncrement")
                f.number(k, v, o.quantityIncrement);
            else if (k == "quantityPrecision")
                f.int32(k, v, o.quantityPrecision);
            else if (k == "priceIncrement")
                f.number(k, v, o.priceIncrement);
            else if (k == "lotSize")
                f.number(k, v, o.lotSize);
            else if (k == "multiplier")
                f.number(k, v, o.multiplier);
            else if (k == "open")
                f.flag(k, v, o.open);
            else if (k == "tradingHours")
                f.text(k, v, o.tradingHours);
            else if (k == "additionalFields") {
                // Three cases: null clears the map, any other non-object is an error, and an
                // object replaces the map as a whole. An empty object therefore gives a present
                // but empty map, not an absent one.
                if (v.is_null()) {
                    o.additionalFields.reset();
                } else if (!v.is_object()) {
                    f.fail(k, "an object of strings", v);
                } else {
                    // Entries are collected in a local map and moved into the record only after
                    // the last one has passed, so the record never holds half of them.
                    std::map<std::string, std::string> fields;
                    // The conversion to an object cannot fail here, because is_object was tested
                    // in the branch above.
                    for (auto entry : simdjson::dom::object(v)) {
                        if (!entry.value.is_string()) {
                            // The entry's own key is added to the path, so {"tier": 3} is reported
                            // as additionalFields.tier and not just as additionalFields. One value
                            // that is not a string fails the instrument.
                            f.fail(fmt::format("additionalFields.{}", entry.key), "a string", entry.value);
                            return;
                        }
                        // Key and value are copied into strings because simdjson's views point
                        // into the parser's memory, which the record may outlive. If a key occurs
                        // twice, the later value wins.
                        fields[std::string(entry.key)] = std::string(std::string_view(entry.value));
                    }
                    o.additionalFields = std::move(fields);
                }
            }
        }));
}

// A flat record of figures, all read with number under their own key. AppState replaces an
// account's metrics as a whole with each event, so a member missing from one message is not filled
// in from the message before it.
Result<AccountMetrics> decode_account_metrics(element value) {
    return as_result(decode_object<AccountMetrics>(value, "", "account metrics",
                                                   [](Fields& f, AccountMetrics& o, std::string_view k, element v) {
                                                       if (k == "availableFunds")
                                                           f.number(k, v, o.availableFunds);
                                                       else if (k == "openPl")
                                                           f.number(k, v, o.openPl);
                                                       else if (k == "equity")
                                                           f.number(k, v, o.equity);
                                                       else if (k == "initialMargin")
                                                           f.number(k, v, o.initialMargin);
                                                       else if (k == "maintenanceMargin")
                                                           f.number(k, v, o.maintenanceMargin);
                                                       else if (k == "netLiquidation")
                                                           f.number(k, v, o.netLiquidation);
                                                       else if (k == "cashWithoutLoan")
                                                           f.number(k, v, o.cashWithoutLoan);
                                                       else if (k == "stockBuyingPower")
                                                           f.number(k, v, o.stockBuyingPower);
                                                       else if (k == "settledFunds")
                                                           f.number(k, v, o.settledFunds);
                                                       else if (k == "dayClosedPl")
                                                           f.number(k, v, o.dayClosedPl);
                                                       else if (k == "dayNetPl")
                                                           f.number(k, v, o.dayNetPl);
                                                       else if (k == "dayOpenPl")
                                                           f.number(k, v, o.dayOpenPl);
                                                   }));
}

}  // namespace ambrel
