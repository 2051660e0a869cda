// The main loop and the connection lifecycle.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/config/credentials.hpp"
#include "core/util/random.hpp"
#include "tui/app/app.hpp"
#include "tui/app/screen_setup.hpp"
#include "tui/debug_log.hpp"
#include "tui/debug_log_stderr.hpp"
#include "tui/term/input_reader.hpp"
#include "tui/term/terminal.hpp"
#include "tui/term/terminal_session.hpp"

namespace ambrel::tui {

namespace {

void schedule_reconnect(App& app, const std::string& why, const std::string& notes = {});

// Silence past two heartbeats and a reader held up by a full queue both mean the screen is
// behind the platform; the trader hears of each once, when it starts and when it ends. Returns
// why the link is taken for gone, when it is: a stream silent for four heartbeats is connected
// on paper and gone in fact.
std::optional<std::string> note_stream_health(App& app) {
    if (app.session.stream_lost || !app.session.event_queue) return std::nullopt;
    if (app.session.stream_health && app.session.stream_health->dead()) {
        const auto ms = app.session.stream_health->heartbeat_interval().count();
        debug_log("stream dead");
        return fmt::format("Broker stream silent for over {} s — taken for gone", static_cast<double>(4 * ms) / 1000.0);
    }
    const bool stale = app.session.stream_health && app.session.stream_health->stale();
    if (stale != app.session.stream_stale) {
        app.session.stream_stale = stale;
        if (auto why = app.session.stream_health->link_lost(); stale && why) {
            app.status_message = fmt::format("{} — quotes are not live, nothing is priced from them", *why);
        } else if (stale) {
            const auto ms = app.session.stream_health->heartbeat_interval().count();
            app.status_message =
                fmt::format("Broker stream silent for over {} s — quotes are stale (reconnects if it stays silent)",
                            static_cast<double>(2 * ms) / 1000.0);
        } else {
            app.status_message = "Broker stream live again";
        }
        debug_log("stream {}", stale ? "stale" : "live again");
    }
    const bool behind = app.session.event_queue->take_sender_waited();
    if (behind && !app.session.stream_behind) {
        app.status_message = "Broker stream is arriving faster than the screen takes it — updates are delayed";
        debug_log("stream behind");
    }
    app.session.stream_behind = behind;
    return std::nullopt;
}

std::uint64_t random_number() {
    std::uint64_t r = 0;
    std::uint8_t bytes[sizeof r];
    if (fill_random(bytes)) std::memcpy(&r, bytes, sizeof r);
    return r;
}

// A link that stayed up this long was a good one: the next loss starts the waits over.
constexpr std::chrono::seconds kStableLink{30};

// The next attempt after `why`: when it is tried, and what the footer says meanwhile. `notes`
// add to what the footer says of the lost session's orders.
void schedule_reconnect(App& app, const std::string& why, const std::string& notes) {
    int attempt = app.reconnect ? app.reconnect->attempt + 1 : 1;
    if (!app.reconnect && app.last_reconnect && app.steady_now() - app.last_reconnect->at < kStableLink) {
        attempt = app.last_reconnect->attempt + 1;
    }
    const auto wait = reconnect_delay(app.reconnect_base, attempt, random_number());
    std::string kept = app.reconnect ? std::move(app.reconnect->notes) : std::string();
    app.reconnect = App::Reconnect{attempt, app.steady_now() + wait, kept + notes};
    app.status_message = fmt::format("{} — reconnecting in {:.1f} s (attempt {}; c: now, d: stop){}", why,
                                     std::chrono::duration<double>(wait).count(), attempt, app.reconnect->notes);
    debug_log("reconnect attempt {} in {} ms", attempt, wait.count());
}

// The order keys the orders table holds now.
std::vector<std::string> known_order_keys(const SessionOrders& orders) {
    std::vector<std::string> keys;
    for (const Order* o : sorted_order_refs(orders)) {
        if (auto k = order_key(*o)) keys.push_back(std::move(*k));
    }
    return keys;
}

// Whether the table shows the order `u` stands for: a row under a key it did not hold when the
// link went, for the same symbol, side and quantity.
bool shows(const SessionOrders& orders, const App::UnknownOutcome& u) {
    const StoppedOrder& o = u.order;
    const std::string side = o.signed_quantity < 0 ? "SELL" : "BUY";
    for (const Order* row : sorted_order_refs(orders)) {
        const auto key = order_key(*row);
        if (!key || std::find(u.keys_before.begin(), u.keys_before.end(), *key) != u.keys_before.end()) continue;
        if (row->instrument != o.symbol || row->side != side) continue;
        if (std::fabs(std::fabs(row->quantity.value_or(0.0)) - std::fabs(o.signed_quantity)) < 1e-9) return true;
    }
    return false;
}

// Orders whose outcome is unknown that are remembered at once; more are only named.
constexpr std::size_t kUnknownOutcomesKept = 16;
// How long after a reconnect the broker has to show an order that was on the wire.
constexpr std::chrono::seconds kOutcomeWait{5};

// The journal of a new session. When its thread cannot start, the journal of the session
// it replaces (if any) goes on serving.
void start_order_journal(App& app, Session& next) {
    if (app.carried_journal) {
        next.order_logger = std::exchange(app.carried_journal, std::nullopt);
        return;
    }
    auto logger = OrderLogger::start(app.journal_path.empty() ? default_journal_path() : app.journal_path);
    if (!logger) {
        debug_log("order logger failed: {}", logger.error());
        next.order_logger = std::move(app.session.order_logger);
        return;
    }
    next.order_logger = std::move(*logger);
}

// The configured account when the broker did not switch to it: the session trades on the
// account the header shows, and the trader must know it is not the one they chose.
std::optional<std::string> refused_account(const App& app) {
    const auto& wanted = app.config.account.id;
    if (!wanted || wanted->empty()) return std::nullopt;
    const auto& current = app.session.state.current_account;
    if (current && current->id == *wanted) return std::nullopt;
    const std::string shown = current ? current->accountCode.value_or(current->id) : "no account";
    return fmt::format("Connected to {}, but account {} was refused — orders go to {}", app.session.broker_label,
                       *wanted, shown);
}

}  // namespace

App::App(Config cfg)
    : config(std::move(cfg)),
      hotkeys(parse_hotkeys(config.hotkeys)),
      refresh_ms(config.tui.refresh_ms),
      connect(connect_configured) {
    config_editor = ConfigEditor::settings_of(config);
    risk_gate.set_armed(!(config.risk && config.risk->start_disarmed));
    local_today = local_date;
    config.broker.username.reset();
    config.broker.password.reset();
}

std::string default_journal_path() {
    const char* home = std::getenv("HOME");
    return (std::filesystem::path(home != nullptr ? home : ".") / ".local" / "share" / "ambrel" / "orders.db").string();
}

void take_connect_result(App& app) {
    if (!app.connect_result) return;
    auto r = app.connect_result->try_recv();
    if (!r && r.error() == RecvError::Empty) return;
    app.connecting = false;
    app.connect_result.reset();
    if (!r && app.reconnect) {
        schedule_reconnect(app, "Reconnect failed: the connection thread died");
        return;
    }
    if (!r) {
        app.status_message = "Connection thread died";
        return;
    }
    if (!*r && app.reconnect) {
        debug_log("reconnect failed: {}", r->error().text());
        // Tried again all the same: the keyring may be filled meanwhile.
        const char* hint = is_missing_credentials(r->error())
                               ? " — press d, then Esc and enter user name and password (Enter saves them)"
                               : "";
        schedule_reconnect(app, fmt::format("Reconnect failed: {}{}", r->error().text(), hint));
        return;
    }
    if (!*r) {
        app.status_message = fmt::format("Connection failed: {}", r->error().text());
        if (is_missing_credentials(r->error())) {
            // The kernel keyring is emptied at every reboot.
            app.status_message += " — press Esc and enter user name and password (Enter saves them)";
        }
        debug_log("connection failed: {}", r->error().text());
        return;
    }
    BrokerSession result = std::move(**r);
    // The new session replaces whatever the last one left (the first data of a stream that
    // failed to start): what the journal that replaces an old one lost is said on quit.
    Session next;
    next.broker_label = result.handle->broker_name();
    next.state = std::move(result.state);
    auto started = result.streamer->start();
    // The reader thread ends on its own once nobody receives, whatever happens next.
    if (started) started->thread.detach();
    if (started) {
        if (auto calls = start_broker_calls(next, result.handle, app.wakeup); !calls) {
            started = std::unexpected(calls.error());
        }
    }
    if (started) {
        next.handle = std::move(result.handle);
        next.event_queue = std::move(started->events);
        next.event_queue->wake_on_send(app.wakeup);
        next.stream_health = std::move(started->health);
    }
    start_order_journal(app, next);
    const std::optional<App::Reconnect> reconnect = std::exchange(app.reconnect, std::nullopt);
    const bool reconnected = reconnect.has_value();
    app.last_reconnect.reset();
    if (reconnect) app.last_reconnect = App::LastReconnect{reconnect->attempt, app.steady_now()};
    // Back on the same account, the table keeps what it had: the broker's report of each order
    // replaces the row of the same key, and orders the broker no longer lists stay. On another
    // account nothing of the old one stays.
    const bool same_account = reconnected && next.state.current_account_id() &&
                              next.state.current_account_id() == app.session.state.current_account_id();
    if (same_account) next.orders = std::move(app.session.orders);
    // Back on another account: the trader must hear of it, and of what the old one may hold.
    std::string account_note;
    if (reconnected && !same_account && app.session.state.current_account) {
        const auto code = [](const std::optional<Account>& a) {
            return a ? a->accountCode.value_or(a->id) : std::string("no account");
        };
        const std::string before = code(app.session.state.current_account);
        account_note = fmt::format(" — on account {} now, not {}: the orders table starts over",
                                   code(next.state.current_account), before);
        for (const App::UnknownOutcome& u : app.unknown_outcomes) {
            account_note += fmt::format("; {}: outcome unknown on {}", u.order.what, before);
        }
    }
    if (!same_account) app.unknown_outcomes.clear();
    app.session = std::move(next);
    app.sync_session_orders();
    app.session.orders.set_positions(app.session.state.positions);
    for (App::UnknownOutcome& u : app.unknown_outcomes) u.deadline = app.steady_now() + kOutcomeWait;
    if (!reconnected) {
        // The rows the selections stood for, and a symbol chosen with /, were the old
        // session's. After a reconnect the selection finds its row again if it is still there.
        app.positions_anchor.reset();
        app.orders_anchor.reset();
        app.chosen_symbol.reset();
    }
    if (started) {
        app.status_message =
            fmt::format("{} to {}", reconnected ? "Reconnected" : "Connected", app.session.broker_label);
        if (auto refused = refused_account(app)) app.status_message = std::move(*refused);
        // What was on screen before the link went may be old: the first order after it needs t.
        if (reconnected && app.config.risk && app.config.risk->disarm_on_reconnect && app.risk_gate.armed()) {
            app.risk_gate.set_armed(false);
            app.status_message += fmt::format(" — trading is off until {} arms it", kArmKey);
        }
        if (reconnect) app.status_message += account_note + reconnect->notes;
        debug_log("{} to {}", reconnected ? "reconnected" : "connected", app.session.broker_label);
    } else {
        app.status_message = fmt::format("Stream failed: {}", started.error().text());
        debug_log("stream failed: {}", started.error().text());
    }
}

void drain_events(App& app) {
    if (!app.session.event_queue) return;
    // A broker that sends without pause must not keep the loop from the keyboard: at most
    // this many events a frame, and none while the journal is this far behind. What is left
    // waits in the event queue, whose senders then wait, and the broker with them.
    constexpr std::size_t kEventsPerFrame = 1024;
    const auto journal_behind = [&app] {
        return app.session.order_logger && app.session.order_logger->backlog() >= kJournalBacklog;
    };
    std::vector<BrokerEvent> events;
    std::optional<std::string> lost;
    while (events.size() < kEventsPerFrame && !journal_behind()) {
        auto e = app.session.event_queue->try_recv();
        if (!e) {
            if (e.error() == RecvError::Closed && app.session.handle && !app.session.stream_lost) {
                // The reader thread is gone: what is on screen no longer moves, and the
                // program connects again by itself.
                debug_log("stream ended");
                lost = "Broker stream ended — data is no longer live";
            }
            break;
        }
        events.push_back(std::move(*e));
    }
    // What is left in the queue is taken by the next frames without waiting for the broker to
    // send more: the loop is woken again at once (and draws no sooner than its frame interval).
    if (app.wakeup && (events.size() == kEventsPerFrame || journal_behind())) app.wakeup->notify();
    if (!lost) lost = note_stream_health(app);
    for (BrokerEvent& e : events) {
        if (const auto* notice = std::get_if<event::Notice>(&e)) {
            app.status_message = notice->text;
            debug_log("broker: {}", notice->text);
        }
        app.session.take(std::move(e));
    }
    take_replies(app);
    // Only now: what arrived before the link went reaches the journal and the screen first.
    if (lost) lose_link(app, *lost);
}

void lose_link(App& app, const std::string& why, bool renew, const std::string& note) {
    if (!app.session.handle) return;
    app.session.stream_lost = true;
    ++app.problem_alerts;
    // The session ends here: what its worker still had is never sent on the next one. Its
    // journal goes on with the next session.
    if (!app.carried_journal) app.carried_journal = std::exchange(app.session.order_logger, std::nullopt);
    std::vector<std::string> keys_before = known_order_keys(app.session.orders);
    std::string notes;
    if (!note.empty()) notes += "; " + note;
    if (app.batch) {
        notes += fmt::format("; {}: {} of {} answered when the link went", app.batch->title, app.batch->lines.size(),
                             app.batch->count);
        app.batch.reset();
    }
    app.confirmation.reset();
    for (StoppedOrder& o : app.session.close()) {
        if (!o.possibly_sent) {
            notes += fmt::format("; not sent: {} — the link went", o.what);
            continue;
        }
        notes += fmt::format("; {}: outcome unknown — it was on its way when the link went", o.what);
        if (o.symbol.empty() || o.signed_quantity == 0) continue;
        if (app.unknown_outcomes.size() < kUnknownOutcomesKept) {
            app.unknown_outcomes.push_back({std::move(o), keys_before, std::nullopt});
        }
    }
    // The broker's own end of the session: a new login at once, no back-off, unless the last
    // one was only just made (a platform that ends every session it opens gets the waits).
    const bool just_back = app.last_reconnect && app.steady_now() - app.last_reconnect->at < kStableLink;
    if (renew && !just_back) {
        app.reconnect = App::Reconnect{1, app.steady_now(), notes};
        app.status_message = fmt::format("{} — logging in again{}", why, notes);
        debug_log("session ended by the broker: {}", why);
        return;
    }
    schedule_reconnect(app, why, notes);
}

bool take_bell(App& app) {
    const std::size_t fills = std::exchange(app.session.new_fills, 0);
    const std::size_t problems = std::exchange(app.session.new_refusals, 0) + std::exchange(app.problem_alerts, 0);
    switch (app.config.tui.bell) {
        case BellSetting::Fills:
            return fills > 0;
        case BellSetting::Problems:
            return problems > 0;
        case BellSetting::All:
            return fills + problems > 0;
        case BellSetting::Off:
            break;
    }
    return false;
}

void follow_unknown_outcomes(App& app) {
    if (app.unknown_outcomes.empty() || !app.session.handle || app.reconnect) return;
    std::erase_if(app.unknown_outcomes, [&](const App::UnknownOutcome& u) {
        if (!u.deadline) return false;
        if (shows(app.session.orders, u)) {
            app.status_message =
                fmt::format("{}: it reached the broker before the link went — see the orders table", u.order.what);
            debug_log("outcome known, reached the broker: {}", u.order.what);
            return true;
        }
        if (app.steady_now() < *u.deadline) return false;
        app.status_message = fmt::format(
            "{}: the broker shows no such order after the reconnect — check positions before sending it again",
            u.order.what);
        debug_log("outcome known, not at the broker: {}", u.order.what);
        return true;
    });
}

std::chrono::milliseconds reconnect_delay(std::chrono::milliseconds base, int attempt, std::uint64_t random) {
    constexpr std::chrono::milliseconds kLongest{30'000};
    auto wait = base;
    for (int i = 1; i < attempt && wait < kLongest; ++i) wait *= 2;
    wait = std::min(wait, kLongest);
    // Up to a fifth less.
    const auto spread = wait.count() / 5;
    return wait - std::chrono::milliseconds(
                      spread > 0 ? static_cast<std::int64_t>(random % static_cast<std::uint64_t>(spread + 1)) : 0);
}

void follow_reconnect(App& app) {
    if (!app.reconnect || app.connecting || app.steady_now() < app.reconnect->next_try) return;
    // The session was ended when the link went; a session that came up without a stream
    // ends here.
    if (!app.carried_journal) app.carried_journal = std::exchange(app.session.order_logger, std::nullopt);
    app.session.close();
    start_connect(app);
    app.status_message =
        fmt::format("Reconnecting to {} (attempt {})…{}", connector_for(app.config.broker.broker_type).display_name,
                    app.reconnect->attempt, app.reconnect->notes);
}

void follow_journal(App& app) {
    std::optional<std::string> off = app.session.order_logger ? app.session.order_logger->off_reason() : std::nullopt;
    if (off == app.session.journal_off) return;
    app.session.journal_off = std::move(off);
    if (app.session.journal_off) {
        app.status_message = fmt::format("Journal off: {}", *app.session.journal_off);
        debug_log("journal off: {}", *app.session.journal_off);
    } else {
        app.status_message = "Journal writing again";
    }
}

std::optional<std::string> selected_row_symbol(const Screen& screen, const Session& session) {
    if (screen.focus == Focus::OrdersTable) {
        if (!screen.orders_view.selected) return std::nullopt;
        const auto rows = sorted_order_refs(session.orders);
        if (*screen.orders_view.selected >= rows.size()) return std::nullopt;
        return rows[*screen.orders_view.selected]->instrument;
    }
    if (!screen.positions_view.selected || *screen.positions_view.selected >= session.state.positions.size()) {
        return std::nullopt;
    }
    return session.state.positions[*screen.positions_view.selected].symbol;
}

void after_events(App& app) {
    app.sync_session_orders();
    follow_selection(app.positions_view, app.positions_anchor, position_keys(app.session.state.positions));
    follow_selection(app.orders_view, app.orders_anchor, order_keys(sorted_order_refs(app.session.orders)));
    if (!app.session.state.accounts.empty() && app.account_cursor >= app.session.state.accounts.size()) {
        app.account_cursor = app.session.state.accounts.size() - 1;
    }

    follow_unknown_outcomes(app);
    refill_order_price(app, app);
    // A loss limit touched between two orders still holds for the rest of the day.
    if (app.config.risk) app.risk_gate.watch(app.config.risk, risk_facts(app, ""));

    // Every position's quote, for its P&L, where one subscription does not end another.
    if (app.session.handle && app.session.handle->streams_many_quotes()) {
        Intents subscribe;
        for (const Position& p : app.session.state.positions) {
            if (p.symbol && !p.symbol->empty() && app.session.position_quotes.insert(*p.symbol).second) {
                subscribe.push_back(intent::Subscribe{*p.symbol});
            }
        }
        if (!subscribe.empty()) execute(app, subscribe);
    }

    // A symbol chosen with / stays active until the selection moves.
    std::optional<std::string> candidate = app.chosen_symbol ? app.chosen_symbol : selected_row_symbol(app);
    if (candidate && candidate != app.session.active_symbol) {
        debug_log("active symbol → {}", *candidate);
        execute(app, {intent::Subscribe{*candidate}});
        app.session.active_symbol = std::move(candidate);
    }
}

void start_connect(App& app) {
    app.connecting = true;
    app.status_message = fmt::format("Connecting to {}…", connector_for(app.config.broker.broker_type).display_name);
    auto [tx, rx] = Channel<ConnectResult>::create();
    try {
        std::thread([config = app.config, tx = std::move(tx), connector = app.connect]() mutable {
            // An exception ends the thread without a result; the loop reports it as died.
            try {
                (void)tx.send(connector(config));
            } catch (...) {
            }
        }).detach();
    } catch (const std::system_error& e) {
        app.connecting = false;
        app.status_message = fmt::format("Connection failed: cannot start a thread: {}", e.what());
        return;
    }
    rx.wake_on_send(app.wakeup);
    app.connect_result = std::move(rx);
}

void do_disconnect(App& app) {
    debug_log("disconnecting");
    app.session.close();
    app.session = Session{};
    app.connect_result.reset();
    app.connecting = false;
    app.reconnect.reset();
    app.last_reconnect.reset();
    app.unknown_outcomes.clear();
    app.batch.reset();
    app.confirmation.reset();
    if (auto journal = std::exchange(app.carried_journal, std::nullopt)) journal->shutdown();
    app.positions_view = TableView{};
    app.orders_view = TableView{};
    app.positions_anchor.reset();
    app.orders_anchor.reset();
    app.chosen_symbol.reset();
    app.order_entry = OrderEntry{};
    app.mode = InputMode::Normal;
    app.status_message = "Disconnected";
}

namespace {

// A call a key has just handed to the worker (an order above all) goes on the wire before this
// thread draws: on a machine with few cores a frame drawn at once competes with the request for
// the CPU, which showed as a slower tail of key-to-wire times. The wait is a few milliseconds
// at most, so a slow platform still shows its "… sending" line at once to the eye, and a fast
// one shows the answer in the next frame.
void give_head_start(App& app, std::size_t queued_before) {
    constexpr std::chrono::milliseconds kHeadStart{3};
    if (broker_calls_busy(app) > queued_before) (void)wait_broker_calls(app, kHeadStart);
}

// Frames drawn for the broker: a few at once (one message of the platform may bring metrics,
// positions and a quote, each its own event, and each may wake the loop), then one per
// kMinFrameInterval. A flood of quotes therefore costs a bounded number of frames a second,
// while a quote that follows a metrics update by microseconds is not held back for a frame
// interval.
class FrameBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kBurst = 3;

    // Spends one frame; how long to wait for it first (zero when the budget has it).
    std::chrono::milliseconds take(Clock::time_point now) {
        m_frames = std::min(kBurst, m_frames + std::chrono::duration<double>(now - m_at) /
                                                   std::chrono::duration<double>(kMinFrameInterval));
        m_at = now;
        m_frames -= 1;
        if (m_frames >= 0) return std::chrono::milliseconds::zero();
        return std::chrono::ceil<std::chrono::milliseconds>(-m_frames * kMinFrameInterval);
    }

private:
    double m_frames = kBurst;
    Clock::time_point m_at = Clock::now();
};

// The keys of one read of the terminal, waiting up to `timeout` (and, with `also`, no longer than
// until it is readable).
Result<std::vector<term::KeyEvent>> read_keys(term::InputReader& input, std::chrono::milliseconds timeout,
                                              int also = -1) {
    auto events = input.poll_read(timeout, also);
    if (!events) return std::unexpected(events.error());
    std::vector<term::KeyEvent> keys;
    for (const term::Event& e : *events) {
        // Pasted text runs nothing.
        if (const auto* key = std::get_if<term::KeyEvent>(&e)) keys.push_back(*key);
    }
    return keys;
}

}  // namespace

Status run_loop(App& app, term::Terminal& terminal, term::InputReader& input) {
    if (!app.wakeup) {
        auto wakeup = Wakeup::create();
        if (!wakeup) return std::unexpected(wakeup.error());
        app.wakeup = std::move(*wakeup);
    }
    PendingKeys pending;
    FrameBudget budget;
    while (true) {
        // Taken back before the queues are read: whatever arrives from here on wakes the wait
        // below again, so nothing waits in a queue unseen.
        app.wakeup->drain();
        take_connect_result(app);
        drain_events(app);
        after_events(app);
        follow_journal(app);
        follow_reconnect(app);
        if (term::take_redraw_request()) terminal.invalidate();
        if (auto r = terminal.draw([&](ui::Buffer& buf) { render(buf, buf.area(), app); }); !r) return r;
        // Once a frame however much happened: the frame shows what it was for.
        if (take_bell(app)) {
            if (auto r = terminal.bell(); !r) return r;
        }
        if (pending.keys.empty()) {
            // A key, the broker or the clock, whichever comes first (the clock no later than the
            // next reconnect attempt).
            auto longest = std::chrono::milliseconds(app.refresh_ms);
            if (app.reconnect && !app.connecting) {
                const auto until =
                    std::chrono::ceil<std::chrono::milliseconds>(app.reconnect->next_try - app.steady_now());
                longest = std::clamp(until, std::chrono::milliseconds(0), longest);
            }
            auto keys = read_keys(input, longest, app.wakeup->fd());
            if (!keys) return std::unexpected(keys.error());
            if (keys->empty()) {
                // Woken for the broker (or by the clock): the frame comes out of the budget,
                // waiting for it when a flood has spent it. A key ends the wait.
                if (const auto wait = budget.take(FrameBudget::Clock::now());
                    wait > std::chrono::milliseconds::zero()) {
                    keys = read_keys(input, wait);
                    if (!keys) return std::unexpected(keys.error());
                }
                if (keys->empty()) continue;
            }
            pending = take_read(app, std::move(*keys));
            if (pending.keys.empty()) continue;
        }
        // One key per frame, so every key acts on what was drawn before it.
        const std::size_t queued = broker_calls_busy(app);
        if (handle_next(app, pending)) {
            do_disconnect(app);
            return {};
        }
        give_head_start(app, queued);
    }
}

Status run_tui(Config config, std::string config_path, std::string status_message) {
    App app(std::move(config));
    app.config_path = std::move(config_path);
    app.status_message = std::move(status_message);
    const char* term_name = std::getenv("TERM");
    ScreenSetup screen = screen_setup(app.config.tui, term_name != nullptr ? term_name : "");
    app.theme = std::move(screen.theme);
    auto session = term::TerminalSession::enter(0, 1, screen.restore);
    if (!session) return std::unexpected(session.error());
    StderrToDebugLog stderr_aside;
    term::Terminal terminal = term::Terminal::over_stdout(screen.glyphs);
    term::InputReader input;
    if (auto r = run_loop(app, terminal, input); !r) return r;
    return session->leave();
}

}  // namespace ambrel::tui
