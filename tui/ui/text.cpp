#include "tui/ui/text.hpp"

#include "tui/ui/unicode_width.hpp"

namespace ambrel::tui::ui {

std::size_t Span::width() const { return display_width(text); }

std::size_t Line::width() const {
    std::size_t w = 0;
    for (const auto& s : spans) w += s.width();
    return w;
}

}  // namespace ambrel::tui::ui
