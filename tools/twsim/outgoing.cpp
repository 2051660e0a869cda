/*
 * Builds the messages the gateway sends, each as a flat list of text fields in the order in which
 * a client reads them. The fields carry no names, so position alone gives them meaning: one left
 * out, added or moved shifts everything behind it. Where a layout depends on the server version,
 * the encoder compares version with the constants in gate and adds, drops or rewrites fields to
 * match. The functions keep no state and send nothing; the caller gets the list. Shared helpers
 * turn numbers into text, so that prices and absent values are spelled alike across messages.
 */
#include "tools/twsim/outgoing.hpp"

#include <cstdint>

namespace ambrel::twsim {

namespace {

// Incoming message ids (the gateway's side of the id tables; they reuse numbers of requests).
enum In : int {
    // The enum is unscoped so that n() takes its values without a cast. The ids of the tick,
    // market data type and request parameter messages are not listed here; their encoders write
    // them as text.
    kOrderStatus = 3,
    kErrMsg = 4,
    kOpenOrder = 5,
    kNextValidId = 9,
    kContractData = 10,
    kExecutionData = 11,
    kManagedAccounts = 15,
    kCurrentTime = 49,
    kContractDataEnd = 52,
    kOpenOrderEnd = 53,
    kCommissionReport = 59,
    kPositionData = 61,
    kPositionEnd = 62,
    kAccountSummary = 63,
    kAccountSummaryEnd = 64,
    kSymbolSamples = 79,
    kPnl = 94,
    kPnlSingle = 95,
};

std::string n(std::int64_t v) { return std::to_string(v); }
std::string d(double v) { return java_double(v); }
// An absent value still takes up its field, as the text of kUnsetDouble; leaving it out would
// shift the fields behind it.
std::string unset_or(const std::optional<double>& v) { return v ? java_double(*v) : std::string(kUnsetDouble); }

// A few TWS messages write a zero price as "0" rather than Java's "0.0" (orderStatus in
// recorded traffic); copy that.
std::string d0(double v) { return v == 0.0 ? std::string("0") : java_double(v); }

}  // namespace

// The version itself comes first here, with no message id before it.
Fields encode_server_version(int version, const std::string& connection_time) { return {n(version), connection_time}; }

// The accounts share one field, joined by commas with none at the end: A and B give "A,B". No
// accounts give an empty field, not a shorter message.
Fields encode_managed_accounts(const std::vector<std::string>& accounts) {
    std::string list;
    for (const auto& a : accounts) {
        if (!list.empty()) list += ',';
        list += a;
    }
    return {n(kManagedAccounts), "1", list};
}

Fields encode_next_valid_id(std::int64_t order_id) { return {n(kNextValidId), "1", n(order_id)}; }

Fields encode_current_time(std::int64_t epoch_seconds) { return {n(kCurrentTime), "1", n(epoch_seconds)}; }

// id is the request the error belongs to, or -1 for a notice about the whole connection, as
// link_flap sends.
Fields encode_error(int version, std::int64_t id, int code, const std::string& message,
                    const std::string& advanced_reject_json) {
    const bool ascii = version >= gate::kEncodeMsgAscii7;
    Fields f{n(kErrMsg), "2", n(id), n(code), ascii ? escape_non_ascii(message) : message};
    // From this version on the field is sent even when it is empty, because the reader expects it
    // in its place.
    if (version >= gate::kAdvancedOrderReject)
        f.push_back(ascii ? escape_non_ascii(advanced_reject_json) : advanced_reject_json);
    return f;
}

// What varies comes from o and version; the rest is constant for a USD stock order on SMART. The
// empty strings and zeros are placeholders, and each block must keep its number of fields.
Fields encode_open_order(int version, const OpenOrderView& o) {
    const std::string dbl_max(kUnsetDouble);
    Fields f{n(kOpenOrder)};
    // Below 145 the message carries its own version; every layout check in the decoders we know
    // of is satisfied from 34 on.
    if (version < gate::kOrderContainer) f.push_back("34");
    const auto& c = o.contract;
    // The symbol appears twice, the second time as the local symbol, which for these stocks is the
    // same text.
    f.insert(f.end(),
             {n(o.orderId), n(c.conId), c.symbol, "STK", "", "0", "?", "", "SMART", "USD", c.symbol, c.tradingClass});
    // The empty fields between the values keep places: ocaGroup after the time in force, openClose
    // after the account, orderRef before the client id.
    f.insert(f.end(), {o.action, decimal_text(o.totalQuantity), o.orderType, d(o.lmtPrice), d(o.auxPrice), o.tif, "",
                       o.account, "", "0", "", n(o.clientId), n(o.permId), "0", "0", "0", ""});
    // Permanent id 7 on account A gives "7.0/A/" followed by the quantity. The ".0" is added by
    // hand because n() writes a plain integer.
    f.push_back(n(o.permId) + ".0/" + o.account + "/" + decimal_text(o.totalQuantity));  // sharesAllocation
    f.insert(f.end(), {"", "", ""});                                              // faGroup, faMethod, faPercentage
    // This gate takes a field away from newer versions, while the next one adds a field to them.
    if (version < gate::kFaProfileDesupport) f.push_back("");                     // faProfile
    if (version >= gate::kModelsSupport) f.push_back("");                         // modelCode
    f.insert(f.end(), {"", "", "", "", "0", "", "-1", "0", "", "", "", "", ""});  // goodTillDate .. stockRangeUpper
    // data() passes a bare pointer, so the text of kUnsetInt has to end in a zero byte for the
    // string to stop in the right place.
    f.insert(f.end(), {kUnsetInt.data(), "0", "0", "0", "", "3", "0", "0", "", "0", "0", "",
                       "0"});  // displaySize .. volatilityType
    // TWS names the absent delta-neutral order type "None", which makes the eight fields that
    // only a delta-neutral order type brings present after all.
    f.insert(f.end(), {"None", "", "0", "", "", "", "?", "0", "0", ""});
    f.insert(f.end(), {"0", "0", "", "", "", "", ""});            // continuousUpdate .. comboLegsDescrip
    // Each 0 is a count, so no entries follow it. A count above zero would need its entries
    // directly behind it, ahead of the next count.
    f.insert(f.end(), {"0", "0", "0"});                           // combo legs, order combo legs, smart routing params
    // The empty price increment also tells the reader that no further scale fields follow; a
    // positive one would announce them.
    f.insert(f.end(), {kUnsetInt.data(), kUnsetInt.data(), ""});  // scale init/subs level size, price increment
    // Several of these stand for a block that is absent: an empty hedgeType brings no hedge
    // parameter, and an empty algoStrategy no algo parameters.
    f.insert(f.end(), {"", "0", "", "IB", "0", "0", "", "0", "0"});  // hedgeType .. whatIf
    f.push_back(o.status);
    // Initial margin, maintenance margin and equity with loan: older versions take the three once,
    // newer ones as before, change and after, 3 x 3 = 9. All go out as unset.
    const int margin_fields = version >= gate::kWhatIfExtFields ? 9 : 3;
    for (int i = 0; i < margin_fields; ++i) f.push_back(dbl_max);
    // An absent commission is an empty field here, not kUnsetDouble as unset_or would write. The
    // currency below is then left empty too.
    f.push_back(o.commission ? d(*o.commission) : "");
    f.insert(f.end(), {"", "", o.commission ? o.commissionCurrency : "", o.warningText, "0", "0"});
    if (version >= gate::kOrderConditions) {
        // The leading 0 counts the order conditions, so none follow. "None" is the adjusted order
        // type, whose prices are sent all the same, as unset.
        f.insert(f.end(), {"0", "None", dbl_max, dbl_max, dbl_max, dbl_max, dbl_max, dbl_max, "0"});
    }
    // The gates from here on are separate tests, not a chain: a version that passes several gets
    // all of their fields, in this order.
    if (version >= gate::kSoftDollarTier) f.insert(f.end(), {"", "", ""});
    if (version >= gate::kCashQty) f.push_back("0");
    if (version >= gate::kAutoPriceForHedge) f.push_back("1");
    if (version >= gate::kOrderContainer) f.push_back("0");
    if (version >= gate::kDPegOrders) f.push_back("0");
    if (version >= gate::kPriceMgmtAlgo) f.push_back("0");
    if (version >= gate::kDuration) f.push_back("");
    if (version >= gate::kPostToAts) f.push_back("");
    if (version >= gate::kAutoCancelParent) f.push_back("0");
    if (version >= gate::kPegBestPegMid) f.insert(f.end(), {"", "", "", "", ""});
    return f;
}

Fields encode_open_order_end() { return {n(kOpenOrderEnd), "1"}; }

Fields encode_order_status(int version, const OrderStatusView& s) {
    Fields f{n(kOrderStatus)};
    // Both layouts come to 12 fields, so the count does not tell them apart. Below kMarketCapPrice
    // the version field pushes the order id to third place; from there on it is second and a field
    // is added at the end.
    if (version < gate::kMarketCapPrice) f.push_back("6");
    f.insert(f.end(), {n(s.orderId), s.status, decimal_text(s.filled), decimal_text(s.remaining), d0(s.avgFillPrice),
                       n(s.permId), "0", d0(s.lastFillPrice), n(s.clientId), ""});
    if (version >= gate::kMarketCapPrice) f.push_back("0");
    return f;
}

Fields encode_exec_details(int version, const ExecutionView& e) {
    Fields f{n(kExecutionData)};
    // The same gate that drops this version field adds the liquidity field near the end.
    if (version < gate::kLastLiquidity) f.push_back("10");
    const auto& c = e.contract;
    f.insert(f.end(), {n(e.reqId), n(e.orderId), n(c.conId), c.symbol, "STK", "", "0.0", "", "", "SMART", "USD",
                       c.symbol, c.tradingClass});
    f.insert(f.end(), {e.execId, e.time, e.acctNumber, e.exchange, e.side, decimal_text(e.shares), d(e.price),
                       n(e.permId), n(e.clientId), "0", decimal_text(e.cumQty), d(e.avgPrice), "", "", ""});
    if (version >= gate::kModelsSupport) f.push_back("");
    if (version >= gate::kLastLiquidity) f.push_back(n(e.lastLiquidity));
    if (version >= gate::kPendingPriceRevision) f.push_back("0");
    return f;
}

// execId ties the report to its execution message; the report itself names no order. The last two
// fields, yield and its redemption date, concern bonds and so are unset and empty.
Fields encode_commission_report(const CommissionView& r) {
    return {n(kCommissionReport),      "1", r.execId, d(r.commission), r.currency, unset_or(r.realizedPNL),
            std::string(kUnsetDouble), ""};
}

// The exchange field holds the primary exchange, where the order and execution messages say SMART.
Fields encode_position(const PositionView& p) {
    const auto& c = p.contract;
    return {n(kPositionData),
            "3",
            p.account,
            n(c.conId),
            c.symbol,
            "STK",
            "",
            "0.0",
            "",
            "",
            c.primaryExchange,
            "USD",
            c.symbol,
            c.tradingClass,
            decimal_text(p.position),
            d(p.avgCost)};
}

Fields encode_position_end() { return {n(kPositionEnd), "1"}; }

Fields encode_account_summary(const SummaryLineView& l) {
    return {n(kAccountSummary), "1", n(l.reqId), l.account, l.tag, l.value, l.currency};
}

// Names the request that is complete, which encode_position_end does not do.
Fields encode_account_summary_end(std::int64_t req_id) { return {n(kAccountSummaryEnd), "1", n(req_id)}; }

Fields encode_tick_price(int version, std::int64_t req_id, int tick_type, double price, double size, int attr_mask) {
    // Older servers know only "can auto-execute", and then only as a mask of exactly 1.
    if (version < gate::kPastLimit) attr_mask &= 1;
    // Mask 7 becomes 1 below kPastLimit, 3 from there up to kPreOpenBidAsk, and stays 7 after
    // that.
    if (version < gate::kPreOpenBidAsk) attr_mask &= 3;
    return {"1", "6", n(req_id), n(tick_type), d(price), decimal_text(size), n(attr_mask)};
}

Fields encode_tick_size(std::int64_t req_id, int tick_type, double size) {
    return {"2", "6", n(req_id), n(tick_type), decimal_text(size)};
}

Fields encode_tick_string(std::int64_t req_id, int tick_type, const std::string& value) {
    return {"46", "6", n(req_id), n(tick_type), value};
}

Fields encode_market_data_type(std::int64_t req_id, int market_data_type) {
    return {"58", "1", n(req_id), n(market_data_type)};
}

// There is no version field after the id, so req_id is the second field here and the third in the
// other tick messages.
Fields encode_tick_req_params(std::int64_t req_id, double min_tick, const std::string& bbo_exchange, int permissions) {
    return {"81", n(req_id), d(min_tick), bbo_exchange, n(permissions)};
}

Fields encode_pnl(int version, const PnlView& p) {
    Fields f{n(kPnl), n(p.reqId), unset_or(p.daily)};
    if (version >= gate::kUnrealizedPnl) f.push_back(unset_or(p.unrealized));
    if (version >= gate::kRealizedPnl) f.push_back(unset_or(p.realized));
    return f;
}

// The value comes after the gated fields, so its place moves with the version: fifth without them,
// seventh with both.
Fields encode_pnl_single(int version, const PnlSingleView& p) {
    Fields f{n(kPnlSingle), n(p.reqId), decimal_text(p.pos), unset_or(p.daily)};
    if (version >= gate::kUnrealizedPnl) f.push_back(unset_or(p.unrealized));
    if (version >= gate::kRealizedPnl) f.push_back(unset_or(p.realized));
    f.push_back(unset_or(p.value));
    return f;
}

Fields encode_symbol_samples(int version, std::int64_t req_id, const std::vector<SymbolSampleView>& samples) {
    Fields f{n(kSymbolSamples), n(req_id), n(static_cast<std::int64_t>(samples.size()))};
    for (const auto& s : samples) {
        // The count at the end must equal the number of types inserted next, as it is how the
        // reader finds the end of this sample.
        f.insert(f.end(), {n(s.conId), s.symbol, s.secType, s.primaryExchange, s.currency,
                           n(static_cast<std::int64_t>(s.derivativeSecTypes.size()))});
        f.insert(f.end(), s.derivativeSecTypes.begin(), s.derivativeSecTypes.end());
        if (version >= gate::kIssuerId) f.insert(f.end(), {s.description, s.issuerId});
    }
    return f;
}

Fields encode_contract_data(int version, const ContractDetailsView& cd) {
    const auto& c = cd.contract;
    Fields f{n(kContractData)};
    if (version < gate::kSizeRules) f.push_back("8");
    f.insert(f.end(), {n(cd.reqId), c.symbol, "STK", "", "0.0", "", "SMART", "USD", c.symbol, c.tradingClass,
                       c.tradingClass, n(c.conId), d(cd.minTick)});
    // Present only between the two gates: kSizeRules removes it again.
    if (version >= gate::kMdSizeMultiplier && version < gate::kSizeRules) f.push_back("1");  // mdSizeMultiplier
    f.insert(f.end(), {"", cd.orderTypes, cd.validExchanges, "1", "0",
                       version >= gate::kEncodeMsgAscii7 ? escape_non_ascii(cd.longName) : cd.longName,
                       c.primaryExchange, "", "", "", "", cd.timeZoneId, cd.tradingHours, cd.liquidHours, "", ""});
    // The 1 is the number of tag and value pairs that follow, here the ISIN alone.
    f.insert(f.end(), {"1", "ISIN", cd.isin});
    if (version >= gate::kAggGroup) f.push_back("1");
    if (version >= gate::kUnderlyingInfo) f.insert(f.end(), {"", ""});
    if (version >= gate::kMarketRules) f.push_back(cd.marketRuleIds);
    if (version >= gate::kRealExpirationDate) f.push_back("");
    if (version >= gate::kStockType) f.push_back("COMMON");
    // Equality is meant: at this one version the size increment goes out alone, while from
    // kSizeRules on it is the second of the three sizes below.
    if (version == gate::kFractionalSizes) f.push_back(decimal_text(cd.sizeIncrement));  // sizeMinTick
    if (version >= gate::kSizeRules) {
        f.insert(f.end(),
                 {decimal_text(cd.minSize), decimal_text(cd.sizeIncrement), decimal_text(cd.suggestedSizeIncrement)});
    }
    return f;
}

Fields encode_contract_data_end(std::int64_t req_id) { return {n(kContractDataEnd), "1", n(req_id)}; }

std::string escape_non_ascii(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    const auto unit = [&](std::uint32_t u) {
        out += "\\u";
        // Writes four hex digits, highest first. u must fit in 16 bits, as anything above them
        // would be lost.
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(u >> shift) & 0xF]);
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // The lead byte gives the length. 0x80 to 0xBF can only continue a character, so at the
        // start of one it yields 0 and fails the next test.
        const int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        std::uint32_t cp = len == 4 ? b & 0x07 : len == 3 ? b & 0x0F : b & 0x1F;
        // A sequence cut short by the end of the text fails here, before the loop could read past
        // it.
        bool ok = len > 0 && i + static_cast<std::size_t>(len) <= text.size();
        for (int k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            ok = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            unit(0xFFFD);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
        i += static_cast<std::size_t>(len);
    }
    return out;
}

}  // namespace ambrel::twsim
