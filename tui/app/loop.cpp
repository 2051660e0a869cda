// The main loop and the connection lifecycle.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/dxtrade/connect.hpp"
#include "tui/app/app.hpp"
#include "tui/debug_log.hpp"
#include "tui/term/input_reader.hpp"
#include "tui/term/terminal.hpp"
#include "tui/term/terminal_session.hpp"

namespace ambrel::tui {

namespace {

ConnectResult connect_ibkr_unavailable(const Config&) {
    return std::unexpected(Error::config("Interactive Brokers connections are not available in this version"));
}

void clamp(TableView& view, std::size_t rows) {
    if (rows == 0) {
        view.selected.reset();
        view.offset = 0;
    } else if (view.selected && *view.selected >= rows) {
        view.selected = rows - 1;
    }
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
}

// Connector diagnostics go to standard error, which is the screen while the dashboard runs.
// For that time standard error goes to the debug log (or nowhere), so no stray line tears
// the picture.
class StderrAside {
public:
    StderrAside() {
        if (::isatty(2) == 0) return;
        m_saved = ::dup(2);
        int target = debug_log_fd();
        const bool own = target < 0;
        if (own) target = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (target >= 0) ::dup2(target, 2);
        if (own && target >= 0) ::close(target);
    }
    ~StderrAside() {
        if (m_saved < 0) return;
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }
    StderrAside(const StderrAside&) = delete;
    StderrAside& operator=(const StderrAside&) = delete;

private:
    int m_saved = -1;
};

}  // namespace

App::App(Config cfg)
    : config(std::move(cfg)),
      config_editor(ConfigEditor::from_config(config)),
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
    clamp(app.positions_view, app.state.positions.size());
    clamp(app.orders_view, app.session_orders.size());
    if (!app.state.accounts.empty() && app.account_cursor >= app.state.accounts.size()) {
        app.account_cursor = app.state.accounts.size() - 1;
    }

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
    app.stream_health.reset();
    app.stream_stale = false;
    app.stream_behind = false;
    app.broker_label.clear();
    app.state = AppState{};
    app.session_orders.clear();
    app.positions_view = TableView{};
    app.orders_view = TableView{};
    app.order_entry = OrderEntry{};
    app.active_symbol.reset();
    app.mode = InputMode::Normal;
    app.status_message = "Disconnected";
}

Status run_tui(Config config) {
    App app(std::move(config));
    auto session = term::TerminalSession::enter();
    if (!session) return std::unexpected(session.error());
    StderrAside stderr_aside;
    term::Terminal terminal = term::Terminal::over_stdout();
    term::InputReader input;
    while (true) {
        take_connect_result(app);
        drain_events(app);
        after_events(app);
        if (auto r = terminal.draw([&](ui::Buffer& buf) { render(buf, buf.area(), app); }); !r) return r;
        auto event = input.poll_event(std::chrono::milliseconds(app.refresh_ms));
        if (!event) return std::unexpected(event.error());
        if (!*event) continue;
        const auto* key = std::get_if<term::KeyEvent>(&**event);
        if (key == nullptr) continue;  // pasted text runs nothing
        switch (app.mode) {
            case InputMode::Normal:
                if (normal_key(app, key->code, key->mods)) {
                    do_disconnect(app);
                    return session->leave();
                }
                break;
            case InputMode::OrderEntry: order_entry_key(app, key->code, key->mods); break;
            case InputMode::AccountSwitcher: account_switcher_key(app, key->code, key->mods); break;
            case InputMode::ConfigEditor: config_editor_key(app, key->code, key->mods); break;
        }
    }
}

}  // namespace ambrel::tui
