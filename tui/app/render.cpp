// The dashboard: header, metrics, quote line with the hotkey legend, positions and orders
// tables, footer, and the popup of the current mode on top.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/domain/position.hpp"
#include "tui/app/app.hpp"
#include "tui/app/columns.hpp"
#include "tui/app/popups.hpp"
#include "tui/ui/block.hpp"
#include "tui/ui/layout.hpp"
#include "tui/ui/paragraph.hpp"
#include "tui/ui/unicode_width.hpp"
#include "tui/version.hpp"

namespace ambrel::tui {

using ui::Line;
using ui::Rect;
using ui::Row;
using ui::Span;
using ui::Style;

namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: it would match at each position and the loop would not
// end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

void draw_header(ui::Buffer& buf, const Rect& area, const App& app) {
    const Theme& t = app.theme;
    Line line;
    // The session's own name stays while it reconnects.
    const std::string name = !app.session.broker_label.empty()
                                 ? app.session.broker_label
                                 : std::string(connector_for(app.config.broker.broker_type).display_name);
    line.push(Span(fmt::format(" {} ", name), t.broker_badge));
    std::string account;
    if (const auto& cur = app.session.state.current_account) {
        account =
            fmt::format("  {}  {}", cur->accountCode.value_or(cur->id), cur->paperMoney == true ? "PAPER" : "LIVE");
        if (app.session.state.accounts.size() >= 2) {
            account += fmt::format("  ({} accounts — a:switch)", app.session.state.accounts.size());
        }
    } else if (!app.session.handle) {
        account = "  press c to connect";
    }
    line.push(Span(account, t.text));
    line.push(Span("  "));
    if (app.reconnect) {
        // The attempt, and while waiting for it how long until it is made.
        std::string when;
        if (!app.connecting) {
            const auto left = std::chrono::ceil<std::chrono::seconds>(app.reconnect->next_try - app.steady_now());
            when = fmt::format(", next in {} s", std::max<long long>(0, left.count()));
        }
        line.push(Span(fmt::format(" RECONNECTING (attempt {}{}) ", app.reconnect->attempt, when), t.badge_warning));
    } else if (app.connecting) {
        line.push(Span(" CONNECTING… ", t.badge_warning));
    } else if (app.session.handle && app.session.stream_lost) {
        line.push(Span(" STREAM LOST ", t.badge_warning));
    } else if (app.session.handle && app.session.stream_stale) {
        line.push(Span(" STREAM STALE ", t.badge_warning));
    } else if (app.session.handle) {
        line.push(Span(" CONNECTED ", t.badge_ok));
    } else {
        line.push(Span(" DISCONNECTED ", t.badge_alarm));
    }
    if (app.session.journal_off) {
        line.push(Span("  "));
        line.push(Span(" JOURNAL OFF ", t.badge_alarm));
    }
    if (app.config.risk) {
        line.push(Span("  "));
        line.push(app.risk_gate.armed() ? Span(" ARMED ", t.badge_ok) : Span(" DISARMED ", t.badge_alarm));
        const std::string current = app.session.state.current_account_id().value_or("");
        if (app.risk_gate.loss_limit_hit(current, app.local_today())) {
            line.push(Span("  "));
            line.push(Span(" LOSS LIMIT ", t.badge_alarm));
        }
    }
    ui::render_line(buf, area, line);
}

void draw_metrics(ui::Buffer& buf, const Rect& area, const App& app) {
    const Theme& t = app.theme;
    ui::Block{}.with_border_style(t.frame).render(buf, area);
    const Rect inner = ui::Block::inner(area);
    const std::optional<AccountMetrics>& m = app.session.state.metrics;
    // Takes a pointer to a member, so one lambda reads any of the figures. Before the first
    // metrics arrive it yields no value, which fmt turns into "--".
    auto value = [&](std::optional<double> AccountMetrics::*member, bool signed_figure) {
        const std::optional<double> v = m ? (*m).*member : std::nullopt;
        return Span(fmt(v), signed_figure ? t.signed_figure(v) : t.strong);
    };
    const Line first{Span("  Equity ", t.label),      value(&AccountMetrics::equity, false),
                     Span("     BP ", t.label),       value(&AccountMetrics::stockBuyingPower, false),
                     Span("     Open P&L ", t.label), value(&AccountMetrics::openPl, true)};
    const Line second{Span("  Day RPL ", t.label), value(&AccountMetrics::dayClosedPl, true),
                      Span("     Margin ", t.label), value(&AccountMetrics::initialMargin, false)};
    ui::Paragraph{{first, second}}.render(buf, inner);
}

// The hotkeys as the legend shows them: "S-!:buy×1".
std::vector<std::string> legend_items(const App& app) {
    std::vector<std::string> items;
    for (const Hotkey& h : app.hotkeys) {
        const HotkeyBinding& b = h.binding;
        const std::string key =
            replace_all(replace_all(replace_all(b.key, "Shift+", "S-"), "Alt+", "M-"), "Ctrl+", "C-");
        items.push_back(fmt::format("{}:{}", key, h.action ? h.action->label(b) : b.action));
    }
    return items;
}

// The quote line without the legend.
Line quote_line(const App& app) {
    const Theme& t = app.theme;
    if (!app.session.active_symbol) {
        return Line("  navigate to a position or order — that symbol becomes active for hotkeys", t.muted);
    }
    Line line{Span("  "), Span(*app.session.active_symbol, t.strong), Span("  ")};
    const auto it = app.session.state.quotes.find(*app.session.active_symbol);
    push_quote(line, t, it == app.session.state.quotes.end() ? nullptr : &it->second, t.muted);
    return line;
}

// The quote line with the legend after it when the whole legend fits there; otherwise the legend
// goes to the footer, so no bound key is cut off.
Line quote_line_with_legend(const App& app, std::size_t width, bool& legend_fits) {
    Line line = quote_line(app);
    legend_fits = true;
    if (!app.session.active_symbol || app.hotkeys.empty()) return line;
    Line with = line;
    with.push(Span("  "));
    with.push(Span("│  ", app.theme.muted));
    bool first = true;
    for (const std::string& item : legend_items(app)) {
        if (!std::exchange(first, false)) with.push(Span("  ", app.theme.muted));
        with.push(Span(item, app.theme.hotkey_legend));
    }
    legend_fits = with.width() <= width;
    return legend_fits ? with : line;
}

void draw_quote_line(ui::Buffer& buf, const Rect& area, const App& app) {
    bool legend_fits = true;
    ui::render_line(buf, area, quote_line_with_legend(app, area.width, legend_fits));
}

// `count` is the caller's total, not the number of rows on screen, so the title tells how long a
// scrolled table is.
ui::Block table_block(const Theme& t, const std::string& name, std::size_t count, bool focused) {
    const std::string title =
        focused ? fmt::format(" {} ({}) — Tab:switch ", name, count) : fmt::format(" {} ({}) ", name, count);
    return ui::Block{}.with_border_style(focused ? t.frame_focused : t.frame).with_title(Line(title));
}

// Symbol Qty Last Mkt-Value Unreal-P&L Cost Cost-Basis hint: what is held and what it makes
// stay longest.
const std::vector<ColumnSpec> kPositionColumns = {
    {false, 0}, {true, 0}, {true, 2}, {true, 4}, {true, 1}, {true, 5}, {true, 3}, {false, 6},
};
// Symbol Side Type Qty Limit Fill P&L Status Time hint: what an order is stays; when it
// happened and how it filled go first.
const std::vector<ColumnSpec> kOrderColumns = {
    {false, 0}, {false, 0}, {false, 5}, {true, 0}, {true, 0}, {true, 4}, {true, 3}, {false, 0}, {false, 6}, {false, 7},
};

// A table of planned columns over `rows`, in its frame, drawn with `view`.
void draw_planned(ui::Buffer& buf, const Rect& area, const Theme& t, const std::vector<ColumnSpec>& specs, Row header,
                  std::vector<Row> rows, ui::Block block, TableView& view) {
    // The plan reads the header and the rows, so it must be made before they are moved into the
    // table. It gets the width inside the frame, as that is what the columns share.
    const ColumnPlan plan = plan_columns(specs, header, rows, ui::Block::inner(area).width, buf.glyphs());
    planned_table(specs, plan, std::move(header), std::move(rows))
        .with_block(std::move(block))
        .with_highlight_style(t.selected_row)
        .render(buf, area, view);
}

// What a position's shares are worth a share now: the last trade, else the middle of the
// book; nothing without a live quote. Where the broker streams one quote line (IBKR), only
// the active symbol's quote is live: the others stopped when the line moved on.
std::optional<double> position_price(const App& app, const Position& p) {
    if (!p.symbol) return std::nullopt;
    const bool streamed = app.session.handle && app.session.handle->streams_many_quotes();
    if (!streamed && p.symbol != app.session.active_symbol) return std::nullopt;
    const auto it = app.session.state.quotes.find(*p.symbol);
    if (it == app.session.state.quotes.end()) return std::nullopt;
    const PriceQuote& q = it->second;
    const auto usable = [](const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; };
    if (usable(q.last)) return q.last;
    if (usable(q.bid) && usable(q.ask)) return (*q.bid + *q.ask) / 2;
    return std::nullopt;
}

// The average price the position was built at, as the broker reports it.
std::optional<double> position_basis(const Position& p) {
    if (p.costBasis && std::isfinite(*p.costBasis)) return p.costBasis;
    const double qty = std::fabs(p.quantity.value_or(0.0));
    if (p.cost && std::isfinite(*p.cost) && qty > 0) return *p.cost / qty;
    return std::nullopt;
}

// The broker's own figures for the position, where it computes them.
const PositionPnl* broker_figures(const App& app, const Position& p) {
    if (!p.positionKey || !p.positionKey->instrumentId) return nullptr;
    const auto it = app.session.state.position_pnls.find(*p.positionKey->instrumentId);
    return it == app.session.state.position_pnls.end() ? nullptr : &it->second;
}

void draw_positions(ui::Buffer& buf, const Rect& area, App& app) {
    const Theme& t = app.theme;
    const bool focused = app.focus == Focus::PositionsTable;
    // Prices of a stream that ended or went silent are shown dimmed: they are not the market.
    const Style price_style = app.quote_stream_live() ? t.text : t.muted;
    std::vector<Row> rows;
    for (const Position& p : app.session.state.positions) {
        const std::string symbol = position_symbol(p).value_or("?");
        const double qty = p.quantity.value_or(0.0);
        const bool active = app.session.active_symbol && p.symbol && *p.symbol == *app.session.active_symbol;
        const std::optional<double> quoted = position_price(app, p);
        const std::optional<double> basis = position_basis(p);
        // The broker's figures where it has them (they know the multiplier and the cost as it
        // books it); else from the symbol's quote. Last is the quote's, which moves first.
        const PositionPnl* broker = broker_figures(app, p);
        const std::optional<double> price = quoted ? quoted : broker ? broker->price : std::nullopt;
        std::optional<double> value;
        std::optional<double> unrealized;
        if (broker) {
            value = broker->marketValue;
            unrealized = broker->unrealizedPl;
        }
        if (!value && quoted) value = *quoted * qty;
        if (!unrealized && quoted && basis) unrealized = (*quoted - *basis) * qty;
        std::string pnl_text = "--";
        Style pnl_style = t.muted;
        if (unrealized.has_value()) {
            const double u = unrealized.value();
            pnl_text = u >= 0 ? fmt::format("+{:.2f}", u) : fmt::format("{:.2f}", u);
            pnl_style = app.quote_stream_live() ? (u >= 0 ? t.realized_up : t.realized_down) : t.muted;
        }
        rows.push_back(Row{Line(symbol, active ? t.active_symbol : t.strong),
                           Line(quantity_text(qty), t.signed_figure(qty)), Line(fmt(price), price_style),
                           Line(fmt(value), price_style), Line(pnl_text, pnl_style), Line(fmt(p.cost), t.text),
                           Line(fmt(p.costBasis), t.text), Line(qty != 0 && focused ? "x:close" : "", t.help)});
    }
    const Style head = t.table_header;
    draw_planned(buf, area, t, kPositionColumns,
                 Row{Line("Symbol", head), Line("Qty", head), Line("Last", head), Line("Mkt Value", head),
                     Line("Unreal P&L", head), Line("Cost", head), Line("Cost Basis", head), Line("", head)},
                 std::move(rows), table_block(t, "Positions", app.session.state.positions.size(), focused),
                 app.positions_view);
}

// Shows the transaction time, else the issue time, the same preference the orders are sorted by.
std::string time_cell(const Order& o) {
    const std::optional<std::string>& t = o.transactionTime ? o.transactionTime : o.issueTime;
    if (!t) return "--";
    // In YYYY-MM-DDTHH:MM:SS the clock starts at index 11 and is 8 long, and 19 characters are the
    // least that hold it. It is cut out as text, with no time zone conversion; shorter text is
    // shown as it is.
    if (t->size() >= 19) return t->substr(11, 8);
    return *t;
}

// A refusal's reason in the orders table is cut to this many characters; the footer and the
// journal have it whole.
constexpr std::size_t kReasonCells = 32;

// The first `n` code points of UTF-8 text, with "…" when there were more.
std::string first_code_points(const std::string& text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes are skipped, so a cut can only fall in front of a whole character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Cuts on meeting character n + 1, not on reaching n: with n = 2, "ab" comes back
        // unchanged and "abc" becomes "ab…". The ellipsis comes on top of the n characters.
        if (count == n) return text.substr(0, i) + "…";
        ++count;
    }
    return text;
}

