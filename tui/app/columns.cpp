/*
 * Works in two passes: `plan_columns` measures the texts and settles which columns show and how
 * wide they are, then `planned_table` applies that plan to the header and to each row. Widths come
 * from the widest text of a column, so the plan fits only the rows and glyph set it was measured
 * with, and both calls need the same `specs`.
 */
#include "tui/app/columns.hpp"

#include <algorithm>
#include <numeric>

namespace ambrel::tui {

namespace {

// The width of the shown columns with one cell between neighbours: natural widths 5, 8 and 3 need
// 16 + 2 = 18. With no column left the gap count is 0, as `size() - 1` would wrap around.
std::size_t used(const std::vector<std::size_t>& shown, const std::vector<std::size_t>& natural) {
    std::size_t total = 0;
    for (const std::size_t c : shown) total += natural[c];
    return total + (shown.empty() ? 0 : shown.size() - 1);
}

ui::Row keep(const std::vector<ColumnSpec>& specs, const ColumnPlan& plan, ui::Row row) {
    std::vector<ui::Line> cells;
    cells.reserve(plan.shown.size());
    for (std::size_t i = 0; i < plan.shown.size(); ++i) {
        const std::size_t c = plan.shown[i];
        // A row with fewer cells than columns gets a blank cell here. Moving is fine because
        // `shown` holds each index once.
        ui::Line cell = c < row.cells.size() ? std::move(row.cells[c]) : ui::Line();
        const std::size_t w = cell.width(plan.glyphs);
        // The comparison also guards the unsigned subtraction below: a text wider than its column
        // gets no padding.
        if (specs[c].numeric && w < plan.lengths[i]) {
            cell.spans.insert(cell.spans.begin(), ui::Span(std::string(plan.lengths[i] - w, ' ')));
        } else if (!specs[c].numeric && plan.leads[i] > 0) {
            cell.spans.insert(cell.spans.begin(), ui::Span(std::string(plan.leads[i], ' ')));
        }
        cells.push_back(std::move(cell));
    }
    return ui::Row(std::move(cells), row.style);
}

}  // namespace

ColumnPlan plan_columns(const std::vector<ColumnSpec>& specs, const ui::Row& header, const std::vector<ui::Row>& rows,
                        std::uint16_t width, ui::GlyphSet glyphs) {
    std::vector<std::size_t> natural(specs.size(), 0);
    auto measure = [&](const ui::Row& row) {
        for (std::size_t c = 0; c < specs.size() && c < row.cells.size(); ++c) {
            natural[c] = std::max(natural[c], row.cells[c].width(glyphs));
        }
    };
    measure(header);
    for (const ui::Row& row : rows) measure(row);

    ColumnPlan plan;
    plan.glyphs = glyphs;
    plan.shown.resize(specs.size());
    std::iota(plan.shown.begin(), plan.shown.end(), std::size_t{0});
    // On equal ranks `max_element` yields the first, so the leftmost goes first. Erasing keeps the
    // others in order.
    while (used(plan.shown, natural) > width) {
        const auto victim = std::max_element(plan.shown.begin(), plan.shown.end(), [&](std::size_t a, std::size_t b) {
            return specs[a].drop_rank < specs[b].drop_rank;
        });
        // Once only rank 0 columns remain the plan may stay wider than `width`.
        if (victim == plan.shown.end() || specs[*victim].drop_rank == 0) break;
        plan.shown.erase(victim);
    }

    const std::size_t total = used(plan.shown, natural);
    std::size_t extra = total < width && !plan.shown.empty() ? width - total : 0;
    plan.leads.assign(plan.shown.size(), 0);
    // Leads are paid from the spare cells before these are shared out, left to right until none
    // remain.
    for (std::size_t i = 1; i < plan.shown.size() && extra > 0; ++i) {
        if (specs[plan.shown[i - 1]].numeric && !specs[plan.shown[i]].numeric) {
            plan.leads[i] = 1;
            --extra;
        }
    }
    const std::size_t n = plan.shown.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The remainder goes to the leftmost columns: 7 spare cells over 3 columns give 3, 2 and
        // 2.
        const std::size_t share = extra / n + (i < extra % n ? 1 : 0);
        plan.lengths.push_back(
            static_cast<std::uint16_t>(std::min<std::size_t>(natural[plan.shown[i]] + plan.leads[i] + share, 0xffff)));
    }
    return plan;
}

ui::Table planned_table(const std::vector<ColumnSpec>& specs, const ColumnPlan& plan, ui::Row header,
                        std::vector<ui::Row> rows) {
    std::vector<ui::Row> kept;
    kept.reserve(rows.size());
    for (ui::Row& row : rows) kept.push_back(keep(specs, plan, std::move(row)));
    ui::Table table(std::move(kept), {});
    table.with_lengths(plan.lengths).with_header(keep(specs, plan, std::move(header)));
    return table;
}

}  // namespace ambrel::tui
