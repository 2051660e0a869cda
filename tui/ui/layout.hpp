#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "tui/ui/rect.hpp"

namespace ambrel::tui::ui {

// The size wish of one segment of a one-dimensional split.
struct Constraint {
    enum class Kind : std::uint8_t { Length, Min, Percentage };
    Kind kind = Kind::Length;
    std::uint16_t value = 0;

    static constexpr Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
    static constexpr Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
    // Percent of the whole length being split; values above 100 count as 100.
    static constexpr Constraint percentage(std::uint16_t p) { return {Kind::Percentage, p}; }

    friend constexpr bool operator==(const Constraint&, const Constraint&) = default;
};

// Splits `area` top to bottom (split_vertical) or left to right (split_horizontal) into one
// rectangle per constraint, adjacent, in order. The rules, applied to the total length T:
//   1. Each segment wants: Length n -> n; Min n -> n; Percentage p -> floor(T * p / 100).
//   2. When the wishes fit, what is left of T goes to the Min segments, shared evenly (the
//      first ones get one more when it does not divide); with no Min segment, the last
//      segment takes it, so the rectangles always cover the area.
//   3. When they do not fit, the segments get their wishes in order until T runs out: the
//      segment where it runs out gets the rest and the ones after it get nothing (empty
//      rectangles at the far edge). So a short terminal loses its last rows first.
// The rectangles never reach outside `area`.
std::vector<Rect> split_vertical(const Rect& area, std::span<const Constraint> constraints);
std::vector<Rect> split_horizontal(const Rect& area, std::span<const Constraint> constraints);
inline std::vector<Rect> split_vertical(const Rect& area, std::initializer_list<Constraint> constraints) {
    return split_vertical(area, std::span<const Constraint>(constraints.begin(), constraints.size()));
}
inline std::vector<Rect> split_horizontal(const Rect& area, std::initializer_list<Constraint> constraints) {
    return split_horizontal(area, std::span<const Constraint>(constraints.begin(), constraints.size()));
}

// The sizes alone, for a length T (what both splits above use).
std::vector<std::uint16_t> split_lengths(std::uint16_t total, std::span<const Constraint> constraints);

}  // namespace ambrel::tui::ui