void draw_orders(ui::Buffer& buf, const Rect& area, App& app) {
    const Theme& t = app.theme;
    const bool focused = app.focus == Focus::OrdersTable;
    const Style head = t.table_header;
    Row header{Line("Symbol", head), Line("Side", head), Line("Type", head),   Line("Qty", head),  Line("Limit", head),
               Line("Fill", head),   Line("P&L", head),  Line("Status", head), Line("Time", head), Line("", head)};
    ui::Block block = table_block(t, "Orders", app.session.orders.size(), focused);

    // Rows are built only for the window on screen: a long session must not cost a frame
    // per order.
    const auto sorted = sorted_order_refs(app.session.orders);
    const std::size_t visible = ui::Table({}, {}).with_header(header).with_block(block).visible_rows(area);
    // Orders the lost link left without an outcome come first, above the rows of the
    // broker's; they cannot be selected (there is nothing to cancel yet).
    const std::size_t unknown = std::min(app.unknown_outcomes.size(), visible > 1 ? visible - 1 : 0);
    const std::size_t room = visible - unknown;
    TableView& view = app.orders_view;
    view.offset = ui::visible_offset(view.offset, sorted.size(), room, view.selected);
    const std::size_t end = std::min(sorted.size(), view.offset + room);

    std::vector<Row> rows;
    for (std::size_t i = 0; i < unknown; ++i) {
        const StoppedOrder& o = app.unknown_outcomes[i].order;
        rows.push_back(Row{Line(o.symbol, t.text), Line(o.signed_quantity < 0 ? "SELL" : "BUY", t.text), Line(""),
                           Line(quantity_text(std::fabs(o.signed_quantity)), t.text), Line(""), Line(""), Line(""),
                           Line("outcome unknown", t.badge_warning), Line(""), Line("sent as the link went", t.text)});
    }
    for (std::size_t i = view.offset; i < end; ++i) {
        const Order& o = *sorted[i];
        const bool done = is_terminal(o);
        std::string pnl_text;
        Style pnl_style = done ? t.finished_order : Style{};
        if (const auto pnl = app.session.orders.row_pnl(i)) {
            pnl_text = *pnl >= 0 ? fmt::format("+{:.2f}", *pnl) : fmt::format("{:.2f}", *pnl);
            if (done) pnl_style = *pnl >= 0 ? t.realized_up : t.realized_down;
        } else if (app.session.orders.row_pnl_unknown(i)) {
            // It closed shares bought or sold before the session, at a cost the session never saw.
            pnl_text = "--";
        }
        const Style plain = done ? t.finished_order : t.text;
        const Style side = done ? t.finished_order : (o.side == "BUY" ? t.buy : t.sell);
        const Style status = done ? t.finished_order : t.working_status;
        // The last cell: the cancel key of a working order, else why the broker refused it.
        std::string note;
        if (!done && o.placedBy) {
            // Only whoever placed it can cancel it.
            note = fmt::format("placed by {}", *o.placedBy);
        } else if (focused && !done) {
            note = "x:cancel";
        } else if (o.rejectReason) {
            note = first_code_points(*o.rejectReason, kReasonCells);
        }
        rows.push_back(Row{Line(o.instrument.value_or("?"), plain), Line(o.side.value_or("?"), side),
                           Line(o.type.value_or("?"), plain),
                           Line(quantity_text(std::fabs(o.quantity.value_or(0.0))), plain),
                           Line(fmt(o.limitPrice), plain), Line(fmt(o.averagePrice), plain), Line(pnl_text, pnl_style),
                           Line(o.status.value_or("?"), status), Line(time_cell(o), plain),
                           Line(note, note == "x:cancel" ? t.help : plain)});
    }
    TableView window;
    if (view.selected && *view.selected >= view.offset && *view.selected < end) {
        window.selected = *view.selected - view.offset + unknown;
    }
    draw_planned(buf, area, t, kOrderColumns, std::move(header), std::move(rows), std::move(block), window);
}

