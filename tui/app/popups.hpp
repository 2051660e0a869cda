#pragma once

#include "tui/app/app.hpp"

namespace ambrel::tui {

// Each popup blanks its rectangle, draws a Cyan box with its title, then its content.
void render_order_entry(ui::Buffer& buf, const ui::Rect& area, const App& app);
void render_config_editor(ui::Buffer& buf, const ui::Rect& area, const App& app);
void render_account_switcher(ui::Buffer& buf, const ui::Rect& area, const App& app);
void render_symbol_prompt(ui::Buffer& buf, const ui::Rect& area, const App& app);
void render_locates(ui::Buffer& buf, const ui::Rect& area, const App& app);

}  // namespace ambrel::tui
