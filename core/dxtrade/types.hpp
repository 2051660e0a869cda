#pragma once

// Push messages of the DXtrade platform: the envelope, the wire records of each message
// type, and their conversion to broker events. No decoding failure leaves this module: a
// message that cannot be decoded becomes Unhandled and yields no event.

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/domain/broker.hpp"
#include "core/domain/types.hpp"

namespace ambrel::dxtrade {

using simdjson::dom::element;

// One push message. The elements point into the parser's document and live only as long
// as it does; into_message copies out everything it keeps.
struct WsEnvelope {
    std::string type;
    std::optional<element> accountId;  // absent means null
    std::optional<element> body;       // absent means null
};

// Parses an envelope from one frame part; the error names what was wrong.
std::expected<WsEnvelope, std::string> parse_envelope(element value);

// null: ""; a string: its text; a number: its JSON text; anything else: compact JSON.
std::string value_to_string(std::optional<element> value);

struct DxTradeAccount {
    std::string id;
    std::optional<std::string> accountCode;
    std::optional<bool> paperMoney;
    std::optional<std::string> cashType;
    std::optional<std::vector<std::string>> tradeAssetTypes;
    std::optional<std::string> currency;

    friend bool operator==(const DxTradeAccount&, const DxTradeAccount&) = default;
};

Account into_normalized(const DxTradeAccount& account);

struct ShortLocateUpdateBody {
    std::optional<std::string> id;
    std::optional<std::string> requestId;
    std::optional<std::string> symbol;
    std::optional<std::int64_t> requestedQuantity;
    std::optional<std::int64_t> quantity;
    std::optional<std::string> destination;
    std::optional<std::string> status;
    std::optional<std::int64_t> availableQuantity;
    std::optional<double> rate;
    std::optional<double> ratePerShare;
    std::optional<double> totalCost;
    std::optional<std::string> expiresAt;
    std::optional<std::int64_t> expirationTime;
    std::optional<std::int64_t> createdTime;
    std::optional<std::string> message;
};

std::expected<ShortLocateUpdateBody, std::string> decode_short_locate_body(element value);
ShortLocateStatus normalize_short_locate_status(const std::optional<std::string>& status);
// Nothing when the body carries neither "id" nor "requestId". `now_ms` dates a request
// whose body has no creation time.
std::optional<ShortLocateRequest> to_short_locate_request(const ShortLocateUpdateBody& body, std::int64_t now_ms);

namespace msg {
struct AccountList {
    std::vector<DxTradeAccount> available;
    std::optional<DxTradeAccount> current;
};
struct AccountChange {
    std::string account_id;
};
struct MetricsUpdate {
    std::string account_id;
    AccountMetrics metrics;
};
struct OrderList {
    std::string account_id;
    std::vector<Order> orders;
};
struct PositionList {
    std::string account_id;
    std::vector<Position> positions;
};
struct InstrumentList {
    std::vector<Instrument> instruments;
};
struct QuoteList {
    std::vector<PriceQuote> quotes;
};
struct TradeList {
    std::vector<PriceQuote> quotes;
};
// Summaries are checked and then dropped: no quote is made from them.
struct SummaryList {
    std::vector<PriceQuote> quotes;
};
struct LocateDestinations {
    std::vector<std::string> codes;
};
struct LocateUpdate {
    ShortLocateRequest request;
};
struct Unhandled {
    std::string type;
    std::string body;  // compact JSON as received
};
}  // namespace msg

using DxTradeMessage = std::variant<msg::AccountList, msg::AccountChange, msg::MetricsUpdate, msg::OrderList,
                                    msg::PositionList, msg::InstrumentList, msg::QuoteList, msg::TradeList,
                                    msg::SummaryList, msg::LocateDestinations, msg::LocateUpdate, msg::Unhandled>;

DxTradeMessage into_message(const WsEnvelope& envelope);
std::vector<BrokerEvent> into_broker_events(DxTradeMessage message);

}  // namespace ambrel::dxtrade
