#pragma once

// The application record the main loop owns, and the operations of the dashboard, the
// order entry form, the configuration editor and the account switcher on it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/connectors.hpp"
#include "core/domain/broker.hpp"
#include "core/domain/state.hpp"
#include "tui/app/commands.hpp"
#include "tui/app/executor.hpp"
#include "tui/app/intent.hpp"
#include "tui/app/orders.hpp"
#include "tui/app/risk_gate.hpp"
#include "tui/app/screen.hpp"
#include "tui/app/selection.hpp"
#include "tui/app/session.hpp"
#include "tui/app/theme.hpp"
#include "tui/term/input_reader.hpp"
#include "tui/term/key_event.hpp"
#include "tui/term/terminal.hpp"
#include "tui/ui/buffer.hpp"
#include "tui/ui/table.hpp"

namespace ambrel::tui {

using term::KeyCode;
using term::Modifiers;

using Connector = std::function<ConnectResult(const Config&)>;

// The application: what the keys change (its `Screen`), the connection's `Session`, and what
// only the executor and the loop change (the footer's status, the risk gate, the configuration).
struct App : Screen {
    Session session;
    std::optional<Receiver<ConnectResult>> connect_result;
    Config config;
    // The styles every frame is drawn with.
    Theme theme = Theme::standard();
    // The configuration's hotkeys with their actions looked up (set_hotkeys changes both).
    std::vector<Hotkey> hotkeys;
    // The footer's status line.
    std::string status_message;
    // The longest the screen goes without a frame (for what the clock changes, STREAM STALE);
    // broker data is drawn as it arrives, not at this pace.
    std::uint64_t refresh_ms = 100;
    bool connecting = false;
    // Notified by the broker's event queue, the broker calls' replies and the connect thread:
    // the loop wakes for them as for a key. Absent in tests that drive the steps by hand.
    std::shared_ptr<const Wakeup> wakeup;

    // The broker went away by itself: the connects the program tries on its own, until one
    // succeeds or the trader presses d. `c` tries at once.
    struct Reconnect {
        int attempt = 0;
        std::chrono::steady_clock::time_point next_try;
        // What became of the orders the lost session had on its way ("not sent: Buy ACME ×1"):
        // said with every attempt and with the reconnect, so a trader who looks late still reads it.
        std::string notes;
    };
    std::optional<Reconnect> reconnect;
    // The attempt that last brought the link back, and when: a link lost again soon after goes
    // on with longer waits instead of starting over, so a broker that flaps is not hammered.
    struct LastReconnect {
        int attempt = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<LastReconnect> last_reconnect;
    // An order that was on the wire when the link went: the broker may have it. It shows in the
    // orders table as "outcome unknown" until the session after the reconnect shows it, or
    // shows it absent for long enough.
    struct UnknownOutcome {
        StoppedOrder order;
        // The order keys the table held when the link went: a row with another key is new.
        std::vector<std::string> keys_before;
        // Set once reconnected: when an order still not shown is taken for absent.
        std::optional<std::chrono::steady_clock::time_point> deadline;
    };
    std::vector<UnknownOutcome> unknown_outcomes;
    // The journal of the session that went, kept for the one that comes back: it remembers what
    // it wrote, so an order the broker reports again unchanged after the reconnect adds no row.
    std::optional<OrderLogger> carried_journal;
    // The first wait before trying again; each failure doubles it, up to 30 s. Tests shorten it.
    std::chrono::milliseconds reconnect_base{1000};

    // A flatten or cancel-all whose calls have not all answered: what each came back with, in
    // the order they answered.
    struct Batch {
        std::string title;
        std::size_t count = 0;
        std::vector<std::string> lines;
    };
    std::optional<Batch> batch;

    // Orders that failed (an error answer, a refusal) and links lost since the loop last rang
    // the bell for them; fills and the broker's refusals are counted by the session.
    std::size_t problem_alerts = 0;

    // The `[risk]` checks' own state: armed or not, the last order sent, a loss limit hit.
    RiskGate risk_gate;
    // The gate's clocks: the duplicate window's and the calendar's. Tests set their own.
    std::function<std::chrono::steady_clock::time_point()> steady_now = [] { return std::chrono::steady_clock::now(); };
    std::function<std::chrono::sys_days()> local_today;

