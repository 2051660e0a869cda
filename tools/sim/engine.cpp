/*
 * Runs the simulated broker: requests pass validate, then business_check, and become orders in
 * m_orders, which match tries at once and market updates may fill later. An order's id is its
 * index plus kFirstOrderId, so orders are appended and must not be removed or reordered. Placing,
 * cancelling and closing end in place or finish, while preview runs the same checks against
 * copies. Changes are queued in m_events in the order they happen, until drain_events hands them
 * over.
 */
#include "tools/sim/engine.hpp"

#include <algorithm>
#include <cmath>

namespace ambrel::sim {

bool is_multiple(double value, double increment) {
    if (increment <= 0.0) return true;
    const double steps = value / increment;
    // Division rarely gives an exact whole number: 0.3 / 0.1 comes out just under 3, so the
    // distance to the nearest whole step is tested instead of equality.
    return std::abs(steps - std::round(steps)) < 1e-6;
}

Engine::Engine(const Scenario& scenario, std::uint64_t seed, std::int64_t now_ms)
    : m_instruments(scenario.instruments),
      m_market(seed, scenario.trade_probability),
      m_locates(scenario.locates),
      m_max_fill_per_tick(scenario.max_fill_per_tick),
      m_max_orders_per_account(scenario.max_orders_per_account) {
    for (const auto& definition : m_instruments) m_market.add(definition, now_ms);
    for (const auto& definition : scenario.accounts) {
        AccountBook b;
        b.definition = definition;
        b.balance = definition.cash;
        m_accounts.push_back(std::move(b));
    }
    // A position in a symbol the scenario does not define is skipped. Seeding leaves the balance
    // at the account's cash, with no purchase cost taken off.
    for (const auto& p : scenario.positions) {
        if (const InstrumentSpec* definition = instrument(p.symbol)) {
            m_positions.seed(p.account, *definition, p.quantity, p.price, now_ms);
        }
    }
}

const InstrumentSpec* Engine::instrument(std::string_view symbol) const {
    for (const auto& i : m_instruments) {
        if (i.symbol == symbol) return &i;
    }
    return nullptr;
}

const InstrumentSpec* Engine::instrument_by_id(std::int64_t id) const {
    for (const auto& i : m_instruments) {
        if (i.id == id) return &i;
    }
    return nullptr;
}

std::vector<AccountSpec> Engine::accounts() const {
    std::vector<AccountSpec> out;
    out.reserve(m_accounts.size());
    for (const auto& b : m_accounts) out.push_back(b.definition);
    return out;
}

const AccountSpec* Engine::account(std::string_view id) const {
    const AccountBook* b = book(id);
    return b == nullptr ? nullptr : &b->definition;
}

AccountBook* Engine::book(std::string_view account) {
    for (auto& b : m_accounts) {
        if (b.definition.id == account) return &b;
    }
    return nullptr;
}

const AccountBook* Engine::book(std::string_view account) const {
    for (const auto& b : m_accounts) {
        if (b.definition.id == account) return &b;
    }
    return nullptr;
}

// Does no range check, so the id must be known to exist. The reference lasts only until the next
// order is appended, since m_orders may then reallocate.
Order& Engine::order_ref(std::int64_t id) { return m_orders[static_cast<std::size_t>(id - kFirstOrderId)]; }

const Order* Engine::order(std::int64_t id) const {
    // The first id, 700000001, maps to index 0. Ids below it or past the last order give null,
    // which makes this the lookup for ids that come from outside.
    if (id < kFirstOrderId || id - kFirstOrderId >= static_cast<std::int64_t>(m_orders.size())) return nullptr;
    return &m_orders[static_cast<std::size_t>(id - kFirstOrderId)];
}

std::vector<Order> Engine::orders(std::string_view account) const {
    std::vector<Order> out;
    for (const auto& o : m_orders) {
        if (o.account == account) out.push_back(o);
    }
    return out;
}

std::vector<Order> Engine::orders_between(std::string_view account, std::int64_t from_ms, std::int64_t to_ms) const {
    std::vector<Order> out;
    for (const auto& o : m_orders) {
        if (o.account != account || o.created_ms > to_ms) continue;
        // A working order counts however long ago it last changed; a final one counts only if its
        // last change is at or after from_ms.
        if (o.modified_ms >= from_ms || !o.is_final()) out.push_back(o);
    }
    return out;
}

Metrics Engine::metrics(std::string_view account) const {
    const AccountBook* b = book(account);
    // An unknown account gives default metrics, not an error.
    if (b == nullptr) return {};
    return compute_metrics(*b, m_positions.of_account(account), m_market, m_instruments);
}

double Engine::realized_today(std::string_view account, std::string_view symbol) const {
    const AccountBook* b = book(account);
    if (b == nullptr) return 0.0;
    // Uses find because operator[] would insert an entry and cannot be called on a const map.
    const auto it = b->realized_today_by_symbol.find(std::string(symbol));
    return it == b->realized_today_by_symbol.end() ? 0.0 : it->second;
}

double Engine::located(std::string_view account, std::string_view symbol) const {
    const AccountBook* b = book(account);
    if (b == nullptr) return 0.0;
    const auto it = b->located.find(std::string(symbol));
    return it == b->located.end() ? 0.0 : it->second;
}

void Engine::step_market(std::int64_t now_ms) {
    for (const auto& update : m_market.step(now_ms)) after_market_update(update, now_ms);
}

bool Engine::set_quote(std::string_view symbol, double bid, double ask, std::optional<double> last,
                       std::int64_t now_ms) {
    const auto update = m_market.set(symbol, bid, ask, last, now_ms);
    // With no update from the market nothing is matched, and the caller learns of it through
    // false.
    if (!update) return false;
    after_market_update(*update, now_ms);
    return true;
}

// Picks the price used for the margin check and the preview: the limit price if the type has one,
// the stop price for a plain stop, otherwise the side of the quote the order would trade against.
// Without a quote the result is 0.
double Engine::estimate_price(const OrderRequest& request) const {
    if (has_limit(request.type) && request.limit_price) return *request.limit_price;
    if (request.type == OrderType::Stop && request.stop_price) return *request.stop_price;
    const Quote* q = m_market.quote(request.symbol);
    if (q == nullptr) return 0.0;
    return request.side == Side::Buy ? q->ask : q->bid;
}

// Finds requests that cannot become an order at all. Success guarantees that the account exists
// and that the returned pointer is not null; business_check and preview dereference the account's
// book on the strength of this.
Outcome<const InstrumentSpec*> Engine::validate(const OrderRequest& request) const {
    if (book(request.account) == nullptr) return request_error(RequestErrorCode::NotFound, "unknown account");
    const InstrumentSpec* definition = instrument(request.symbol);
    if (definition == nullptr) return request_error(RequestErrorCode::Invalid, "unknown instrument " + request.symbol);
    // NaN would pass the comparison with 0, so finiteness is tested separately.
    if (!std::isfinite(request.quantity) || request.quantity <= 0.0) {
        return request_error(RequestErrorCode::Invalid, "quantity must be a number other than 0");
    }
    const auto positive = [](const std::optional<double>& p) { return p && std::isfinite(*p) && *p > 0.0; };
    if (has_limit(request.type) && !positive(request.limit_price)) {
        return request_error(RequestErrorCode::Invalid,
                             "a " + std::string(to_string(request.type)) + " order needs a positive limit price");
    }
    if (has_stop(request.type) && !positive(request.stop_price)) {
        return request_error(RequestErrorCode::Invalid,
                             "a " + std::string(to_string(request.type)) + " order needs a positive stop price");
    }
    return definition;
}

// Applies the trading rules in turn and reports the first one broken. It changes nothing, so place
// and preview can share it. The request must have passed validate.
Engine::Check Engine::business_check(const OrderRequest& request, const InstrumentSpec& definition) const {
    Check c;
    // Set before any rule can reject, so that a rejected order still carries an estimate for the
    // preview.
    c.estimated_price = estimate_price(request);
    const auto reject = [&](std::string reason) {
        c.reject_reason = std::move(reason);
        return c;
    };
    if (!definition.open) return reject("Market is closed for " + definition.symbol);
    if (!is_multiple(request.quantity, definition.quantity_increment)) {
        return reject("Quantity must be a multiple of " + format_number(definition.quantity_increment));
    }
    for (const auto& price : {request.limit_price, request.stop_price}) {
        if (price && !is_multiple(*price, definition.price_increment)) {
            return reject("Price " + format_number(*price) + " is not a multiple of the tick size " +
                          format_number(definition.price_increment));
        }
    }
    const Position* pos = m_positions.find(request.account, request.symbol);
    const double held = pos != nullptr ? pos->quantity : 0.0;
    const double delta = request.side == Side::Buy ? request.quantity : -request.quantity;
    if (request.effect == PositionEffect::Closing) {
        // A closing order must run against the position: with 100 held only a sell qualifies, with
        // -100 only a buy. A holding within the epsilon counts as flat.
        if (std::abs(held) <= kQuantityEpsilon || (held > 0) == (delta > 0)) {
            return reject("No position in " + definition.symbol + " to close");
        }
        if (request.quantity > std::abs(held) + kQuantityEpsilon) {
            return reject("Closing quantity exceeds the position in " + definition.symbol);
        }
    }
    const double after = held + delta;
    // Measures only the newly short part. Holding 100 and selling 150 leaves -50, an increase of
    // 50; going from -50 to -80 is an increase of 30. Selling out of a long position gives 0 and
    // needs no borrow.
    const double short_increase = std::max(-after, 0.0) - std::max(-held, 0.0);
    if (short_increase > kQuantityEpsilon) {
        if (definition.borrow == Borrow::None) return reject(definition.symbol + " cannot be sold short");
        if (definition.borrow == Borrow::Hard &&
            located(request.account, request.symbol) + kQuantityEpsilon < short_increase) {
            return reject("A locate for " + format_number(short_increase) + " shares of " + definition.symbol +
                          " is required");
        }
    }
    const AccountBook* b = book(request.account);
    // Only growth in the absolute position is charged, so reducing or closing a position is not
    // stopped for lack of funds.
    const double exposure_increase = std::max(std::abs(after) - std::abs(held), 0.0);
    if (exposure_increase > 0.0) {
        // Buying 50 more at an estimated 20 with multiplier 1 and leverage 4 needs 50 * 20 / 4 =
        // 250. Leverage below 1 counts as 1, which also rules out a division by zero.
        const double margin =
            exposure_increase * c.estimated_price * definition.multiplier / std::max(b->definition.leverage, 1.0);
        const Metrics m = compute_metrics(*b, m_positions.of_account(request.account), m_market, m_instruments);
        if (margin > m.available_funds + 1e-9) return reject("Insufficient buying power");
    }
    return c;
}

// Records the order, announces it and tries to fill it in one call. A broken trading rule is still
// a successful outcome, so callers must look at the returned status.
Outcome<Order> Engine::place(const OrderRequest& request, std::int64_t now_ms) {
    const auto definition = validate(request);
    if (!definition) return std::unexpected(definition.error());
    auto& count = m_order_counts[request.account];
    if (count >= m_max_orders_per_account) {
        return request_error(RequestErrorCode::LimitReached, "order limit of the account reached");
    }
    // Counted before the trading rules are checked, so rejected orders use up the account's limit
    // too.
    ++count;
    const Check check = business_check(request, **definition);

    Order o;
    // Must be computed before the append: with two orders stored, the new one becomes 700000003 at
    // index 2.
    o.id = kFirstOrderId + static_cast<std::int64_t>(m_orders.size());
    o.chain_id = o.id;
    o.account = request.account;
    o.symbol = request.symbol;
    o.instrument_id = (*definition)->id;
    o.side = request.side;
    o.type = request.type;
    o.tif = request.tif;
    o.effect = request.effect;
    o.quantity = request.quantity;
    // A price the order type does not use is dropped here, even if the request carried one.
    if (has_limit(request.type)) o.limit_price = request.limit_price;
    if (has_stop(request.type)) o.stop_price = request.stop_price;
    o.client_order_id = request.client_order_id;
    o.created_ms = now_ms;
    o.modified_ms = now_ms;
    if (check.reject_reason) {
        o.status = OrderStatus::Rejected;
        o.reject_reason = *check.reject_reason;
    }
    m_orders.push_back(o);
    // Queued ahead of matching, so listeners hear of the order before any event that its fills
    // cause. Rejected orders are announced as well.
    m_events.emplace_back(OrderChanged{o.account, o.id});
    if (o.status == OrderStatus::Working) {
        m_working.push_back(o.id);
        // Taken after the append, because growth of m_orders would leave an earlier reference
        // dangling. Matching changes this stored order, not the local copy.
        Order& placed = order_ref(o.id);
        match(placed, true, now_ms);
        // These two may not rest, so whatever the first match left open expires at once.
        if (!placed.is_final() && (placed.tif == TimeInForce::Ioc || placed.tif == TimeInForce::Fok)) {
            finish(placed, OrderStatus::Expired, "Not filled immediately", now_ms);
        }
    }
    // Reads the stored order again, since the local copy knows nothing of fills or expiry.
    return order_ref(o.id);
}

Outcome<OrderPreview> Engine::preview(const OrderRequest& request) const {
    const auto definition = validate(request);
    if (!definition) return std::unexpected(definition.error());
    // A rule that would reject the order does not end the preview; the reason is reported next to
    // the figures.
    const Check check = business_check(request, **definition);
    const AccountBook* b = book(request.account);
    OrderPreview p;
    p.estimated_price = check.estimated_price;
    p.reject_reason = check.reject_reason;
    auto positions = m_positions.of_account(request.account);
    p.before = compute_metrics(*b, positions, m_market, m_instruments);
    // Apply the order to a copy of the account's positions to see where it would leave them.
    PositionBook scratch;
    for (const auto& pos : positions) {
        if (const InstrumentSpec* s = instrument(pos.symbol)) {
            scratch.seed(pos.account, *s, pos.quantity, pos.average_price, pos.opened_ms);
        }
    }
    AccountBook after = *b;
    const double delta = request.side == Side::Buy ? request.quantity : -request.quantity;
    // Fills the whole quantity in the scratch book only. The realized amount goes into both the
    // balance and the day's total, as the metrics are computed from the copied account book.
    const double realized = scratch.apply_fill(request.account, **definition, delta, check.estimated_price, 0).realized;
    after.balance += realized;
    after.realized_today += realized;
    p.after = compute_metrics(after, scratch.of_account(request.account), m_market, m_instruments);
    p.margin_change = p.after.initial_margin - p.before.initial_margin;
    return p;
}

// Works on the chain id as if it were the order id, which holds because place gives both the same
// value.
Outcome<Order> Engine::cancel(std::string_view account, std::int64_t chain_id, std::int64_t now_ms) {
    const Order* found = order(chain_id);
    // Another account's order gets the same answer as one that does not exist. The check also
    // makes the unchecked order_ref below valid.
    if (found == nullptr || found->account != account) {
        return request_error(RequestErrorCode::NotFound, "unknown order " + std::to_string(chain_id));
    }
    Order& o = order_ref(chain_id);
    if (o.is_final()) {
        return request_error(RequestErrorCode::Conflict,
                             "order " + std::to_string(chain_id) + " is already " + std::string(to_string(o.status)));
    }
    finish(o, OrderStatus::Cancelled, "", now_ms);
    return o;
}

Outcome<Order> Engine::close_position(std::string_view account, std::string_view position_code,
                                      std::optional<double> quantity, const std::string& client_order_id,
                                      std::int64_t now_ms) {
    const Position* pos = m_positions.find_by_code(account, position_code);
    if (pos == nullptr)
        return request_error(RequestErrorCode::NotFound, "unknown position " + std::string(position_code));
    // The stored quantity is signed, negative for a short, while the requested amount is always
    // given as a positive size.
    const double size = std::abs(pos->quantity);
    const double amount = quantity.value_or(size);
    if (!std::isfinite(amount) || amount <= 0.0 || amount > size + kQuantityEpsilon) {
        return request_error(RequestErrorCode::Invalid,
                             "close quantity must be above 0 and at most " + format_number(size));
    }
    OrderRequest r;
    r.account = std::string(account);
    r.symbol = pos->symbol;
    // A long position is closed by selling and a short one by buying back.
    r.side = pos->quantity > 0 ? Side::Sell : Side::Buy;
    r.quantity = amount;
    r.type = OrderType::Market;
    r.tif = TimeInForce::Day;
    r.effect = PositionEffect::Closing;
    r.client_order_id = client_order_id;
    // The usual rules still apply, so closing in a closed market, for example, returns a rejected
    // order and not an error.
    return place(r, now_ms);
}

void Engine::expire_day_orders(std::int64_t now_ms) {
    // Walks a copy, so the loop does not depend on what finish does to m_working.
    const auto working = m_working;
    for (const auto id : working) {
        Order& o = order_ref(id);
        if (!o.is_final() && o.tif == TimeInForce::Day) finish(o, OrderStatus::Expired, "End of day", now_ms);
    }
}

Outcome<Locate> Engine::issue_locate(std::string_view account, std::string_view symbol, double quantity,
                                     std::int64_t now_ms) {
    if (book(account) == nullptr) return request_error(RequestErrorCode::NotFound, "unknown account");
    const InstrumentSpec* definition = instrument(symbol);
    if (definition == nullptr)
        return request_error(RequestErrorCode::Invalid, "unknown instrument " + std::string(symbol));
    // The desk decides on the quantity. An event is queued only if it issued the locate.
    auto l = m_locates.issue(std::string(account), *definition, quantity, now_ms);
    if (l) m_events.emplace_back(LocateChanged{l->account, l->id});
    return l;
}

Outcome<Locate> Engine::accept_locate(std::string_view account, std::string_view id, std::int64_t now_ms) {
    const Locate* before = m_locates.find(id);
    // Copied before the call, since accept may change the record even when it fails. The fallback
    // for an unknown id is not used later, as the second lookup has to find the locate first.
    const auto status_before = before != nullptr ? before->status : LocateStatus::Pending;
    auto l = m_locates.accept(account, id, now_ms);
    if (l) {
        // Adds to what was accepted earlier: 100 and then 200 in one symbol make 300, which
        // business_check reads through located() for hard-to-borrow shorts.
        book(account)->located[l->symbol] += l->available_quantity;
        m_events.emplace_back(LocateChanged{l->account, l->id});
        m_events.emplace_back(MetricsChanged{l->account});
    } else if (const Locate* after = m_locates.find(id); after != nullptr && after->status != status_before) {
        m_events.emplace_back(LocateChanged{after->account, after->id});  // it lapsed on the way
    }
    return l;
}

Outcome<Locate> Engine::decline_locate(std::string_view account, std::string_view id, std::int64_t now_ms) {
    auto l = m_locates.decline(account, id, now_ms);
    if (l) m_events.emplace_back(LocateChanged{l->account, l->id});
    return l;
}

void Engine::advance(std::int64_t now_ms) {
    // Returns early while no timer is due. One due exactly at now_ms does run.
    if (m_locates.next_due_ms() > now_ms) return;
    for (const auto& l : m_locates.advance(now_ms, m_instruments))
        m_events.emplace_back(LocateChanged{l.account, l.id});
}

std::vector<Event> Engine::drain_events() {
    std::vector<Event> out;
    // The swap leaves the queue empty, so each event is delivered once and a second call in a row
    // returns nothing.
    out.swap(m_events);
    return out;
}

}  // namespace ambrel::sim
