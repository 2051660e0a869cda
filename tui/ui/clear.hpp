#pragma once

#include "tui/ui/buffer.hpp"
#include "tui/ui/rect.hpp"

namespace ambrel::tui::ui {

// Blanks a rectangle (default style), for a popup drawn over the dashboard: without it the
// popup's empty cells would show what lies beneath.
struct Clear {
    void render(Buffer& buf, const Rect& area) const { buf.reset(area); }
};

}  // namespace ambrel::tui::ui
