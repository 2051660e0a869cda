#include "tui/app/popups.hpp"

#include <fmt/format.h>

#include "tui/app/config_fields.hpp"
#include "tui/ui/block.hpp"
#include "tui/ui/clear.hpp"
#include "tui/ui/paragraph.hpp"

namespace ambrel::tui {

using ui::Color;
using ui::Line;
using ui::Rect;
using ui::Span;
using ui::Style;

namespace {

Style fg(Color c) { return Style::fg_of(c); }
const Style kFocused = Style::colors(Color::Black, Color::White).with_bold();

// Clears the popup's area, frames it, and returns the inner area.
Rect popup_frame(ui::Buffer& buf, const Rect& rect, const char* title) {
    ui::Clear{}.render(buf, rect);
    ui::Block{}.with_border_style(fg(Color::Cyan)).with_title(Line(title)).render(buf, rect);
    return ui::Block::inner(rect);
}

std::string pad(const std::string& s, std::size_t width) {
    std::string out = s;
    // Pads by characters, so a non-ASCII value lines up like an ASCII one.
    std::size_t chars = 0;
    for (unsigned char c : s) chars += (c & 0xc0) != 0x80;
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

Span field_value(const std::string& text, bool focused, std::size_t width) {
    // Trailing spaces stay in sight on the focused field: a hidden space in a user name is
    // a login failure nobody can see.
    if (focused) return Span(text + "▌", kFocused);
    return Span(pad(text, width), fg(Color::White));
}

// " A ", "|", " B ": the chosen one on its colour, the other White when its field has the
// focus, Gray otherwise.
void toggle_pair(Line& line, const char* a, const char* b, bool first_chosen, Color chosen_bg, bool focused,
                 Color separator = Color::Gray, const char* bar = "|", Color idle = Color::Gray) {
    const Style chosen = Style::colors(Color::Black, chosen_bg).with_bold();
    const Style other = fg(focused ? Color::White : idle);
    line.push(Span(a, first_chosen ? chosen : other));
    line.push(Span(bar, fg(separator)));
    line.push(Span(b, first_chosen ? other : chosen));
}

void quote_spans(Line& line, const App& app, const std::string& symbol, const char* missing) {
    const auto it = app.state.quotes.find(symbol);
    if (it == app.state.quotes.end()) {
        line.push(Span(missing, fg(Color::Gray)));
        return;
    }
    const PriceQuote& q = it->second;
    line.push(Span("  "));
    if (q.bid) {
        line.push(Span("Bid ", fg(Color::Gray)));
        line.push(Span(fmt::format("{:.2f}", *q.bid), Style::fg_of(Color::Green).with_bold())).push(Span("  "));
    }
    if (q.ask) {
        line.push(Span("Ask ", fg(Color::Gray)));
        line.push(Span(fmt::format("{:.2f}", *q.ask), Style::fg_of(Color::Red).with_bold())).push(Span("  "));
    }
    if (q.last) {
        line.push(Span("Last ", fg(Color::Gray)));
        line.push(Span(fmt::format("{:.2f}", *q.last), fg(Color::White)));
    }
}

// The most fields one broker alone has (URL, user name and password).
constexpr std::size_t kBrokerRows = 3;

Line config_field_line(const ConfigFieldSpec& spec, const ConfigEditor& e) {
    const bool focused = e.field == spec.field;
    Line line{Span(spec.label, fg(Color::Gray))};
    if (spec.is_toggle()) {
        toggle_pair(line, spec.first, spec.second, spec.first_chosen(e), Color::Cyan, focused, Color::DarkGray, " | ",
                    Color::DarkGray);
        if (*spec.hint != '\0') line.push(Span(spec.hint, fg(Color::Gray)));
        return line;
    }
    const std::string& text = e.*spec.text;
    // A masked value never reaches the screen: one "*" per byte.
    line.push(field_value(spec.masked ? std::string(text.size(), '*') : text, focused, 42));
    if (*spec.hint != '\0') line.push(Span(spec.hint, fg(Color::DarkGray)));
    return line;
}

}  // namespace

void render_order_entry(ui::Buffer& buf, const Rect& area, const App& app) {
    const OrderEntry& oe = app.order_entry;
    const std::uint16_t width = area.width < 4 ? 0 : std::min<std::uint16_t>(area.width - 4, 86);
    const Rect inner = popup_frame(buf, popup_rect(width, 8, area), " Order Entry ");

    Line quote;
    if (oe.symbol.empty()) {
        quote = Line("  type a symbol, then Tab to Qty", fg(Color::Gray));
    } else {
        quote = Line{Span("  "), Span(oe.symbol, Style::fg_of(Color::Cyan).with_bold())};
        quote_spans(quote, app, oe.symbol, "  no quote yet");
    }
    const Line fields{Span("  Symbol ", fg(Color::Gray)), field_value(oe.symbol, oe.field == OrderField::Symbol, 12),
                      Span("   Qty ", fg(Color::Gray)), field_value(oe.quantity, oe.field == OrderField::Qty, 8),
                      Span("   Price ", fg(Color::Gray)), field_value(oe.price, oe.field == OrderField::Price, 10)};
    Line toggles{Span("  Side ", fg(Color::Gray))};
    toggle_pair(toggles, " BUY ", " SELL ", oe.side == "BUY", oe.side == "BUY" ? Color::Green : Color::Red,
                oe.field == OrderField::Side);
    toggles.push(Span("    Type ", fg(Color::Gray)));
    toggle_pair(toggles, " LIMIT ", " MARKET ", oe.order_type == "LIMIT", Color::Yellow, oe.field == OrderField::Type);
    toggles.push(Span("    TIF ", fg(Color::Gray)));
    toggle_pair(toggles, " DAY ", " GTC ", oe.time_in_force == "DAY", Color::Blue, oe.field == OrderField::Tif);
    toggles.push(Span("    ", fg(Color::Gray)));
    toggles.push(Span(" SEND ", Style::colors(Color::Black, Color::Cyan).with_bold()));
    const Line message = oe.message.empty()
                             ? Line("  Tab:next field   ←→ Space:toggle   Enter:send   Esc:back", fg(Color::Gray))
                             : Line("  " + oe.message, Style::fg_of(Color::White).with_bold());
    ui::Paragraph{{quote, Line(), fields, toggles, Line(), message}}.render(buf, inner);
}

void render_config_editor(ui::Buffer& buf, const Rect& area, const App& app) {
    const ConfigEditor& e = app.config_editor;
    const Rect inner = popup_frame(buf, popup_rect(std::min<std::uint16_t>(area.width, 66), 16, area),
                                   " Configuration ");
    std::vector<Line> own;
    std::vector<Line> common;
    for (const ConfigFieldSpec& spec : config_fields()) {
        if (spec.field == ConfigField::Broker || !spec.shown_for(e.broker)) continue;
        (spec.only_for ? own : common).push_back(config_field_line(spec, e));
    }
    // Either broker's own settings take the same rows, so the shared ones stay in place.
    own.resize(kBrokerRows);

    std::vector<Line> lines{Line(), config_field_line(config_field(ConfigField::Broker), e), Line()};
    lines.insert(lines.end(), own.begin(), own.end());
    lines.push_back(Line());
    lines.insert(lines.end(), common.begin(), common.end());
    lines.push_back(Line());
    lines.push_back(e.message.empty() ? Line("  Tab:next field   Enter:save   Esc:cancel", fg(Color::Gray))
                                      : Line("  " + e.message, Style::fg_of(Color::White).with_bold()));
    ui::Paragraph{std::move(lines)}.render(buf, inner);
}

void render_account_switcher(ui::Buffer& buf, const Rect& area, const App& app) {
    const auto& accounts = app.state.accounts;
    const auto height = static_cast<std::uint16_t>(std::min<std::size_t>(area.height, accounts.size() + 4));
    const Rect inner = popup_frame(buf, popup_rect(std::min<std::uint16_t>(area.width, 50), height, area),
                                   " Switch Account ");
    if (inner.height == 0) return;
    const std::size_t shown = std::min<std::size_t>(accounts.size(), inner.height - 1u);
    const std::optional<std::string> current = app.state.current_account_id();
    for (std::size_t i = 0; i < shown; ++i) {
        const Account& a = accounts[i];
        const bool is_current = current && *current == a.id;
        const std::string text = fmt::format("{}{} · {} · {}", is_current ? "● " : "  ", a.id,
                                             a.accountCode.value_or(a.id), a.paperMoney == true ? "PAPER" : "LIVE");
        const Style style = i == app.account_cursor ? Style::colors(Color::Black, Color::Cyan).with_bold()
                                                    : Style::fg_of(Color::White).with_bold(is_current);
        ui::render_line(buf, inner.row(static_cast<std::uint16_t>(i)), Line(text, style));
    }
    ui::render_line(buf, inner.row(static_cast<std::uint16_t>(inner.height - 1)),
                    Line(" ↑↓:select  Enter:switch  Esc:cancel", fg(Color::Gray)));
}

}  // namespace ambrel::tui
