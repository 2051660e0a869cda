// Carries out the keys' intents: the risk gate, the broker worker, the footer, and the replies.
#include "tui/app/executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "tui/app/app.hpp"
#include "tui/app/worker.hpp"
#include "tui/debug_log.hpp"
#include "tui/term/terminal_session.hpp"

namespace ambrel::tui {

// Named, not anonymous: the session's BrokerLine, which other files know of, holds them.
namespace executor_detail {

// What the executor expects of a call it handed to the worker: how to apply its reply.
struct Request {
    enum class Kind { Order, Close, Cancel, Refresh, History, Subscribe, Switch, Lookup, Locate };
    Kind kind = Kind::Order;
    // The footer's name for what was asked ("Buy ACME ×1 @ 10.00"), empty for reads.
    std::string what;
    // The word before an error ("Buy error: …").
    std::string error_prefix;
    // The symbol closed, the order cancelled, the account switched to.
    std::string target;
    // The account a refresh reads.
    std::string account;
    bool from_form = false;
    // The broker says whether a cancel was carried out, not only that it was asked for.
    bool confirms = false;
    // A switch to an account not reported as paper.
    bool live = false;
    // One of a flatten's or cancel-all's calls: its outcome is a line of the batch's report.
    bool in_batch = false;
};

}  // namespace executor_detail

using executor_detail::Request;

struct BrokerLine {
    std::unique_ptr<BrokerWorker> worker;
    std::map<std::uint64_t, Request> requests;
    std::uint64_t last_request = 0;
};

namespace {

double signed_quantity(const std::string& side, double quantity) { return side == "SELL" ? -quantity : quantity; }

// Hands a call to the worker; "Not connected" (and false) when there is none to take it. A
// non-empty `pending` goes to the footer until the reply replaces it. Returns the call's number.
std::optional<std::uint64_t> submit(App& app, Request request, BrokerCall call, Lane lane, std::string pending) {
    BrokerLine* line = app.session.calls.get();
    if (line == nullptr) {
        app.status_message = not_connected_text(app);
        return std::nullopt;
    }
    const std::uint64_t id = ++line->last_request;
    std::string order =
        request.kind == Request::Kind::Order || request.kind == Request::Kind::Close ? request.what : std::string();
    if (!line->worker->submit({id, std::move(order), std::move(call), lane})) {
        app.status_message = not_connected_text(app);
        return std::nullopt;
    }
    line->requests.emplace(id, std::move(request));
    if (!pending.empty()) app.status_message = std::move(pending);
    return id;
}

Reply text_reply(Result<std::string> text) {
    Reply r;
    r.text = std::move(text);
    return r;
}

Reply status_reply(const Status& status) {
    if (!status) return text_reply(std::unexpected(status.error()));
    return text_reply(std::string());
}

void request_history(App& app) {
    const auto [from, to] = today_order_range_ms();
    (void)submit(
        app, Request{Request::Kind::History},
        [from, to](BrokerHandle& h) { return status_reply(h.request_order_history(from, to)); }, Lane::Data, "");
}

// What became of one of a batch's calls (the footer line it would have had alone): the footer
// reports them all until the last has answered.
void batch_line(App& app, const std::string& text) {
    if (!app.batch) return;
    App::Batch& b = *app.batch;
    b.lines.push_back(text);
    debug_log("{}: {}", b.title, text);
    std::string lines;
    for (const std::string& l : b.lines) lines += (lines.empty() ? "" : "; ") + l;
    if (b.lines.size() >= b.count) {
        app.status_message = fmt::format("{} done — {}", b.title, lines);
        app.batch.reset();
        return;
    }
    app.status_message = fmt::format("{} — {} of {} answered: {}", b.title, b.lines.size(), b.count, lines);
}

// Where what the gate or the broker says of an order goes: the form's line, or the footer.
void tell(App& app, bool from_form, std::string text) {
    if (from_form) {
        app.order_entry.message = std::move(text);
    } else {
        app.status_message = std::move(text);
    }
}

// Every order goes out through here and nowhere else: the risk gate first, then the trading
// lane. What the gate holds back is told and logged; nothing of it reaches the worker.
void send_order(App& app, const OrderTicket& ticket, Request request, const std::string& sent_log, BrokerCall call) {
    const RiskVerdict verdict = app.risk_gate.admit(app.config.risk, ticket, risk_facts(app, ticket.symbol));
    if (!verdict.sends()) {
        debug_log("risk gate held back {}: {}", request.what, verdict.text);
        tell(app, request.from_form, verdict.text);
        if (request.in_batch) batch_line(app, fmt::format("{}: not sent — {}", request.what, verdict.text));
        return;
    }
    // Only an order that went out is logged as the hotkey's.
    if (!sent_log.empty()) debug_log("{}", sent_log);
    const std::string pending = request.from_form ? std::string() : request.what + " … sending";
    const bool in_batch = request.in_batch;
    const std::string what = request.what;
    const auto id = submit(app, std::move(request), std::move(call), Lane::Trading, pending);
    if (!id && in_batch) batch_line(app, fmt::format("{}: not sent — {}", what, app.status_message));
    // Until the broker answers, what it does to a position counts from here.
    if (id) app.session.orders_in_flight.push_back({*id, ticket.symbol, signed_quantity(ticket.side, ticket.quantity)});
}

void place(App& app, const intent::Place& p) {
    const OrderTicket& t = p.ticket;
    const char* type = t.kind == OrderKind::Limit ? "LIMIT" : "MARKET";
    send_order(app, t, Request{Request::Kind::Order, p.what, p.error_prefix, t.symbol, "", p.from_form}, p.sent_log,
               [t, type, tif = p.time_in_force](BrokerHandle& h) {
                   return text_reply(h.place_order(t.symbol, t.side, t.quantity, type, t.limit_price, tif, std::nullopt,
                                                   std::nullopt));
               });
}

void close(App& app, const intent::Close& c) {
    const std::string& symbol = c.ticket.symbol;
    Request request{Request::Kind::Close, fmt::format("Close {}", symbol), "Close", symbol};
    request.in_batch = c.in_batch;
    send_order(app, c.ticket, std::move(request), c.sent_log, [reference = c.position, symbol](BrokerHandle& h) {
        return text_reply(h.close_position(reference, symbol));
    });
}

void cancel(App& app, const intent::Cancel& c) {
    Request request{Request::Kind::Cancel, fmt::format("Cancel {}", c.order_key), "Cancel", c.order_key};
    // A broker that waits for the outcome says it ("cancelled", "cancel requested"); for the
    // others the order's next update tells.
    request.confirms = app.session.handle && app.session.handle->cancel_confirms();
    request.in_batch = c.in_batch;
    const std::string pending = request.what + " … sending";
    const std::string what = request.what;
    const auto id = submit(
        app, std::move(request),
        [account = c.account, key = c.order_key](BrokerHandle& h) { return text_reply(h.cancel_order(account, key)); },
        Lane::Trading, pending);
    if (!id && c.in_batch) batch_line(app, fmt::format("{}: not sent — {}", what, app.status_message));
}

// Locates go on the trading lane: an accept costs money, and it must follow the request it
// answers.
void request_locate(App& app, const intent::RequestLocate& l) {
    Request request{Request::Kind::Locate, fmt::format("Locate {} ×{}", l.symbol, l.quantity), "Locate"};
    request.target = l.symbol;
    app.locates.message = request.what + " … sending";
    (void)submit(
        app, std::move(request),
        [symbol = l.symbol, quantity = l.quantity](BrokerHandle& h) {
            return status_reply(h.request_short_locate(symbol, quantity));
        },
        Lane::Trading, app.locates.message);
}

void answer_locate(App& app, const intent::AnswerLocate& l) {
    Request request{Request::Kind::Locate,
                    fmt::format("{} the locate of {}", l.accept ? "Accept" : "Decline", l.symbol), "Locate"};
    request.target = l.symbol;
    app.locates.message = request.what + " … sending";
    (void)submit(
        app, std::move(request),
        [id = l.id, accept = l.accept](BrokerHandle& h) {
            return status_reply(accept ? h.accept_short_locate(id) : h.decline_short_locate(id));
        },
        Lane::Trading, app.locates.message);
}

void refresh(App& app) {
    if (!app.session.handle) {
        app.status_message = "Not connected";
        return;
    }
    if (!app.session.handle->has_snapshots()) {
        // Positions and orders of this broker arrive only by push: an empty snapshot would
        // wipe what is held. The day's order history is pushed again on request.
        request_history(app);
        app.status_message = "Refreshed";
        return;
    }
    Request request{Request::Kind::Refresh};
    request.account = app.session.state.current_account_id().value_or("");
    // A read: an order pressed meanwhile goes out on the trading lane without waiting for it.
    (void)submit(
        app, std::move(request),
        [](BrokerHandle& h) {
            Reply r;
            r.positions = h.get_positions();
            // A list the broker did not finish is not an empty one: the orders wait for it.
            if (*r.positions) r.orders = h.get_orders();
            return r;
        },
        Lane::Data, "Refreshing…");
}

void switch_account(App& app, const intent::SwitchAccount& s) {
    Request request{Request::Kind::Switch};
    request.target = s.id;
    request.live = s.live;
    (void)submit(
        app, std::move(request), [id = s.id](BrokerHandle& h) { return status_reply(h.switch_account(id)); },
        Lane::Trading, fmt::format("Switch to {} … sending", s.id));
}

void subscribe(App& app, const std::string& symbol) {
    // A read of its own: the answer is not waited for, and a session without calls has no quotes.
    if (!app.session.calls) return;
    (void)submit(
        app, Request{Request::Kind::Subscribe},
        [symbol](BrokerHandle& h) { return status_reply(h.subscribe_quotes({symbol})); }, Lane::Data, "");
}

void choose_symbol(App& app, const std::string& symbol) {
    Request request{Request::Kind::Lookup};
    request.target = symbol;
    (void)submit(
        app, std::move(request),
        [symbol](BrokerHandle& h) {
            Reply r;
            r.instrument = h.get_instrument_info(symbol);
            return r;
        },
        Lane::Data, fmt::format("Looking up {}…", symbol));
}

void apply_lookup(App& app, const Request& request, Reply& reply) {
    const std::string& symbol = request.target;
    if (!reply.instrument || !*reply.instrument) {
        // Nothing changes: the active symbol stays what it was.
        app.status_message =
            fmt::format("Unknown symbol {}: {}", symbol,
                        reply.instrument ? reply.instrument->error().text() : std::string("no answer"));
        return;
    }
    Instrument instrument = std::move(**reply.instrument);
    if (!instrument.symbol) instrument.symbol = symbol;
    app.session.take(event::Instruments{{std::move(instrument)}});
    app.chosen_symbol = symbol;
    app.status_message = fmt::format("{} is the active symbol — hotkeys and b/s use it until ↑↓ moves", symbol);
}

void toggle_armed(App& app) {
    if (!app.config.risk) {
        app.status_message = "Trading is always on — a [risk] section in the configuration adds arming";
        return;
    }
    app.risk_gate.set_armed(!app.risk_gate.armed());
    app.status_message = app.risk_gate.armed()
                             ? "Trading armed — order keys send"
                             : fmt::format("Trading off — order keys send nothing until {} arms it", kArmKey);
    debug_log("trading {}", app.risk_gate.armed() ? "armed" : "disarmed");
}

void apply_order_reply(App& app, const Request& request, const Reply& reply) {
    const Result<std::string>& r = reply.text;
    if (!request.from_form) {
        app.status_message = r ? fmt::format("{} → {}", request.what, *r)
                               : trading_failure(request.what, request.error_prefix, r.error());
        return;
    }
    std::string text;
    if (r) {
        text = fmt::format("Sent: {}", *r);
    } else if (const auto d = r.error().delivery(); d == Delivery::Unknown || d == Delivery::NotSent) {
        text = trading_failure(request.what, "", r.error());
    } else {
        text = fmt::format("Error: {}", r.error().text());
    }
    // The form may have been closed meanwhile: the footer tells then.
    if (app.mode != InputMode::OrderEntry) app.status_message = text;
    app.order_entry.message = std::move(text);
}

void apply_refresh(App& app, const Request& request, Reply& reply) {
    if (!*reply.positions) {
        // The positions on screen stay.
        app.status_message = fmt::format("Positions could not be refreshed: {}", reply.positions->error().text());
        return;
    }
    app.session.take(event::Positions{request.account, std::move(**reply.positions)});
    if (!reply.orders || !*reply.orders) {
        app.status_message =
            fmt::format("Refresh error: {}", reply.orders ? reply.orders->error().text() : std::string("no orders"));
        return;
    }
    app.session.take(event::Orders{request.account, std::move(**reply.orders)});
    request_history(app);
    app.status_message = "Refreshed";
}

void apply_switch(App& app, const Request& request, const Reply& reply) {
    if (!reply.text) {
        app.status_message = fmt::format("Switch error: {}", reply.text.error().text());
        return;
    }
    const std::string& id = request.target;
    app.session.orders.clear();
    app.status_message = fmt::format("Switching to {}", id);
    // Real money is never traded by a key meant for the paper account: with a [risk] section
    // the first order on a live account needs t first.
    if (request.live && app.config.risk && app.risk_gate.armed()) {
        app.risk_gate.set_armed(false);
        app.status_message =
            fmt::format("Switching to {} — a live account: trading is off until {} arms it", id, kArmKey);
    }
    request_history(app);
}

// The error of a reply whose broker says the session is over, when it says so.
const Error* session_end(const Reply& reply) {
    const auto ended = [](const auto& r) { return r && !*r && r->error().ended_session(); };
    if (!reply.text && reply.text.error().ended_session()) return &reply.text.error();
    if (ended(reply.positions)) return &reply.positions->error();
    if (ended(reply.orders)) return &reply.orders->error();
    if (ended(reply.instrument)) return &reply.instrument->error();
    return nullptr;
}

// A call answered by a broker whose session had ended did nothing: a new session is opened at
// once, and the trader presses the key again there (it is never sent again by itself).
void renew_session(App& app, const Request& request, const Error& error) {
    std::string note;
    switch (request.kind) {
        case Request::Kind::Order:
        case Request::Kind::Close:
        case Request::Kind::Cancel:
        case Request::Kind::Locate:
            note = fmt::format("{}: not sent — session renewed, press again", request.what);
            break;
        case Request::Kind::Switch:
            note = fmt::format("Switch to {}: not done — session renewed, press again", request.target);
            break;
        default:
            break;
    }
    if (request.from_form) app.order_entry.message = note;
    debug_log("session ended by the broker: {}", error.text());
    lose_link(app, "The broker ended the session", true, note);
}

// The one function that applies what a broker call came back with.
void apply_reply(App& app, const Request& request, Reply& reply) {
    const bool trading = request.kind == Request::Kind::Order || request.kind == Request::Kind::Close ||
                         request.kind == Request::Kind::Cancel;
    // An order, close or cancel that failed is one of the bell's problems.
    if (trading && (reply.threw || !reply.text)) ++app.problem_alerts;
    if (reply.threw) {
        const std::string what = request.what.empty() ? std::string("Broker call") : request.what;
        app.status_message = fmt::format("{} failed: {} — check the orders table", what, *reply.threw);
        return;
    }
    if (const Error* ended = session_end(reply)) {
        renew_session(app, request, *ended);
        return;
    }
    switch (request.kind) {
        case Request::Kind::Order:
            apply_order_reply(app, request, reply);
            break;
        case Request::Kind::Close:
            app.status_message = reply.text ? fmt::format("Closing {}", request.target)
                                            : trading_failure(request.what, request.error_prefix, reply.text.error());
            break;
        case Request::Kind::Cancel:
            if (!reply.text) {
                app.status_message = trading_failure(request.what, request.error_prefix, reply.text.error());
            } else {
                app.status_message = request.confirms ? *reply.text : fmt::format("Cancelling {}", request.target);
            }
            break;
        case Request::Kind::Refresh:
            apply_refresh(app, request, reply);
            break;
        case Request::Kind::History:
            if (!reply.text) debug_log("request_order_history failed: {}", reply.text.error().text());
            break;
        case Request::Kind::Subscribe:
            break;
        case Request::Kind::Switch:
            apply_switch(app, request, reply);
            break;
        case Request::Kind::Lookup:
            apply_lookup(app, request, reply);
            break;
        case Request::Kind::Locate:
            // What the platform makes of it follows by push, in the window's list.
            app.locates.message = reply.text ? fmt::format("{}: sent — the platform answers in the list", request.what)
                                             : fmt::format("{}: {}", request.what, reply.text.error().text());
            app.status_message = app.locates.message;
            break;
    }
}

// One intent; false when it could not be carried out and the key's later intents must not be.
bool carry_out(App& app, const Intent& intent, bool& quit) {
    return std::visit(
        [&](const auto& i) -> bool {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, intent::Place>) {
                place(app, i);
            } else if constexpr (std::is_same_v<T, intent::Close>) {
                close(app, i);
            } else if constexpr (std::is_same_v<T, intent::Cancel>) {
                cancel(app, i);
            } else if constexpr (std::is_same_v<T, intent::RequestLocate>) {
                request_locate(app, i);
            } else if constexpr (std::is_same_v<T, intent::AnswerLocate>) {
                answer_locate(app, i);
            } else if constexpr (std::is_same_v<T, intent::BeginBatch>) {
                app.batch = App::Batch{i.title, i.count, {}};
                debug_log("{}: {} calls", i.title, i.count);
            } else if constexpr (std::is_same_v<T, intent::Refresh>) {
                refresh(app);
            } else if constexpr (std::is_same_v<T, intent::Subscribe>) {
                subscribe(app, i.symbol);
            } else if constexpr (std::is_same_v<T, intent::ChooseSymbol>) {
                choose_symbol(app, i.symbol);
            } else if constexpr (std::is_same_v<T, intent::SwitchAccount>) {
                switch_account(app, i);
            } else if constexpr (std::is_same_v<T, intent::SetMode>) {
                const InputMode before = std::exchange(app.mode, i.mode);
                // The form may have subscribed its own symbol, and a broker with one quote line
                // (IBKR) moved the line there: the dashboard's symbol gets it back.
                if (before == InputMode::OrderEntry && i.mode != InputMode::OrderEntry && app.session.active_symbol) {
                    subscribe(app, *app.session.active_symbol);
                }
            } else if constexpr (std::is_same_v<T, intent::Status>) {
                app.status_message = i.text;
            } else if constexpr (std::is_same_v<T, intent::OpenEditor>) {
                app.config_editor = ConfigEditor::from_config(app.config);
            } else if constexpr (std::is_same_v<T, intent::SaveConfig>) {
                if (auto problem = save_config(app)) {
                    app.config_editor.message = std::move(*problem);
                    return false;
                }
                app.config_editor.forget_credentials();
                app.status_message = app.session.handle ? "Config saved — reconnect to apply" : "Config saved";
            } else if constexpr (std::is_same_v<T, intent::Connect>) {
                if (app.reconnect) {
                    app.reconnect->next_try = app.steady_now();
                } else {
                    start_connect(app);
                }
            } else if constexpr (std::is_same_v<T, intent::Disconnect>) {
                do_disconnect(app);
            } else if constexpr (std::is_same_v<T, intent::ToggleArm>) {
                toggle_armed(app);
            } else if constexpr (std::is_same_v<T, intent::Suspend>) {
                term::suspend();
            } else if constexpr (std::is_same_v<T, intent::Quit>) {
                quit = true;
            }
            return true;
        },
        intent);
}

}  // namespace

