/*
 * Checks the arithmetic that cuts an area into rows, columns and frames. split_lengths() is tested
 * on bare numbers, then split_vertical() and split_horizontal() on rectangles, where the pieces
 * must also join without gaps. The last tests cover Rect itself: shrinking, and intersecting
 * without wrapping at 16 bits.
 */
#include "tui/ui/layout.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tui/ui/rect.hpp"

namespace ambrel::tui::ui {
namespace {

using C = Constraint;
using Lengths = std::vector<std::uint16_t>;

// These rows need 1 + 4 + 1 + 6 + 1 = 13 lines. Above that the Min row grows; below it the upper
// rows are served first.
const std::vector<Constraint> kDashboardRows = {C::length(1), C::length(4), C::length(1), C::min(6), C::length(1)};

struct SplitCase {
    const char* name;
    std::uint16_t total;
    std::vector<Constraint> constraints;
    Lengths expected;
};

// 40% and 60% of 11 round down to 4 and 6, and the one left over goes to the last piece, making 7.
// With two Min(1) around a length of 2, 7 of the 11 remain: 4 go to the first and 3 to the second.
TEST(Layout, SplitLengths) {
    const std::vector<SplitCase> cases = {
        {"dashboard rows, 40 lines", 40, kDashboardRows, {1, 4, 1, 33, 1}},
        {"dashboard rows, exactly enough", 13, kDashboardRows, {1, 4, 1, 6, 1}},
        {"dashboard rows, 10 lines: the last rows lose", 10, kDashboardRows, {1, 4, 1, 4, 0}},
        {"dashboard rows, 5 lines", 5, kDashboardRows, {1, 4, 0, 0, 0}},
        {"dashboard rows, 1 line", 1, kDashboardRows, {1, 0, 0, 0, 0}},
        {"dashboard rows, nothing", 0, kDashboardRows, {0, 0, 0, 0, 0}},
        {"40/60 of 100", 100, {C::percentage(40), C::percentage(60)}, {40, 60}},
        {"40/60 of 11: rounding rest to the last", 11, {C::percentage(40), C::percentage(60)}, {4, 7}},
        {"40/60 of 1", 1, {C::percentage(40), C::percentage(60)}, {0, 1}},
        {"percent above 100 counts as 100", 10, {C::percentage(250), C::length(3)}, {10, 0}},
        {"two Min share the rest, the first gets the odd one", 11, {C::min(1), C::length(2), C::min(1)}, {5, 2, 4}},
        {"lengths only: the last takes the rest", 10, {C::length(2), C::length(3)}, {2, 8}},
        {"no constraints", 10, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_lengths(c.total, c.constraints), c.expected);
    }
}

TEST(Layout, SplitsAreAdjacentAndStayInsideTheArea) {
    const Rect area{3, 2, 120, 40};
    const auto rows = split_vertical(area, kDashboardRows);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], (Rect{3, 2, 120, 1}));
    EXPECT_EQ(rows[3], (Rect{3, 8, 120, 33}));
    EXPECT_EQ(rows[4], (Rect{3, 41, 120, 1}));
    const auto cols = split_horizontal(rows[3], {C::percentage(40), C::percentage(60)});
    EXPECT_EQ(cols[0], (Rect{3, 8, 48, 33}));
    EXPECT_EQ(cols[1], (Rect{51, 8, 72, 33}));

    // Heights 0 to 29 pass through the 13 lines needed, so squeezed and empty rows are covered
    // too. y carries the end of one row to the start of the next and must finish at the bottom
    // edge.
    for (std::uint16_t h = 0; h < 30; ++h) {
        const Rect small{0, 5, 7, h};
        std::uint32_t y = small.top();
        for (const Rect& r : split_vertical(small, kDashboardRows)) {
            EXPECT_EQ(r.top(), y) << "height " << h;
            EXPECT_LE(r.bottom(), small.bottom()) << "height " << h;
            y = r.bottom();
        }
        EXPECT_EQ(y, small.bottom()) << "height " << h;
    }
}

struct RectCase {
    const char* name;
    Rect rect;
    Rect inner1;
};

TEST(Rect, InnerShrinksEverySideAndNeverLeavesTheRect) {
    const std::vector<RectCase> cases = {
        {"roomy", {2, 3, 10, 5}, {3, 4, 8, 3}},
        {"exactly the frame", {0, 0, 2, 2}, {1, 1, 0, 0}},
        {"one cell", {4, 4, 1, 1}, {4, 4, 0, 0}},
        {"empty", {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rect.inner(1), c.inner1);
    }
}

TEST(Rect, Intersection) {
    const Rect a{0, 0, 10, 10};
    EXPECT_EQ(a.intersection(Rect{5, 5, 10, 10}), (Rect{5, 5, 5, 5}));
    EXPECT_EQ(a.intersection(Rect{2, 3, 4, 1}), (Rect{2, 3, 4, 1}));
    // The right edge is exclusive: a covers columns 0 to 9, so a rect starting at 10 only touches
    // it.
    EXPECT_TRUE(a.intersection(Rect{10, 0, 5, 5}).is_empty());
    EXPECT_EQ(a.area(), 100u);
    // Edges near the 16-bit limit do not wrap.
    const Rect far{65530, 65530, 100, 100};
    // 65530 + 100 does not fit in 16 bits; wrapped, it would be 94, left of the rect's own start,
    // and the overlap below would be lost.
    EXPECT_EQ(far.right(), 65630u);
    EXPECT_EQ(far.intersection(Rect{65534, 65534, 1, 1}), (Rect{65534, 65534, 1, 1}));
}

}  // namespace
}  // namespace ambrel::tui::ui
