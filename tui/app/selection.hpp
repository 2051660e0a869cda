#pragma once

// A table selection that stands for a row, not a row number: pushed orders arrive at the top
// of a newest-first table and positions come and go, and a key must still act on the row
// the trader highlighted.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/types.hpp"
#include "tui/app/session_orders.hpp"
#include "tui/ui/table.hpp"

namespace ambrel::tui {

// The row a selection was made on: where it was and what it was.
struct RowAnchor {
    std::size_t index = 0;
    std::string key;

    friend bool operator==(const RowAnchor&, const RowAnchor&) = default;
};

// Identity of a table row; nothing when the row has none to go by.
using RowKeys = std::vector<std::optional<std::string>>;

// A position's position code, else its uid, else its symbol.
std::optional<std::string> position_identity(const Position& position);
RowKeys position_keys(const std::vector<Position>& positions);

// The order keys of the session's rows, looked up as needed: a selection finds its row
// without listing every order.
class OrderRowKeys {
public:
    explicit OrderRowKeys(const SessionOrders& session) : m_session(&session) {}
    std::size_t size() const { return m_session->size(); }
    std::optional<std::string> key(std::size_t i) const { return m_session->row_key(i); }
    std::optional<std::size_t> find(const std::string& key) const { return m_session->row_of(key); }

private:
    const SessionOrders* m_session;
};
OrderRowKeys order_keys(const SessionOrders::Rows& rows);

// Remembers the selected row of `keys` (the rows as the trader saw them when selecting).
void anchor_selection(const ui::TableView& view, std::optional<RowAnchor>& anchor, const RowKeys& keys);
void anchor_selection(const ui::TableView& view, std::optional<RowAnchor>& anchor, const OrderRowKeys& keys);

// After the rows changed: a selection still on its anchored index moves with its row, or
// is dropped when the row is gone; a selection set some other way keeps its index, kept
// within the rows. The anchor is then taken afresh.
void follow_selection(ui::TableView& view, std::optional<RowAnchor>& anchor, const RowKeys& keys);
void follow_selection(ui::TableView& view, std::optional<RowAnchor>& anchor, const OrderRowKeys& keys);

}  // namespace ambrel::tui
