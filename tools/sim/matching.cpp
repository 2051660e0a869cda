/*
 * Decides when an order trades, at what price and how much, then books the result. A market update
 * comes in through after_market_update, which queues the market events and runs match over the
 * working orders in that symbol. match hands a trade to fill, or ends a closing order through
 * finish when there is nothing left to close. fill and finish change the order, drop it from
 * m_working once it is final and append to m_events, so the events stand in the order the changes
 * happened.
 */
#include <algorithm>
#include <cmath>

#include "tools/sim/engine.hpp"

namespace ambrel::sim {

void Engine::match(Order& o, bool on_arrival, std::int64_t now_ms) {
    const Quote* q = m_market.quote(o.symbol);
    if (q == nullptr || o.is_final()) return;
    // The trigger is remembered on the order, so a stop-limit that triggers but does not cross its
    // limit is tested against the limit alone on later passes.
    if (has_stop(o.type) && !o.triggered) {
        const bool hit = o.side == Side::Buy ? q->ask >= *o.stop_price : q->bid <= *o.stop_price;
        if (!hit) return;
        o.triggered = true;
        ++o.version;
        o.modified_ms = now_ms;
        m_events.emplace_back(OrderChanged{o.account, o.id});
        on_arrival = true;  // a triggered stop enters the market now, like a new order
    }
    const double touch = o.side == Side::Buy ? q->ask : q->bid;
    double price = touch;
    if (has_limit(o.type)) {
        // With a buy limit of 10.05 and an ask of 10.03, an arriving order pays 10.03 and a
        // resting one pays 10.05.
        const bool crosses = o.side == Side::Buy ? q->ask <= *o.limit_price : q->bid >= *o.limit_price;
        if (!crosses) return;
        // Marketable on arrival: it takes the touch. Resting: the market came to it, at its price.
        price = on_arrival ? touch : *o.limit_price;
    }
    double quantity = o.remaining();
    // The cap holds per order and per call: two resting orders of 300 under a cap of 100 each get
    // 100 in one pass.
    if (m_max_fill_per_tick > 0.0) quantity = std::min(quantity, m_max_fill_per_tick);
    if (o.tif == TimeInForce::Fok && quantity + kQuantityEpsilon < o.remaining()) return;
    if (o.effect == PositionEffect::Closing) {
        // A closing order never turns into an opening one: it stops at the position's size.
        const Position* pos = m_positions.find(o.account, o.symbol);
        const double held = pos != nullptr ? pos->quantity : 0.0;
        // A long position is closed by a sell and a short one by a buy; a flat position or one on
        // the order's own side leaves nothing to close.
        const bool opposite = std::abs(held) > kQuantityEpsilon && (held > 0) != (o.side == Side::Buy);
        if (!opposite) {
            finish(o, OrderStatus::Cancelled, "Position already closed", now_ms);
            return;
        }
        quantity = std::min(quantity, std::abs(held));
    }
    fill(o, quantity, price, now_ms);
    // A closing order for 150 against a long 100 fills 100, and its other 50 is cancelled here
    // rather than left working.
    if (o.effect == PositionEffect::Closing && !o.is_final() && m_positions.find(o.account, o.symbol) == nullptr) {
        finish(o, OrderStatus::Cancelled, "Position already closed", now_ms);
    }
}

void Engine::fill(Order& o, double quantity, double price, std::int64_t now_ms) {
    const InstrumentSpec* definition = instrument(o.symbol);
    const double before = o.filled_quantity;
    // Weighted by quantity: 100 at 10.00 followed by 50 at 10.30 gives 10.10. It needs the filled
    // quantity from before this fill.
    o.average_price = (o.average_price.value_or(0.0) * before + price * quantity) / (before + quantity);
    o.filled_quantity += quantity;
    o.last_fill_ms = now_ms;
    o.modified_ms = now_ms;
    ++o.version;
    if (o.remaining() <= kQuantityEpsilon) {
        // Snapping to the ordered quantity removes the rounding residue of repeated partial fills.
        o.filled_quantity = o.quantity;
        o.status = OrderStatus::Filled;
        std::erase(m_working, o.id);
    }
    const double delta = o.side == Side::Buy ? quantity : -quantity;
    const auto result = m_positions.apply_fill(o.account, *definition, delta, price, now_ms);
    AccountBook* b = book(o.account);
    b->balance += result.realized;
    b->realized_today += result.realized;
    b->realized_today_by_symbol[o.symbol] += result.realized;
    // Only the part of the fill that enlarges a short uses up located shares, and the count stops
    // at zero.
    if (result.short_increase > 0.0) {
        auto it = b->located.find(o.symbol);
        if (it != b->located.end()) it->second = std::max(it->second - result.short_increase, 0.0);
    }
    m_events.emplace_back(OrderChanged{o.account, o.id});
    m_events.emplace_back(PositionsChanged{o.account});
    m_events.emplace_back(MetricsChanged{o.account});
}

// Ends an order without trading; whatever was filled earlier keeps its quantity and average price.
void Engine::finish(Order& o, OrderStatus status, std::string reason, std::int64_t now_ms) {
    o.status = status;
    o.reject_reason = std::move(reason);
    o.modified_ms = now_ms;
    ++o.version;
    std::erase(m_working, o.id);
    m_events.emplace_back(OrderChanged{o.account, o.id});
}

void Engine::match_symbol(const std::string& symbol, std::int64_t now_ms) {
    const auto working = m_working;  // matching removes filled orders from the list
    for (const auto id : working) {
        Order& o = order_ref(id);
        if (o.symbol == symbol && !o.is_final()) match(o, false, now_ms);
    }
}

void Engine::after_market_update(const MarketUpdate& update, std::int64_t now_ms) {
    if (update.quote_changed) m_events.emplace_back(QuoteChanged{update.symbol});
    if (update.trade_price) {
        m_events.emplace_back(TradePrinted{update.symbol, *update.trade_price, update.trade_size, now_ms});
    }
    if (update.summary_changed) m_events.emplace_back(SummaryChanged{update.symbol});
    match_symbol(update.symbol, now_ms);
    // Holders are read after matching, so an account that has just opened a position is included;
    // one that has just gone flat got its metrics event from fill.
    if (update.quote_changed) {
        for (const auto& account : m_positions.holders(update.symbol)) m_events.emplace_back(MetricsChanged{account});
    }
}

}  // namespace ambrel::sim
