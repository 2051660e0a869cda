#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// Records of the TWS API messages this client speaks. Members keep the protocol's own
// spelling so that code and wire read alike; unset numbers are empty optionals.
namespace ambrel::tws {

struct Contract {
    int conId = 0;
    std::string symbol;
    std::string secType;
    std::string lastTradeDateOrContractMonth;
    double strike = 0;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primaryExchange;
    std::string currency;
    std::string localSymbol;
    std::string tradingClass;
};

// The attributes an order of ours sets; every other attribute goes out at its default.
struct Order {
    std::string action;  // BUY, SELL
    double totalQuantity = 0;
    std::string orderType;  // MKT, LMT
    std::optional<double> lmtPrice;
    std::optional<double> auxPrice;
    std::string tif;  // DAY, GTC, IOC
    std::string account;
    std::string orderRef;
    bool outsideRth = false;
    bool transmit = true;
};

struct OrderState {
    std::string status;
    std::optional<double> commission;
    std::string commissionCurrency;
    std::string warningText;
};

// What an openOrder message tells about one order (the decoded part of it).
struct OpenOrder {
    int orderId = 0;
    Contract contract;
    std::string action;
    std::optional<double> totalQuantity;
    std::string orderType;
    std::optional<double> lmtPrice;
    std::optional<double> auxPrice;
    std::string tif;
    std::string account;
    std::string orderRef;
    int clientId = 0;
    long long permId = 0;
    int parentId = 0;
    OrderState orderState;
};

struct OrderStatus {
    int orderId = 0;
    std::string status;
    std::optional<double> filled;
    std::optional<double> remaining;
    double avgFillPrice = 0;
    long long permId = 0;
    int parentId = 0;
    double lastFillPrice = 0;
    int clientId = 0;
    std::string whyHeld;
    std::optional<double> mktCapPrice;
};

struct Execution {
    int reqId = -1;
    int orderId = 0;
    Contract contract;
    std::string execId;
    std::string time;
    std::string acctNumber;
    std::string exchange;
    std::string side;
    std::optional<double> shares;
    double price = 0;
    long long permId = 0;
    int clientId = 0;
    int liquidation = 0;
    std::optional<double> cumQty;
    double avgPrice = 0;
    std::string orderRef;
    std::string evRule;
    std::optional<double> evMultiplier;
    std::string modelCode;
    std::optional<int> lastLiquidity;
    bool pendingPriceRevision = false;
};

struct CommissionReport {
    std::string execId;
    std::optional<double> commission;
    std::string currency;
    std::optional<double> realizedPNL;
    std::optional<double> yield;
    std::optional<int> yieldRedemptionDate;
};

// Errors, warnings and notices share one message. `id` is -1 for the session, a request
// id, or an order id.
struct Notice {
    int id = -1;
    int code = 0;
    std::string message;
    std::string advancedOrderRejectJson;
};

struct AccountSummaryLine {
    int reqId = 0;
    std::string account;
    std::string tag;
    std::string value;
    std::string currency;
};

struct Position {
    std::string account;
    Contract contract;
    std::optional<double> position;
    std::optional<double> avgCost;
};

struct Pnl {
    int reqId = 0;
    std::optional<double> dailyPnL;
    std::optional<double> unrealizedPnL;  // servers from 129 on
    std::optional<double> realizedPnL;    // servers from 135 on
};

// One position's P&L: its size, the day's, unrealized and realized P&L, and what it is worth.
struct PnlSingle {
    int reqId = 0;
    std::optional<double> pos;
    std::optional<double> dailyPnL;
    std::optional<double> unrealizedPnL;  // servers from 129 on
    std::optional<double> realizedPnL;    // servers from 135 on
    std::optional<double> value;
};

// Tick types of a market-data line, live and delayed.
namespace tick {
inline constexpr int bid_size = 0;
inline constexpr int bid = 1;
inline constexpr int ask = 2;
inline constexpr int ask_size = 3;
inline constexpr int last = 4;
inline constexpr int last_size = 5;
inline constexpr int last_timestamp = 45;
inline constexpr int delayed_bid = 66;
inline constexpr int delayed_ask = 67;
inline constexpr int delayed_last = 68;
inline constexpr int delayed_bid_size = 69;
inline constexpr int delayed_ask_size = 70;
inline constexpr int delayed_last_size = 71;
inline constexpr int delayed_last_timestamp = 88;
}  // namespace tick

// What reqMarketDataType asks for, and what marketDataType says a line gets.
namespace market_data_type {
inline constexpr int live = 1;
inline constexpr int frozen = 2;
inline constexpr int delayed = 3;
inline constexpr int delayed_frozen = 4;
}  // namespace market_data_type

// The bits of tickPrice's attribute mask (the last two only from the servers that send them).
namespace tick_attrib {
inline constexpr int can_auto_execute = 1;
inline constexpr int past_limit = 2;
inline constexpr int pre_open = 4;
}  // namespace tick_attrib

// A price of a market-data line; -1 with a size of 0 means TWS has none.
struct TickPrice {
    int reqId = 0;
    int tickType = 0;
    double price = 0;
    std::optional<double> size;
    int attrMask = 0;
};
struct TickSize {
    int reqId = 0;
    int tickType = 0;
    std::optional<double> size;
};
struct TickString {
    int reqId = 0;
    int tickType = 0;
    std::string value;
};
struct TickGeneric {
    int reqId = 0;
    int tickType = 0;
    double value = 0;
};
// Which kind of data the line gets (live, frozen, delayed, delayed frozen).
struct MarketDataType {
    int reqId = 0;
    int marketDataType = 0;
};
struct TickReqParams {
    int reqId = 0;
    double minTick = 0;
    std::string bboExchange;
    int snapshotPermissions = 0;
};

struct ContractDescription {
    Contract contract;
    std::vector<std::string> derivativeSecTypes;
    std::string description;  // servers from 176 on
    std::string issuerId;     // servers from 176 on
};

struct ContractDetails {
    Contract contract;
    std::string marketName;
    double minTick = 0;
    std::string orderTypes;
    std::string validExchanges;
    int priceMagnifier = 0;
    int underConId = 0;
    std::string longName;
    std::string contractMonth;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string timeZoneId;
    std::string tradingHours;
    std::string liquidHours;
    std::string evRule;
    std::optional<double> evMultiplier;
    std::vector<std::pair<std::string, std::string>> secIdList;
    std::string underSymbol;
    std::string underSecType;
    std::string marketRuleIds;
    std::string realExpirationDate;
    std::string stockType;
    std::optional<double> minSize;
    std::optional<double> sizeIncrement;
    std::optional<double> suggestedSizeIncrement;
};

namespace in {

struct NextValidId {
    int orderId = 0;
};
struct ManagedAccounts {
    std::vector<std::string> accounts;
};
struct CurrentTime {
    long long time = 0;
};
struct AccountSummary {
    AccountSummaryLine line;
};
struct AccountSummaryEnd {
    int reqId = 0;
};
struct PositionData {
    Position position;
};
struct PositionEnd {};
struct OpenOrderData {
    OpenOrder order;
};
struct OpenOrderEnd {};
struct OrderStatusData {
    OrderStatus status;
};
struct ExecDetails {
    Execution execution;
};
struct CommissionReportData {
    CommissionReport report;
};
struct PnlData {
    Pnl pnl;
};
struct PnlSingleData {
    PnlSingle pnl;
};
struct SymbolSamples {
    int reqId = 0;
    std::vector<ContractDescription> descriptions;
};
struct ContractData {
    int reqId = 0;
    ContractDetails details;
};
struct ContractDataEnd {
    int reqId = 0;
};
struct ErrorData {
    Notice notice;
};
// A message id this client does not handle; its frame is skipped whole.
struct Unknown {
    int id = 0;
};

}  // namespace in

using Incoming =
    std::variant<in::NextValidId, in::ManagedAccounts, in::CurrentTime, in::AccountSummary, in::AccountSummaryEnd,
                 in::PositionData, in::PositionEnd, in::OpenOrderData, in::OpenOrderEnd, in::OrderStatusData,
                 in::ExecDetails, in::CommissionReportData, in::PnlData, in::PnlSingleData, in::SymbolSamples,
                 in::ContractData, in::ContractDataEnd, in::ErrorData, TickPrice, TickSize, TickString, TickGeneric,
                 MarketDataType, TickReqParams, in::Unknown>;

// What a market-data line delivers: its ticks, what kind of data it gets, and the notices about
// it (354 not subscribed, 10167 delayed data shown, ...).
using MarketDataEvent =
    std::variant<TickPrice, TickSize, TickString, TickGeneric, MarketDataType, TickReqParams, Notice>;

}  // namespace ambrel::tws
