// Every screen drawn for the Linux text console, checked against the glyphs of real console
// fonts: Debian's default ones (console-setup-linux), Lat15-Fixed16 first, read from their PSF
// files. A character the font lacks shows on the console as the font's fallback glyph.
#include <zlib.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/app/dashboard_fixture.hpp"
#include "tui/app/app.hpp"
#include "tui/app/screen_setup.hpp"

namespace ambrel::tui {
namespace {

using ui::GlyphSet;

// The trailing slash matters: font_path joins the directory and the font name with nothing between
// them.
constexpr const char* kFontDir = "/usr/share/consolefonts/";
// The first font seeds the set built in console_font and the others can only take code points out
// of it, so another entry here can make the screen checks stricter but never looser.
constexpr std::array<const char*, 5> kFonts = {"Lat15-Fixed16", "Lat15-Terminus16", "Lat15-VGA16", "Uni2-Fixed16",
                                               "Uni3-Terminus16"};

// Gives an empty text when the file cannot be opened. The read loop stops at the end (0) and on an
// error (negative), so a damaged file gives the bytes read up to that point.
std::string gunzip_file(const char* path) {
    std::string out;
    gzFile f = ::gzopen(path, "rb");
    if (f == nullptr) return out;
    char buf[16384];
    int n = 0;
    while ((n = ::gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::gzclose(f);
    return out;
}

// The caller must make sure that at + 4 bytes exist. Each byte goes through unsigned char first,
// because a negative char would set all the higher bits: 72 B5 4A 86 reads as 0x864AB572.
std::uint32_t le32(const std::string& d, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(d[at + i])} << (8 * i);
    return v;
}

// Code points of a UTF-8 text; a byte that starts no sequence becomes 0x110000, past the last
// code point, which no font has.
std::vector<char32_t> code_points(const std::string& s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte alone gives the length. 0x80 to 0xBF are continuation bytes, which start
        // nothing, and get 0.
        const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        // A sequence cut off by the end of the text is treated like a stray byte. Only one byte is
        // skipped, so decoding picks up again at the next one.
        if (len == 0 || i + len > s.size()) {
            out.push_back(0x110000);
            ++i;
            continue;
        }
        // Keeps the payload bits of the lead byte, then each continuation byte adds six. For "─"
        // (E2 94 80) the mask is 0xFF >> 4 = 0x0F, giving 0x2, then 0x94, then 0x2500.
        char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

// The code points a PSF font (version 1 or 2) has a glyph for, from its Unicode table.
// Empty when the file is missing or has no table.
std::set<char32_t> font_code_points(const std::string& path) {
    const std::string d = gunzip_file(path.c_str());
    std::set<char32_t> cps;
    // Version 2 is known by its magic number. The 32-byte minimum covers every header field read
    // below.
    if (d.size() >= 32 && le32(d, 0) == 0x864AB572u) {
        const std::uint32_t header = le32(d, 8), flags = le32(d, 12), count = le32(d, 16), size = le32(d, 20);
        // Bit 0 of the flags says that a Unicode table follows the glyph bitmaps. Without one,
        // nothing tells which characters the glyphs stand for.
        if ((flags & 1u) == 0) return cps;
        // Per glyph: UTF-8 code points, then sequences each begun by 0xFE, then 0xFF.
        std::size_t at = header + std::size_t{count} * size;
        for (std::uint32_t g = 0; g < count && at < d.size(); ++g) {
            // Collects the bytes up to the first marker and decodes them together. 0xFE and 0xFF
            // never occur in UTF-8, so neither can be mistaken for part of a character.
            std::string singles;
            while (at < d.size() && static_cast<unsigned char>(d[at]) != 0xFE &&
                   static_cast<unsigned char>(d[at]) != 0xFF) {
                singles += d[at++];
            }
            while (at < d.size() && static_cast<unsigned char>(d[at]) != 0xFF) ++at;
            // Steps over the closing 0xFF, so the next round starts at the next glyph's entry.
            ++at;
            for (char32_t cp : code_points(singles)) cps.insert(cp);
        }
    } else if (d.size() >= 4 && static_cast<unsigned char>(d[0]) == 0x36 && static_cast<unsigned char>(d[1]) == 0x04) {
        const auto mode = static_cast<unsigned char>(d[2]);
        // Bit 0 of the mode doubles the glyph count and bit 1 announces the table. The table
        // starts after the 4-byte header and the bitmaps: 256 glyphs of 16 bytes put it at 4 +
        // 4096 = 4100.
        const std::size_t count = (mode & 1u) != 0 ? 512 : 256;
        if ((mode & 2u) == 0) return cps;
        // 16-bit little-endian code points; 0xFFFE starts sequences, 0xFFFF ends a glyph.
        for (std::size_t at = 4 + count * static_cast<unsigned char>(d[3]); at + 1 < d.size(); at += 2) {
            const char32_t v = static_cast<unsigned char>(d[at]) | (static_cast<unsigned char>(d[at + 1]) << 8);
            if (v != 0xFFFE && v != 0xFFFF) cps.insert(v);
        }
    }
    return cps;
}

std::string font_path(const char* name) { return fmt::format("{}{}.psf.gz", kFontDir, name); }

// The glyphs every one of the default fonts has.
const std::set<char32_t>& console_font() {
    // Built on the first call and kept, so the font files are not unpacked again for every cell
    // checked. One unreadable font has an empty set and so empties the whole intersection, which
    // is why the tests check the size before relying on it.
    static const std::set<char32_t> common = [] {
        std::set<char32_t> all = font_code_points(font_path(kFonts[0]));
        for (const char* name : kFonts) {
            const std::set<char32_t> font = font_code_points(font_path(name));
            std::erase_if(all, [&](char32_t cp) { return font.count(cp) == 0; });
        }
        return all;
    }();
    return common;
}

// The theme is set by hand because it travels with the App, while the glyph set belongs to the
// buffer made in draw_console. A console screen needs both.
App console_app() {
    App app(test_dashboard::config());
    app.theme = Theme::console();
    return app;
}

App connected_app() {
    App app = test_dashboard::connected_app();
    app.theme = Theme::console();
    app.status_message = "Connected to dxtrade";
    return app;
}

// Text from the broker with every kind of control in it, in every place it shows.
App hostile_app() {
    App app = connected_app();
    std::string controls;
    // Covers 0x00 to 0x1F one character at a time, so the NUL is kept too. DEL, the one ASCII
    // control outside that range, is added after the loop.
    for (char c = 0; c < 0x20; ++c) controls += c;
    controls += '\x7f';
    // Sent raw to a terminal, ESC [2J would clear the screen and BEL would ring. The other texts
    // below carry colour and window title sequences.
    Order evil = test_dashboard::order("e1", "EV\x1b[2JIL\x07", "BUY", "OPENING", "WORKING", 1, 1.0, std::nullopt, "");
    evil.status = "W\r\nX\t" + controls;
    app.session.state.orders = {evil};
    // The fixture must hold at least one position here, and two accounts for the line after.
    app.session.state.positions[0].symbol = "P\x1b]0;t\x07";
    app.session.state.accounts[1].id = "L\x1b-2";
    app.status_message = "Error: \x1b[31mbad\x7f";
    app.focus = Focus::OrdersTable;
    after_events(app);
    return app;
}

// Draws into memory, so no terminal is needed and the size is free to choose.
ui::Buffer draw_console(App& app, std::uint16_t w = 100, std::uint16_t h = 30) {
    ui::Buffer buf(ui::Rect{0, 0, w, h}, GlyphSet::Console);
    render(buf, buf.area(), app);
    return buf;
}

// Every glyph on the screen, as "U+XXXX 'c'" lines, that the console font cannot show.
std::vector<std::string> missing_glyphs(const ui::Buffer& buf) {
    // A set, so a glyph missing from hundreds of cells is reported once, and in a stable order.
    std::set<std::string> missing;
    for (const ui::Cell& cell : buf.cells()) {
        // A cell's symbol is a text and may hold several code points; each of them must be in the
        // font.
        for (char32_t cp : code_points(cell.symbol)) {
            if (console_font().count(cp) == 0) {
                missing.insert(fmt::format("U+{:04X} '{}'", static_cast<std::uint32_t>(cp), cell.symbol));
            }
        }
    }
    return {missing.begin(), missing.end()};
}

TEST(ConsoleScreen, TheFontFilesAreReadable) {
    // console-setup-linux is installed by scripts/setup; without it every check below is void.
    for (const char* name : kFonts) EXPECT_GT(font_code_points(font_path(name)).size(), 256u) << font_path(name);
    // Stops here when a font is missing, since the lookups below would then fail one by one for
    // the same reason.
    ASSERT_GT(console_font().size(), 256u);
    for (char32_t cp : {U'a', U'─', U'│', U'┌', U'↑', U'½', U'×', U'—', U'…', U'█', U'·', U'●', U'\uFFFD'}) {
        EXPECT_EQ(console_font().count(cp), 1u) << static_cast<std::uint32_t>(cp);
    }
    // What the Unicode glyph set draws and the console's fonts lack.
    for (char32_t cp : {U'\u258C', U'\u241B', U'\u2407', U'\u2421'}) {
        // Shows that the set can also say no. If these counted as present, a screen drawn with
        // them would pass unnoticed.
        EXPECT_EQ(console_font().count(cp), 0u) << static_cast<std::uint32_t>(cp);
    }
}

TEST(ConsoleScreen, EveryScreenDrawsOnlyGlyphsOfTheConsoleFont) {
    ASSERT_GT(console_font().size(), 256u);
    // Each scene owns its App, so a change made for one cannot leak into another.
    struct Scene {
        const char* name;
        App app;
    };
    std::vector<Scene> scenes;
    scenes.push_back({"dashboard, disconnected", console_app()});
    {
        App app = console_app();
        app.connecting = true;
        scenes.push_back({"dashboard, connecting", std::move(app)});
    }
    scenes.push_back({"dashboard, connected", connected_app()});
    {
        App app = connected_app();
        app.focus = Focus::OrdersTable;
        app.orders_view.selected = 0;
        scenes.push_back({"orders table focused", std::move(app)});
    }
    for (const OrderField field : {OrderField::Symbol, OrderField::Qty, OrderField::Price, OrderField::Side}) {
        App app = connected_app();
        open_order_entry(app, "BUY");
        // Moves the focus after the form is open, so that the form is drawn once with each of
        // these fields active.
        app.order_entry.field = field;
        scenes.push_back({"order form", std::move(app)});
    }
    for (const ConfigField field : {ConfigField{"base_url"}, ConfigField{"password"}, ConfigField::AllowLive}) {
        App app = connected_app();
        app.mode = InputMode::ConfigEditor;
        // Starts from a default editor, so the scene shows only the values set here.
        app.config_editor = ConfigEditor{};
        app.config_editor.setting("base_url") = "https://dx.test";
        app.config_editor.setting("password") = "12345";
        app.config_editor.field = field;
        scenes.push_back({"configuration editor", std::move(app)});
    }
    {
        App app = connected_app();
        app.mode = InputMode::ConfigEditor;
        app.config_editor = ConfigEditor{};
        app.config_editor.broker = BrokerType::Ibkr;
        app.config_editor.field = ConfigField{"gateway_address"};
        scenes.push_back({"configuration editor, IBKR", std::move(app)});
    }
    {
        App app = connected_app();
        app.mode = InputMode::AccountSwitcher;
        scenes.push_back({"account switcher", std::move(app)});
    }
    {
        App app = connected_app();
        app.config.risk = RiskConfig{};
        scenes.push_back({"dashboard with risk checks", std::move(app)});
    }
    {
        App app = connected_app();
        app.mode = InputMode::ConfigEditor;
        app.config_editor = ConfigEditor{};
        app.config_editor.max_quantity = "1000";
        app.config_editor.field = ConfigField::MaxQuantity;
        scenes.push_back({"configuration editor, risk limits", std::move(app)});
    }
    scenes.push_back({"hostile broker text", hostile_app()});
    {
        App app = hostile_app();
        app.mode = InputMode::AccountSwitcher;
        scenes.push_back({"hostile account in the switcher", std::move(app)});
    }
    for (Scene& scene : scenes) {
        // Only the first size spells out its pair type, and the bare braces after it rely on that.
        // The same App is drawn at all three sizes in turn, down to a cramped 40x10.
        for (const auto& [w, h] : {std::pair<std::uint16_t, std::uint16_t>{100, 30}, {80, 25}, {40, 10}}) {
            SCOPED_TRACE(fmt::format("{} at {}x{}", scene.name, w, h));
            const ui::Buffer buf = draw_console(scene.app, w, h);
            EXPECT_THAT(missing_glyphs(buf), ::testing::IsEmpty());
        }
    }
}

TEST(ConsoleScreen, ControlsInBrokerTextShowInCaretNotation) {
    App app = connected_app();
    app.status_message = "Error: \x1b[31mbad\x7f";
    const std::vector<std::string> rows = draw_console(app).to_strings();
    // Caret notation flips bit 0x40 of the control: ESC 0x1B becomes "[" (0x5B) and DEL 0x7F
    // becomes "?" (0x3F). In "^[[31m" the first bracket therefore stands for ESC and the second is
    // the text's own.
    EXPECT_THAT(rows, ::testing::Contains(::testing::HasSubstr(" Error: ^[[31mbad^? ")));
}

TEST(ConsoleScreen, TheFormCursorIsAGlyphTheFontHas) {
    App app = connected_app();
    open_order_entry(app, "BUY");
    app.order_entry.field = OrderField::Qty;
    app.order_entry.quantity = "5";
    std::string shown;
    for (const std::string& row : draw_console(app).to_strings()) shown += row;
    EXPECT_THAT(shown, ::testing::HasSubstr("Qty 5█"));
    // The half block is one of the characters that the font test above expects to be absent from
    // the console fonts.
    EXPECT_EQ(shown.find("▌"), std::string::npos);
}

TEST(ConsoleTheme, NoStyleStandsOnABrightBackground) {
    const Theme t = Theme::console();
    for (ui::Style Theme::*member : Theme::styles()) {
        const ui::Style& s = t.*member;
        if (!s.bg) continue;
        // Palette colours 0 to 7 are the normal ones and 8 to 15 their bright forms.
        EXPECT_LT(ui::palette_index(*s.bg), 8) << "bright background " << int(ui::palette_index(*s.bg));
        // Text on a background stays readable: never in the background's own colour.
        EXPECT_NE(s.fg, s.bg);
    }
    // Everything else looks as on any terminal.
    const Theme standard = Theme::standard();
    for (ui::Style Theme::*member : Theme::styles()) {
        // The check for a background comes first because a style may have none to look up. Only
        // styles with a bright background in the standard theme may differ in the console theme.
        const bool bright_bg = (standard.*member).bg && ui::palette_index(*(standard.*member).bg) >= 8;
        if (!bright_bg) {
            EXPECT_EQ(t.*member, standard.*member);
        }
    }
}

TEST(ConsoleTheme, ScreensDrawnWithTheConsoleThemeUseNoBrightBackground) {
    App app = connected_app();
    auto check = [](const ui::Buffer& buf, const char* scene) {
        for (const ui::Cell& cell : buf.cells()) {
            // A cell without a background of its own has no palette index to test.
            if (cell.style.bg) {
                EXPECT_LT(ui::palette_index(*cell.style.bg), 8) << scene;
            }
        }
    };
    check(draw_console(app), "dashboard with a status message");
    // The same App moves on from scene to scene, so the order form opens over the dashboard just
    // checked.
    open_order_entry(app, "BUY");
    check(draw_console(app), "order form");
    app.mode = InputMode::ConfigEditor;
    app.config_editor.field = ConfigField{"base_url"};
    check(draw_console(app), "configuration editor");
}

// An empty setting leaves the choice of glyphs to the terminal's name. The theme is a flag here
// and is turned into a full Theme only for the comparison.
struct SetupCase {
    const char* name;
    std::optional<GlyphsSetting> setting;
    const char* term;
    GlyphSet glyphs;
    term::ScreenRestore restore;
    bool console_theme;
};

TEST(ScreenSetup, TheTerminalChoosesAndTheGlyphsSettingOverrides) {
    using enum term::ScreenRestore;
    // "linux" counts as the console alone or followed by a hyphen, so "linux-16color" matches and
    // "linuxish" does not. The last two rows show that the setting changes the glyphs only: the
    // restore mode and the theme still follow the terminal.
    const std::vector<SetupCase> cases = {
        {"xterm", std::nullopt, "xterm-256color", GlyphSet::Unicode, AlternateScreen, false},
        {"no TERM", std::nullopt, "", GlyphSet::Unicode, AlternateScreen, false},
        {"tmux", std::nullopt, "tmux-256color", GlyphSet::Unicode, AlternateScreen, false},
        {"console", std::nullopt, "linux", GlyphSet::Console, ClearScreen, true},
        {"console variant", std::nullopt, "linux-16color", GlyphSet::Console, ClearScreen, true},
        {"not the console", std::nullopt, "linuxish", GlyphSet::Unicode, AlternateScreen, false},
        {"console glyphs asked for in xterm", GlyphsSetting::Console, "xterm", GlyphSet::Console, AlternateScreen,
         false},
        {"unicode glyphs asked for on the console", GlyphsSetting::Unicode, "linux", GlyphSet::Unicode, ClearScreen,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TuiConfig tui;
        tui.glyphs = c.setting;
        // The terminal name is passed in as an argument, so the cases need no change to the
        // environment.
        const ScreenSetup s = screen_setup(tui, c.term);
        EXPECT_EQ(s.glyphs, c.glyphs);
        EXPECT_EQ(s.restore, c.restore);
        EXPECT_EQ(s.theme, c.console_theme ? Theme::console() : Theme::standard());
    }
}

}  // namespace
}  // namespace ambrel::tui
