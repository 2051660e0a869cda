#pragma once

#include <cstdint>

namespace ambrel::tui::ui {

// A rectangle of cells in screen coordinates (0-based, x to the right, y down). Edges are
// computed in 32 bits, so a rectangle near the 16-bit limit never wraps around.
struct Rect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    constexpr std::uint32_t left() const { return x; }
    constexpr std::uint32_t top() const { return y; }
    constexpr std::uint32_t right() const { return std::uint32_t{x} + width; }    // one past the last column
    constexpr std::uint32_t bottom() const { return std::uint32_t{y} + height; }  // one past the last row
    constexpr std::uint32_t area() const { return std::uint32_t{width} * height; }
    constexpr bool is_empty() const { return width == 0 || height == 0; }

    constexpr bool contains(std::uint32_t px, std::uint32_t py) const {
        return px >= left() && px < right() && py >= top() && py < bottom();
    }

    // The rectangle shrunk by `margin` cells on every side; an area too small for that
    // gives an empty rectangle that still lies inside this one.
    Rect inner(std::uint16_t margin) const;
    Rect inner(std::uint16_t horizontal, std::uint16_t vertical) const;

    // The cells both rectangles cover; when they do not overlap, an empty rectangle at this
    // one's corner.
    Rect intersection(const Rect& other) const;

    // One row of this rectangle (empty when `offset` is past the bottom).
    Rect row(std::uint16_t offset) const;

    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace ambrel::tui::ui
