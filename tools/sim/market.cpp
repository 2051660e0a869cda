/*
 * Simulates quotes and trades for a set of symbols from one random generator. add() creates a
 * book, step() moves each book's mid and rebuilds bid and ask around it, and set() overrides the
 * prices by hand. The books share the generator and draw from it in the order they were added, so
 * adding or reordering symbols changes the paths. Both step() and set() describe their effect in
 * MarketUpdate values, which the caller uses to publish and match.
 */
#include "tools/sim/market.hpp"

#include <algorithm>
#include <cmath>

namespace ambrel::sim {

namespace {

double pow10(int exponent) {
    double v = 1.0;
    for (int i = 0; i < exponent; ++i) v *= 10.0;
    return v;
}

}  // namespace

Market::Market(std::uint64_t seed, double trade_probability) : m_rng(seed), m_trade_probability(trade_probability) {}

// Snaps to the nearest tick, then to the decimal scale. With a 0.01 increment and precision 2,
// 180.234 becomes 18023 ticks and then 180.23. A missing increment counts as 0.01.
double Market::round_price(const InstrumentSpec& definition, double price) {
    const double inc = definition.price_increment > 0.0 ? definition.price_increment : 0.01;
    const double ticks = std::round(price / inc);
    // Rounding through the decimal scale gives the double nearest to the decimal price (180.23,
    // not 180.23000000000002), which is what a platform prints.
    const double scale = pow10(std::clamp(definition.precision, 0, 12));
    return std::round(ticks * inc * scale) / scale;
}

void Market::place_around_mid(Book& book) {
    const double inc = book.definition.price_increment > 0.0 ? book.definition.price_increment : 0.01;
    const double spread = std::max(round_price(book.definition, book.definition.spread), inc);
    // The bid is floored to a tick and the ask is set from it, so the spread keeps its width: a
    // mid of 100.005 with a 0.02 spread gives 99.99 and 100.01. The 1e-9 stops a quotient that
    // lands just under a whole tick from losing that tick.
    const double bid = round_price(book.definition, std::floor((book.mid - spread / 2.0) / inc + 1e-9) * inc);
    // The bid never drops below one tick, and the ask is computed from the raised bid.
    book.quote.bid = std::max(bid, inc);
    book.quote.ask = round_price(book.definition, book.quote.bid + spread);
}

void Market::add(const InstrumentSpec& definition, std::int64_t now_ms) {
    Book book;
    book.definition = definition;
    book.mid = definition.start_price;
    place_around_mid(book);
    const double lot = definition.lot_size > 0.0 ? definition.lot_size : 1.0;
    book.quote.bid_size = 100.0 * lot;
    book.quote.ask_size = 100.0 * lot;
    book.quote.last = round_price(definition, definition.start_price);
    book.quote.prev_close = book.quote.last;
    book.quote.day_open = book.quote.last;
    book.quote.day_high = book.quote.last;
    book.quote.day_low = book.quote.last;
    book.quote.time_ms = now_ms;
    // The index is the size before the push, which is where the book lands. Symbols must be
    // unique, since emplace() keeps an existing entry.
    m_index.emplace(definition.symbol, m_books.size());
    m_books.push_back(std::move(book));
}

// Null for an unknown symbol. The pointer leads into m_books, so a later add() may invalidate it,
// while step() and set() change the quote in place.
const Quote* Market::quote(std::string_view symbol) const {
    const auto it = m_index.find(std::string(symbol));
    return it == m_index.end() ? nullptr : &m_books[it->second].quote;
}

MarketUpdate Market::print_trade(Book& book, double price, double size, std::int64_t now_ms) {
    MarketUpdate update;
    update.symbol = book.definition.symbol;
    update.quote_changed = true;
    auto& q = book.quote;
    // Must be read before last is overwritten. An unchanged price gives direction 0.
    q.last_direction = price > q.last ? 1 : (price < q.last ? -1 : 0);
    q.last = price;
    q.last_size = size;
    q.volume += size;
    // Compared with the old range, before the next lines widen it; a trade exactly at the high or
    // low is no change.
    if (price > q.day_high || price < q.day_low) update.summary_changed = true;
    q.day_high = std::max(q.day_high, price);
    q.day_low = std::min(q.day_low, price);
    q.time_ms = now_ms;
    update.trade_price = price;
    update.trade_size = size;
    return update;
}

std::vector<MarketUpdate> Market::step(std::int64_t now_ms) {
    std::vector<MarketUpdate> updates;
    updates.reserve(m_books.size());
    for (auto& book : m_books) {
        // Every draw is made whatever the outcome, so one symbol's path never shifts another's.
        const double z = m_rng.normal();
        const bool trades = m_rng.chance(m_trade_probability);
        const bool at_ask = m_rng.chance(0.5);
        const auto lots = m_rng.uniform_int(1, 10);
        const auto bid_lots = m_rng.uniform_int(1, 20);
        const auto ask_lots = m_rng.uniform_int(1, 20);

        const double inc = book.definition.price_increment > 0.0 ? book.definition.price_increment : 0.01;
        const double old_bid = book.quote.bid;
        const double old_ask = book.quote.ask;
        // The mid is kept unrounded between steps, so moves smaller than a tick add up instead of
        // being lost. A volatility of 0.001 and a draw of 2 multiply it by about 1.002, taking
        // 50.00 to about 50.10. The floor of ten ticks keeps it away from zero.
        book.mid = std::max(book.mid * std::exp(book.definition.volatility * z), 10.0 * inc);
        place_around_mid(book);
        const double lot = book.definition.lot_size > 0.0 ? book.definition.lot_size : 1.0;
        book.quote.bid_size = static_cast<double>(bid_lots) * 100.0 * lot;
        book.quote.ask_size = static_cast<double>(ask_lots) * 100.0 * lot;

        MarketUpdate update;
        if (trades) {
            update = print_trade(book, at_ask ? book.quote.ask : book.quote.bid,
                                 static_cast<double>(lots) * 100.0 * lot, now_ms);
        } else {
            update.symbol = book.definition.symbol;
        }
        // A trade has already set the flag even if bid and ask stayed put; this adds moves without
        // a trade.
        if (book.quote.bid != old_bid || book.quote.ask != old_ask) update.quote_changed = true;
        if (update.quote_changed) book.quote.time_ms = now_ms;
        updates.push_back(std::move(update));
    }
    return updates;
}

std::optional<MarketUpdate> Market::set(std::string_view symbol, double bid, double ask, std::optional<double> last,
                                        std::int64_t now_ms) {
    const auto it = m_index.find(std::string(symbol));
    if (it == m_index.end()) return std::nullopt;
    // All checks run before the book is touched, so a refused call changes nothing. Equal bid and
    // ask are allowed.
    if (!std::isfinite(bid) || !std::isfinite(ask) || bid <= 0.0 || ask < bid) return std::nullopt;
    if (last && (!std::isfinite(*last) || *last <= 0.0)) return std::nullopt;
    auto& book = m_books[it->second];
    book.quote.bid = round_price(book.definition, bid);
    book.quote.ask = round_price(book.definition, ask);
    // The walk continues from the new prices; without this the next step would jump back to the
    // old mid. That step also restores the instrument's own spread.
    book.mid = book.quote.mid();
    book.quote.time_ms = now_ms;
    if (last) {
        auto update = print_trade(book, round_price(book.definition, *last), book.definition.lot_size * 100.0, now_ms);
        return update;
    }
    MarketUpdate update;
    update.symbol = book.definition.symbol;
    update.quote_changed = true;
    return update;
}

}  // namespace ambrel::sim
