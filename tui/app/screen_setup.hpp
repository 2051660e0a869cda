#pragma once

// What the program draws with on the terminal it was started in. The Linux text console
// (TERM=linux) has a font of at most 512 glyphs, eight background colours and no alternate
// screen; terminal emulators have all of them.

#include <string_view>

#include "core/config/config.hpp"
#include "tui/app/theme.hpp"
#include "tui/term/terminal_session.hpp"
#include "tui/ui/glyphs.hpp"

namespace ambrel::tui {

struct ScreenSetup {
    ui::GlyphSet glyphs = ui::GlyphSet::Unicode;
    Theme theme = Theme::standard();
    term::ScreenRestore restore = term::ScreenRestore::AlternateScreen;
};

// The setup for the terminal `term` ($TERM) names. The configuration's `[tui] glyphs` wins
// over the terminal for the glyphs; colours and the way out follow the terminal alone.
ScreenSetup screen_setup(const TuiConfig& tui, std::string_view term);

}  // namespace ambrel::tui
