/*
 * Folds one quote into another, names a short-locate status and writes an order as compact JSON.
 * The three functions don't call each other and keep no state. The encoding lists its keys by
 * hand, so a member added to Order stays out of the JSON until it gets its own line here.
 */
#include "core/domain/types.hpp"

#include "core/util/json_writer.hpp"

namespace ambrel {

void merge_quote(PriceQuote& into, const PriceQuote& from) {
    // The test is for presence, not for a value other than zero: a bid of 0 or a delayed of false
    // still overwrites. A held mark thus goes away only when an update brings false itself, and no
    // update can empty a member. The symbol is left as it was.
    const auto take = [](auto& to, const auto& value) {
        if (value) to = value;
    };
    take(into.bid, from.bid);
    take(into.ask, from.ask);
    take(into.last, from.last);
    take(into.time, from.time);
    take(into.bidSize, from.bidSize);
    take(into.askSize, from.askSize);
    take(into.lastSize, from.lastSize);
    take(into.delayed, from.delayed);
    take(into.frozen, from.frozen);
    take(into.note, from.note);
}

std::string_view to_string(ShortLocateStatus status) {
    switch (status) {
        case ShortLocateStatus::Pending:
            return "Pending";
        case ShortLocateStatus::Quoted:
            return "Quoted";
        case ShortLocateStatus::Accepted:
            return "Accepted";
        case ShortLocateStatus::Declined:
            return "Declined";
        case ShortLocateStatus::Expired:
            return "Expired";
        case ShortLocateStatus::Failed:
            return "Failed";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, a compiler
    // can warn when a new status has no case.
    return "Pending";
}

std::string encode_order(const Order& o) {
    JsonWriter w;
    w.begin_object();
    w.key("account").string(o.account);
    w.key("orderId").string(o.orderId);
    w.key("orderCode").string(o.orderCode);
    w.key("version").integer(o.version);
    w.key("clientOrderId").string(o.clientOrderId);
    w.key("actionCode").string(o.actionCode);
    w.key("legCount").integer(o.legCount);
    w.key("type").string(o.type);
    w.key("instrument").string(o.instrument);
    w.key("status").string(o.status);
    w.key("finalStatus").boolean(o.finalStatus);
    w.key("side").string(o.side);
    w.key("tif").string(o.tif);
    w.key("legs");
    // Missing legs and an empty list stay distinct: the first encodes as null, the second as [].
    if (o.legs) {
        w.begin_array();
        for (const OrderLeg& l : *o.legs) {
            w.begin_object();
            w.key("instrument").string(l.instrument);
            w.key("positionEffect").string(l.positionEffect);
            w.key("price").number(l.price);
            w.key("legRatio").number(l.legRatio);
            w.key("quantity").number(l.quantity);
            w.key("filledQuantity").number(l.filledQuantity);
            w.key("remainingQuantity").number(l.remainingQuantity);
            w.key("averagePrice").number(l.averagePrice);
            w.end_object();
        }
        w.end_array();
    } else {
        w.null();
    }
    w.key("issueTime").string(o.issueTime);
    w.key("transactionTime").string(o.transactionTime);
    w.key("orderChainId").string(o.orderChainId);
    w.key("quantity").number(o.quantity);
    w.key("limitPrice").number(o.limitPrice);
    w.key("averagePrice").number(o.averagePrice);
    w.key("filledQuantity").number(o.filledQuantity);
    w.key("remainingQuantity").number(o.remainingQuantity);
    w.key("timeInForce").string(o.timeInForce);
    // Unlike the members above, these two leave out the key as well as the value, so a reader has
    // to accept an order without them.
    if (o.rejectReason) w.key("rejectReason").string(o.rejectReason);
    if (o.placedBy) w.key("placedBy").string(o.placedBy);
    w.end_object();
    return w.take();
}

}  // namespace ambrel
