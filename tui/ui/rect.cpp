/*
 * Derives smaller rectangles from a given one, working in 32 bits and narrowing to 16 only for the
 * result.
 */
#include "tui/ui/rect.hpp"

#include <algorithm>

namespace ambrel::tui::ui {

Rect Rect::inner(std::uint16_t margin) const { return inner(margin, margin); }

Rect Rect::inner(std::uint16_t horizontal, std::uint16_t vertical) const {
    // The shift stops at half the size, so an oversized margin still lands inside: width 5 with
    // margin 3 gives dx 2 and w 0.
    const std::uint32_t dx = std::min<std::uint32_t>(horizontal, width / 2u);
    const std::uint32_t dy = std::min<std::uint32_t>(vertical, height / 2u);
    const std::uint32_t w = width >= 2u * horizontal ? width - 2u * horizontal : 0;
    const std::uint32_t h = height >= 2u * vertical ? height - 2u * vertical : 0;
    return Rect{static_cast<std::uint16_t>(x + dx), static_cast<std::uint16_t>(y + dy), static_cast<std::uint16_t>(w),
                static_cast<std::uint16_t>(h)};
}

Rect Rect::intersection(const Rect& other) const {
    const std::uint32_t l = std::max(left(), other.left());
    const std::uint32_t t = std::max(top(), other.top());
    const std::uint32_t r = std::min(right(), other.right());
    const std::uint32_t b = std::min(bottom(), other.bottom());
    // Must come before the subtractions below, which would wrap in unsigned arithmetic. Rectangles
    // that merely touch side by side have l equal to r and count as not overlapping.
    if (l >= r || t >= b) return Rect{x, y, 0, 0};
    return Rect{static_cast<std::uint16_t>(l), static_cast<std::uint16_t>(t), static_cast<std::uint16_t>(r - l),
                static_cast<std::uint16_t>(b - t)};
}

Rect Rect::row(std::uint16_t offset) const {
    if (offset >= height) return Rect{x, y, width, 0};
    return Rect{x, static_cast<std::uint16_t>(y + offset), width, 1};
}

}  // namespace ambrel::tui::ui
