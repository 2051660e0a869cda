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
                 in::ExecDetails, in::CommissionReportData, in::PnlData, in::SymbolSamples, in::ContractData,
                 in::ContractDataEnd, in::ErrorData, in::Unknown>;

}  // namespace ambrel::tws
