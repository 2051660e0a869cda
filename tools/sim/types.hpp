#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Records of the market and paper-broker engine. They are protocol-neutral: each front end
// (the DXtrade-like web platform, a TWS-like socket server) renders them in its own wire form.
namespace ambrel::sim {

enum class Side { Buy, Sell };
enum class OrderType { Market, Limit, Stop, StopLimit };

// Which prices an order of this type carries.
inline bool has_limit(OrderType type) { return type == OrderType::Limit || type == OrderType::StopLimit; }
inline bool has_stop(OrderType type) { return type == OrderType::Stop || type == OrderType::StopLimit; }

enum class TimeInForce { Day, Gtc, Ioc, Fok };
enum class OrderStatus { Working, Filled, Cancelled, Rejected, Expired };
enum class PositionEffect { Opening, Closing };

// Can a short position in the instrument be opened, and on what terms.
enum class Borrow { Easy, Hard, None };

struct InstrumentSpec {
    std::int64_t id = 0;
    std::string symbol;
    std::string description;
    std::string type = "STOCK";
    std::string currency = "USD";
    std::string exchange = "NASDAQ";
    int precision = 2;  // decimals of a price
    double price_increment = 0.01;
    double quantity_increment = 1.0;
    double lot_size = 1.0;
    double multiplier = 1.0;
    bool open = true;  // false: the session is closed and every order is rejected
    std::string trading_hours = "09:30-16:00 America/New_York";
    double start_price = 100.0;
    double spread = 0.02;
    double volatility = 0.0005;  // standard deviation of one step's log return
    Borrow borrow = Borrow::Easy;
    double borrow_available = 0.0;  // shares a locate can offer for a Hard instrument
    double borrow_rate = 0.01;      // locate fee per share
};

struct AccountSpec {
    std::string id;
    std::string code;
    bool paper = true;
    // False: the platform's account record leaves the paper flag out (some platforms do).
    bool paper_reported = true;
    std::string currency = "USD";
    std::string cash_type = "MARGIN";
    std::vector<std::string> trade_asset_types;
    double cash = 100000.0;
    double leverage = 4.0;  // buying power per unit of free equity; the margin rate is its inverse
};

struct Quote {
    double bid = 0.0;
    double ask = 0.0;
    double bid_size = 0.0;
    double ask_size = 0.0;
    double last = 0.0;
    double last_size = 0.0;
    int last_direction = 0;  // +1 up-tick, -1 down-tick, 0 unchanged
    double volume = 0.0;     // traded today
    double day_open = 0.0;
    double day_high = 0.0;
    double day_low = 0.0;
    double prev_close = 0.0;
    std::int64_t time_ms = 0;

    double mid() const { return (bid + ask) / 2.0; }
};

struct OrderRequest {
    std::string account;
    std::string symbol;
    Side side = Side::Buy;
    double quantity = 0.0;  // positive; the side gives the direction
    OrderType type = OrderType::Market;
    std::optional<double> limit_price;
    std::optional<double> stop_price;
    TimeInForce tif = TimeInForce::Day;
    PositionEffect effect = PositionEffect::Opening;
    std::string client_order_id;
};

struct Order {
    std::int64_t id = 0;
    std::int64_t chain_id = 0;
    std::int64_t version = 1;  // raised by every change
    std::string account;
    std::string symbol;
    std::int64_t instrument_id = 0;
    Side side = Side::Buy;
    OrderType type = OrderType::Market;
    TimeInForce tif = TimeInForce::Day;
    PositionEffect effect = PositionEffect::Opening;
    double quantity = 0.0;  // positive
    std::optional<double> limit_price;
    std::optional<double> stop_price;
    bool triggered = false;  // a stop order whose stop price was reached
    double filled_quantity = 0.0;
    std::optional<double> average_price;
    OrderStatus status = OrderStatus::Working;
    std::string reject_reason;
    std::string client_order_id;
    std::int64_t created_ms = 0;
    std::int64_t modified_ms = 0;
    std::optional<std::int64_t> last_fill_ms;

    double remaining() const { return quantity - filled_quantity; }
    bool is_final() const { return status != OrderStatus::Working; }
};

struct Position {
    std::string account;
    std::string symbol;
    std::int64_t instrument_id = 0;
    std::string code;       // stays the same while the position is open; a new one after it went flat
    double quantity = 0.0;  // signed: negative is short
    double average_price = 0.0;
    double open_cost = 0.0;  // |quantity| x average price when the position was opened
    std::int64_t opened_ms = 0;
    std::int64_t modified_ms = 0;
};

struct Metrics {
    double balance = 0.0;  // cash plus realized P&L
    double equity = 0.0;
    double open_pl = 0.0;
    double initial_margin = 0.0;
    double maintenance_margin = 0.0;
    double available_funds = 0.0;
    double buying_power = 0.0;
    double net_liquidation = 0.0;
    double cash_without_loan = 0.0;
    double settled_funds = 0.0;
    double day_closed_pl = 0.0;
    double day_open_pl = 0.0;
    double day_net_pl = 0.0;
};

enum class LocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

struct Locate {
    std::string id;
    std::string account;
    std::string symbol;
    std::string destination;
    double requested_quantity = 0.0;
    LocateStatus status = LocateStatus::Pending;
    double available_quantity = 0.0;  // set once quoted
    double rate_per_share = 0.0;
    std::int64_t created_ms = 0;
    std::int64_t quote_due_ms = 0;  // when a pending request gets its quote
    std::int64_t expires_ms = 0;    // when a quote lapses
    std::int64_t modified_ms = 0;
    std::string message;

    double total_cost() const { return available_quantity * rate_per_share; }
};

std::string_view to_string(Side side);
std::string_view to_string(OrderType type);
std::string_view to_string(TimeInForce tif);
std::string_view to_string(OrderStatus status);
std::string_view to_string(PositionEffect effect);
std::string_view to_string(LocateStatus status);

std::optional<Side> parse_side(std::string_view text);
std::optional<OrderType> parse_order_type(std::string_view text);
std::optional<TimeInForce> parse_time_in_force(std::string_view text);
std::optional<PositionEffect> parse_position_effect(std::string_view text);

// Shortest decimal text of a number, independent of the locale (for messages).
std::string format_number(double value);

}  // namespace ambrel::sim
