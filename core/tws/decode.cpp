/*
 * Turns one TWS payload into a typed Incoming message. decode() splits the payload into fields,
 * reads the message id and passes the same FieldReader to decode_body(), which picks the function
 * for that id. Those functions read in wire order, so the order of their statements is the
 * protocol: a read added or dropped shifts the ones after it. Single reads go unchecked; the
 * reader holds on to a fault, and decode() tests for it once the body is done. Fields that came or
 * went over time are gated on the negotiated server version or on a version number inside the
 * message.
 */
#include "core/tws/decode.hpp"

#include <fmt/format.h>

#include "core/tws/versions.hpp"

namespace ambrel::tws {

namespace {

// Empty pieces are dropped, so a trailing comma adds no blank account: for "DU1,DU2," the last
// pass starts at 8, the text's size, finds no comma and adds nothing. Empty text gives an empty
// list.
std::vector<std::string> split_accounts(std::string_view text) {
    std::vector<std::string> accounts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        if (comma > start) accounts.emplace_back(text.substr(start, comma - start));
        // After the last piece comma equals text.size(), so start becomes size + 1 and ends the
        // loop.
        start = comma + 1;
    }
    return accounts;
}

// The value stays text and is not parsed here, so a tag whose value is not a number does not fault
// the message.
in::AccountSummary account_summary(FieldReader& r) {
    r.skip();  // msg version
    in::AccountSummary m;
    m.line.reqId = r.int32();
    m.line.account = r.str();
    m.line.tag = r.str();
    m.line.value = r.str();
    m.line.currency = r.str();
    return m;
}

// Gated on the message's own version, not the server's, which is why the version is kept here
// while other decoders skip it. A version 2 message has a tradingClass but leaves avgCost unset.
in::PositionData position(FieldReader& r) {
    const int version = r.int32();
    in::PositionData m;
    Position& p = m.position;
    p.account = r.str();
    read_contract(r, p.contract);
    if (version >= 2) p.contract.tradingClass = r.str();
    p.position = r.decimal();
    if (version >= 3) p.avgCost = r.opt_double();
    return m;
}

// One threshold both drops the leading version field and adds mktCapPrice at the end, so either
// form has 11 fields after the id. The count alone cannot tell them apart; sv must be the
// negotiated version.
in::OrderStatusData order_status(FieldReader& r, int sv) {
    if (sv < version::market_cap_price) r.skip();  // msg version
    in::OrderStatusData m;
    OrderStatus& s = m.status;
    s.orderId = r.int32();
    s.status = r.str();
    s.filled = r.decimal();
    s.remaining = r.decimal();
    s.avgFillPrice = r.dbl();
    s.permId = r.int64();
    s.parentId = r.int32();
    s.lastFillPrice = r.dbl();
    s.clientId = r.int32();
    s.whyHeld = r.str();
    if (sv >= version::market_cap_price) s.mktCapPrice = r.opt_double();
    return m;
}

// Two kinds of gate meet here: v, the message's own version, for the older fields, and sv for the
// newer ones at the end. A version 8 message, for example, has reqId, cumQty, avgPrice and
// orderRef, but no multiplier, tradingClass or evRule. From last_liquidity on v is fixed at 10,
// which opens each v gate.
in::ExecDetails exec_details(FieldReader& r, int sv) {
    // Without a msg version field the server writes every field the old versions gated.
    const int v = sv < version::last_liquidity ? r.int32() : 10;
    in::ExecDetails m;
    Execution& e = m.execution;
    // -1 marks a message too old to say which request it answers.
    e.reqId = v >= 7 ? r.int32() : -1;
    e.orderId = r.int32();
    // The multiplier sits in the middle of the contract, so the gate has to go into
    // read_contract() and cannot be applied afterwards.
    read_contract(r, e.contract, v >= 9);
    if (v >= 10) e.contract.tradingClass = r.str();
    e.execId = r.str();
    e.time = r.str();
    e.acctNumber = r.str();
    e.exchange = r.str();
    e.side = r.str();
    e.shares = r.decimal();
    e.price = r.dbl();
    e.permId = r.int64();
    e.clientId = r.int32();
    e.liquidation = r.int32();
    if (v >= 6) {
        e.cumQty = r.decimal();
        e.avgPrice = r.dbl();
    }
    if (v >= 8) e.orderRef = r.str();
    if (v >= 9) {
        e.evRule = r.str();
        e.evMultiplier = r.opt_double();
    }
    if (sv >= version::models_support) e.modelCode = r.str();
    if (sv >= version::last_liquidity) e.lastLiquidity = r.opt_int32();
    if (sv >= version::pending_price_revision) e.pendingPriceRevision = r.boolean();
    return m;
}

in::CommissionReportData commission_report(FieldReader& r) {
    r.skip();  // msg version
    in::CommissionReportData m;
    CommissionReport& c = m.report;
    c.execId = r.str();
    c.commission = r.opt_double();
    c.currency = r.str();
    c.realizedPNL = r.opt_double();
    c.yield = r.opt_double();
    c.yieldRedemptionDate = r.opt_int32();
    return m;
}

// Unlike most decoders here, this one has no msg version to skip; a skip would swallow reqId.
in::PnlData pnl(FieldReader& r, int sv) {
    in::PnlData m;
    m.pnl.reqId = r.int32();
    m.pnl.dailyPnL = r.opt_double();
    if (sv >= version::unrealized_pnl) m.pnl.unrealizedPnL = r.opt_double();
    if (sv >= version::realized_pnl) m.pnl.realizedPnL = r.opt_double();
    return m;
}

in::PnlSingleData pnl_single(FieldReader& r, int sv) {
    in::PnlSingleData m;
    m.pnl.reqId = r.int32();
    m.pnl.pos = r.decimal();
    m.pnl.dailyPnL = r.opt_double();
    if (sv >= version::unrealized_pnl) m.pnl.unrealizedPnL = r.opt_double();
    if (sv >= version::realized_pnl) m.pnl.realizedPnL = r.opt_double();
    // value comes after the gated fields, so its place moves: fourth after the id on a server
    // without them, sixth on one with both. Reading it earlier would mix it up with unrealizedPnL.
    m.pnl.value = r.opt_double();
    return m;
}

TickPrice tick_price(FieldReader& r, int sv) {
    r.skip();  // msg version
    TickPrice t;
    t.reqId = r.int32();
    t.tickType = r.int32();
    t.price = r.dbl();
    t.size = r.decimal();
    // A mask left blank counts as no attributes set.
    const int mask = r.opt_int32().value_or(0);
    // Older servers know one attribute, and a mask of 1 is all it can say.
    if (sv < version::past_limit) {
        // Compared as a whole, not tested bit by bit: a mask of 3 from such a server gives 0, not
        // can_auto_execute.
        t.attrMask = mask == 1 ? tick_attrib::can_auto_execute : 0;
    } else if (sv < version::pre_open_bid_ask) {
        // Bits the negotiated version does not define are masked off, so callers do not see an
        // attribute the server could not have meant.
        t.attrMask = mask & (tick_attrib::can_auto_execute | tick_attrib::past_limit);
    } else {
        t.attrMask = mask & (tick_attrib::can_auto_execute | tick_attrib::past_limit | tick_attrib::pre_open);
    }
    return t;
}

TickSize tick_size(FieldReader& r) {
    r.skip();  // msg version
    TickSize t;
    t.reqId = r.int32();
    t.tickType = r.int32();
    t.size = r.decimal();
    return t;
}

TickString tick_string(FieldReader& r) {
    r.skip();  // msg version
    TickString t;
    t.reqId = r.int32();
    t.tickType = r.int32();
    t.value = r.str();
    return t;
}

TickGeneric tick_generic(FieldReader& r) {
    r.skip();  // msg version
    TickGeneric t;
    t.reqId = r.int32();
    t.tickType = r.int32();
    t.value = r.dbl();
    return t;
}

MarketDataType market_data_type(FieldReader& r) {
    r.skip();  // msg version
    MarketDataType t;
    t.reqId = r.int32();
    t.marketDataType = r.int32();
    return t;
}

// The only market-data message without a msg version field.
TickReqParams tick_req_params(FieldReader& r) {
    TickReqParams t;
    t.reqId = r.int32();
    t.minTick = r.dbl();
    t.bboExchange = r.str();
    t.snapshotPermissions = r.int32();
    return t;
}

in::SymbolSamples symbol_samples(FieldReader& r, int sv) {
    in::SymbolSamples m;
    m.reqId = r.int32();
    const int count = r.int32();
    // A count larger than the fields left is a corrupt message, not a reason to reserve.
    for (int i = 0; i < count && r.ok(); ++i) {
        ContractDescription d;
        d.contract.conId = r.int32();
        d.contract.symbol = r.str();
        d.contract.secType = r.str();
        d.contract.primaryExchange = r.str();
        d.contract.currency = r.str();
        const int derivatives = r.int32();
        // The inner loop needs its own ok() test, since a bad derivatives count could otherwise
        // keep pushing strings long after the fields ran out.
        for (int j = 0; j < derivatives && r.ok(); ++j) d.derivativeSecTypes.push_back(r.str());
        if (sv >= version::bond_issuerid) {
            d.description = r.str();
            d.issuerId = r.str();
        }
        // A description cut short by a fault is dropped, not stored half filled; decode() then
        // rejects the whole message.
        if (r.ok()) m.descriptions.push_back(std::move(d));
    }
    return m;
}

// Reads the contract field by field because the layout differs from read_contract(): symbol comes
// first and conId follows tradingClass.
in::ContractData contract_data(FieldReader& r, int sv) {
    if (sv < version::size_rules) r.skip();  // msg version
    in::ContractData m;
    m.reqId = r.int32();
    ContractDetails& d = m.details;
    d.contract.symbol = r.str();
    d.contract.secType = r.str();
    d.contract.lastTradeDateOrContractMonth = r.str();
    d.contract.strike = r.dbl();
    d.contract.right = r.str();
    d.contract.exchange = r.str();
    d.contract.currency = r.str();
    d.contract.localSymbol = r.str();
    d.marketName = r.str();
    d.contract.tradingClass = r.str();
    d.contract.conId = r.int32();
    d.minTick = r.dbl();
    // This field exists in a window of versions, from md_size_multiplier up to but not including
    // size_rules. It is skipped, not ignored, so that multiplier is read from the right place.
    if (sv >= version::md_size_multiplier && sv < version::size_rules) r.skip();  // mdSizeMultiplier
    d.contract.multiplier = r.str();
    d.orderTypes = r.str();
    d.validExchanges = r.str();
    d.priceMagnifier = r.int32();
    d.underConId = r.int32();
    d.longName = sv >= version::encode_msg_ascii7 ? r.unescaped() : r.str();
    d.contract.primaryExchange = r.str();
    d.contractMonth = r.str();
    d.industry = r.str();
    d.category = r.str();
    d.subcategory = r.str();
    d.timeZoneId = r.str();
    d.tradingHours = r.str();
    d.liquidHours = r.str();
    d.evRule = r.str();
    d.evMultiplier = r.opt_double();
    const int ids = r.int32();
    for (int i = 0; i < ids && r.ok(); ++i) {
        // Named locals fix the order of the two reads. C++ leaves the evaluation order of function
        // arguments open, so two r.str() calls inside emplace_back() could swap tag and value.
        std::string tag = r.str();
        std::string value = r.str();
        d.secIdList.emplace_back(std::move(tag), std::move(value));
    }
    if (sv >= version::agg_group) r.skip();  // aggGroup
    if (sv >= version::underlying_info) {
        d.underSymbol = r.str();
        d.underSecType = r.str();
    }
    if (sv >= version::market_rules) d.marketRuleIds = r.str();
    if (sv >= version::real_expiration_date) d.realExpirationDate = r.str();
    if (sv >= version::stock_type) d.stockType = r.str();
    // Tested with == because size_rules replaces this one field with the three below; a >= here
    // would eat minSize on newer servers.
    if (sv == version::fractional_size_support) r.skip();  // sizeMinTick, only ever at 163
    if (sv >= version::size_rules) {
        d.minSize = r.decimal();
        d.sizeIncrement = r.decimal();
        d.suggestedSizeIncrement = r.decimal();
    }
    return m;
}

in::ErrorData error(FieldReader& r, int sv) {
    r.skip();  // msg version
    in::ErrorData m;
    m.notice.id = r.int32();
    m.notice.code = r.int32();
    // Both texts follow the same escaping rule, so it is decided once.
    const bool escaped = sv >= version::encode_msg_ascii7;
    m.notice.message = escaped ? r.unescaped() : r.str();
    if (sv >= version::advanced_order_reject) {
        m.notice.advancedOrderRejectJson = escaped ? r.unescaped() : r.str();
    }
    return m;
}

// Reads the fields after the id. It does not report faults: on a short message it still returns a
// partly filled value, which decode() must discard by checking the reader. A new message needs its
// in_id constant and a case here, or it ends up as Unknown.
Incoming decode_body(int id, FieldReader& r, int sv) {
    switch (id) {
        case in_id::next_valid_id:
            r.skip();
            return in::NextValidId{r.int32()};
        case in_id::managed_accounts:
            r.skip();
            return in::ManagedAccounts{split_accounts(r.str())};
        case in_id::current_time:
            r.skip();
            return in::CurrentTime{r.int64()};
        case in_id::account_summary:
            return account_summary(r);
        case in_id::account_summary_end:
            r.skip();
            return in::AccountSummaryEnd{r.int32()};
        case in_id::position:
            return position(r);
        case in_id::position_end:
            // Nothing in the end marker is kept, but the skip still counts the version field as
            // consumed and faults a message that lacks it.
            r.skip();
            return in::PositionEnd{};
        // The braces give m its own scope; without them the later case labels would jump past its
        // initialization, which does not compile.
        case in_id::open_order: {
            in::OpenOrderData m;
            decode_open_order(r, sv, m.order);
            return m;
        }
        case in_id::open_order_end:
            r.skip();
            return in::OpenOrderEnd{};
        case in_id::order_status:
            return order_status(r, sv);
        case in_id::exec_details:
            return exec_details(r, sv);
        case in_id::commission_report:
            return commission_report(r);
        case in_id::pnl:
            return pnl(r, sv);
        case in_id::pnl_single:
            return pnl_single(r, sv);
        case in_id::tick_price:
            return tick_price(r, sv);
        case in_id::tick_size:
            return tick_size(r);
        case in_id::tick_string:
            return tick_string(r);
        case in_id::tick_generic:
            return tick_generic(r);
        case in_id::market_data_type:
            return market_data_type(r);
        case in_id::tick_req_params:
            return tick_req_params(r);
        case in_id::symbol_samples:
            return symbol_samples(r, sv);
        case in_id::contract_data:
            return contract_data(r, sv);
        case in_id::contract_data_end:
            r.skip();
            return in::ContractDataEnd{r.int32()};
        case in_id::error:
            return error(r, sv);
        default:
            // The remaining fields are left unread, as their layout is not known.
            return in::Unknown{id};
    }
}

}  // namespace

