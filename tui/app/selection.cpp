/*
 * Keeps a table selection on its row by pairing the selected index with the row's identity.
 * Anchoring records that pair; following looks the key up again after the rows changed, corrects
 * the index and anchors afresh. Positions go through a prepared list of keys and orders through
 * the session's own lookup, both driving the same two templates.
 */
#include "tui/app/selection.hpp"

#include <algorithm>

#include "tui/app/orders.hpp"

namespace ambrel::tui {

std::optional<std::string> position_identity(const Position& p) {
    // An empty string counts as missing at each step. A row with no identity gives nullopt and
    // cannot be anchored.
    if (p.positionKey && p.positionKey->positionCode && !p.positionKey->positionCode->empty()) {
        return p.positionKey->positionCode;
    }
    if (p.uid && !p.uid->empty()) return p.uid;
    if (p.symbol && !p.symbol->empty()) return p.symbol;
    return std::nullopt;
}

// A position without identity still takes a slot, so key i belongs to position i.
RowKeys position_keys(const std::vector<Position>& positions) {
    RowKeys keys;
    keys.reserve(positions.size());
    for (const Position& p : positions) keys.push_back(position_identity(p));
    return keys;
}

OrderRowKeys order_keys(const SessionOrders::Rows& rows) { return OrderRowKeys(rows.session()); }

namespace {

// A list of row keys seen through the interface OrderRowKeys has.
class ListedKeys {
public:
    // Only the address is kept, so the list must outlive this object.
    explicit ListedKeys(const RowKeys& keys) : m_keys(&keys) {}
    std::size_t size() const { return m_keys->size(); }
    const std::optional<std::string>& key(std::size_t i) const { return (*m_keys)[i]; }
    std::optional<std::size_t> find(const std::string& key) const {
        // Keyless rows never match, and the first of duplicate keys wins.
        const auto it = std::find(m_keys->begin(), m_keys->end(), std::optional<std::string>(key));
        if (it == m_keys->end()) return std::nullopt;
        return static_cast<std::size_t>(it - m_keys->begin());
    }

private:
    const RowKeys* m_keys;
};

template <typename Keys>
void anchor_in(const ui::TableView& view, std::optional<RowAnchor>& anchor, const Keys& keys) {
    if (view.selected && *view.selected < keys.size()) {
        if (auto key = keys.key(*view.selected)) {
            anchor = RowAnchor{*view.selected, std::move(*key)};
            return;
        }
    }
    anchor.reset();
}

template <typename Keys>
void follow_in(ui::TableView& view, std::optional<RowAnchor>& anchor, const Keys& keys) {
    // With row 2 anchored and one row added on top, the lookup gives 3, and the new anchor stores
    // 3.
    if (anchor && view.selected == anchor->index) {
        // The row left the table: acting on whatever slid into its place would trade
        // something the trader did not choose.
        view.selected = keys.find(anchor->key);
    }
    if (keys.size() == 0) {
        view.selected.reset();
        view.offset = 0;
    } else if (view.selected && *view.selected >= keys.size()) {
        // Index 7 in a table cut to 5 rows becomes 4.
        view.selected = keys.size() - 1;
    }
    anchor_in(view, anchor, keys);
}

}  // namespace

void anchor_selection(const ui::TableView& view, std::optional<RowAnchor>& anchor, const RowKeys& keys) {
    anchor_in(view, anchor, ListedKeys(keys));
}

void anchor_selection(const ui::TableView& view, std::optional<RowAnchor>& anchor, const OrderRowKeys& keys) {
    anchor_in(view, anchor, keys);
}

void follow_selection(ui::TableView& view, std::optional<RowAnchor>& anchor, const RowKeys& keys) {
    follow_in(view, anchor, ListedKeys(keys));
}

void follow_selection(ui::TableView& view, std::optional<RowAnchor>& anchor, const OrderRowKeys& keys) {
    follow_in(view, anchor, keys);
}

}  // namespace ambrel::tui
