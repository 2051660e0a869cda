#include "tui/ui/diff.hpp"

namespace ambrel::tui::ui {

std::vector<CellUpdate> all_cells(const Buffer& buf) {
    std::vector<CellUpdate> out;
    const Rect& a = buf.area();
    const auto& cells = buf.cells();
    out.reserve(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].is_continuation()) continue;
        out.push_back(
            {static_cast<std::uint16_t>(a.x + i % a.width), static_cast<std::uint16_t>(a.y + i / a.width), &cells[i]});
    }
    return out;
}

std::vector<CellUpdate> diff(const Buffer& prev, const Buffer& next) {
    if (prev.area() != next.area()) return all_cells(next);
    std::vector<CellUpdate> out;
    const Rect& a = next.area();
    const auto& before = prev.cells();
    const auto& after = next.cells();
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (after[i] == before[i]) continue;
        // A continuation cell is drawn by the wide character before it. If it changed, that
        // character changed too (a wide character is always followed by its continuation) and
        // is listed already; if only its style changed, the terminal does not show that style
        // (it draws a wide character in the style of its first cell).
        if (after[i].is_continuation()) continue;
        out.push_back(
            {static_cast<std::uint16_t>(a.x + i % a.width), static_cast<std::uint16_t>(a.y + i / a.width), &after[i]});
    }
    return out;
}

}  // namespace ambrel::tui::ui
