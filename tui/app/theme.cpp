/*
 * Builds the dashboard's two palettes and lists the theme's styles for code that walks them.
 * standard() sets every style; console() starts from that result and replaces the two that stand
 * on bright backgrounds, so other changes in standard() reach both palettes. styles() holds
 * pointers to members, not styles, so one list serves whichever Theme it is applied to.
 */
#include "tui/app/theme.hpp"

namespace ambrel::tui {

using ui::Color;
using ui::Style;

Theme Theme::standard() {
    // fg and bold name a foreground only. on names both colours and adds bold, so a plain style on
    // a background calls Style::colors directly, as status_message does.
    const auto fg = [](Color c) { return Style::fg_of(c); };
    const auto bold = [](Color c) { return Style::fg_of(c).with_bold(); };
    const auto on = [](Color fore, Color back) { return Style::colors(fore, back).with_bold(); };
    Theme t;
    t.broker_badge = on(Color::Black, Color::Cyan);
    t.badge_ok = on(Color::Black, Color::Green);
    t.badge_warning = on(Color::Black, Color::Yellow);
    t.badge_alarm = on(Color::White, Color::Red);

    t.text = fg(Color::White);
    t.strong = bold(Color::White);
    t.label = fg(Color::Gray);
    t.muted = fg(Color::DarkGray);
    t.help = fg(Color::Gray);

    // signed_figure() picks among these three: 0 and above takes up, below 0 takes down, an absent
    // value takes no_figure. A flat 0.00 is therefore green.
    t.up = bold(Color::Green);
    t.down = bold(Color::Red);
    t.no_figure = bold(Color::DarkGray);
    t.bid = bold(Color::Green);
    t.ask = bold(Color::Red);
    t.last = fg(Color::White);

    t.frame = fg(Color::Gray);
    t.frame_focused = fg(Color::Cyan);
    t.table_header = bold(Color::Yellow);
    t.selected_row = on(Color::White, Color::Blue);
    t.active_symbol = bold(Color::Cyan);
    t.hotkey_legend = fg(Color::Cyan);

    t.buy = bold(Color::Green);
    t.sell = bold(Color::Red);
    t.working_status = fg(Color::Cyan);
    t.finished_order = fg(Color::Gray);
    t.realized_up = fg(Color::Green);
    t.realized_down = fg(Color::Red);

    t.status_message = Style::colors(Color::White, Color::DarkGray);

    t.popup_frame = fg(Color::Cyan);
    t.input = fg(Color::White);
    // White is a bright background, which is why console() replaces this style. Another style
    // given one here needs a replacement there too.
    t.input_focused = on(Color::Black, Color::White);
    t.choice = on(Color::Black, Color::Cyan);
    t.choice_buy = on(Color::Black, Color::Green);
    t.choice_sell = on(Color::Black, Color::Red);
    t.choice_type = on(Color::Black, Color::Yellow);
    t.choice_tif = on(Color::Black, Color::Blue);
    t.button = on(Color::Black, Color::Cyan);
    t.account_cursor = on(Color::Black, Color::Cyan);
    return t;
}

Theme Theme::console() {
    Theme t = standard();
    // A light grey bar still sets the message and the field being typed in apart. Black
    // stays plain: the console shows bold black as dark grey, too faint on grey.
    t.status_message = Style::colors(Color::Black, Color::Gray);
    t.input_focused = Style::colors(Color::Black, Color::Gray);
    return t;
}

// The array has static storage, so the returned reference stays valid after the call.
const std::array<Style Theme::*, 38>& Theme::styles() {
    static constexpr std::array<Style Theme::*, 38> kAll = {
        &Theme::broker_badge,
        &Theme::badge_ok,
        &Theme::badge_warning,
        &Theme::badge_alarm,
        &Theme::text,
        &Theme::strong,
        &Theme::label,
        &Theme::muted,
        &Theme::help,
        &Theme::up,
        &Theme::down,
        &Theme::no_figure,
        &Theme::bid,
        &Theme::ask,
        &Theme::last,
        &Theme::frame,
        &Theme::frame_focused,
        &Theme::table_header,
        &Theme::selected_row,
        &Theme::active_symbol,
        &Theme::hotkey_legend,
        &Theme::buy,
        &Theme::sell,
        &Theme::working_status,
        &Theme::finished_order,
        &Theme::realized_up,
        &Theme::realized_down,
        &Theme::status_message,
        &Theme::popup_frame,
        &Theme::input,
        &Theme::input_focused,
        &Theme::choice,
        &Theme::choice_buy,
        &Theme::choice_sell,
        &Theme::choice_type,
        &Theme::choice_tif,
        &Theme::button,
        &Theme::account_cursor,
    };
    // A style added to the theme and not to this list would be missed by whoever walks it.
    static_assert(sizeof(Theme) == kAll.size() * sizeof(Style));
    // The check above compares totals, 38 entries against 38 styles, so each member must stand in
    // the list exactly once.
    return kAll;
}

}  // namespace ambrel::tui
