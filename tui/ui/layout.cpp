/*
 * Turns size wishes into whole-cell lengths, then into adjacent rectangles. split_lengths holds
 * the whole policy and works on one dimension; the two rectangle splits feed it the height or the
 * width and lay the results end to end with a running coordinate. Nothing is kept between calls.
 */
#include "tui/ui/layout.hpp"

#include <algorithm>

namespace ambrel::tui::ui {

std::vector<std::uint16_t> split_lengths(std::uint16_t total, std::span<const Constraint> constraints) {
    std::vector<std::uint32_t> want;
    want.reserve(constraints.size());
    std::uint32_t sum = 0;
    std::size_t mins = 0;
    for (const Constraint& c : constraints) {
        std::uint32_t w = c.value;
        if (c.kind == Constraint::Kind::Percentage)
            w = std::uint32_t{total} * std::min<std::uint32_t>(c.value, 100) / 100;
        if (c.kind == Constraint::Kind::Min) ++mins;
        want.push_back(w);
        sum += w;
    }
    std::vector<std::uint16_t> out(constraints.size(), 0);
    // The want.back() below needs at least one element.
    if (constraints.empty()) return out;
    if (sum <= total) {
        std::uint32_t rest = total - sum;
        if (mins == 0) {
            want.back() += rest;
        } else {
            // With total 10 and wishes Length 3, Min 1, Min 1, rest is 5, so share is 2 and extra
            // 1: the segments become 3, 4 and 3.
            const std::uint32_t share = rest / static_cast<std::uint32_t>(mins);
            std::uint32_t extra = rest % static_cast<std::uint32_t>(mins);
            for (std::size_t i = 0; i < constraints.size(); ++i) {
                if (constraints[i].kind != Constraint::Kind::Min) continue;
                want[i] += share + (extra > 0 ? 1 : 0);
                if (extra > 0) --extra;
            }
        }
    }
    // Wishes that fit pass through unchanged; otherwise 6, 6 and 2 in a total of 10 come out as 6,
    // 4 and 0. Capping at left also keeps the 16-bit cast lossless.
    std::uint32_t left = total;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const std::uint32_t got = std::min(want[i], left);
        out[i] = static_cast<std::uint16_t>(got);
        left -= got;
    }
    return out;
}

std::vector<Rect> split_vertical(const Rect& area, std::span<const Constraint> constraints) {
    std::vector<Rect> out;
    out.reserve(constraints.size());
    auto y = area.y;
    for (std::uint16_t h : split_lengths(area.height, constraints)) {
        out.push_back(Rect{area.x, y, area.width, h});
        y = static_cast<std::uint16_t>(y + h);
    }
    return out;
}

std::vector<Rect> split_horizontal(const Rect& area, std::span<const Constraint> constraints) {
    std::vector<Rect> out;
    out.reserve(constraints.size());
    auto x = area.x;
    for (std::uint16_t w : split_lengths(area.width, constraints)) {
        out.push_back(Rect{x, area.y, w, area.height});
        x = static_cast<std::uint16_t>(x + w);
    }
    return out;
}

}  // namespace ambrel::tui::ui
