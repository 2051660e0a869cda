/*
 * Pins down which cells diff() reports when a next buffer replaces a previous one. Text cases go
 * through changes(), which reduces an update to its position and symbol; the style and area tests
 * read the updates directly, since that reduction loses the style.
 */
#include "tui/ui/diff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ambrel::tui::ui {
namespace {

struct Change {
    std::uint16_t x;
    std::uint16_t y;
    std::string symbol;
    friend bool operator==(const Change&, const Change&) = default;
};

std::vector<Change> changes(const Buffer& prev, const Buffer& next) {
    std::vector<Change> out;
    for (const CellUpdate& u : diff(prev, next)) out.push_back({u.x, u.y, u.cell->symbol});
    return out;
}

struct DiffCase {
    const char* name;
    std::string before;  // row 0 of a 6x2 buffer
    std::string after;
    std::vector<Change> expected;
};

// A wide character fills two columns but only its left one is listed, because printing it covers
// both. Going from "中" to " b" lists column 0 as a space and column 1 as "b".
TEST(Diff, ListsOnlyChangedCells) {
    const std::vector<DiffCase> cases = {
        {"identical", "abc", "abc", {}},
        {"one cell", "abc", "abd", {{2, 0, "d"}}},
        {"wide character replaces narrow ones: its continuation is not listed", "ab", "中", {{0, 0, "中"}}},
        {"narrow characters replace a wide one", "中", "ab", {{0, 0, "a"}, {1, 0, "b"}}},
        {"narrow character over the right half", "中", " b", {{0, 0, " "}, {1, 0, "b"}}},
        {"wide character moves right by one", "中", " 中", {{0, 0, " "}, {1, 0, "中"}}},
        {"identical wide characters", "中文", "中文", {}},
        {"combining mark added", "e", "e\u0301", {{0, 0, "e\u0301"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer prev(Rect{0, 0, 6, 2});
        Buffer next(Rect{0, 0, 6, 2});
        prev.set_string(0, 0, c.before, Style{});
        next.set_string(0, 0, c.after, Style{});
        EXPECT_EQ(changes(prev, next), c.expected);
    }
}

TEST(Diff, StyleChangeIsAChange) {
    Buffer prev(Rect{0, 0, 4, 1});
    Buffer next(Rect{0, 0, 4, 1});
    next.set_style(Rect{1, 0, 1, 1}, Style::fg_of(Color::Red));
    const auto updates = diff(prev, next);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].x, 1);
    EXPECT_EQ(updates[0].cell->style, Style::fg_of(Color::Red));
}

// With areas of different size the next buffer is listed whole, cells that are blank in both
// buffers included.
TEST(Diff, DifferentAreasListEveryCellOnce) {
    Buffer prev(Rect{0, 0, 4, 2});
    Buffer next(Rect{0, 0, 3, 2});
    next.set_string(0, 1, "中", Style{});
    const auto updates = diff(prev, next);
    EXPECT_EQ(updates.size(), 5u);  // 6 cells, one of them a continuation
    // On row 1 the wide character takes columns 0 and 1, so the update after it, which is the
    // last, is at column 2.
    EXPECT_EQ(updates.back().x, 2);
    EXPECT_EQ(updates.back().y, 1);
}

}  // namespace
}  // namespace ambrel::tui::ui
