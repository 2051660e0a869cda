#pragma once

// A table selection that stands for a row, not a row number: pushed orders arrive at the top
// of a newest-first table and positions come and go, and a key must still act on the row
// the trader highlighted.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/types.hpp"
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
RowKeys order_keys(const std::vector<const Order*>& rows);

// Remembers the selected row of `keys` (the rows as the trader saw them when selecting).
void anchor_selection(const ui::TableView& view, std::optional<RowAnchor>& anchor, const RowKeys& keys);

// After the rows changed: a selection still on its anchored index moves with its row, or
// is dropped when the row is gone; a selection set some other way keeps its index, kept
// within the rows. The anchor is then taken afresh.
void follow_selection(ui::TableView& view, std::optional<RowAnchor>& anchor, const RowKeys& keys);

}  // namespace ambrel::tui
