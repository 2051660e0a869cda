#include "tui/app/selection.hpp"

#include <algorithm>

#include "tui/app/orders.hpp"

namespace ambrel::tui {

std::optional<std::string> position_identity(const Position& p) {
    if (p.positionKey && p.positionKey->positionCode && !p.positionKey->positionCode->empty()) {
        return p.positionKey->positionCode;
    }
    if (p.uid && !p.uid->empty()) return p.uid;
    if (p.symbol && !p.symbol->empty()) return p.symbol;
    return std::nullopt;
}

RowKeys position_keys(const std::vector<Position>& positions) {
    RowKeys keys;
    keys.reserve(positions.size());
    for (const Position& p : positions) keys.push_back(position_identity(p));
    return keys;
}

RowKeys order_keys(const std::vector<const Order*>& rows) {
    RowKeys keys;
    keys.reserve(rows.size());
    for (const Order* o : rows) keys.push_back(order_key(*o));
    return keys;
}

void anchor_selection(const ui::TableView& view, std::optional<RowAnchor>& anchor, const RowKeys& keys) {
    if (view.selected && *view.selected < keys.size() && keys[*view.selected]) {
        anchor = RowAnchor{*view.selected, *keys[*view.selected]};
    } else {
        anchor.reset();
    }
}

void follow_selection(ui::TableView& view, std::optional<RowAnchor>& anchor, const RowKeys& keys) {
    if (anchor && view.selected == anchor->index) {
        const auto it = std::find(keys.begin(), keys.end(), std::optional<std::string>(anchor->key));
        if (it != keys.end()) {
            view.selected = static_cast<std::size_t>(it - keys.begin());
        } else {
            // The row left the table: acting on whatever slid into its place would trade
            // something the trader did not choose.
            view.selected.reset();
        }
    }
    if (keys.empty()) {
        view.selected.reset();
        view.offset = 0;
    } else if (view.selected && *view.selected >= keys.size()) {
        view.selected = keys.size() - 1;
    }
    anchor_selection(view, anchor, keys);
}

}  // namespace ambrel::tui
