/*
 * Builds the payload of each client request as a row of fields, without sending it. A function
 * first refuses what the negotiated server version cannot carry, then fills a FieldWriter with the
 * message id, a msg version where the message has one, and the arguments, and returns what
 * finish() gives. TWS reads fields by position, so unused ones are still written as blanks or
 * defaults, and a field newer than the server must be left out. Nothing is kept between calls; the
 * caller supplies the server version and the ids.
 */
#include "core/tws/encode.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/tws/versions.hpp"
#include "core/tws/wire.hpp"

namespace ambrel::tws::encode {

namespace {

// Outgoing message ids (client to TWS).
namespace out_id {
// Not interchangeable with in_id: 3 is place_order here but order_status there, and 62 is
// req_account_summary here but position_end there.
constexpr int req_mkt_data = 1;
constexpr int cancel_mkt_data = 2;
constexpr int place_order = 3;
constexpr int cancel_order = 4;
constexpr int req_ids = 8;
constexpr int req_contract_details = 9;
constexpr int req_all_open_orders = 16;
constexpr int req_managed_accts = 17;
constexpr int req_current_time = 49;
constexpr int req_market_data_type = 59;
constexpr int req_positions = 61;
constexpr int req_account_summary = 62;
constexpr int cancel_account_summary = 63;
constexpr int cancel_positions = 64;
constexpr int start_api = 71;
constexpr int req_matching_symbols = 81;
constexpr int req_pnl = 92;
constexpr int cancel_pnl = 93;
constexpr int req_pnl_single = 94;
constexpr int cancel_pnl_single = 95;
}  // namespace out_id

// Returns the bare std::unexpected, which converts to the Result of the calling encoder. Callers
// return it before they create a writer, so no half-built payload exists.
std::unexpected<Error> too_old(int server_version, std::string_view what) {
    // IB's clients say the same locally (their code 503); nothing reaches the wire.
    return std::unexpected(Error::io(fmt::format(
        "The TWS is out of date and must be upgraded: server version {} does not support {}", server_version, what)));
}

// For requests made of an id and a msg version alone. finish() is called on an rvalue, so the
// writer is spent afterwards; its Result passes straight to the caller.
Result<std::string> simple(int id, int msg_version) {
    FieldWriter w;
    w.add(id).add(msg_version);
    return std::move(w).finish();
}

}  // namespace

// With no capabilities given, the last field is still written, as an empty one, so the field count
// stays the same.
Result<std::string> start_api(int client_id, std::string_view optional_capabilities) {
    FieldWriter w;
    w.add(out_id::start_api).add(2).add(client_id).add(optional_capabilities);
    return std::move(w).finish();
}

Result<std::string> req_ids() {
    FieldWriter w;
    w.add(out_id::req_ids).add(1).add(1);
    return std::move(w).finish();
}

// None of these five carries a request id. The answers have none either, as position() in the
// decoder shows, so two position requests on one connection cannot be told apart.
Result<std::string> req_current_time() { return simple(out_id::req_current_time, 1); }
Result<std::string> req_managed_accts() { return simple(out_id::req_managed_accts, 1); }
Result<std::string> req_positions() { return simple(out_id::req_positions, 1); }
Result<std::string> cancel_positions() { return simple(out_id::cancel_positions, 1); }
Result<std::string> req_all_open_orders() { return simple(out_id::req_all_open_orders, 1); }

// group and tags go out as given; tags is one field, so several tags have to be joined by the
// caller. The answers bring req_id back in each line.
Result<std::string> req_account_summary(int req_id, std::string_view group, std::string_view tags) {
    FieldWriter w;
    w.add(out_id::req_account_summary).add(1).add(req_id).add(group).add(tags);
    return std::move(w).finish();
}

// req_id is the one given to req_account_summary(), not a new one.
Result<std::string> cancel_account_summary(int req_id) {
    FieldWriter w;
    w.add(out_id::cancel_account_summary).add(1).add(req_id);
    return std::move(w).finish();
}

// No msg version follows the id in the P&L requests, unlike the account summary ones; adding one
// would be read as req_id. An empty model_code still takes its place.
Result<std::string> req_pnl(int server_version, int req_id, std::string_view account, std::string_view model_code) {
    if (server_version < version::pnl) return too_old(server_version, "P&L requests");
    FieldWriter w;
    w.add(out_id::req_pnl).add(req_id).add(account).add(model_code);
    return std::move(w).finish();
}

// Has the same version gate as the request, so a server that could not have started the
// subscription is not asked to end it.
Result<std::string> cancel_pnl(int server_version, int req_id) {
    if (server_version < version::pnl) return too_old(server_version, "P&L requests");
    FieldWriter w;
    w.add(out_id::cancel_pnl).add(req_id);
    return std::move(w).finish();
}

// Adds con_id at the end to narrow the request to one contract; the rest matches req_pnl().
Result<std::string> req_pnl_single(int server_version, int req_id, std::string_view account,
                                   std::string_view model_code, int con_id) {
    if (server_version < version::pnl) return too_old(server_version, "P&L requests");
    FieldWriter w;
    w.add(out_id::req_pnl_single).add(req_id).add(account).add(model_code).add(con_id);
    return std::move(w).finish();
}

Result<std::string> cancel_pnl_single(int server_version, int req_id) {
    if (server_version < version::pnl) return too_old(server_version, "P&L requests");
    FieldWriter w;
    w.add(out_id::cancel_pnl_single).add(req_id);
    return std::move(w).finish();
}

// The reply is decoded by symbol_samples(), which returns req_id so that the caller can match the
// two.
Result<std::string> req_matching_symbols(int server_version, int req_id, std::string_view pattern) {
    if (server_version < version::req_matching_symbols) return too_old(server_version, "symbol search");
    FieldWriter w;
    w.add(out_id::req_matching_symbols).add(req_id).add(pattern);
    return std::move(w).finish();
}

// The contract goes out in an order that req_mkt_data() and place_order() share: primaryExchange
// sits between exchange and currency. read_contract() has no such field, so the incoming order is
// no guide to this one.
Result<std::string> req_contract_details(int server_version, int req_id, const Contract& c) {
    FieldWriter w;
    w.add(out_id::req_contract_details).add(8).add(req_id);
    w.add(c.conId).add(c.symbol).add(c.secType).add(c.lastTradeDateOrContractMonth).add(c.strike).add(c.right);
    w.add(c.multiplier).add(c.exchange).add(c.primaryExchange).add(c.currency).add(c.localSymbol);
    w.add(c.tradingClass).add(false);                             // includeExpired
    w.add_empty().add_empty();                                    // secIdType, secId
    // Left out for older servers, which do not expect a field here; for newer ones the blank holds
    // the place.
    if (server_version >= version::bond_issuerid) w.add_empty();  // issuerId
    return std::move(w).finish();
}

Result<std::string> req_market_data_type(int market_data_type) {
    // The namespace and the parameter share a name. Lookup before :: passes over variables, so
    // market_data_type::live still finds the constant. Both ends are allowed: 1 and 4 pass, 0 and
    // 5 are refused. This is a config error, not an io one, as no server version would change the
    // outcome.
    if (market_data_type < market_data_type::live || market_data_type > market_data_type::delayed_frozen) {
        return std::unexpected(Error::config(fmt::format("market data type {} is not 1 to 4", market_data_type)));
    }
    FieldWriter w;
    w.add(out_id::req_market_data_type).add(1).add(market_data_type);
    return std::move(w).finish();
}

Result<std::string> req_mkt_data(int server_version, int req_id, const Contract& c, std::string_view generic_ticks,
                                 bool snapshot) {
    FieldWriter w;
    w.add(out_id::req_mkt_data).add(11).add(req_id);
    w.add(c.conId).add(c.symbol).add(c.secType).add(c.lastTradeDateOrContractMonth).add(c.strike).add(c.right);
    w.add(c.multiplier).add(c.exchange).add(c.primaryExchange).add(c.currency).add(c.localSymbol);
    // With false here no delta-neutral fields follow, so generic_ticks comes next.
    w.add(c.tradingClass).add(false);  // no delta-neutral contract
    w.add(generic_ticks).add(snapshot);
    // Sits between snapshot and the options, so writing it for an older server would put it in the
    // place of mktDataOptions.
    if (server_version >= version::req_smart_components) w.add(false);  // regulatorySnapshot
    w.add_empty();                                                      // mktDataOptions
    return std::move(w).finish();
}

Result<std::string> cancel_mkt_data(int req_id) {
    FieldWriter w;
    w.add(out_id::cancel_mkt_data).add(2).add(req_id);
    return std::move(w).finish();
}

// On an older server a cancel without a time still works; one with a time is refused, so that the
// time is not silently lost.
Result<std::string> cancel_order(int server_version, int order_id, std::string_view manual_cancel_time) {
    if (server_version < version::manual_order_time && !manual_cancel_time.empty()) {
        return too_old(server_version, "a manual order cancel time");
    }
    FieldWriter w;
    w.add(out_id::cancel_order).add(1).add(order_id);
    // A newer server gets the field even when the time is empty.
    if (server_version >= version::manual_order_time) w.add(manual_cancel_time);
    return std::move(w).finish();
}

// Writes the full order layout, although Order supplies just a few of the fields; the rest are
// fixed defaults. The order of the calls below is the wire order, so a new option has to replace
// the placeholder in its own slot, and a field added out of place shifts the rest of the order.
Result<std::string> place_order(int sv, int order_id, const Contract& c, const Order& o) {
    // A quantity is whole if rounding leaves it unchanged: 100.0 does, while 1.5 rounds to 2 and
    // is refused on a server without fractional support.
    const bool whole = std::nearbyint(o.totalQuantity) == o.totalQuantity;
    if (sv < version::fractional_positions && !whole) {
        return too_old(sv, "fractional order quantities");
    }
    FieldWriter w;
    w.add(out_id::place_order);
    // The msg version field disappears from order_container on, which makes order_id the first
    // field after the message id.
    if (sv < version::order_container) w.add(45);
    w.add(order_id);
    w.add(c.conId).add(c.symbol).add(c.secType).add(c.lastTradeDateOrContractMonth).add(c.strike).add(c.right);
    w.add(c.multiplier).add(c.exchange).add(c.primaryExchange).add(c.currency).add(c.localSymbol);
    w.add(c.tradingClass).add_empty().add_empty();  // secIdType, secId
    w.add(o.action);
    if (sv < version::fractional_positions) {
        // The check above let only whole quantities through to this branch, so the cast cuts off
        // no fraction.
        w.add(static_cast<long long>(o.totalQuantity));
    } else {
        w.add(o.totalQuantity);
    }
    w.add(o.orderType).add(o.lmtPrice).add(o.auxPrice).add(o.tif);
    w.add_empty();  // ocaGroup
    w.add(o.account);
    w.add_empty().add(0);  // openClose, origin (customer)
    w.add(o.orderRef).add(o.transmit);
    w.add(0).add(false).add(false).add(0).add(0);  // parentId, blockOrder, sweepToFill, displaySize, triggerMethod
    w.add(o.outsideRth).add(false);                // outsideRth, hidden
    w.add_empty().add(0);                          // sharesAllocation, discretionaryAmt
    w.add_empty().add_empty().add_empty().add_empty().add_empty();  // goodAfterTime .. faPercentage
    // This slot is dropped, not blanked, from fa_profile_desupport on; modelCode then follows the
    // five blanks directly.
    if (sv < version::fa_profile_desupport) w.add_empty();          // faProfile
    if (sv >= version::models_support) w.add_empty();               // modelCode
    // Not all defaults are blanks: the 0 and -1 values here are written out as numbers.
    w.add(0).add_empty().add(-1).add(0);              // shortSaleSlot, designatedLocation, exemptCode, ocaType
    w.add_empty().add_empty().add(false);             // rule80A, settlingFirm, allOrNone
    w.add_empty().add_empty();                        // minQty, percentOffset
    w.add(false).add(false).add_empty();              // eTradeOnly, firmQuoteOnly, nbboPriceCap
    w.add(0);                                         // auctionStrategy
    for (int i = 0; i < 5; ++i) w.add_empty();        // startingPrice .. stockRangeUpper
    w.add(false);                                     // overridePercentageConstraints
    w.add_empty().add_empty();                        // volatility, volatilityType
    w.add_empty().add_empty();                        // deltaNeutralOrderType, deltaNeutralAuxPrice
    w.add(false).add_empty();                         // continuousUpdate, referencePriceType
    w.add_empty().add_empty();                        // trailStopPrice, trailingPercent
    w.add_empty().add_empty().add_empty();            // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement
    w.add_empty().add_empty().add_empty();            // scaleTable, activeStartTime, activeStopTime
    // A blank hedgeType means no hedge parameter follows. The same holds for algoStrategy below:
    // setting it would call for a parameter count and list before algoId.
    w.add_empty();                                    // hedgeType
    w.add(false).add_empty().add_empty().add(false);  // optOutSmartRouting, clearingAccount, clearingIntent, notHeld
    w.add(false);                                     // deltaNeutralContract present
    w.add_empty().add_empty();                        // algoStrategy, algoId
    w.add(false).add_empty();                         // whatIf, orderMiscOptions
    w.add(false).add(false).add(false);               // solicited, randomizeSize, randomizePrice
    if (sv >= version::pegged_to_benchmark) {
        // A count of 0 means no condition entries follow, so adjustedOrderType comes next.
        w.add(0).add_empty();                       // conditions count, adjustedOrderType
        for (int i = 0; i < 5; ++i) w.add_empty();  // triggerPrice .. adjustedTrailingAmount
        w.add(0);                                   // adjustableTrailingUnit
    }
    // From here on each gate stands alone, and its field belongs to the version that introduced
    // it. Three of them write two fields: soft_dollar_tier, decision_maker and mifid_execution. A
    // server past all the gates gets 17 fields in this tail.
    if (sv >= version::ext_operator) w.add_empty();
    if (sv >= version::soft_dollar_tier) w.add_empty().add_empty();
    if (sv >= version::cash_qty) w.add_empty();
    if (sv >= version::decision_maker) w.add_empty().add_empty();
    if (sv >= version::mifid_execution) w.add_empty().add_empty();
    if (sv >= version::auto_price_for_hedge) w.add(false);
    // The counterpart of the dropped msg version at the top: the same threshold removes that field
    // and adds this flag, so both tests must change together.
    if (sv >= version::order_container) w.add(false);
    if (sv >= version::d_peg_orders) w.add(false);
    if (sv >= version::price_mgmt_algo) w.add_empty();
    if (sv >= version::duration) w.add_empty();
    if (sv >= version::post_to_ats) w.add_empty();
    if (sv >= version::auto_cancel_parent) w.add(false);
    if (sv >= version::advanced_order_reject) w.add_empty();
    if (sv >= version::manual_order_time) w.add_empty();
    return std::move(w).finish();
}

}  // namespace ambrel::tws::encode