bool execute(App& app, const Intents& intents) {
    bool quit = false;
    for (const Intent& intent : intents) {
        if (!carry_out(app, intent, quit) || quit) break;
    }
    return quit;
}

void take_replies(App& app) {
    // The line is held here: a reply that disconnects (none does today) cannot pull it away.
    const std::shared_ptr<BrokerLine> line = app.session.calls;
    if (!line) return;
    for (Reply& reply : line->worker->take_replies()) {
        const auto found = line->requests.find(reply.request);
        if (found == line->requests.end()) continue;
        const Request request = std::move(found->second);
        line->requests.erase(found);
        std::erase_if(app.session.orders_in_flight, [&](const auto& sent) { return sent.id == reply.request; });
        apply_reply(app, request, reply);
        if (app.session.calls != line) return;
        if (request.in_batch) batch_line(app, app.status_message);
    }
}

Status start_broker_calls(Session& session, std::shared_ptr<BrokerHandle> handle, std::shared_ptr<const Wakeup> wake) {
    auto worker = BrokerWorker::start(std::move(handle), std::move(wake));
    if (!worker) return std::unexpected(worker.error());
    auto line = std::make_shared<BrokerLine>();
    line->worker = std::move(*worker);
    session.calls = std::move(line);
    return {};
}

std::vector<StoppedOrder> stop_broker_calls(Session& session) {
    const std::shared_ptr<BrokerLine> line = std::exchange(session.calls, nullptr);
    std::vector<StoppedOrder> left;
    if (!line) return left;
    for (BrokerWorker::Stopped& s : line->worker->stop()) {
        StoppedOrder o{std::move(s.order), "", 0, s.possibly_sent};
        if (const auto r = line->requests.find(s.request); r != line->requests.end()) o.symbol = r->second.target;
        const auto& flying = session.orders_in_flight;
        const auto f = std::find_if(flying.begin(), flying.end(), [&](const auto& x) { return x.id == s.request; });
        if (f != flying.end()) o.signed_quantity = f->signed_quantity;
        left.push_back(std::move(o));
    }
    return left;
}

std::size_t broker_calls_busy(const App& app) { return app.session.calls ? app.session.calls->worker->busy() : 0; }

bool wait_broker_calls(const App& app, std::chrono::milliseconds limit) {
    return !app.session.calls || app.session.calls->worker->wait_idle(limit);
}

std::string trading_failure(const std::string& what, const std::string& prefix, const Error& error) {
    switch (error.delivery().value_or(Delivery::Failed)) {
        case Delivery::Unknown:
            return fmt::format("{}: no answer in time — it may or may not have gone through; check the orders table",
                               what);
        case Delivery::NotSent:
            return fmt::format("{}: not sent — {}", what, error.text());
        case Delivery::Refused:
        case Delivery::Failed:
            break;
    }
    return fmt::format("{} error: {}", prefix, error.text());
}

}  // namespace ambrel::tui
