#include <fmt/format.h>

#include "core/tws/decode.hpp"
#include "core/tws/versions.hpp"

namespace ambrel::tws {

namespace {

// The fields after the condition type, by type; the conjunction comes first in all.
int condition_fields(int type) {
    switch (type) {
        case 1:
            return 6;  // price: conj, isMore, value, conId, exchange, triggerMethod
        case 3:
            return 3;  // time: conj, isMore, value
        case 4:
            return 3;  // margin
        case 5:
            return 4;  // execution: conj, secType, exchange, symbol
        case 6:
            return 5;  // volume: conj, isMore, value, conId, exchange
        case 7:
            return 5;  // percent change
        default:
            return -1;
    }
}

// Counts in the message bound loops; a count beyond what could fit is corrupt.
bool plausible(FieldReader& r, int count, int fields_each) {
    if (count < 0) return false;
    const auto left = r.size() - std::min(r.size(), r.consumed());
    return static_cast<std::size_t>(count) * static_cast<std::size_t>(fields_each) <= left;
}

}  // namespace

void decode_open_order(FieldReader& r, int sv, OpenOrder& o) {
    if (sv < version::order_container) r.skip();  // msg version
    o.orderId = r.int32();
    read_contract(r, o.contract);
    o.contract.tradingClass = r.str();
    o.action = r.str();
    o.totalQuantity = r.decimal();
    o.orderType = r.str();
    o.lmtPrice = r.opt_double();
    o.auxPrice = r.opt_double();
    o.tif = r.str();
    r.skip();  // ocaGroup
    o.account = r.str();
    r.skip(2);  // openClose, origin
    o.orderRef = r.str();
    o.clientId = r.int32();
    o.permId = r.int64();
    r.skip(2);  // outsideRth, hidden
    r.dbl();    // discretionaryAmt
    r.skip(5);  // goodAfterTime, sharesAllocation, faGroup, faMethod, faPercentage
    if (sv < version::fa_profile_desupport) r.skip();  // faProfile
    if (sv >= version::models_support) r.skip();       // modelCode
    r.skip(2);                                         // goodTillDate, rule80A
    r.opt_double();                                    // percentOffset
    r.skip(4);                                         // settlingFirm, shortSaleSlot, designatedLocation, exemptCode
    r.int32();                                         // auctionStrategy
    for (int i = 0; i < 5; ++i) r.opt_double();        // startingPrice .. stockRangeUpper
    r.opt_int32();                                     // displaySize
    r.skip(3);                                         // blockOrder, sweepToFill, allOrNone
    r.opt_int32();                                     // minQty
    r.int32();                                         // ocaType
    r.skip(3);                                         // eTradeOnly, firmQuoteOnly, nbboPriceCap
    o.parentId = r.int32();
    r.int32();       // triggerMethod
    r.opt_double();  // volatility
    r.opt_int32();   // volatilityType
    const std::string delta_neutral_type = r.str();
    r.opt_double();  // deltaNeutralAuxPrice
    if (!delta_neutral_type.empty()) r.skip(8);
    r.skip(2);       // continuousUpdate, referencePriceType
    r.opt_double();  // trailStopPrice
    r.opt_double();  // trailingPercent
    r.opt_double();  // basisPoints
    r.opt_int32();   // basisPointsType
    r.skip();        // comboLegsDescrip
    const int legs = r.int32();
    if (!plausible(r, legs, 8)) return r.reject("implausible count");
    r.skip(static_cast<std::size_t>(legs) * 8);
    const int leg_prices = r.int32();
    if (!plausible(r, leg_prices, 1)) return r.reject("implausible count");
    r.skip(static_cast<std::size_t>(leg_prices));
    const int routing_params = r.int32();
    if (!plausible(r, routing_params, 2)) return r.reject("implausible count");
    r.skip(static_cast<std::size_t>(routing_params) * 2);
    r.opt_int32();  // scaleInitLevelSize
    r.opt_int32();  // scaleSubsLevelSize
    const auto scale_increment = r.opt_double();
    if (scale_increment && *scale_increment > 0) r.skip(7);
    if (!r.str().empty()) r.skip();  // hedgeType, then hedgeParam
    r.skip(4);                       // optOutSmartRouting, clearingAccount, clearingIntent, notHeld
    if (r.boolean()) r.skip(3);      // deltaNeutralContract: conId, delta, price
    if (!r.str().empty()) {          // algoStrategy, then its parameters
        const int params = r.int32();
        if (!plausible(r, params, 2)) return r.reject("implausible count");
        r.skip(static_cast<std::size_t>(params) * 2);
    }
    r.skip(2);  // solicited, whatIf
    o.orderState.status = r.str();
    if (sv >= version::what_if_ext_fields) r.skip(6);  // margin "before" and "change" texts
    r.skip(3);                                         // margin "after" texts
    o.orderState.commission = r.opt_double();
    r.opt_double();  // minCommission
    r.opt_double();  // maxCommission
    o.orderState.commissionCurrency = r.str();
    o.orderState.warningText = r.str();
    r.skip(2);  // randomizeSize, randomizePrice
    if (sv >= version::pegged_to_benchmark) {
        if (o.orderType == "PEG BENCH") r.skip(5);
        const int conditions = r.int32();
        if (!plausible(r, conditions, 2)) return r.reject("implausible count");
        for (int i = 0; i < conditions && r.ok(); ++i) {
            const int fields = condition_fields(r.int32());
            if (fields < 0) return r.reject("unknown order condition type");
            r.skip(static_cast<std::size_t>(fields));
        }
        if (conditions > 0) r.skip(2);               // conditionsIgnoreRth, conditionsCancelOrder
        r.skip();                                    // adjustedOrderType
        for (int i = 0; i < 6; ++i) r.opt_double();  // triggerPrice .. adjustedTrailingAmount
        r.int32();                                   // adjustableTrailingUnit
    }
    if (sv >= version::soft_dollar_tier) r.skip(3);
    if (sv >= version::cash_qty) r.opt_double();
    if (sv >= version::auto_price_for_hedge) r.skip();
    if (sv >= version::order_container) r.skip();
    if (sv >= version::d_peg_orders) r.skip();
    if (sv >= version::price_mgmt_algo) r.skip();
    if (sv >= version::duration) r.opt_int32();
    if (sv >= version::post_to_ats) r.opt_int32();
    if (sv >= version::auto_cancel_parent) r.skip();
    if (sv >= version::peg_best_peg_mid_offsets) {
        r.opt_int32();   // minTradeQty
        r.opt_int32();   // minCompeteSize
        r.opt_double();  // competeAgainstBestOffset
        r.opt_double();  // midOffsetAtWhole
        r.opt_double();  // midOffsetAtHalf
    }
}

}  // namespace ambrel::tws
