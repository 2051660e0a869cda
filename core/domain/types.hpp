#pragma once

// Broker-neutral records. Members keep the platform's JSON key spelling so code and wire
// read alike; almost everything is optional because both platforms omit fields freely.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.hpp"

namespace ambrel {

// A JSON value kept as its compact text.
struct JsonValue {
    // Equality compares this text, not its meaning: the same object with its keys in another order
    // counts as different.
    std::string compact;
    friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

// One element of Order::legs. encode_order writes all eight members by hand, so a ninth would stay
// out of the JSON until it gets a line there.
struct OrderLeg {
    std::optional<std::string> instrument;
    std::optional<std::string> positionEffect;
    std::optional<double> price;
    std::optional<double> legRatio;
    std::optional<double> quantity;
    std::optional<double> filledQuantity;
    std::optional<double> remainingQuantity;
    std::optional<double> averagePrice;

    friend bool operator==(const OrderLeg&, const OrderLeg&) = default;
};

// A new member takes part in the defaulted equality at once, but reaches the JSON only through a
// line of its own in encode_order.
struct Order {
    std::optional<std::string> account;
    std::optional<std::string> orderId;
    std::optional<std::string> orderCode;
    std::optional<std::int64_t> version;
    std::optional<std::string> clientOrderId;
    std::optional<std::string> actionCode;
    std::optional<std::int64_t> legCount;
    std::optional<std::string> type;
    std::optional<std::string> instrument;
    std::optional<std::string> status;
    // Has three states: testing the optional itself asks whether the flag was given, not whether
    // it is true.
    std::optional<bool> finalStatus;
    std::optional<std::string> side;
    std::optional<std::string> tif;
    std::optional<std::vector<OrderLeg>> legs;
    std::optional<std::string> issueTime;
    std::optional<std::string> transactionTime;
    std::optional<std::string> orderChainId;
    std::optional<double> quantity;
    std::optional<double> limitPrice;
    std::optional<double> averagePrice;
    std::optional<double> filledQuantity;
    std::optional<double> remainingQuantity;
    std::optional<std::string> timeInForce;
    // Why the broker refused the order, in its own words; in the JSON only when present.
    std::optional<std::string> rejectReason;
    // Who placed it, when not this session's broker login: "TWS", "API client 7". Such an
    // order can be cancelled only there. In the JSON only when present.
    std::optional<std::string> placedBy;
    // Not part of the JSON encoding.
    std::optional<JsonValue> instruments;
    // These three times are integers, unlike the textual issueTime and transactionTime.
    // encode_order leaves them out while equality includes them, so two orders with identical JSON
    // can still compare unequal.
    std::optional<std::int64_t> createdTime;
    std::optional<std::int64_t> modifiedTime;
    std::optional<std::int64_t> lastFillTime;

    friend bool operator==(const Order&, const Order&) = default;
};

// Both members are optional, so a Position with a key present may still lack either identifier;
// check on both levels.
struct PositionKey {
    std::optional<std::string> instrumentId;
    std::optional<std::string> positionCode;

    friend bool operator==(const PositionKey&, const PositionKey&) = default;
};

// Equality covers the time members too: two snapshots that differ only in modifiedTime are not
// equal.
struct Position {
    std::optional<std::string> uid;
    std::optional<std::string> accountId;
    std::optional<PositionKey> positionKey;
    std::optional<double> quantity;
    std::optional<double> cost;
    std::optional<double> costBasis;
    std::optional<double> openCost;
    std::optional<double> marginRate;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> modifiedTime;
    std::optional<std::string> userLogin;
    // Held as JSON text, so a reader that needs a figure from it has to parse it first.
    std::optional<JsonValue> takeProfit;
    std::optional<JsonValue> stopLoss;
    std::optional<std::string> symbol;

    friend bool operator==(const Position&, const Position&) = default;
};

struct Instrument {
    std::optional<std::string> id;
    std::optional<std::string> symbol;
    std::optional<std::string> description;
    std::optional<std::string> type;
    std::optional<std::string> subtype;
    std::optional<std::string> currency;
    std::optional<std::int32_t> currencyPrecision;
    std::optional<std::int32_t> precision;
    std::optional<double> pipsSize;
    std::optional<double> quantityIncrement;
    std::optional<std::int32_t> quantityPrecision;
    // Has the type of on_tick's second parameter. There nullopt, zero or a negative tick merely
    // rounds the price to eight decimals, while a tick of 0.05 moves 10.07 to 10.05.
    std::optional<double> priceIncrement;
    std::optional<double> lotSize;
    std::optional<double> multiplier;
    std::optional<bool> open;
    std::optional<std::string> tradingHours;
    std::optional<std::map<std::string, std::string>> additionalFields;

