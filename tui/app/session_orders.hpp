#pragma once

// Every order seen since connecting, kept in the two orders the dashboard needs as orders
// arrive: the table's newest-first rows, and per instrument the oldest-first fills that the
// average-cost realized P&L walks. A frame then reads only the rows it shows; an
// order's new version moves its own row and recomputes the P&L of its instrument only.

#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/domain/types.hpp"

namespace ambrel::tui {

class SessionOrders {
public:
    // The side an order's fills count on in the realized P&L, if they count.
    enum class Fill { None, Buy, Sell };

    struct Book;
    struct Entry {
        Order order;
        // What its fills realized against the position, by average cost; absent for fills that
        // opened or added to it.
        std::optional<double> realized_pnl;
        // It took off a position held from before the session, whose cost the session does not
        // know: it realized something, but not a figure this table can show.
        bool realized_unknown = false;
        Fill fill = Fill::None;
        Book* book = nullptr;
        // Taken out of the rows during a merge, to be placed again at its new time.
        bool placing = false;
    };
    using Map = std::map<std::string, Entry>;
    using Node = Map::value_type;

    // Oldest first by the time key, equal times by order key: the sequence the lots and
    // the closing fills are matched in.
    struct ByFillSequence {
        bool operator()(const Node* a, const Node* b) const;
    };
    struct Book {
        std::string instrument;
        std::set<Node*, ByFillSequence> fills;
        bool dirty = false;
    };

    // The rows newest first, without copying: valid until the session changes.
    class Rows {
    public:
        class Iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = const Order*;
            using difference_type = std::ptrdiff_t;
            using pointer = void;
            using reference = const Order*;
            Iterator() = default;
            Iterator(const SessionOrders* session, std::size_t i) : m_session(session), m_i(i) {}
            const Order* operator*() const { return &m_session->row(m_i); }
            Iterator& operator++() {
                ++m_i;
                return *this;
            }
            Iterator operator++(int) {
                Iterator old = *this;
                ++m_i;
                return old;
            }
            friend bool operator==(const Iterator& a, const Iterator& b) { return a.m_i == b.m_i; }

        private:
            const SessionOrders* m_session = nullptr;
            std::size_t m_i = 0;
        };

        explicit Rows(const SessionOrders& session) : m_session(&session) {}
        std::size_t size() const { return m_session->size(); }
        bool empty() const { return size() == 0; }
        const Order* operator[](std::size_t i) const { return &m_session->row(i); }
        Iterator begin() const { return {m_session, 0}; }
        Iterator end() const { return {m_session, size()}; }
        const SessionOrders& session() const { return *m_session; }

    private:
        const SessionOrders* m_session;
    };

    SessionOrders() = default;
    // Rows and books point into the map: a copy would point into the original.
    SessionOrders(const SessionOrders&) = delete;
    SessionOrders& operator=(const SessionOrders&) = delete;
    SessionOrders(SessionOrders&&) = default;
    SessionOrders& operator=(SessionOrders&&) = default;

    std::size_t size() const { return m_rows.size(); }
    bool empty() const { return m_rows.empty(); }
    bool contains(const std::string& key) const { return m_orders.contains(key); }
    const Order& at(const std::string& key) const { return m_orders.at(key).order; }
    // Every order in key order, with its P&L.
    const Map& entries() const { return m_orders; }
    void clear();

    // Adds or replaces every keyed order; never removes any.
    void merge(const std::vector<Order>& orders);

    // Row i of the table, newest first.
    const Order& row(std::size_t i) const { return node_of_row(i).second.order; }
    const std::string& row_key(std::size_t i) const { return node_of_row(i).first; }
    std::optional<double> row_pnl(std::size_t i) const { return node_of_row(i).second.realized_pnl; }
    bool row_pnl_unknown(std::size_t i) const { return node_of_row(i).second.realized_unknown; }
    // The broker's positions as it just reported them: what they hold beyond what the
    // session's fills add up to then was bought or sold before the session. That holding is
    // kept until the next report (or the day's history), so that fills arriving before the
    // broker reports their position are the session's own. Until this is first called nothing
    // was held before the session.
    void set_positions(const std::vector<Position>& positions);
    // Where the order with this key is in the table.
    std::optional<std::size_t> row_of(const std::string& key) const;

private:
    // Stored oldest first (equal times by descending key), so the usual new order is an
    // append; the table reads it backwards.
    struct ByRowSequence {
        bool operator()(const Node* a, const Node* b) const;
    };

    const Node& node_of_row(std::size_t i) const { return *m_rows[m_rows.size() - 1 - i]; }
    void take_row(const Node& node);
    void put_row(const Node& node);
    void place_rows(std::vector<Node*>& moved);
    void join_book(Node& node, std::vector<Book*>& dirty);
    void leave_book(Node& node, std::vector<Book*>& dirty);
    void recompute(Book& book, const std::string& instrument);
    // What the session's fills in a book add up to, bought positive.
    static double session_quantity(const Book& book);
    // The holdings from before the session, from the last report and the fills known now.
    void take_starts();
    double held(const std::string& instrument) const;

    Map m_orders;
    // Net quantity held per instrument, as the broker last reported it, and what of it was held
    // before the session.
    std::unordered_map<std::string, double> m_held;
    std::unordered_map<std::string, double> m_start;
    bool m_positions_known = false;
    std::vector<const Node*> m_rows;
    std::unordered_map<std::string, std::unique_ptr<Book>> m_books;
};

}  // namespace ambrel::tui