// `text` in lines of at most `width` columns, broken at spaces (a word wider than that stands
// alone, cut at the edge).
std::vector<std::string> wrap_words(const std::string& text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        start = end + 1;
        if (word.empty()) continue;
        if (!line.empty() && ui::display_width(line) + 1 + ui::display_width(word) > width) {
            lines.push_back(std::move(line));
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// The most lines the footer takes: the tables keep their six rows.
constexpr std::size_t kFooterLinesAtMost = 6;

// The footer for a terminal `width` columns wide: the message (or the question waiting for its
// y), every key's help, and the hotkey legend when the quote line had no room for it. All on
// one line when it fits; otherwise the message wrapped at spaces, then the help packed item by
// item, so that at 80 columns no key and no word of the message is cut. The version stands at
// the right of the last line when there is room for it.
std::vector<Line> footer_lines(const App& app, std::size_t width, std::size_t at_most) {
    const Theme& t = app.theme;
    std::string message = app.confirmation ? app.confirmation->question : app.status_message;
    const Style message_style = app.confirmation ? t.badge_warning : t.status_message;
    std::vector<std::string> help = footer_help_items(app);
    if (app.confirmation) help.insert(help.begin(), "y: send, any other key: nothing");
    bool legend_fits = true;
    (void)quote_line_with_legend(app, width, legend_fits);
    if (!legend_fits) {
        for (std::string& item : legend_items(app)) help.push_back(std::move(item));
    }
    const std::string version = fmt::format("v{} ", version_text);

    std::string help_text;
    for (const std::string& item : help) help_text += (help_text.empty() ? "" : "  ") + item;
    const std::size_t one_line =
        (message.empty() ? 0 : ui::display_width(message) + 4) + 1 + ui::display_width(help_text);
    std::vector<Line> lines;
    if (one_line <= width) {
        Line line;
        if (!message.empty()) line.push(Span(fmt::format(" {} ", message), message_style)).push(Span(" "));
        line.push(Span(" " + help_text, t.help));
        lines.push_back(std::move(line));
    } else {
        // Room is kept for one line of help at least.
        const std::size_t message_room = at_most > 1 ? at_most - 1 : 1;
        std::vector<std::string> wrapped =
            message.empty() ? std::vector<std::string>{} : wrap_words(message, width > 2 ? width - 2 : width);
        if (wrapped.size() > message_room) wrapped.resize(message_room);
        for (const std::string& l : wrapped) lines.push_back(Line(Span(fmt::format(" {} ", l), message_style)));
        std::string line;
        for (const std::string& item : help) {
            if (!line.empty() && ui::display_width(line) + 2 + ui::display_width(item) > width) {
                if (lines.size() + 1 >= at_most) break;
                lines.push_back(Line(line, t.help));
                line.clear();
            }
            line += (line.empty() ? " " : "  ") + item;
        }
        if (!line.empty()) lines.push_back(Line(line, t.help));
    }
    if (lines.size() > at_most) lines.resize(at_most);
    if (!lines.empty() && lines.back().width() + ui::display_width(version) < width) {
        Line& last = lines.back();
        const std::size_t gap = width - last.width() - ui::display_width(version);
        last.push(Span(std::string(gap, ' '))).push(Span(version, t.muted));
    }
    return lines;
}

void draw_footer(ui::Buffer& buf, const Rect& area, const std::vector<Line>& lines) {
    for (std::size_t i = 0; i < lines.size() && i < area.height; ++i) {
        ui::render_line(buf, Rect{area.x, static_cast<std::uint16_t>(area.y + i), area.width, 1}, lines[i]);
    }
}

}  // namespace

void push_quote(Line& line, const Theme& t, const PriceQuote* q, const Style& labels) {
    const bool prices = q != nullptr && (q->bid || q->ask || q->last);
    if (!prices) line.push(Span("no quote", t.muted));
    if (q == nullptr) return;
    bool first = true;
    const auto price = [&](const char* name, const std::optional<double>& value, const std::optional<double>& size,
                           const Style& style) {
        if (!value) return;
        if (!std::exchange(first, false)) line.push(Span("  "));
        line.push(Span(name, labels)).push(Span(fmt::format("{:.2f}", *value), style));
        if (size) line.push(Span(fmt::format(" ×{}", *size), t.muted));
    };
    price("Bid ", q->bid, q->bidSize, t.bid);
    price("Ask ", q->ask, q->askSize, t.ask);
    price("Last ", q->last, q->lastSize, t.last);
    // Not live: shown, and marked, so that nobody takes it for the market.
    if (prices && q->delayed == true) line.push(Span("  DELAYED", t.badge_warning));
    if (prices && q->frozen == true) line.push(Span("  FROZEN", t.badge_warning));
    // The buffer shows control characters of the broker's text as visible glyphs.
    if (q->note) line.push(Span("  " + *q->note, t.muted));
}

// Shares its name with the fmt library's namespace. Both work side by side because a name in front
// of :: is looked up among namespaces and types only: fmt(x) is this function, fmt::format the
// library.
std::string fmt(std::optional<double> value) {
    if (!value || std::isnan(*value)) return "--";
    // An absurd figure from a broker (1e308) in fixed form is 300 digits wide and would push
    // every other column off the table.
    if (std::fabs(*value) >= kFixedLimit) return fmt::format("{:.3g}", *value);
    return fmt::format("{:.2f}", *value);
}

// 100 is first written as 100.00000000 and loses zeros until one is left after the point, giving
// 100.0, while 0.04000000 ends as 0.04.
std::string quantity_text(double value) {
    if (std::isnan(value)) return "--";
    // Infinity leaves here too, so the trimming below only meets text that has a decimal point.
    if (std::fabs(value) >= kFixedLimit) return fmt::format("{:.3g}", value);
    // As many places as the quantity has (0.04 is not 0.0), at least one, at most eight.
    std::string text = fmt::format("{:.8f}", value);
    while (text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
    return text;
}

// Centres a popup in the area after capping its size to it, so it never sticks out. A width of 66
// in 80 columns starts 7 in; when the rest is odd, the extra column or row falls to the right or
// bottom.
Rect popup_rect(std::uint16_t width, std::uint16_t height, const Rect& area) {
    const std::uint16_t w = std::min(width, area.width);
    const std::uint16_t h = std::min(height, area.height);
    return Rect{static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
                static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
}

void render(ui::Buffer& buf, const Rect& area, App& app) {
    // Below this size the tables cannot show a highlighted row with its numbers whole; keys
    // that act on a row refuse to while it lasts.
    app.too_small = area.width < kMinScreenWidth || area.height < kMinScreenHeight;
    if (app.too_small) {
        ui::Paragraph{{Line(fmt::format("Terminal too small: {}×{}", area.width, area.height), app.theme.strong),
                       Line(fmt::format("the dashboard needs at least {}×{}", kMinScreenWidth, kMinScreenHeight),
                            app.theme.label)}}
            .render(buf, area);
        return;
    }
    // Header, metrics and quote line take six rows and the tables at least six.
    const std::size_t room = area.height > 12 ? area.height - 12u : 1u;
    const std::vector<Line> footer = footer_lines(app, area.width, std::min(room, kFooterLinesAtMost));
    const auto rows = ui::split_vertical(
        area, {ui::Constraint::length(1), ui::Constraint::length(4), ui::Constraint::length(1), ui::Constraint::min(6),
               ui::Constraint::length(static_cast<std::uint16_t>(std::max<std::size_t>(footer.size(), 1)))});
    draw_header(buf, rows[0], app);
    draw_metrics(buf, rows[1], app);
    draw_quote_line(buf, rows[2], app);
    const auto tables = ui::split_vertical(rows[3], {ui::Constraint::percentage(40), ui::Constraint::percentage(60)});
    draw_positions(buf, tables[0], app);
    draw_orders(buf, tables[1], app);
    draw_footer(buf, rows[4], footer);

    switch (app.mode) {
        case InputMode::OrderEntry:
            render_order_entry(buf, area, app);
            break;
        case InputMode::ConfigEditor:
            render_config_editor(buf, area, app);
            break;
        case InputMode::AccountSwitcher:
            render_account_switcher(buf, area, app);
            break;
        case InputMode::SymbolPrompt:
            render_symbol_prompt(buf, area, app);
            break;
        case InputMode::Locates:
            render_locates(buf, area, app);
            break;
        case InputMode::Normal:
            break;
    }
}

}  // namespace ambrel::tui
