/*
 * Draws theme, screen restore and glyphs from the terminal name, except that a configured glyph
 * setting replaces the glyph choice alone, leaving the console theme in place.
 */
#include "tui/app/screen_setup.hpp"

namespace ambrel::tui {

ScreenSetup screen_setup(const TuiConfig& tui, std::string_view term) {
    ScreenSetup s;
    const bool console = term::is_linux_console(term);
    if (console) {
        s.theme = Theme::console();
        s.restore = term::ScreenRestore::ClearScreen;
    }
    const bool console_glyphs = tui.glyphs ? *tui.glyphs == GlyphsSetting::Console : console;
    s.glyphs = console_glyphs ? ui::GlyphSet::Console : ui::GlyphSet::Unicode;
    return s;
}

}  // namespace ambrel::tui
