#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/twsim/wire.hpp"

// Messages from the gateway to a client, each laid out for one negotiated server version.
// Every function returns the complete field list, message id first.
namespace ambrel::twsim {

// Server versions at which a message changes shape (the subset of TWS's gates in 100..178).
namespace gate {
inline constexpr int kFractionalQuantity = 101;
inline constexpr int kOrderConditions = 102;
inline constexpr int kModelsSupport = 103;
inline constexpr int kExtOperator = 105;
inline constexpr int kSoftDollarTier = 106;
inline constexpr int kPastLimit = 109;
inline constexpr int kCashQty = 111;
inline constexpr int kReqSmartComponents = 114;
inline constexpr int kAggGroup = 121;
inline constexpr int kUnderlyingInfo = 122;
inline constexpr int kMarketRules = 126;
inline constexpr int kPnl = 127;
inline constexpr int kUnrealizedPnl = 129;
inline constexpr int kMdSizeMultiplier = 110;
inline constexpr int kMarketCapPrice = 131;
inline constexpr int kPreOpenBidAsk = 132;
inline constexpr int kRealExpirationDate = 134;
inline constexpr int kRealizedPnl = 135;
inline constexpr int kDecisionMaker = 138;
inline constexpr int kMifidExecution = 139;
inline constexpr int kAutoPriceForHedge = 141;
inline constexpr int kLastLiquidity = 136;
inline constexpr int kWhatIfExtFields = 142;
inline constexpr int kOrderContainer = 145;
inline constexpr int kDPegOrders = 148;
inline constexpr int kPriceMgmtAlgo = 151;
inline constexpr int kStockType = 152;
inline constexpr int kEncodeMsgAscii7 = 153;
inline constexpr int kDuration = 158;
inline constexpr int kPostToAts = 160;
inline constexpr int kAutoCancelParent = 162;
inline constexpr int kFractionalSizes = 163;
inline constexpr int kSizeRules = 164;
inline constexpr int kAdvancedOrderReject = 166;
inline constexpr int kManualOrderTime = 169;
inline constexpr int kPegBestPegMid = 170;
inline constexpr int kIssuerId = 176;
inline constexpr int kFaProfileDesupport = 177;
inline constexpr int kPendingPriceRevision = 178;
}  // namespace gate

// The stock contract as the gateway describes it in order, position and execution messages.
struct ContractView {
    std::int64_t conId = 0;
    std::string symbol;
    std::string primaryExchange;  // the listing, e.g. NASDAQ
    std::string tradingClass;     // NMS for NASDAQ listings
};

struct OpenOrderView {
    std::int64_t orderId = 0;
    std::int64_t clientId = 0;
    std::int64_t permId = 0;
    ContractView contract;
    std::string action;  // BUY, SELL
    double totalQuantity = 0.0;
    std::string orderType;  // MKT, LMT, STP, STP LMT
    double lmtPrice = 0.0;  // TWS writes 0.0, not empty, for orders without one
    double auxPrice = 0.0;
    std::string tif;
    std::string account;
    std::string status;
    std::optional<double> commission;  // set once the order has filled
    std::string commissionCurrency;
    std::string warningText;
};

struct OrderStatusView {
    std::int64_t orderId = 0;
    std::string status;
    double filled = 0.0;
    double remaining = 0.0;
    double avgFillPrice = 0.0;
    std::int64_t permId = 0;
    double lastFillPrice = 0.0;
    std::int64_t clientId = 0;
};

struct ExecutionView {
    std::int64_t reqId = -1;  // -1 for fills nobody asked about
    std::int64_t orderId = 0;
    ContractView contract;
    std::string execId;
    std::string time;
    std::string acctNumber;
    std::string exchange;  // the venue
    std::string side;      // BOT, SLD
    double shares = 0.0;
    double price = 0.0;
    std::int64_t permId = 0;
    std::int64_t clientId = 0;
    double cumQty = 0.0;
    double avgPrice = 0.0;
    int lastLiquidity = 2;  // 1 added, 2 removed liquidity
};

struct CommissionView {
    std::string execId;
    double commission = 0.0;
    std::string currency = "USD";
    std::optional<double> realizedPNL;
};

struct PositionView {
    std::string account;
    ContractView contract;
    double position = 0.0;
    double avgCost = 0.0;
};

struct SummaryLineView {
    std::int64_t reqId = 0;
    std::string account;
    std::string tag;
    std::string value;
    std::string currency;
};

struct SymbolSampleView {
    std::int64_t conId = 0;
    std::string symbol;
    std::string secType = "STK";
    std::string primaryExchange;
    std::string currency = "USD";
    std::vector<std::string> derivativeSecTypes;
    std::string description;
    std::string issuerId;
};

struct ContractDetailsView {
    std::int64_t reqId = 0;
    ContractView contract;
    double minTick = 0.01;
    std::string orderTypes;
    std::string validExchanges;
    std::string longName;
    std::string timeZoneId = "US/Eastern";
    std::string tradingHours;
    std::string liquidHours;
    std::string isin;
    std::string marketRuleIds;
    double minSize = 1.0;
    double sizeIncrement = 1.0;
    double suggestedSizeIncrement = 100.0;
};

struct PnlView {
    std::int64_t reqId = 0;
    std::optional<double> daily;  // nullopt: TWS has no value (DBL_MAX on the wire)
    std::optional<double> unrealized;
    std::optional<double> realized;
};

// One position's P&L. A contract the account holds nothing of today has no figures.
struct PnlSingleView {
    std::int64_t reqId = 0;
    double pos = 0.0;
    std::optional<double> daily;
    std::optional<double> unrealized;
    std::optional<double> realized;
    std::optional<double> value;

