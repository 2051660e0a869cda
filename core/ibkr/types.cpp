#include "core/ibkr/types.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <utility>

#include "core/tws/wire.hpp"
#include "core/util/debug_format.hpp"

namespace ambrel::ibkr {

namespace {

std::string order_type_word(const std::string& type) {
    if (type == "MKT") return "MARKET";
    if (type == "LMT") return "LIMIT";
    if (type == "STP") return "STOP";
    if (type == "STP LMT") return "STOP_LIMIT";
    return type;
}

std::string tif_word(const std::string& tif) {
    if (tif == "GTC" || tif == "IOC" || tif == "GTD") return tif;
    return "DAY";
}

// TWS writes 0 as the limit price of every order type that has none (a market order's
// openOrder carries lmtPrice 0.0). Shown as a price, that 0 reads as a limit at zero, so for
// those types it means "no limit price"; the limit types keep whatever TWS sent.
std::optional<double> limit_price_of(const tws::OpenOrder& record) {
    const bool limit_type = record.orderType == "LMT" || record.orderType == "STP LMT";
    if (!limit_type && record.lmtPrice == 0.0) return std::nullopt;
    return record.lmtPrice;
}

std::optional<double> value_of(const std::map<std::string, double>& values, const char* tag) {
    if (auto it = values.find(tag); it != values.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> non_empty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The parts of TWS's trading hours text, re-joined so that they read as a list. Even an
// empty text is one (empty) part.
std::string trading_hours_of(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t semi = text.find(';', start);
        if (start > 0) out += "; ";
        out += text.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    return out;
}

}  // namespace

Account account_from_ibkr(const std::string& account_id) {
    Account account;
    account.id = account_id;
    account.accountCode = account_id;
    account.currency = "USD";
    account.paperMoney = account_id.starts_with("DU");
    return account;
}

std::string normalize_order_status(std::string_view status) {
    if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted") return "PENDING";
    if (status == "Submitted") return "WORKING";
    if (status == "Filled") return "FILLED";
    if (status == "Cancelled" || status == "ApiCancelled") return "CANCELLED";
    if (status == "Inactive") return "REJECTED";
    std::string upper(status);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

Order order_from_ibkr(const tws::OpenOrder& record, const std::optional<tws::OrderStatus>& status) {
    const long long perm = record.permId > 0 ? record.permId : (status ? status->permId : 0);
    return order_from_ibkr(record, status,
                           perm > 0 ? std::to_string(perm) : fmt::format("{}/{}", record.clientId, record.orderId));
}

Order order_from_ibkr(const tws::OpenOrder& record, const std::optional<tws::OrderStatus>& status,
                      const std::string& key) {
    Order order;
    order.account = record.account;
    order.orderId = key;
    order.clientOrderId = std::to_string(record.orderId);
    order.type = order_type_word(record.orderType);
    order.instrument = record.contract.symbol;
    order.status = normalize_order_status(status ? status->status : record.orderState.status);
    order.side = record.action == "BUY" ? "BUY" : "SELL";
    order.tif = tif_word(record.tif);
    order.orderChainId = key;
    order.quantity = record.totalQuantity;
    order.limitPrice = limit_price_of(record);
    if (status) {
        if (status->avgFillPrice > 0) order.averagePrice = status->avgFillPrice;
        order.filledQuantity = status->filled;
        order.remainingQuantity = status->remaining;
    }
    order.timeInForce = order.tif;
    return order;
}

void mark_placed_by(Order& order, const tws::OpenOrder& record, int own_client_id) {
    if (record.clientId == own_client_id) return;
    order.placedBy = record.clientId == 0 ? std::string("TWS") : fmt::format("API client {}", record.clientId);
}

OrderNoticeKind order_notice_kind(int code) {
    switch (code) {
        case 10147:  // the order to cancel is not found
        case 10148:  // the order cannot be cancelled in its state
        case 161:    // cancel attempted when the order is not in a cancellable state
            return OrderNoticeKind::CancelRefused;
        case 202:  // order cancelled: the status says so too
            return OrderNoticeKind::Confirmation;
        case 399:    // order message: a warning, the order goes on
        case 404:    // shares for a short sale not available yet: the order is held
        case 165:    // historical market data service query message
        case 492:    // a notice about the market data of the contract
        case 10167:  // delayed market data shown
            return OrderNoticeKind::Information;
        default:
            // Farm and connection notices (2100 to 2199) are information; anything else said
            // of an order refused it.
            return code >= 2100 && code < 2200 ? OrderNoticeKind::Information : OrderNoticeKind::Rejected;
    }
}

Order rejected_order(Order order, const std::string& reason) {
    order.status = "REJECTED";
    order.rejectReason = reason;
    order.remainingQuantity = 0.0;
    return order;
}

Position position_from_ibkr(const tws::Position& position) {
    Position out;
    const std::string con_id = std::to_string(position.contract.conId);
    out.uid = fmt::format("{}-{}", position.account, con_id);
    out.accountId = position.account;
    out.positionKey = PositionKey{con_id, position.contract.symbol};
    out.quantity = position.position;
    if (position.position && position.avgCost) out.cost = std::abs(*position.position) * *position.avgCost;
    out.costBasis = position.avgCost;
    out.symbol = position.contract.symbol;
    return out;
}

PositionPnl position_pnl_from_ibkr(const tws::Contract& contract, const tws::PnlSingle& pnl) {
    const auto finite = [](const std::optional<double>& v) {
        return v && std::isfinite(*v) ? v : std::optional<double>();
    };
    PositionPnl out;
    out.instrumentId = std::to_string(contract.conId);
    out.quantity = finite(pnl.pos);
    out.dailyPl = finite(pnl.dailyPnL);
    out.unrealizedPl = finite(pnl.unrealizedPnL);
    out.realizedPl = finite(pnl.realizedPnL);
    out.marketValue = finite(pnl.value);
    double multiplier = 1.0;
    if (const auto m = tws::parse_double(contract.multiplier); m && std::isfinite(*m) && *m > 0) multiplier = *m;
    if (out.marketValue && out.quantity && *out.quantity != 0) {
        out.price = finite(*out.marketValue / (*out.quantity * multiplier));
    }
    return out;
}

std::optional<AccountMetrics> metrics_from_summary(const std::map<std::string, double>& values) {
    if (values.empty()) return std::nullopt;
    AccountMetrics m;
    m.availableFunds = value_of(values, "AvailableFunds");
    m.openPl = value_of(values, "UnrealizedPnL");
    m.equity = value_of(values, "EquityWithLoanValue");
    m.initialMargin = value_of(values, "InitMarginReq");
    m.maintenanceMargin = value_of(values, "MaintMarginReq");
    m.netLiquidation = value_of(values, "NetLiquidation");
    m.cashWithoutLoan = value_of(values, "TotalCashValue");
    m.stockBuyingPower = value_of(values, "BuyingPower");
    m.dayClosedPl = value_of(values, "RealizedPnL");
    return m;
}

std::string security_type_word(std::string_view code) {
    static constexpr std::pair<std::string_view, std::string_view> words[] = {
        {"STK", "Stock"},      {"OPT", "Option"},      {"FUT", "Future"},    {"IND", "Index"}, {"FOP", "FuturesOption"},
        {"CASH", "ForexPair"}, {"BAG", "Spread"},      {"WAR", "Warrant"},   {"BOND", "Bond"}, {"CMDTY", "Commodity"},
        {"NEWS", "News"},      {"FUND", "MutualFund"}, {"CRYPTO", "Crypto"}, {"CFD", "CFD"},
    };
    for (const auto& [c, word] : words) {
        if (c == code) return std::string(word);
    }
    return fmt::format("Other({})", dbg::quote_text(code));
}

SymbolSuggest suggest_from_ibkr(const tws::ContractDescription& description) {
    SymbolSuggest s;
    s.id = std::to_string(description.contract.conId);
    s.name = description.contract.symbol;
    s.description = non_empty(description.description);
    s.type = security_type_word(description.contract.secType);
    return s;
}

Instrument instrument_from_ibkr(const tws::ContractDetails& details) {
    const tws::Contract& c = details.contract;
    Instrument i;
    i.id = std::to_string(c.conId);
    i.symbol = c.symbol;
    // Contract details carry no description of their own (only symbol search answers do),
    // so the long name describes the instrument.
    i.description = details.longName;
    i.type = security_type_word(c.secType);
    i.currency = c.currency;
    if (details.minTick > 0) i.priceIncrement = details.minTick;
    if (!c.multiplier.empty()) i.multiplier = tws::parse_double(c.multiplier);
    i.tradingHours = trading_hours_of(details.tradingHours);
    return i;
}

tws::Contract stock_contract(const std::string& symbol) {
    tws::Contract c;
    c.symbol = symbol;
    c.secType = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

namespace {

// Which member of a quote a tick type fills, live or delayed.
struct TickField {
    int live;
    int delayed;
    std::optional<double> PriceQuote::*member;
};

constexpr TickField kPriceTicks[] = {{tws::tick::bid, tws::tick::delayed_bid, &PriceQuote::bid},
                                     {tws::tick::ask, tws::tick::delayed_ask, &PriceQuote::ask},
                                     {tws::tick::last, tws::tick::delayed_last, &PriceQuote::last}};
constexpr TickField kSizeTicks[] = {{tws::tick::bid_size, tws::tick::delayed_bid_size, &PriceQuote::bidSize},
                                    {tws::tick::ask_size, tws::tick::delayed_ask_size, &PriceQuote::askSize},
                                    {tws::tick::last_size, tws::tick::delayed_last_size, &PriceQuote::lastSize}};

// Where a tick type stands in a table (bid, ask, last), and whether the tick is a delayed one.
struct TickAt {
    std::size_t index;
    bool delayed;
};
std::optional<TickAt> tick_at(const TickField (&table)[3], int type) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (type == table[i].live) return TickAt{i, false};
        if (type == table[i].delayed) return TickAt{i, true};
    }
    return std::nullopt;
}

std::optional<double> usable_size(const std::optional<double>& size) {
    if (!size || !std::isfinite(*size) || *size < 0) return std::nullopt;
    return size;
}

}  // namespace

std::optional<PriceQuote> quote_from_tick(const std::string& symbol, const tws::MarketDataEvent& event) {
    PriceQuote q;
    q.symbol = symbol;
    bool says = false;
    if (const auto* p = std::get_if<tws::TickPrice>(&event)) {
        const auto at = tick_at(kPriceTicks, p->tickType);
        if (!at || !std::isfinite(p->price) || p->price <= 0) return std::nullopt;
        q.*(kPriceTicks[at->index].member) = p->price;
        // The size that goes with the price, where TWS sends one.
        if (const auto size = usable_size(p->size)) q.*(kSizeTicks[at->index].member) = size;
        q.delayed = at->delayed;
        says = true;
    } else if (const auto* s = std::get_if<tws::TickSize>(&event)) {
        const auto at = tick_at(kSizeTicks, s->tickType);
        const auto size = usable_size(s->size);
        if (!at || !size) return std::nullopt;
        q.*(kSizeTicks[at->index].member) = size;
        says = true;
    } else if (const auto* t = std::get_if<tws::TickString>(&event)) {
        if (t->tickType != tws::tick::last_timestamp && t->tickType != tws::tick::delayed_last_timestamp) {
            return std::nullopt;
        }
        long long seconds = 0;
        const auto [end, ec] = std::from_chars(t->value.data(), t->value.data() + t->value.size(), seconds);
        // Seconds of a plausible date: anything else is no time.
        if (ec != std::errc() || end != t->value.data() + t->value.size() || seconds <= 0 || seconds > 32'503'680'000) {
            return std::nullopt;
        }
        q.time = static_cast<std::int64_t>(seconds) * 1000;
        says = true;
    } else if (const auto* m = std::get_if<tws::MarketDataType>(&event)) {
        const int type = m->marketDataType;
        q.delayed = type == tws::market_data_type::delayed || type == tws::market_data_type::delayed_frozen;
        q.frozen = type == tws::market_data_type::frozen || type == tws::market_data_type::delayed_frozen;
        says = true;
    } else if (const auto* n = std::get_if<tws::Notice>(&event)) {
        q.note = fmt::format("{} ({})", n->message, n->code);
        says = true;
    }
    if (!says) return std::nullopt;
    return q;
}

}  // namespace ambrel::ibkr
