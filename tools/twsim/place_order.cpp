/*
 * Decodes a placeOrder request by walking its fields once, from front to back, with a FieldCursor.
 * The values the simulator keeps go into a PlaceOrder; the others are read and dropped, because
 * the cursor has to pass them to reach the next field. Which fields are expected depends on the
 * server version and on values read earlier, such as the security type, the order type and the
 * list counts, so the order of the reads must match the wire exactly. Bad transmit flags and bad
 * conditions end the decoding at once, while faults noted by the cursor are collected at the end
 * through finish().
 */
#include <cmath>

#include "tools/twsim/outgoing.hpp"
#include "tools/twsim/requests.hpp"

// placeOrder is the one request whose length depends on its content: a delta-neutral order type,
// scale prices, a hedge, an algo, conditions, a BAG contract or a pegged type each bring fields
// of their own. All of them are walked, so that any client's order reads field for field.
namespace ambrel::twsim {

namespace {

// Reads three lists in a row, each led by its own count: legs of eight fields, prices of one, and
// routing parameters of two. A missing count is taken as zero, and a negative one runs no
// iterations.
void combo_legs(FieldCursor& c) {
    const auto legs = c.integer("comboLegsCount").value_or(0);
    // The fault check ends the loop once the cursor has failed, so a huge count in a short message
    // does not keep it spinning.
    for (std::int64_t i = 0; i < legs && !c.fault(); ++i) {
        c.integer("leg.conId");
        c.integer("leg.ratio");
        c.text("leg.action");
        c.text("leg.exchange");
        c.integer("leg.openClose");
        c.integer("leg.shortSaleSlot");
        c.text("leg.designatedLocation");
        c.integer("leg.exemptCode");
    }
    const auto prices = c.integer("orderComboLegsCount").value_or(0);
    for (std::int64_t i = 0; i < prices && !c.fault(); ++i) c.number("orderComboLeg.price");
    // The count is of tag and value pairs, not of fields: a count of 2 means four fields.
    const auto params = c.integer("smartComboRoutingParamsCount").value_or(0);
    for (std::int64_t i = 0; i < params && !c.fault(); ++i) {
        c.text("smartComboRoutingParam.tag");
        c.text("smartComboRoutingParam.value");
    }
}

// Returns false for a type it does not know. The length of such a condition is unknown too, so
// nothing after it could be read at the right position.
bool condition(FieldCursor& c) {
    const auto type = c.integer("condition.type");
    c.text("condition.conjunction");
    // The type decides how many fields follow the conjunction: five for price, two for time or
    // margin, three for execution, four for volume or percent change. A type that could not be
    // read counts as 0 and ends in the default branch.
    switch (type.value_or(0)) {
        case 1:  // price
            c.flag("condition.isMore");
            c.number("condition.price");
            c.integer("condition.conId");
            c.text("condition.exchange");
            c.integer("condition.triggerMethod");
            return true;
        case 3:  // time
        case 4:  // margin
            c.flag("condition.isMore");
            c.text("condition.value");
            return true;
        case 5:  // execution
            c.text("condition.secType");
            c.text("condition.exchange");
            c.text("condition.symbol");
            return true;
        case 6:  // volume
        case 7:  // percent change
            c.flag("condition.isMore");
            c.text("condition.value");
            c.integer("condition.conId");
            c.text("condition.exchange");
            return true;
        default:
            return false;
    }
}

}  // namespace

std::expected<PlaceOrder, std::string> decode_place_order(int version, const Fields& fields) {
    FieldCursor c(fields, "placeOrder");
    PlaceOrder o;
    // Requests below 145 carry a message version of their own before the order id. Leaving it
    // unread would shift the whole order by one field.
    if (version < gate::kOrderContainer) c.skip_version();
    o.orderId = c.id("orderId");
    o.contract = c.contract();
    c.text("secIdType");
    c.text("secId");

    o.action = c.text("action");
    o.totalQuantity = c.quantity("totalQuantity", version < gate::kFractionalQuantity);
    o.orderType = c.text("orderType");
    o.lmtPrice = c.number("lmtPrice");
    o.auxPrice = c.number("auxPrice");
    o.tif = c.text("tif");
    c.text("ocaGroup");
    o.account = c.text("account");
    c.text("openClose");
    c.integer("origin");
    c.text("orderRef");
    // An empty transmit flag is the community clients' "default", which is to transmit.
    if (const auto t = c.text("transmit"); t == "0") {
        // Just "0" writes the field; an empty flag or "1" leaves the default that PlaceOrder
        // starts with.
        o.transmit = false;
    } else if (!t.empty() && t != "1") {
        return std::unexpected("placeOrder: transmit is not 0 or 1: \"" + t + "\"");
    }
    o.parentId = c.integer("parentId").value_or(0);
    c.flag("blockOrder");
    c.flag("sweepToFill");
    c.integer("displaySize");
    c.integer("triggerMethod");
    c.flag("outsideRth");
    c.flag("hidden");
    // Other security types send no leg counts at all, not even zeros, so this read has to be
    // conditional.
    if (o.contract.secType == "BAG") combo_legs(c);

    c.text("sharesAllocation");
    c.number("discretionaryAmt");
    c.text("goodAfterTime");
    c.text("goodTillDate");
    c.text("faGroup");
    c.text("faMethod");
    c.text("faPercentage");
    // Mirrors the gates in encode_open_order: faProfile ends at 177 and modelCode begins at 103,
    // so versions between them carry both.
    if (version < gate::kFaProfileDesupport) c.text("faProfile");
    if (version >= gate::kModelsSupport) c.text("modelCode");
    c.integer("shortSaleSlot");
    c.text("designatedLocation");
    c.integer("exemptCode");
    c.integer("ocaType");
    c.text("rule80A");
    c.text("settlingFirm");
    c.flag("allOrNone");
    c.integer("minQty");
    c.number("percentOffset");
    c.flag("eTradeOnly");
    c.flag("firmQuoteOnly");
    c.number("nbboPriceCap");
    c.integer("auctionStrategy");
    c.number("startingPrice");
    c.number("stockRefPrice");
    c.number("delta");
    c.number("stockRangeLower");
    c.number("stockRangeUpper");
    c.flag("overridePercentageConstraints");
    c.number("volatility");
    c.integer("volatilityType");
    // Any text that is not empty, "None" included, brings the full set of nine fields. An empty
    // type is followed by the auxiliary price alone.
    if (!c.text("deltaNeutralOrderType").empty()) {
        c.number("deltaNeutralAuxPrice");
        c.integer("deltaNeutralConId");
        c.text("deltaNeutralSettlingFirm");
        c.text("deltaNeutralClearingAccount");
        c.text("deltaNeutralClearingIntent");
        c.text("deltaNeutralOpenClose");
        c.flag("deltaNeutralShortSale");
        c.integer("deltaNeutralShortSaleSlot");
        c.text("deltaNeutralDesignatedLocation");
    } else {
        c.number("deltaNeutralAuxPrice");
    }
    c.flag("continuousUpdate");
    c.integer("referencePriceType");
    c.number("trailStopPrice");
    c.number("trailingPercent");
    c.integer("scaleInitLevelSize");
    c.integer("scaleSubsLevelSize");
    // A positive increment brings seven more fields. With an absent, zero or negative one the
    // scale table comes next.
    if (const auto increment = c.number("scalePriceIncrement"); increment && *increment > 0.0) {
        c.number("scalePriceAdjustValue");
        c.integer("scalePriceAdjustInterval");
        c.number("scaleProfitOffset");
        c.flag("scaleAutoReset");
        c.integer("scaleInitPosition");
        c.integer("scaleInitFillQty");
        c.flag("scaleRandomPercent");
    }
    c.text("scaleTable");
    c.text("activeStartTime");
    c.text("activeStopTime");
    // The parameter is present only when a hedge type is given; an empty type is followed directly
    // by the smart routing flag.
    if (!c.text("hedgeType").empty()) c.text("hedgeParam");
    c.flag("optOutSmartRouting");
    c.text("clearingAccount");
    c.text("clearingIntent");
    c.flag("notHeld");
    // The flag says whether the three contract fields are there, so its value has to be used even
    // though the contract itself is not kept.
    if (c.flag("deltaNeutralContract")) {
        c.integer("deltaNeutralContract.conId");
        c.number("deltaNeutralContract.delta");
        c.number("deltaNeutralContract.price");
    }
    // Without an algo the parameter count is missing too, not sent as zero. The algoId after this
    // block is read in either case.
    if (!c.text("algoStrategy").empty()) {
        const auto params = c.integer("algoParamsCount").value_or(0);
        for (std::int64_t i = 0; i < params && !c.fault(); ++i) {
            c.text("algoParam.tag");
            c.text("algoParam.value");
        }
    }
    c.text("algoId");
    o.whatIf = c.flag("whatIf");
    c.text("orderMiscOptions");
    c.flag("solicited");
    c.flag("randomizeSize");
    c.flag("randomizePrice");
    if (version >= gate::kOrderConditions) {
        // These five fields depend on both the version and the order type, and they come before
        // the condition count. Reading them for another order type would take the count for a
        // contract id.
        if (o.orderType == "PEG BENCH") {
            c.integer("referenceContractId");
            c.flag("isPeggedChangeAmountDecrease");
            c.number("peggedChangeAmount");
            c.number("referenceChangeAmount");
            c.text("referenceExchangeId");
        }
        const auto conditions = c.integer("conditionsCount").value_or(0);
        // The range is checked before the narrowing cast and before the loop: 1000 conditions are
        // accepted, while 1001 or -1 is refused.
        if (conditions < 0 || conditions > 1000) return std::unexpected("placeOrder: conditionsCount out of range");
        o.conditionCount = static_cast<int>(conditions);
        for (std::int64_t i = 0; i < conditions && !c.fault(); ++i) {
            if (!condition(c)) return std::unexpected(std::string("placeOrder: unknown order condition type"));
        }
        // Both flags apply to the conditions as a group and are left out when there are none. The
        // adjusted-order fields below are read either way from version 102.
        if (conditions > 0) {
            c.flag("conditionsIgnoreRth");
            c.flag("conditionsCancelOrder");
        }
        c.text("adjustedOrderType");
        c.number("triggerPrice");
        c.number("lmtPriceOffset");
        c.number("adjustedStopPrice");
        c.number("adjustedStopLimitPrice");
        c.number("adjustedTrailingAmount");
        c.integer("adjustableTrailingUnit");
    }
    // From here the gates rise in wire order. A version 140 request has eight of these fields: one
    // for extOperator, two for the soft dollar tier, one for cashQty and four for the two MiFID
    // pairs.
    if (version >= gate::kExtOperator) c.text("extOperator");
    if (version >= gate::kSoftDollarTier) {
        c.text("softDollarTier.name");
        c.text("softDollarTier.value");
    }
    if (version >= gate::kCashQty) c.number("cashQty");
    if (version >= gate::kDecisionMaker) {
        c.text("mifid2DecisionMaker");
        c.text("mifid2DecisionAlgo");
    }
    if (version >= gate::kMifidExecution) {
        c.text("mifid2ExecutionTrader");
        c.text("mifid2ExecutionAlgo");
    }
    if (version >= gate::kAutoPriceForHedge) c.flag("dontUseAutoPriceForHedge");
    if (version >= gate::kOrderContainer) c.flag("isOmsContainer");
    if (version >= gate::kDPegOrders) c.flag("discretionaryUpToLimitPrice");
    if (version >= gate::kPriceMgmtAlgo) c.integer("usePriceMgmtAlgo");
    if (version >= gate::kDuration) c.integer("duration");
    if (version >= gate::kPostToAts) c.integer("postToAts");
    if (version >= gate::kAutoCancelParent) c.flag("autoCancelParent");
    if (version >= gate::kAdvancedOrderReject) c.text("advancedErrorOverride");
    if (version >= gate::kManualOrderTime) c.text("manualOrderTime");
    if (version >= gate::kPegBestPegMid) {
        // PEG MID always brings the mid offsets. PEG BEST starts at false here and decides below
        // from its own offset.
        bool mid_offsets = o.orderType == "PEG MID";
        // This field depends on the contract's exchange, not on the order type, and comes before
        // the peg fields. A PEG BEST order for IBKRATS with an infinite offset sends five fields
        // in this block; elsewhere, with an offset of 0.01, it sends two.
        if (o.contract.exchange == "IBKRATS") c.integer("minTradeQty");
        if (o.orderType == "PEG BEST") {
            c.integer("minCompeteSize");
            // "up to mid" is written as infinity and brings the mid offsets along.
            const auto offset = c.number("competeAgainstBestOffset");
            // An absent offset counts as finite, so no mid offsets are expected after it.
            mid_offsets = offset && std::isinf(*offset);
        }
        if (mid_offsets) {
            c.number("midOffsetAtWhole");
            c.number("midOffsetAtHalf");
        }
    }
    // The reads above do not check for errors one by one, so this is where a cursor fault turns
    // into the error result. The order must not be used before this point, as it may hold values
    // from a failed read.
    if (auto fault = c.finish()) return std::unexpected(*fault);
    return o;
}

}  // namespace ambrel::twsim