    friend bool operator==(const PnlSingleView&, const PnlSingleView&) = default;
};

Fields encode_server_version(int version, const std::string& connection_time);
Fields encode_managed_accounts(const std::vector<std::string>& accounts);
Fields encode_next_valid_id(std::int64_t order_id);
Fields encode_current_time(std::int64_t epoch_seconds);
Fields encode_error(int version, std::int64_t id, int code, const std::string& message,
                    const std::string& advanced_reject_json = {});
Fields encode_open_order(int version, const OpenOrderView& order);
Fields encode_open_order_end();
Fields encode_order_status(int version, const OrderStatusView& status);
Fields encode_exec_details(int version, const ExecutionView& execution);
Fields encode_commission_report(const CommissionView& report);
Fields encode_position(const PositionView& position);
Fields encode_position_end();
Fields encode_account_summary(const SummaryLineView& line);
Fields encode_account_summary_end(std::int64_t req_id);
Fields encode_pnl(int version, const PnlView& pnl);
Fields encode_pnl_single(int version, const PnlSingleView& pnl);
// Market data: a price with its size and attribute mask, a size, a text tick, the kind of data a
// line gets, and the line's parameters.
Fields encode_tick_price(int version, std::int64_t req_id, int tick_type, double price, double size, int attr_mask);
Fields encode_tick_size(std::int64_t req_id, int tick_type, double size);
Fields encode_tick_string(std::int64_t req_id, int tick_type, const std::string& value);
Fields encode_market_data_type(std::int64_t req_id, int market_data_type);
Fields encode_tick_req_params(std::int64_t req_id, double min_tick, const std::string& bbo_exchange, int permissions);
Fields encode_symbol_samples(int version, std::int64_t req_id, const std::vector<SymbolSampleView>& samples);
Fields encode_contract_data(int version, const ContractDetailsView& details);
Fields encode_contract_data_end(std::int64_t req_id);

// Non-ASCII characters as "\uXXXX" UTF-16 code units, the way TWS writes error texts and long
// names from server version 153 on. Bytes that are not valid UTF-8 become U+FFFD.
std::string escape_non_ascii(const std::string& text);

}  // namespace ambrel::twsim
