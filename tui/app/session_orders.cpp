/*
 * Merges orders into a map by key and keeps two sets of pointers into it: rows sorted by time, and
 * a book of fills per instrument. The comparators read the stored order itself, so a node leaves
 * its book before its content is replaced and joins again afterwards. Small batches move rows one
 * by one, while large ones place all moved rows at the end. Books touched on the way are marked
 * dirty, and their P&L is recomputed once the whole batch is in.
 */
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

std::optional<std::string_view> first_leg_effect(const Order& o) {
    if (!o.legs || o.legs->empty() || !(*o.legs)[0].positionEffect) return std::nullopt;
    return *(*o.legs)[0].positionEffect;
}

SessionOrders::Fill fill_of(const Order& o) {
    using Fill = SessionOrders::Fill;
    // A working order counts for nothing here, even when partly filled. The price check lets
    // recompute() read averagePrice without testing it again.
    if (!is_terminal(o) || !o.averagePrice || !o.instrument || o.instrument->empty()) return Fill::None;
    const auto effect = first_leg_effect(o);
    if (effect == "OPENING" && o.filledQuantity && *o.filledQuantity != 0) return Fill::Opening;
    // An instrument name that is empty never has lots, so its closing fills never get a P&L.
    if (effect == "CLOSING" && std::fabs(o.filledQuantity.value_or(0.0)) > 0) return Fill::Closing;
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

// Rows and books point into the map, so they go before it.
void SessionOrders::clear() {
    m_rows.clear();
    m_books.clear();
    m_orders.clear();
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
    if (!book) book = std::make_unique<Book>();
    e.book = book.get();
    e.book->fills.insert(&node);
    // The exchange lets a book enter the list only on its first change in a batch.
    if (!std::exchange(e.book->dirty, true)) dirty.push_back(e.book);
}

void SessionOrders::leave_book(Node& node, std::vector<Book*>& dirty) {
    Entry& e = node.second;
    e.realized_pnl.reset();
    if (!e.book) return;
    // The set finds the node by its time key, so this must run while the old order is still
    // stored.
    e.book->fills.erase(&node);
    if (!std::exchange(e.book->dirty, true)) dirty.push_back(e.book);
    e.book = nullptr;
    e.fill = Fill::None;
}

void SessionOrders::merge(const std::vector<Order>& orders) {
    const bool bulk = orders.size() > kBulkMerge;
    std::vector<Node*> moved;
    std::vector<Book*> dirty;
    for (const Order& o : orders) {
        auto key = order_key(o);
        if (!key) continue;
        // Map nodes keep their address when others are inserted, which keeps the pointers in rows
        // and books valid.
        auto [it, inserted] = m_orders.try_emplace(std::move(*key));
        Node& node = *it;
        Entry& e = node.second;
        if (!inserted && e.order == o) continue;

        // Out of its row and its book while its time key still finds it there.
        const bool in_rows = !inserted && !e.placing;
        // A change that leaves the time key alone keeps its row but still passes through the book,
        // since fill or price may differ.
        const bool moves = inserted || order_time_key(e.order) != order_time_key(o);
        if (in_rows && moves && !bulk) take_row(node);
        leave_book(node, dirty);

        e.order = o;
        join_book(node, dirty);
        if (!moves) continue;
        if (!bulk) {
            // Comes after the new content is stored, because the insertion point depends on the
            // new time.
            put_row(node);
        } else if (!e.placing) {
            // An order that appears twice in a large batch is listed once and placed by its last
            // time.
            e.placing = true;
            moved.push_back(&node);
        }
    }
    if (!moved.empty()) place_rows(moved);
    for (Book* book : dirty) {
        recompute(*book);
        book->dirty = false;
    }
}

void SessionOrders::recompute(Book& book) {
    struct Lot {
        double price;
        double quantity;
    };
    std::deque<Lot> lots;
    for (const Node* n : book.fills) {
        const Order& o = n->second.order;
        // All opening fills are queued before the first closing fill is matched.
        if (n->second.fill == Fill::Opening) lots.push_back({*o.averagePrice, std::fabs(*o.filledQuantity)});
    }
    // Closing fills of an instrument that never had a lot get no P&L at all; once it had
    // one, a fill after every lot is consumed gets 0.
    const bool has_lots = !lots.empty();
    for (Node* n : book.fills) {
        Entry& e = n->second;
        if (e.fill != Fill::Closing) continue;
        if (!has_lots) {
            e.realized_pnl.reset();
            continue;
        }
        const Order& o = e.order;
        double remaining = std::fabs(*o.filledQuantity);
        double total = 0;
        // With lots of 100 at 10 and 50 at 12, a sale of 120 at 15 gains 5 * 100 + 3 * 20 = 560
        // and leaves 30 at 12. Quantity beyond the last lot adds nothing.
        while (remaining > 0 && !lots.empty()) {
            Lot& lot = lots.front();
            const double matched = std::min(remaining, lot.quantity);
            // Buying back closes a short: the gain is the opening price over the closing one.
            total += (o.side == "BUY" ? lot.price - *o.averagePrice : *o.averagePrice - lot.price) * matched;
            lot.quantity -= matched;
            remaining -= matched;
            // The tolerance drops a lot whose remainder is just floating-point residue.
            if (lot.quantity < 0.0001) lots.pop_front();
        }
        e.realized_pnl = total;
    }
}

}  // namespace ambrel::tui
