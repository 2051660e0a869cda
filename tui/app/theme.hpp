#pragma once

// The dashboard's styles, named by what they mark. Drawing reads them from the App's theme
// and never names a colour itself, so a colour changes in one place and a terminal with a
// smaller palette can be given a theme of its own.

#include <array>
#include <optional>

#include "tui/ui/style.hpp"

namespace ambrel::tui {

struct Theme {
    // Header badges.
    ui::Style broker_badge;   // the broker's name
    ui::Style badge_ok;       // CONNECTED
    ui::Style badge_warning;  // CONNECTING…, STREAM LOST, STREAM STALE
    ui::Style badge_alarm;    // DISCONNECTED, JOURNAL OFF

    // Text by role.
    ui::Style text;    // values, working orders
    ui::Style strong;  // figures, the active symbol's name, messages
    ui::Style label;   // names of figures and fields
    ui::Style muted;   // notes, separators and labels that should recede, the version
    ui::Style help;    // key help: the footer, the popups' last lines, row hints

    // Figures with a sign: P&L, a position's quantity. `no_figure` stands for an absent one.
    ui::Style up;
    ui::Style down;
    ui::Style no_figure;
    // A quote's prices.
    ui::Style bid;
    ui::Style ask;
    ui::Style last;

    // Frames and tables.
    ui::Style frame;          // a box without the focus
    ui::Style frame_focused;  // the focused table
    ui::Style table_header;
    ui::Style selected_row;
    ui::Style active_symbol;  // the symbol hotkeys act on, in the table and the order form
    ui::Style hotkey_legend;

    // Orders.
    ui::Style buy;
    ui::Style sell;
    ui::Style working_status;
    ui::Style finished_order;  // every cell of an order that is done
    ui::Style realized_up;     // the realized P&L of a finished closing order
    ui::Style realized_down;

    // The footer's status message.
    ui::Style status_message;

    // Popups.
    ui::Style popup_frame;
    ui::Style input;          // a field's value
    ui::Style input_focused;  // the focused field's value and cursor
    ui::Style choice;         // the chosen value of a configuration toggle
    ui::Style choice_buy;     // the order form's chosen side, type and time in force
    ui::Style choice_sell;
    ui::Style choice_type;
    ui::Style choice_tif;
    ui::Style button;          // the order form's SEND
    ui::Style account_cursor;  // the account switcher's cursor line

    // The colours of a full 16-colour terminal.
    static Theme standard();
    // The Linux text console's: 16 foreground colours but only the 8 normal backgrounds (it
    // shows 100-107 as 40-47), so no style stands on a bright background.
    static Theme console();

    // Every style of the theme, for code that treats them all alike.
    static const std::array<ui::Style Theme::*, 38>& styles();

    friend bool operator==(const Theme&, const Theme&) = default;

    // `up`, `down` or `no_figure` for a signed figure.
    const ui::Style& signed_figure(std::optional<double> value) const {
        if (!value) return no_figure;
        return *value >= 0 ? up : down;
    }
};

}  // namespace ambrel::tui