// Shared by several messages, so a change to the order here changes them all. With with_multiplier
// false the field is not consumed, and c.multiplier keeps the value it had.
void read_contract(FieldReader& r, Contract& c, bool with_multiplier) {
    c.conId = r.int32();
    c.symbol = r.str();
    c.secType = r.str();
    c.lastTradeDateOrContractMonth = r.str();
    c.strike = r.dbl();
    c.right = r.str();
    if (with_multiplier) c.multiplier = r.str();
    c.exchange = r.str();
    c.currency = r.str();
    c.localSymbol = r.str();
}

Result<Decoded> decode(std::string_view payload, int server_version) {
    FieldReader reader(split_fields(payload));
    if (reader.at_end()) return std::unexpected(Error::io("empty message"));
    const int id = reader.int32();
    // Checked before the dispatch, so that a malformed id is reported as such and does not select
    // a case.
    if (!reader.ok()) return std::unexpected(Error::io(fmt::format("bad message id: {}", reader.fault())));
    // fields_used starts at 0 and is set below, once it is known which count applies.
    Decoded decoded{decode_body(id, reader, server_version), 0, reader.size()};
    if (std::holds_alternative<in::Unknown>(decoded.message)) {
        // An unknown message counts as fully used, so its unread fields do not look like a decoder
        // that fell behind the server.
        decoded.fields_used = reader.size();
        return decoded;
    }
    // The one check for all reads in decode_body(); the partly filled message is dropped here and
    // the error names the id.
    if (!reader.ok()) {
        return std::unexpected(Error::io(fmt::format("message {}: {}", id, reader.fault())));
    }
    // May be less than field_count when a newer server appends fields; that is no error.
    decoded.fields_used = reader.consumed();
    return decoded;
}

}  // namespace ambrel::tws