    // Set by the last frame when the terminal was too small for the dashboard: no row was
    // drawn, so no key may act on one.
    bool too_small = false;
    // What the connect key runs on its thread. Tests put their own here.
    Connector connect;
    // Where the order journal goes; empty: $HOME/.local/share/ambrel/orders.db.
    std::string journal_path;
    // The file the configuration was read from, which the editor saves to; empty: the
    // default path.
    std::string config_path;

    explicit App(Config cfg);

    void set_hotkeys(std::vector<HotkeyBinding> bindings) {
        config.hotkeys = std::move(bindings);
        hotkeys = parse_hotkeys(config.hotkeys);
    }

    void sync_session_orders() { tui::sync_session_orders(session.orders, session.state.orders); }

    // Prices taken from a quote are only good while this holds.
    bool quote_stream_live() const { return session.quote_stream_live(); }
    // Why no order may be priced from the quote of `symbol` now, or nothing when one may:
    // the stream is gone or silent, or no price has arrived for the symbol.
    std::optional<std::string> quote_refusal(const std::string& symbol) const;
};

// What a key that would send something says without a session: while the program reconnects
// by itself, that it does and sent nothing.
inline const char* not_connected_text(const App& app) {
    return app.reconnect ? "Reconnecting to the broker — nothing sent" : "Not connected";
}

// ---- the loop's steps (one iteration of run_tui, less drawing and input) ----
void take_connect_result(App& app);
void drain_events(App& app);
void after_events(App& app);    // session orders, selection clamps, active symbol
void follow_journal(App& app);  // journal_off and its status line
// Tries to connect again when the wait after a lost link is over.
void follow_reconnect(App& app);
// The link to the broker is gone (`why`): the session ends now, what its worker held is named
// and never sent later, and the program reconnects by itself. `renew`: the broker ended the
// session itself (an expired login), so a new one is opened at once; `note` says what became
// of the request that learnt it.
void lose_link(App& app, const std::string& why, bool renew = false, const std::string& note = {});
// Settles the orders whose outcome the lost link left unknown, from what the new session shows.
void follow_unknown_outcomes(App& app);
// Whether the terminal bell rings now for what happened since the last call: fills, problems,
// both or nothing, as `[tui] bell` says. Everything counted so far is taken either way.
bool take_bell(App& app);
// The wait before reconnect attempt `attempt` (1, 2, …): doubling from `base`, at most 30 s,
// with up to a fifth less at random so that many terminals do not all come back at once.
std::chrono::milliseconds reconnect_delay(std::chrono::milliseconds base, int attempt, std::uint64_t random);
// The symbol of the selected row of the focused table (an order's instrument), if any.
std::optional<std::string> selected_row_symbol(const Screen& screen, const Session& session);
inline std::optional<std::string> selected_row_symbol(const App& app) { return selected_row_symbol(app, app.session); }
void start_connect(App& app);
// What the gate needs to know at this moment about `symbol` and the current account.
RiskFacts risk_facts(const App& app, const std::string& symbol);
// Whether a P&L figure from the broker can be a real one: finite and within any account's size.
bool plausible_pnl(double value);
// How much the orders of `side` in `symbol` working at the broker, and those on their way to
// it, still buy or sell.
double pending_quantity(const App& app, const std::string& symbol, const std::string& side);
// Whether an order takes off (part of) the position in `symbol`, net of the orders already
// working or on their way, without turning it around: such an order is a way out, and limits
// on new risk never hold it back.
bool reduces_position(const App& app, const std::string& symbol, const std::string& side, double quantity);
// Today's date on the local calendar.
std::chrono::sys_days local_date();
// The footer after a trading call failed, by what became of the request: one that left without
// an answer may have been carried out (the orders table tells), one that never left says "not
// sent", a refusal or error answer says the broker's words.
std::string trading_failure(const std::string& what, const std::string& prefix, const Error& error);
void do_disconnect(App& app);
std::string default_journal_path();

// ---- keys ----
// A key handler decides what a key asks for from the application as it is (`app`, which it
// only reads) and changes nothing but `screen`: the selections, the focus, the popups' fields.
// Everything else it wants done it returns as intents, which the executor (executor.hpp)
// carries out. The application's own screen is passed as `screen` when a key is handled, and a
// copy of it when a read of keys is tried first, so a handler reads the screen only from there.
Intents decide(const App& app, Screen& screen, const term::KeyEvent& key);
Intents decide_normal(const App& app, Screen& screen, KeyCode code, Modifiers mods);
Intents decide_order_entry(const App& app, Screen& screen, KeyCode code, Modifiers mods);
Intents decide_config_editor(const App& app, Screen& screen, KeyCode code, Modifiers mods);
Intents decide_account_switcher(const App& app, Screen& screen, KeyCode code, Modifiers mods);
Intents decide_symbol_prompt(const App& app, Screen& screen, KeyCode code, Modifiers mods);
Intents decide_locates(const App& app, Screen& screen, KeyCode code, Modifiers mods);
// The day's short locates, newest first: the rows of the locates window.
std::vector<const ShortLocateRequest*> locate_rows(const AppState& state);
// Opens the order form for `side` on the selected row's symbol (or the active one).
Intents open_order_entry(const App& app, Screen& screen, const std::string& side);

// The keys of one read of the terminal, handled one per frame. A read that holds more than
// one key able to send an order was pasted, not typed (the Linux console has no bracketed
// paste): none of its keys acts.
struct PendingKeys {
    std::deque<term::KeyEvent> keys;
};
// Takes the keys of one read; says in the footer when a burst is ignored.
PendingKeys take_read(App& app, std::vector<term::KeyEvent> keys);
// How many orders, cancels and closes the keys of one read would ask for, one after the other
// from the screen as it is: the real handlers, run on a copy of the screen.
std::size_t order_intents_in(const App& app, const std::vector<term::KeyEvent>& keys);
// Handles the next pending key in the current mode; true when it asks to quit.
bool handle_next(App& app, PendingKeys& pending);

// One key in one mode, decided and carried out at once (true when it asks to quit).
bool normal_key(App& app, KeyCode code, Modifiers mods);
void order_entry_key(App& app, KeyCode code, Modifiers mods);
void config_editor_key(App& app, KeyCode code, Modifiers mods);
void account_switcher_key(App& app, KeyCode code, Modifiers mods);
void open_order_entry(App& app, const std::string& side);
// Fills an empty form-owned price once the symbol's quote is there (called every frame).
void refill_order_price(const App& app, Screen& screen);
void toggle_oe_field(Screen& screen);
void toggle_cfg_field(Screen& screen);
std::optional<double> get_limit_price(const App& app, const std::string& symbol, bool buy,
                                      std::optional<double> offset);
// Saves what the editor holds: the configuration to its file, user name and password to the
// secret store. What stopped it, for the editor's line; nothing once it is saved.
std::optional<std::string> save_config(App& app);

// What a half close sends: half the position, cut down to whole steps of the instrument's
// quantity increment when one is known (at least one step), else at least 1.
double half_quantity(double position_quantity, std::optional<double> increment);

// Whether a hotkey text ("Shift+!", "Alt+1") fires on this key press.
bool hotkey_matches(const std::string& binding_key, KeyCode code, Modifiers mods);

// ---- drawing ----
// Under a flood the broker's frames come no closer together than this, after a burst of a
// few: at most some 250 frames a second, each drawing what changed.
inline constexpr std::chrono::milliseconds kMinFrameInterval{4};
// The smallest terminal the dashboard is drawn in: both tables show their header and a row.
inline constexpr std::uint16_t kMinScreenWidth = 60;
inline constexpr std::uint16_t kMinScreenHeight = 17;

void render(ui::Buffer& buf, const ui::Rect& area, App& app);
// A quote as the quote line and the order form show it: bid, ask and last with their sizes, a
// DELAYED or FROZEN mark, and what the platform said of the symbol's data; "no quote" without
// prices. `labels` styles the names of the prices.
void push_quote(ui::Line& line, const Theme& theme, const PriceQuote* quote, const ui::Style& labels);
ui::Rect popup_rect(std::uint16_t width, std::uint16_t height, const ui::Rect& area);
std::string fmt(std::optional<double> value);
// Figures this large are shown in exponent form.
inline constexpr double kFixedLimit = 1e15;
// A quantity with the places it needs (one at least, eight at most).
std::string quantity_text(double value);

// The loop on a terminal and a key source set up by the caller: takes connect results, broker
// events and replies, draws, and handles keys one a frame, until a key quits (then it
// disconnects). It wakes for the broker as for a key; `refresh_ms` only bounds how long it goes
// without a frame.
Status run_loop(App& app, term::Terminal& terminal, term::InputReader& input);

// The full-screen program: takes the terminal over, runs until the quit key. The editor
// saves the configuration to `config_path` (the default path when empty); the status line
// starts with `status_message`.
Status run_tui(Config config, std::string config_path = {}, std::string status_message = {});

}  // namespace ambrel::tui
