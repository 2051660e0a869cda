#include "tui/app/session_orders.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>

#include "tui/app/orders.hpp"

namespace ambrel::tui {

namespace {

// A batch this large is placed with one merge over all rows rather than one insertion each.
constexpr std::size_t kBulkMerge = 32;

// Below this a quantity is none: what floating point leaves of a position sold off in parts.
constexpr double kFlat = 1e-6;

// The side an order's fills count on: any order that filled some of its quantity (a working
// order with a partial fill included) at a known average price, in a named instrument. The
// position effect its legs were sent with does not matter: the broker nets every fill against
// the position, so a sell "OPENING" against a long position closes it as well.
SessionOrders::Fill fill_of(const Order& o) {
    using Fill = SessionOrders::Fill;
    if (!o.averagePrice || !std::isfinite(*o.averagePrice) || !o.instrument || o.instrument->empty()) return Fill::None;
    const double filled = o.filledQuantity.value_or(0.0);
    if (!(std::fabs(filled) > kFlat) || !std::isfinite(filled)) return Fill::None;
    if (o.side == "BUY") return Fill::Buy;
    if (o.side && o.side->starts_with("SELL")) return Fill::Sell;
    return Fill::None;
}

}  // namespace

bool SessionOrders::ByFillSequence::operator()(const Node* a, const Node* b) const {
    const std::string& ta = order_time_key(a->second.order);
    const std::string& tb = order_time_key(b->second.order);
    if (ta != tb) return ta < tb;
    return a->first < b->first;
}

// Equal times sort by descending key because the table reads backwards: "a" and "b" are stored as
// b, a and shown as a, b.
bool SessionOrders::ByRowSequence::operator()(const Node* a, const Node* b) const {
    const std::string& ta = order_time_key(a->second.order);
    const std::string& tb = order_time_key(b->second.order);
    if (ta != tb) return ta < tb;
    return a->first > b->first;
}

void SessionOrders::clear() {
    m_rows.clear();
    m_books.clear();
    m_orders.clear();
    m_held.clear();
    m_start.clear();
    m_positions_known = false;
}

std::optional<std::size_t> SessionOrders::row_of(const std::string& key) const {
    const auto it = m_orders.find(key);
    if (it == m_orders.end()) return std::nullopt;
    const Node* node = &*it;
    const auto pos = std::lower_bound(m_rows.begin(), m_rows.end(), node, ByRowSequence{});
    if (pos == m_rows.end() || *pos != node) return std::nullopt;
    // Turns a storage position into a table row: of 5 rows, position 4 is the newest and becomes
    // row 0.
    return m_rows.size() - 1 - static_cast<std::size_t>(pos - m_rows.begin());
}

void SessionOrders::take_row(const Node& node) {
    const auto pos = std::lower_bound(m_rows.begin(), m_rows.end(), &node, ByRowSequence{});
    if (pos != m_rows.end() && *pos == &node) m_rows.erase(pos);
}

void SessionOrders::put_row(const Node& node) {
    m_rows.insert(std::upper_bound(m_rows.begin(), m_rows.end(), &node, ByRowSequence{}), &node);
}

void SessionOrders::place_rows(std::vector<Node*>& moved) {
    // Nodes being placed already carry their new times, so the rows may be out of order. They are
    // dropped by flag, not by search, which leaves a sorted list for the merge.
    std::erase_if(m_rows, [](const Node* n) { return n->second.placing; });
    std::sort(moved.begin(), moved.end(), ByRowSequence{});
    std::vector<const Node*> rows;
    rows.reserve(m_rows.size() + moved.size());
    std::merge(m_rows.begin(), m_rows.end(), moved.begin(), moved.end(), std::back_inserter(rows), ByRowSequence{});
    m_rows = std::move(rows);
    for (Node* n : moved) n->second.placing = false;
}

void SessionOrders::join_book(Node& node, std::vector<Book*>& dirty) {
    Entry& e = node.second;
    e.fill = fill_of(e.order);
    if (e.fill == Fill::None) return;
    auto& book = m_books[*e.order.instrument];
    if (!book) {
        book = std::make_unique<Book>();
        book->instrument = *e.order.instrument;
    }
    e.book = book.get();
    e.book->fills.insert(&node);
    if (!std::exchange(e.book->dirty, true)) dirty.push_back(e.book);
}

void SessionOrders::leave_book(Node& node, std::vector<Book*>& dirty) {
    Entry& e = node.second;
    e.realized_pnl.reset();
    e.realized_unknown = false;
    if (!e.book) return;
    e.book->fills.erase(&node);
    if (!std::exchange(e.book->dirty, true)) dirty.push_back(e.book);
    e.book = nullptr;
    e.fill = Fill::None;
}

void SessionOrders::merge(const std::vector<Order>& orders) {
    const bool bulk = orders.size() > kBulkMerge;
    bool history = false;
    std::vector<Node*> moved;
    std::vector<Book*> dirty;
    for (const Order& o : orders) {
        auto key = order_key(o);
        if (!key) continue;
        auto [it, inserted] = m_orders.try_emplace(std::move(*key));
        Node& node = *it;
        Entry& e = node.second;
        if (!inserted && e.order == o) continue;
        // An order first seen already over is one of the day's history: its fills were in the
        // positions the broker reported before.
        if (inserted && is_terminal(o) && fill_of(o) != Fill::None) history = true;

        // Out of its row and its book while its time key still finds it there.
        const bool in_rows = !inserted && !e.placing;
        const bool moves = inserted || order_time_key(e.order) != order_time_key(o);
        if (in_rows && moves && !bulk) take_row(node);
        leave_book(node, dirty);

        e.order = o;
        join_book(node, dirty);
        if (!moves) continue;
        if (!bulk) {
            put_row(node);
        } else if (!e.placing) {
            e.placing = true;
            moved.push_back(&node);
        }
    }
    if (!moved.empty()) place_rows(moved);
    for (Book* book : dirty) book->dirty = false;
    if (history && m_positions_known) {
        take_starts();
        return;
    }
    for (Book* book : dirty) recompute(*book, book->instrument);
}

double SessionOrders::session_quantity(const Book& book) {
    double q = 0;
    for (const Node* n : book.fills) {
        const Entry& e = n->second;
        q += (e.fill == Fill::Buy ? 1 : -1) * std::fabs(*e.order.filledQuantity);
    }
    return q;
}

void SessionOrders::take_starts() {
    m_start.clear();
    for (const auto& [instrument, quantity] : m_held) m_start[instrument] = quantity;
    for (auto& [instrument, book] : m_books) m_start[instrument] = held(instrument) - session_quantity(*book);
    for (auto& [instrument, book] : m_books) recompute(*book, instrument);
}

double SessionOrders::held(const std::string& instrument) const {
    const auto it = m_held.find(instrument);
    return it == m_held.end() ? 0.0 : it->second;
}

void SessionOrders::set_positions(const std::vector<Position>& positions) {
    m_held.clear();
    for (const Position& p : positions) {
        if (p.symbol && !p.symbol->empty() && p.quantity && std::isfinite(*p.quantity))
            m_held[*p.symbol] += *p.quantity;
    }
    m_positions_known = true;
    take_starts();
}

void SessionOrders::recompute(Book& book, const std::string& instrument) {
    // Average cost, as the broker books it: a fill on the position's side adds to it at a new
    // average price; one against it realizes (price − average) on what it takes off, and what
    // it takes beyond a flat position opens the other way at its own price. What was held
    // before the session comes first, at a price the session does not know: what takes it off
    // has no P&L to show.
    double start = 0;
    if (const auto it = m_start.find(instrument); it != m_start.end()) start = it->second;
    double position = std::fabs(start) > kFlat ? start : 0.0;
    bool known = position == 0;
    double average = 0;
    for (Node* n : book.fills) {
        Entry& e = n->second;
        const Order& o = e.order;
        const double q = (e.fill == Fill::Buy ? 1 : -1) * std::fabs(*o.filledQuantity);
        const double price = *o.averagePrice;
        e.realized_pnl.reset();
        e.realized_unknown = false;
        if (position == 0 || (position > 0) == (q > 0)) {
            // Opens or adds: no P&L of its own.
            if (known)
                average = (average * std::fabs(position) + price * std::fabs(q)) / (std::fabs(position) + std::fabs(q));
            position += q;
            continue;
        }
        const double closing = std::min(std::fabs(q), std::fabs(position));
        if (known) {
            e.realized_pnl = (price - average) * closing * (position > 0 ? 1 : -1);
        } else {
            e.realized_unknown = true;
        }
        position += q;
        if (std::fabs(position) <= kFlat) {
            // Flat: everything from here on is the session's own.
            position = 0;
            average = 0;
            known = true;
        } else if ((position > 0) == (q > 0)) {
            // Through flat and beyond: the rest opened at this fill's price.
            average = price;
            known = true;
        }
    }
}

}  // namespace ambrel::tui
