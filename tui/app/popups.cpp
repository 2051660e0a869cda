/*
 * Draws the popups for order entry, configuration, account switching, symbol choice and short
 * locates. Each renderer reads the const App, sizes a rectangle from the area it is given, and has
 * popup_frame clear and frame it before filling the inner part with styled lines. Nothing here
 * changes state: text, focus, cursors and messages come from what the key handling left in App.
 * The configuration, account and locate popups work out their scroll position afresh on each draw,
 * from the focused field or the cursor, and keep their last row for a message or key help.
 */
#include "tui/app/popups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/connectors.hpp"
#include "tui/app/config_fields.hpp"
#include "tui/ui/block.hpp"
#include "tui/ui/clear.hpp"
#include "tui/ui/paragraph.hpp"

namespace ambrel::tui {

using ui::Line;
using ui::Rect;
using ui::Span;
using ui::Style;

namespace {

// Clears the popup's area, frames it, and returns the inner area.
Rect popup_frame(ui::Buffer& buf, const Theme& t, const Rect& rect, const char* title) {
    ui::Clear{}.render(buf, rect);
    ui::Block{}.with_border_style(t.popup_frame).with_title(Line(title)).render(buf, rect);
    return ui::Block::inner(rect);
}

// Only ever adds spaces: text longer than `width` comes back whole and pushes what follows it to
// the right.
std::string pad(const std::string& s, std::size_t width) {
    std::string out = s;
    // Pads by characters, so a non-ASCII value lines up like an ASCII one.
    std::size_t chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é", two bytes, counts
    // as one.
    for (unsigned char c : s) chars += (c & 0xc0) != 0x80;
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

Span field_value(const Theme& t, ui::GlyphSet glyphs, const std::string& text, bool focused, std::size_t width) {
    // Trailing spaces stay in sight on the focused field: a hidden space in a user name is
    // a login failure nobody can see.
    if (focused) return Span(text + std::string(ui::input_cursor(glyphs)), t.input_focused);
    return Span(pad(text, width), t.input);
}

// How a toggle's unchosen value and separator look when its field lacks the focus.
struct ToggleLook {
    Style idle;
    Style separator;
    const char* bar;
};

// " A ", bar, " B ": the chosen one in `chosen`, the other as an input when its field has
// the focus, idle otherwise.
void toggle_pair(Line& line, const Theme& t, const std::string& a, const std::string& b, bool first_chosen,
                 const Style& chosen, bool focused, const ToggleLook& look) {
    const Style& other = focused ? t.input : look.idle;
    line.push(Span(a, first_chosen ? chosen : other));
    line.push(Span(look.bar, look.separator));
    line.push(Span(b, first_chosen ? other : chosen));
}

void quote_spans(Line& line, const App& app, const std::string& symbol, const char* missing) {
    const Theme& t = app.theme;
    const auto it = app.session.state.quotes.find(symbol);
    if (it == app.session.state.quotes.end()) {
        line.push(Span(missing, t.label));
        return;
    }
    line.push(Span("  "));
    push_quote(line, t, &it->second, t.label);
}

// The most fields one broker alone has.
std::size_t broker_rows() {
    // Brokers with 3 and 5 settings give 5, and the configuration editor then reserves five rows
    // whichever of them is selected.
    std::size_t most = 0;
    for (const ConnectorInfo& c : connectors()) most = std::max(most, c.settings.size());
    return most;
}

Line config_field_line(const Theme& t, ui::GlyphSet glyphs, const ConfigFieldRow& entry, const ConfigEditor& e) {
    const bool focused = e.field == entry.field;
    // Every value starts in the same column.
    Line line{Span(fmt::format("  {:<10}", entry.label), t.label)};
    if (entry.is_toggle()) {
        const std::size_t chosen = entry.chosen(e);
        for (std::size_t i = 0; i < entry.choices(); ++i) {
            if (i > 0) line.push(Span(" | ", t.muted));
            // The chosen value keeps its look with or without focus; focus changes only the look
            // of the others.
            line.push(Span(entry.choice(i), i == chosen ? t.choice : focused ? t.input : t.muted));
        }
        if (!entry.hint.empty()) line.push(Span(std::string(entry.hint), t.help));
        return line;
    }
    // Only text entries get here, the toggles having returned above; field_text is dereferenced
    // untested, so it must find a text for every entry that is not a toggle.
    const std::string& text = *field_text(e, entry);
    // A masked value never reaches the screen: one "*" per byte.
    line.push(field_value(t, glyphs, entry.masked ? std::string(text.size(), '*') : text, focused, 42));
    if (!entry.hint.empty()) line.push(Span(std::string(entry.hint), t.muted));
    return line;
}

}  // namespace

void render_order_entry(ui::Buffer& buf, const Rect& area, const App& app) {
    const Theme& t = app.theme;
    const OrderEntry& oe = app.order_entry;
    // The subtraction is done in int and then cut to 16 bits: a width of 3 would give -1, read as
    // 65535, and the popup would come out 86 wide. Hence 0 below 4 columns. An 80-column area
    // gives 76, a 100-column one 86.
    const std::uint16_t width = area.width < 4 ? 0 : std::min<std::uint16_t>(area.width - 4, 86);
    const Rect inner = popup_frame(buf, t, popup_rect(width, 8, area), " Order Entry ");

    Line quote;
    if (oe.symbol.empty()) {
        quote = Line("  type a symbol, then Tab to Qty", t.help);
    } else {
        quote = Line{Span("  "), Span(oe.symbol, t.active_symbol)};
        quote_spans(quote, app, oe.symbol, "  no quote yet");
    }
    const ui::GlyphSet g = buf.glyphs();
    const Line fields{Span("  Symbol ", t.label), field_value(t, g, oe.symbol, oe.field == OrderField::Symbol, 12),
                      Span("   Qty ", t.label),   field_value(t, g, oe.quantity, oe.field == OrderField::Qty, 8),
                      Span("   Price ", t.label), field_value(t, g, oe.price, oe.field == OrderField::Price, 10)};
    const ToggleLook look{t.label, t.label, "|"};
    Line toggles{Span("  Side ", t.label)};
    // The chosen side's style depends on which side it is, so buy and sell can be told apart by
    // look as well as by position.
    toggle_pair(toggles, t, " BUY ", " SELL ", oe.side == "BUY", oe.side == "BUY" ? t.choice_buy : t.choice_sell,
                oe.field == OrderField::Side, look);
    toggles.push(Span("    Type ", t.label));
    toggle_pair(toggles, t, " LIMIT ", " MARKET ", oe.order_type == "LIMIT", t.choice_type,
                oe.field == OrderField::Type, look);
    toggles.push(Span("    TIF ", t.label));
    toggle_pair(toggles, t, " DAY ", " GTC ", oe.time_in_force == "DAY", t.choice_tif, oe.field == OrderField::Tif,
                look);
    toggles.push(Span("    ", t.label));
    toggles.push(Span(" SEND ", t.button));
    const Line message = oe.message.empty() ? Line("  Tab:next field   ←→ Space:toggle   Enter:send   Esc:back", t.help)
                                            : Line("  " + oe.message, t.strong);
    ui::Paragraph{{quote, Line(), fields, toggles, Line(), message}}.render(buf, inner);
}

void render_config_editor(ui::Buffer& buf, const Rect& area, const App& app) {
    const Theme& t = app.theme;
    const ConfigEditor& e = app.config_editor;
    const Rect inner =
        popup_frame(buf, t, popup_rect(std::min<std::uint16_t>(area.width, 66), 22, area), " Configuration ");
    // Must come before `inner.height - 1u` below, which would wrap to a huge unsigned number at
    // height 0.
    if (inner.height == 0) return;
    // Carries the focus along with the finished line, so the scrolling below can still find the
    // edited row after the groups are joined.
    struct EditorRow {
        Line line;
        bool focused = false;
    };
    const auto field_row = [&](const ConfigFieldRow& entry) {
        return EditorRow{config_field_line(t, buf.glyphs(), entry, e), entry.field == e.field};
    };
    std::vector<EditorRow> own;
    std::vector<EditorRow> common;
    // Starts with its heading, which therefore shows even when no risk field follows it.
    std::vector<EditorRow> risk{{Line("  Risk checks of every order (empty: no limit)", t.muted)}};
    for (const ConfigFieldRow& entry : config_fields()) {
        // The broker choice gets its own row at the top, so it is skipped here; fields that do not
        // apply to the selected broker are left out.
        if (entry.field == ConfigField::Broker || !entry.shown_for(e.broker)) continue;
        (entry.risk ? risk : entry.only_for ? own : common).push_back(field_row(entry));
    }
    // Either broker's own settings take the same rows, so the shared ones stay in place.
    own.resize(broker_rows());

    std::vector<EditorRow> rows{EditorRow{}, field_row(config_field(ConfigField::Broker)), EditorRow{}};
    for (std::vector<EditorRow>* group : {&own, &common, &risk}) {
        rows.insert(rows.end(), group->begin(), group->end());
        rows.push_back(EditorRow{});
    }
    Line message = e.message.empty() ? Line("  Tab:next field   Enter:save   Esc:cancel", t.help)
                                     : Line("  " + e.message, t.strong);

    // The message line keeps the last row. A terminal too short for every field scrolls the
    // fields above it so that the one being edited stays in sight.
    const std::size_t room = inner.height - 1u;
    std::size_t first = 0;
    const auto focus = std::find_if(rows.begin(), rows.end(), [](const EditorRow& r) { return r.focused; });
    if (rows.size() > room && focus != rows.end()) {
        const auto at = static_cast<std::size_t>(focus - rows.begin());
        // Scrolls just far enough to put the focused row last. With 25 rows, room for 15 and the
        // focus at index 20, first is 20 + 1 - 15 = 6 and rows 6 to 20 show. A focus within the
        // first 15 rows gives 0.
        first = std::min(at + 1 > room ? at + 1 - room : 0, rows.size() - room);
    }
    std::vector<Line> shown;
    for (std::size_t i = first; i < rows.size() && shown.size() < room; ++i) shown.push_back(std::move(rows[i].line));
    // Fills up with blank lines when there are fewer rows than room, which is what holds the
    // message on the last row.
    shown.resize(room);
    shown.push_back(std::move(message));
    ui::Paragraph{std::move(shown)}.render(buf, inner);
}

void render_account_switcher(ui::Buffer& buf, const Rect& area, const App& app) {
    const Theme& t = app.theme;
    const auto& accounts = app.session.state.accounts;
    const auto height = static_cast<std::uint16_t>(std::min<std::size_t>(area.height, accounts.size() + 4));
    const Rect inner =
        popup_frame(buf, t, popup_rect(std::min<std::uint16_t>(area.width, 50), height, area), " Switch Account ");
    if (inner.height == 0) return;
    // One row is kept for the key help. The return above guarantees at least one row, so the
    // subtraction cannot wrap.
    const std::size_t shown = std::min<std::size_t>(accounts.size(), inner.height - 1u);
    // More accounts than rows: the list scrolls so that the one Enter would switch to is in sight.
    const std::size_t first = app.account_cursor >= shown ? app.account_cursor + 1 - shown : 0;
    const std::optional<std::string> current = app.session.state.current_account_id();
    for (std::size_t row = 0; row < shown && first + row < accounts.size(); ++row) {
        const std::size_t i = first + row;
        const Account& a = accounts[i];
        const bool is_current = current && *current == a.id;
        // An account without a code shows its id twice. Only an explicit true reads PAPER; a
        // missing paperMoney shows as LIVE.
        const std::string text = fmt::format("{}{} · {} · {}", is_current ? "● " : "  ", a.id,
                                             a.accountCode.value_or(a.id), a.paperMoney == true ? "PAPER" : "LIVE");
        // The cursor's style wins over the current account's, which stays recognisable by its dot.
        const Style style = i == app.account_cursor ? t.account_cursor : (is_current ? t.strong : t.text);
        ui::render_line(buf, inner.row(static_cast<std::uint16_t>(row)), Line(text, style));
    }
    ui::render_line(buf, inner.row(static_cast<std::uint16_t>(inner.height - 1)),
                    Line(" ↑↓:select  Enter:switch  Esc:cancel", t.help));
}

void render_symbol_prompt(ui::Buffer& buf, const Rect& area, const App& app) {
    const Theme& t = app.theme;
    const Rect inner = popup_frame(buf, t, popup_rect(std::min<std::uint16_t>(area.width, 44), 5, area), " Symbol ");
    if (inner.height == 0) return;
    // The prompt is the popup's only field, so it is drawn as focused at all times and the width
    // of 24 has no effect.
    const Line field{Span("  / ", t.label), field_value(t, buf.glyphs(), app.symbol_prompt, true, 24)};
    ui::Paragraph{{field, Line(), Line("  Enter:choose  Esc:cancel", t.help)}}.render(buf, inner);
}

// The time of day of a platform's ISO time ("2027-01-04T14:05:00.000Z" → "14:05:00").
std::string time_of(const std::string& iso) {
    const auto t = iso.find('T');
    // Text without a 'T' is returned whole. The eight characters are taken as they stand, with no
    // time zone conversion; a shorter tail gives what there is.
    return t == std::string::npos ? iso : iso.substr(t + 1, 8);
}

void render_locates(ui::Buffer& buf, const Rect& area, const App& app) {
    const Theme& t = app.theme;
    const LocateWindow& w = app.locates;
    const std::string title = fmt::format(" Short locates — {} ", w.symbol);
    const Rect inner = popup_frame(
        buf, t, popup_rect(std::min<std::uint16_t>(area.width, 78), std::min<std::uint16_t>(area.height, 16), area),
        title.c_str());
    // Four rows above the list and the help row below take five, so six is the least that shows an
    // entry. It also keeps `room` below at 1 or more.
    if (inner.height < 6) return;
    std::vector<Line> lines;
    lines.push_back(Line{Span("  Shares ", t.label), field_value(t, buf.glyphs(), w.quantity, true, 10),
                         Span("   Enter:ask for a locate", t.help)});
    // Takes its row even when empty, so the table does not jump when a message comes or goes.
    lines.push_back(Line(w.message.empty() ? std::string() : "  " + w.message, t.text));
    lines.emplace_back();
    // The column widths repeat those of the row format below; change both together or the headings
    // drift off their columns.
    lines.push_back(Line(fmt::format("  {:<8}{:>8}  {:<10}{:<12}{:>9}{:>10}  {}", "Symbol", "Shares", "Status", "Where",
                                     "Rate/sh", "Cost", "Expires"),
                         t.table_header));
    const auto rows = locate_rows(app.session.state);
    const std::size_t room = inner.height - 5;
    // With room for 9 and the cursor at 11, first is 11 - 9 + 1 = 3, so entries 3 to 11 show and
    // the selected one is last. The cursor counts in the order locate_rows returns.
    const std::size_t first = w.cursor >= room ? w.cursor - room + 1 : 0;
    if (rows.empty()) lines.push_back(Line("  none today", t.muted));
    for (std::size_t i = first; i < rows.size() && i < first + room; ++i) {
        const ShortLocateRequest& l = *rows[i];
        const auto& q = l.quote;
        // A request without a quote still gets its row, with "--" for rate, cost and expiry.
        const std::string text =
            fmt::format("  {:<8}{:>8}  {:<10}{:<12}{:>9}{:>10}  {}", l.symbol, l.quantity, to_string(l.status),
                        l.destination, q ? fmt::format("{:.4f}", q->ratePerShare) : "--",
                        q ? fmt::format("{:.2f}", q->totalCost) : "--", q ? time_of(q->expiresAt) : "--");
        lines.push_back(Line(text, i == w.cursor ? t.selected_row : t.text));
    }
    while (lines.size() + 1 < inner.height) lines.emplace_back();
    lines.push_back(Line("  ↑↓:select  a:accept  x:decline  Esc:close", t.help));
    ui::Paragraph{std::move(lines)}.render(buf, inner);
}

}  // namespace ambrel::tui