    friend bool operator==(const Instrument&, const Instrument&) = default;
};

// Carries no account id, so the owner must keep the id beside it, as the keys of
// AppState::metrics_by_account do. A default-constructed record means that every figure is
// unknown, not that the balances are zero.
struct AccountMetrics {
    std::optional<double> availableFunds;
    std::optional<double> openPl;
    std::optional<double> equity;
    std::optional<double> initialMargin;
    std::optional<double> maintenanceMargin;
    std::optional<double> netLiquidation;
    std::optional<double> cashWithoutLoan;
    std::optional<double> stockBuyingPower;
    std::optional<double> settledFunds;
    std::optional<double> dayClosedPl;
    std::optional<double> dayNetPl;
    std::optional<double> dayOpenPl;

    friend bool operator==(const AccountMetrics&, const AccountMetrics&) = default;
};

struct Account {
    // The only member that is not optional, so a missing id can show only as an empty string.
    std::string id;
    std::optional<std::string> accountCode;
    std::optional<std::string> cashType;
    std::optional<std::vector<std::string>> tradeAssetTypes;
    std::optional<std::string> currency;
    // Only a present true counts as a paper account.
    std::optional<bool> paperMoney;

    friend bool operator==(const Account&, const Account&) = default;
};

// What the broker itself computes for one position, by the position's instrument id: the
// day's, unrealized and realized P&L, what the position is worth, and that value for one unit.
// A figure the broker could not compute is empty.
struct PositionPnl {
    std::string instrumentId;
    std::optional<double> quantity;
    std::optional<double> dailyPl;
    std::optional<double> unrealizedPl;
    std::optional<double> realizedPl;
    std::optional<double> marketValue;
    std::optional<double> price;

    friend bool operator==(const PositionPnl&, const PositionPnl&) = default;
};

struct PriceQuote {
    std::string symbol;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> last;
    std::optional<std::int64_t> time;
    // Sizes, where the platform sends them.
    std::optional<double> bidSize;
    std::optional<double> askSize;
    std::optional<double> lastSize;
    // Not live: delayed data, or the last prices of a closed market (frozen). Such a quote is
    // shown, marked, and never prices an order.
    std::optional<bool> delayed;
    std::optional<bool> frozen;
    // What the platform says of the symbol's data instead of (or besides) prices: no
    // subscription, delayed data shown.
    std::optional<std::string> note;

    friend bool operator==(const PriceQuote&, const PriceQuote&) = default;
};

// A quote update taken into the quote held: what it brings wins, what it lacks is kept.
void merge_quote(PriceQuote& into, const PriceQuote& from);

struct SymbolSuggest {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> type;

    friend bool operator==(const SymbolSuggest&, const SymbolSuggest&) = default;
};

// Pending comes first, is the default of a new ShortLocateRequest and is also what to_string falls
// back to. A state added here without its own case there would therefore read as Pending.
enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

std::string_view to_string(ShortLocateStatus status);

// The numbers start at zero, so a default quote looks like an offer of nothing. That no quote
// exists is expressed by the optional in ShortLocateRequest.
struct ShortLocateQuote {
    std::string expiresAt;
    std::int64_t availableQuantity = 0;
    double ratePerShare = 0;
    double totalCost = 0;

    friend bool operator==(const ShortLocateQuote&, const ShortLocateQuote&) = default;
};

struct ShortLocateRequest {
    std::string id;
    std::string symbol;
    std::string destination;
    std::string createdAt;
    // Nothing in the type ties this to status, so test the optional itself before reading it, even
    // when status is Quoted.
    std::optional<ShortLocateQuote> quote;
    std::int64_t quantity = 0;
    ShortLocateStatus status = ShortLocateStatus::Pending;

    friend bool operator==(const ShortLocateRequest&, const ShortLocateRequest&) = default;
};

// Compact JSON of the 23 encoded members, every key present, null for no value.
std::string encode_order(const Order& order);

}  // namespace ambrel
