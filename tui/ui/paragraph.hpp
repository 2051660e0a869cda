#pragma once

#include "tui/ui/buffer.hpp"
#include "tui/ui/rect.hpp"
#include "tui/ui/text.hpp"

namespace ambrel::tui::ui {

enum class Alignment : std::uint8_t { Left, Right };

// Draws one line in the first row of `area`, cut at its right edge (never wrapped). Right
// alignment puts the line's end on the area's right edge; a line wider than the area then
// shows its beginning, like a left-aligned one. Cells of the row that the line does not
// cover are left as they are, so a right-aligned text can go over a left-aligned one.
void render_line(Buffer& buf, const Rect& area, const Line& line, Alignment align = Alignment::Left);

// Several lines, one per row from the top of `area`; lines past its bottom are not drawn.
struct Paragraph {
    std::vector<Line> lines;
    Alignment alignment = Alignment::Left;

    void render(Buffer& buf, const Rect& area) const;
};

}  // namespace ambrel::tui::ui
