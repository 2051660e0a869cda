#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/sim/events.hpp"
#include "tools/sim/locate_desk.hpp"
#include "tools/sim/market.hpp"
#include "tools/sim/metrics.hpp"
#include "tools/sim/position_book.hpp"
#include "tools/sim/scenario.hpp"
#include "tools/sim/types.hpp"

namespace ambrel::sim {

// Whether `value` is a whole number of `increment`s (within a millionth of one); any value is
// with no increment.
bool is_multiple(double value, double increment);

// What an order would do to an account, without placing it.
struct OrderPreview {
    Metrics before;
    Metrics after;  // as if the whole order filled at the estimated price
    double estimated_price = 0.0;
    double margin_change = 0.0;                // initial margin after - before
    std::optional<std::string> reject_reason;  // the reason a real placement would be rejected
};

// The market and paper broker. It owns no clock and no thread: every call takes the current
// time, and the market only moves when step_market() is called, so a seed and a sequence of
// calls always give the same result. It speaks no protocol; front ends translate.
//
// Matching: a market order fills at the touch (buys at the ask, sells at the bid). A limit
// order that is marketable when it arrives also fills at the touch; one that rests fills at its
// limit once the market crosses it. Stop orders become market (or limit) orders when the ask
// (buy) rises to, or the bid (sell) falls to, the stop price.
class Engine {
public:
    Engine(const Scenario& scenario, std::uint64_t seed, std::int64_t now_ms);

    // Reference data.
    const std::vector<InstrumentSpec>& instruments() const { return m_instruments; }
    const InstrumentSpec* instrument(std::string_view symbol) const;
    const InstrumentSpec* instrument_by_id(std::int64_t id) const;
    std::vector<AccountSpec> accounts() const;
    const AccountSpec* account(std::string_view id) const;

    // Market.
    const Quote* quote(std::string_view symbol) const { return m_market.quote(symbol); }
    void step_market(std::int64_t now_ms);
    bool set_quote(std::string_view symbol, double bid, double ask, std::optional<double> last, std::int64_t now_ms);

    // Trading. Requests that cannot be understood (unknown account or symbol, missing prices,
    // non-positive quantity) fail with a RequestError and leave no trace; requests that are
    // understood but break a rule become an order with status REJECTED and a reason.
    Outcome<Order> place(const OrderRequest& request, std::int64_t now_ms);
    Outcome<OrderPreview> preview(const OrderRequest& request) const;
    Outcome<Order> cancel(std::string_view account, std::int64_t chain_id, std::int64_t now_ms);
    // A market order against the position; the whole position when no quantity is given.
    Outcome<Order> close_position(std::string_view account, std::string_view position_code,
                                  std::optional<double> quantity, const std::string& client_order_id,
                                  std::int64_t now_ms);
    // The end of the trading day: working DAY orders expire.
    void expire_day_orders(std::int64_t now_ms);

    // Account state.
    std::vector<Position> positions(std::string_view account) const { return m_positions.of_account(account); }
    const Position* position_by_code(std::string_view account, std::string_view code) const {
        return m_positions.find_by_code(account, code);
    }
    const Order* order(std::int64_t id) const;
    std::vector<Order> orders(std::string_view account) const;
    // Orders that were alive at some moment of [from_ms, to_ms]: created by its end and either
    // changed since its start or still working.
    std::vector<Order> orders_between(std::string_view account, std::int64_t from_ms, std::int64_t to_ms) const;
    Metrics metrics(std::string_view account) const;
    // What the day's fills in `symbol` realized in the account.
    double realized_today(std::string_view account, std::string_view symbol) const;
    double located(std::string_view account, std::string_view symbol) const;

    // Short locates.
    Outcome<Locate> issue_locate(std::string_view account, std::string_view symbol, double quantity,
                                 std::int64_t now_ms);
    Outcome<Locate> accept_locate(std::string_view account, std::string_view id, std::int64_t now_ms);
    Outcome<Locate> decline_locate(std::string_view account, std::string_view id, std::int64_t now_ms);
    std::vector<Locate> locates(std::string_view account) const { return m_locates.of_account(account); }
    const Locate* locate(std::string_view id) const { return m_locates.find(id); }
    const std::vector<std::string>& locate_destinations() const { return m_locates.destinations(); }
    // Runs the locate timers (quotes due, quotes lapsing).
    void advance(std::int64_t now_ms);

    // Everything that changed since the last call, in the order it happened. Callers drain
    // after every call that can change state.
    std::vector<Event> drain_events();

private:
    struct Check {
        std::optional<std::string> reject_reason;
        double estimated_price = 0.0;
    };

    AccountBook* book(std::string_view account);
    const AccountBook* book(std::string_view account) const;
    Outcome<const InstrumentSpec*> validate(const OrderRequest& request) const;
    Check business_check(const OrderRequest& request, const InstrumentSpec& definition) const;
    double estimate_price(const OrderRequest& request) const;
    Order& order_ref(std::int64_t id);

    // Matching (matching.cpp).
    void match(Order& order, bool on_arrival, std::int64_t now_ms);
    void match_symbol(const std::string& symbol, std::int64_t now_ms);
    void fill(Order& order, double quantity, double price, std::int64_t now_ms);
    void finish(Order& order, OrderStatus status, std::string reason, std::int64_t now_ms);
    void after_market_update(const MarketUpdate& update, std::int64_t now_ms);

    std::vector<InstrumentSpec> m_instruments;
    std::vector<AccountBook> m_accounts;
    Market m_market;
    PositionBook m_positions;
    LocateDesk m_locates;
    std::vector<Order> m_orders;          // every order, by id - kFirstOrderId
    std::vector<std::int64_t> m_working;  // ids of working orders, in arrival order
    std::unordered_map<std::string, std::size_t> m_order_counts;
    std::vector<Event> m_events;
    double m_max_fill_per_tick;
    std::size_t m_max_orders_per_account;

    static constexpr std::int64_t kFirstOrderId = 700000001;
};

}  // namespace ambrel::sim
