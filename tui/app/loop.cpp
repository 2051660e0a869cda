// The main loop and the connection lifecycle.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/config/credentials.hpp"
#include "core/dxtrade/connect.hpp"
#include "tui/app/app.hpp"
#include "tui/debug_log.hpp"
#include "tui/debug_log_stderr.hpp"
#include "tui/term/input_reader.hpp"
#include "tui/term/terminal.hpp"
#include "tui/term/terminal_session.hpp"

namespace ambrel::tui {

namespace {

ConnectResult connect_ibkr_unavailable(const Config&) {
    return std::unexpected(Error::config("Interactive Brokers connections are not available in this version"));
}

// Silence past two heartbeats and a reader held up by a full queue both mean the screen is
// behind the platform; the trader hears of each once, when it starts and when it ends.
void note_stream_health(App& app) {
    if (app.stream_lost || !app.event_queue) return;
    const bool stale = app.stream_health && app.stream_health->stale();
    if (stale != app.stream_stale) {
        app.stream_stale = stale;
        if (stale) {
            const auto ms = app.stream_health->heartbeat_interval().count();
            app.status_message =
                fmt::format("Broker stream silent for over {} s — quotes are stale (d then c reconnects)",
                            static_cast<double>(2 * ms) / 1000.0);
        } else {
            app.status_message = "Broker stream live again";
        }
        debug_log("stream {}", stale ? "stale" : "live again");
    }
    const bool behind = app.event_queue->take_sender_waited();
    if (behind && !app.stream_behind) {
        app.status_message = "Broker stream is arriving faster than the screen takes it — updates are delayed";
        debug_log("stream behind");
    }
    app.stream_behind = behind;
}

void start_order_journal(App& app) {
    auto logger = OrderLogger::start(app.journal_path.empty() ? default_journal_path() : app.journal_path);
    if (!logger) {
        debug_log("order logger failed: {}", logger.error());
        return;
    }
    app.order_logger = std::move(*logger);
    // The badge follows the new journal; what the one it replaces lost is said on quit.
    app.journal_off.reset();
}

// The configured account when the broker did not switch to it: the session trades on the
// account the header shows, and the trader must know it is not the one they chose.
std::optional<std::string> refused_account(const App& app) {
    const auto& wanted = app.config.account.id;
    if (!wanted || wanted->empty()) return std::nullopt;
    const auto& current = app.state.current_account;
    if (current && current->id == *wanted) return std::nullopt;
    const std::string shown = current ? current->accountCode.value_or(current->id) : "no account";
    return fmt::format("Connected to {}, but account {} was refused — orders go to {}", app.broker_label, *wanted,
                       shown);
}

}  // namespace

App::App(Config cfg)
    : config(std::move(cfg)),
      config_editor(ConfigEditor::settings_of(config)),
      refresh_ms(config.tui.refresh_ms),
      connect_dxtrade([](const Config& c) { return dxtrade::connect(c); }),
      connect_ibkr(connect_ibkr_unavailable) {
    config.broker.username.reset();
    config.broker.password.reset();
}

std::string default_journal_path() {
    const char* home = std::getenv("HOME");
    return (std::filesystem::path(home != nullptr ? home : ".") / ".local" / "share" / "ambrel" / "orders.db")
        .string();
}

void take_connect_result(App& app) {
    if (!app.connect_result) return;
    auto r = app.connect_result->try_recv();
    if (!r && r.error() == RecvError::Empty) return;
    app.connecting = false;
    app.connect_result.reset();
    if (!r) {
        app.status_message = "Connection thread died";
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
    BrokerSession session = std::move(**r);
    app.broker_label = session.handle->broker_name();
    app.state = std::move(session.state);
    auto started = session.streamer->start();
    if (started) {
        started->thread.detach();
        app.handle = std::move(session.handle);
        app.event_queue = std::move(started->events);
        app.stream_health = std::move(started->health);
        app.stream_lost = false;
        app.stream_stale = false;
        app.stream_behind = false;
        app.status_message = fmt::format("Connected to {}", app.broker_label);
        if (auto refused = refused_account(app)) app.status_message = std::move(*refused);
        debug_log("connected to {}", app.broker_label);
    } else {
        app.status_message = fmt::format("Stream failed: {}", started.error().text());
        debug_log("stream failed: {}", started.error().text());
    }
    start_order_journal(app);
}

void drain_events(App& app) {
    if (!app.event_queue) return;
    std::vector<BrokerEvent> events;
    while (true) {
        auto e = app.event_queue->try_recv();
        if (!e) {
            if (e.error() == RecvError::Closed && app.handle && !app.stream_lost) {
                // The reader thread is gone: what is on screen no longer moves.
                app.stream_lost = true;
                app.status_message = "Broker stream ended — data is no longer live; press d then c to reconnect";
            }
            break;
        }
        events.push_back(std::move(*e));
    }
    note_stream_health(app);
    for (BrokerEvent& e : events) {
        if (const auto* orders = std::get_if<event::Orders>(&e); orders && app.order_logger) {
            app.order_logger->log_orders(orders->account_id, orders->orders);
        }
        app.state.apply(std::move(e));
    }
}

void follow_journal(App& app) {
    std::optional<std::string> off = app.order_logger ? app.order_logger->off_reason() : std::nullopt;
    if (off == app.journal_off) return;
    app.journal_off = std::move(off);
    if (app.journal_off) {
        app.status_message = fmt::format("Journal off: {}", *app.journal_off);
        debug_log("journal off: {}", *app.journal_off);
    } else {
        app.status_message = "Journal writing again";
    }
}

std::optional<std::string> selected_row_symbol(const App& app) {
    if (app.focus == Focus::OrdersTable) {
        if (!app.orders_view.selected) return std::nullopt;
        const auto rows = sorted_order_refs(app.session_orders);
        if (*app.orders_view.selected >= rows.size()) return std::nullopt;
        return rows[*app.orders_view.selected]->instrument;
    }
    if (!app.positions_view.selected || *app.positions_view.selected >= app.state.positions.size()) {
        return std::nullopt;
    }
    return app.state.positions[*app.positions_view.selected].symbol;
}

void after_events(App& app) {
    app.sync_session_orders();
    follow_selection(app.positions_view, app.positions_anchor, position_keys(app.state.positions));
    follow_selection(app.orders_view, app.orders_anchor, order_keys(sorted_order_refs(app.session_orders)));
    if (!app.state.accounts.empty() && app.account_cursor >= app.state.accounts.size()) {
        app.account_cursor = app.state.accounts.size() - 1;
    }

    refill_order_price(app);

    std::optional<std::string> candidate = selected_row_symbol(app);
    if (candidate && candidate != app.active_symbol) {
        debug_log("active symbol → {}", *candidate);
        if (app.handle) (void)app.handle->subscribe_quotes({*candidate});
        app.active_symbol = std::move(candidate);
    }
}

void start_connect(App& app) {
    app.connecting = true;
    const bool ibkr = app.config.broker.broker_type == BrokerType::Ibkr;
    app.status_message = fmt::format("Connecting to {}…", ibkr ? "IBKR" : "dxTrade");
    auto [tx, rx] = Channel<ConnectResult>::create();
    Connector connector = ibkr ? app.connect_ibkr : app.connect_dxtrade;
    try {
        std::thread([config = app.config, tx = std::move(tx), connector = std::move(connector)]() mutable {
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
    app.connect_result = std::move(rx);
}

void do_disconnect(App& app) {
    debug_log("disconnecting");
    if (auto handle = std::exchange(app.handle, nullptr)) handle->disconnect();
    if (auto logger = std::exchange(app.order_logger, std::nullopt)) logger->shutdown();
    app.event_queue.reset();
    app.connect_result.reset();
    app.connecting = false;
    app.stream_lost = false;
    app.journal_off.reset();
    app.stream_health.reset();
    app.stream_stale = false;
    app.stream_behind = false;
    app.broker_label.clear();
    app.state = AppState{};
    app.session_orders.clear();
    app.positions_view = TableView{};
    app.orders_view = TableView{};
    app.positions_anchor.reset();
    app.orders_anchor.reset();
    app.order_entry = OrderEntry{};
    app.active_symbol.reset();
    app.mode = InputMode::Normal;
    app.status_message = "Disconnected";
}

Status run_tui(Config config, std::string config_path, std::string status_message) {
    App app(std::move(config));
    app.config_path = std::move(config_path);
    app.status_message = std::move(status_message);
    auto session = term::TerminalSession::enter();
    if (!session) return std::unexpected(session.error());
    StderrToDebugLog stderr_aside;
    term::Terminal terminal = term::Terminal::over_stdout();
    term::InputReader input;
    PendingKeys pending;
    while (true) {
        take_connect_result(app);
        drain_events(app);
        after_events(app);
        follow_journal(app);
        if (auto r = terminal.draw([&](ui::Buffer& buf) { render(buf, buf.area(), app); }); !r) return r;
        if (pending.keys.empty()) {
            auto events = input.poll_read(std::chrono::milliseconds(app.refresh_ms));
            if (!events) return std::unexpected(events.error());
            std::vector<term::KeyEvent> keys;
            for (const term::Event& e : *events) {
                // Pasted text runs nothing.
                if (const auto* key = std::get_if<term::KeyEvent>(&e)) keys.push_back(*key);
            }
            if (keys.empty()) continue;
            pending = take_read(app, std::move(keys));
        }
        // One key per frame, so every key acts on what was drawn before it.
        if (handle_next(app, pending)) {
            do_disconnect(app);
            return session->leave();
        }
    }
}

}  // namespace ambrel::tui
