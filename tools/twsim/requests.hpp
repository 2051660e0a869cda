#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "tools/twsim/wire.hpp"

// Requests from a client, decoded strictly for the negotiated server version: a field too few or
// too many, or a number that does not read as one, is a protocol fault.
namespace ambrel::twsim {

// The contract fields every contract-bearing request starts with, up to tradingClass.
struct ContractFields {
    std::int64_t conId = 0;
    std::string symbol;
    std::string secType;
    std::string exchange;
    std::string primaryExchange;
    std::string currency;
    std::string localSymbol;
};

struct StartApi {
    std::int64_t clientId = 0;
    std::string optionalCapabilities;
};
struct ReqManagedAccts {};
struct ReqIds {
    std::int64_t numIds = 1;
};
struct ReqCurrentTime {};
struct ReqPositions {};
struct CancelPositions {};
struct ReqAccountSummary {
    std::int64_t reqId = 0;
    std::string group;
    std::string tags;  // comma-separated
};
struct CancelAccountSummary {
    std::int64_t reqId = 0;
};
struct ReqOpenOrders {};
struct ReqAllOpenOrders {};
struct ReqPnL {
    std::int64_t reqId = 0;
    std::string account;
    std::string modelCode;
};
struct CancelPnL {
    std::int64_t reqId = 0;
};
struct ReqPnLSingle {
    std::int64_t reqId = 0;
    std::string account;
    std::string modelCode;
    std::int64_t conId = 0;
};
struct CancelPnLSingle {
    std::int64_t reqId = 0;
};
struct ReqMarketDataType {
    std::int64_t marketDataType = 1;
};
struct ReqMktData {
    std::int64_t reqId = 0;
    ContractFields contract;
    std::string genericTickList;
    bool snapshot = false;
};
struct CancelMktData {
    std::int64_t reqId = 0;
};
struct ReqMatchingSymbols {
    std::int64_t reqId = 0;
    std::string pattern;
};
struct ReqContractDetails {
    std::int64_t reqId = 0;
    ContractFields contract;
};
struct CancelOrder {
    std::int64_t orderId = 0;
    std::string manualOrderCancelTime;
};
// The parts of a placeOrder the gateway acts on; the other fields are read and checked only.
struct PlaceOrder {
    std::int64_t orderId = 0;
    ContractFields contract;
    std::string action;
    double totalQuantity = 0.0;
    std::string orderType;
    std::optional<double> lmtPrice;
    std::optional<double> auxPrice;
    std::string tif;
    std::string account;
    bool transmit = true;
    std::int64_t parentId = 0;
    bool whatIf = false;
    int conditionCount = 0;
};

using Request = std::variant<StartApi, ReqManagedAccts, ReqIds, ReqCurrentTime, ReqPositions, CancelPositions,
                             ReqAccountSummary, CancelAccountSummary, ReqOpenOrders, ReqAllOpenOrders, ReqPnL,
                             CancelPnL, ReqPnLSingle, CancelPnLSingle, ReqMatchingSymbols, ReqContractDetails,
                             CancelOrder, PlaceOrder, ReqMarketDataType, ReqMktData, CancelMktData>;

// Outgoing message ids of the client side (they reuse numbers of the gateway's messages).
namespace out {
inline constexpr int kReqMktData = 1;
inline constexpr int kCancelMktData = 2;
inline constexpr int kPlaceOrder = 3;
inline constexpr int kCancelOrder = 4;
inline constexpr int kReqOpenOrders = 5;
inline constexpr int kReqIds = 8;
inline constexpr int kReqContractData = 9;
inline constexpr int kReqAllOpenOrders = 16;
inline constexpr int kReqManagedAccts = 17;
inline constexpr int kReqCurrentTime = 49;
inline constexpr int kReqMarketDataType = 59;
inline constexpr int kReqPositions = 61;
inline constexpr int kReqAccountSummary = 62;
inline constexpr int kCancelAccountSummary = 63;
inline constexpr int kCancelPositions = 64;
inline constexpr int kStartApi = 71;
inline constexpr int kReqMatchingSymbols = 81;
inline constexpr int kReqPnL = 92;
inline constexpr int kCancelPnL = 93;
inline constexpr int kReqPnLSingle = 94;
inline constexpr int kCancelPnLSingle = 95;
}  // namespace out

// The error text names the message and what was wrong, for the frame log.
std::expected<Request, std::string> decode_request(int version, const Fields& fields);
std::expected<PlaceOrder, std::string> decode_place_order(int version, const Fields& fields);

// Reads fields in order, remembering the first fault; every read after a fault is a no-op.
class FieldCursor {
public:
    FieldCursor(const Fields& fields, std::string message) : m_fields(fields), m_message(std::move(message)) {}

    std::string text(const char* name);
    std::int64_t id(const char* name);                      // a whole number, not empty
    std::optional<std::int64_t> integer(const char* name);  // empty or a max value: unset
    bool flag(const char* name);                            // "", 0 or 1
    std::optional<double> number(const char* name);         // empty or DBL_MAX: unset
    double quantity(const char* name, bool whole);
    void skip_version();
    ContractFields contract();

    // The fault, or one for fields left over once the message should have ended.
    std::optional<std::string> finish();
    std::optional<std::string> fault() const { return m_fault; }

private:
    const std::string* take(const char* name);
    void fail(std::string what);

    const Fields& m_fields;
    std::string m_message;
    std::size_t m_next = 1;  // the message id was read by the dispatcher
    std::optional<std::string> m_fault;
};

}  // namespace ambrel::twsim
