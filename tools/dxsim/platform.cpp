#include "tools/dxsim/platform.hpp"

#include <algorithm>
#include <exception>

#include "tools/dxsim/atmosphere.hpp"
#include "tools/dxsim/browser_check.hpp"
#include "tools/dxsim/json_writer.hpp"
#include "tools/dxsim/wire.hpp"

namespace ambrel::dxsim {

namespace {

constexpr std::string_view kPushPath = "/client/connector";

HttpResponse forbidden(std::string_view why) { return error_response(403, "FORBIDDEN", why); }
// A logged-in session that timed out: the web client logs in again on this answer.
HttpResponse session_expired() { return error_response(401, "SESSION_EXPIRED", "The session has expired"); }

HttpResponse html(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.content_type = "text/html;charset=UTF-8";
    r.body = std::move(body);
    return r;
}

}  // namespace

Platform::Platform(const sim::Scenario& scenario, PlatformOptions options, FaultPlan& faults, PushTransport& transport,
                   std::int64_t now_ms)
    : m_options(std::move(options)),
      m_engine(scenario, m_options.seed, now_ms),
      m_faults(faults),
      m_transport(transport),
      // The session store draws from its own stream, so logins never shift the market's path.
      m_sessions(m_options.seed ^ 0x5e55'10d5'0000'0001ULL, m_options.max_sessions, m_options.session_idle_ms),
      m_next_tick_ms(now_ms + m_options.tick_ms) {
    for (const auto& u : scenario.users) {
        m_users.emplace(u.username, u);
        for (const auto& a : u.accounts) m_account_owner.emplace(a, u.username);
    }
}

const std::vector<Platform::Route>& Platform::routes() {
    static const std::vector<Route> table = {
        {"POST", "/api/auth/login", Access::Login, &Platform::login},
        {"POST", "/api/accounts/switch", Access::Session, &Platform::switch_account},
        {"POST", "/api/prospectiveMetrics/orders/single", Access::Full, &Platform::prospective_metrics},
        {"POST", "/api/orders/single", Access::Full, &Platform::place_order},
        {"DELETE", "/api/orders/cancel", Access::Full, &Platform::cancel_order},
        {"POST", "/api/positions/close", Access::Full, &Platform::close_position},
        {"GET", "/api/suggest", Access::Full, &Platform::suggest},
        {"GET", "/api/instruments/info", Access::Full, &Platform::instrument_info},
        {"PUT", "/api/instruments/subscribeInstrumentSymbols", Access::Full, &Platform::subscribe_instruments},
        {"PUT", "/api/marketdata", Access::Full, &Platform::subscribe_market_data},
        {"POST", "/api/orders/historyToOrders", Access::Full, &Platform::order_history},
        {"POST", "/api/shortlocate/issue", Access::Full, &Platform::locate_issue},
        {"POST", "/api/shortlocate/accept", Access::Full, &Platform::locate_accept},
        {"POST", "/api/shortlocate/decline", Access::Full, &Platform::locate_decline},
    };
    return table;
}

std::optional<std::string_view> Platform::relative_path(std::string_view path) const {
    const std::string_view base = m_options.base_path;
    if (base.empty()) return path;
    if (path == base) return std::string_view{};
    if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/')
        return path.substr(base.size());
    return std::nullopt;
}

bool Platform::is_push_path(std::string_view path) const {
    const auto rel = relative_path(path);
    return rel && *rel == kPushPath;
}

std::expected<Platform::Caller, HttpResponse> Platform::authorize(const HttpRequest& request, Access access,
                                                                  std::int64_t now_ms) {
    Caller caller;
    caller.session = m_sessions.find(request, now_ms);
    if (caller.session == nullptr && m_sessions.expired(request)) return std::unexpected(session_expired());
    if (caller.session == nullptr) return std::unexpected(forbidden("No valid session"));
    if (access == Access::Login) return caller;
    if (!caller.session->username) return std::unexpected(forbidden("Not authenticated"));
    const auto csrf = header_value(request, "X-CSRF-Token");
    if (!csrf || *csrf != caller.session->csrf) return std::unexpected(forbidden("Invalid CSRF token"));
    if (access == Access::Session) return caller;
    const auto tracking = header_value(request, "X-Atmosphere-tracking-id");
    const auto& ids = caller.session->tracking_ids;
    if (!tracking || std::find(ids.begin(), ids.end(), *tracking) == ids.end()) {
        return std::unexpected(forbidden("Invalid X-Atmosphere-tracking-id"));
    }
    caller.tracking_id = std::string(*tracking);
    return caller;
}

const std::vector<std::string>& Platform::user_accounts(const Session& session) const {
    static const std::vector<std::string> none;
    if (!session.username) return none;
    const auto it = m_users.find(*session.username);
    return it == m_users.end() ? none : it->second.accounts;
}

std::expected<std::string, HttpResponse> Platform::resolve_account(const Session& session,
                                                                   std::string_view given) const {
    // Without an account the request acts on the session's current account, as the browser
    // client's own requests do after an account switch.
    const std::string account = given.empty() ? session.current_account : std::string(given);
    const auto& allowed = user_accounts(session);
    if (std::find(allowed.begin(), allowed.end(), account) == allowed.end()) {
        return std::unexpected(forbidden("Account " + account + " is not available to this user"));
    }
    return account;
}

std::string Platform::session_cookie(const Session& session) const {
    std::string cookie = std::string(SessionStore::kCookieName) + "=" + session.cookie +
                         "; Path=" + (m_options.base_path.empty() ? "/" : m_options.base_path) +
                         "; HttpOnly; SameSite=Lax";
    if (m_options.tls) cookie += "; Secure";
    return cookie;
}

std::optional<HttpResponse> Platform::refuse_non_browser(const HttpRequest& request, std::string_view rel) const {
    if (!m_options.strict_headers) return std::nullopt;
    std::optional<std::string> why;
    if (rel.empty() || rel == "/") {
        if (request.method == "GET") why = document_header_mismatch(request);
    } else if (rel == kPushPath) {
        why = upgrade_header_mismatch(request, request_origin(request, m_options.base_path));
    } else if (rel.starts_with("/api/")) {
        why = xhr_header_mismatch(request, request_origin(request, m_options.base_path));
    }
    if (!why) return std::nullopt;
    return error_response(400, "NOT_A_BROWSER", *why);
}

HttpResponse Platform::handle(const HttpRequest& request, std::int64_t now_ms) {
    try {
        const auto rel = relative_path(request.path);
        if (!rel) return html(404, "<html><body>Not found</body></html>");
        if (auto refusal = refuse_non_browser(request, *rel)) return *refusal;
        if (rel->empty() || *rel == "/") {
            if (request.method != "GET") {
                auto r = html(405, "<html><body>Method not allowed</body></html>");
                r.headers.emplace_back("Allow", "GET");
                return r;
            }
            return landing(request, now_ms);
        }
        if (*rel == kPushPath)
            return error_response(400, "BAD_REQUEST", "This endpoint only accepts WebSocket upgrades");
        const Route* same_path = nullptr;
        for (const auto& route : routes()) {
            if (route.path != *rel) continue;
            same_path = &route;
            if (route.method != request.method) continue;
            auto caller = authorize(request, route.access, now_ms);
            if (!caller) return caller.error();
            auto response = (this->*route.handler)(request, *caller, now_ms);
            publish();
            return response;
        }
        if (!rel->starts_with("/api/")) return html(404, "<html><body>Not found</body></html>");
        // Under /api/ nothing is revealed before the caller is authenticated.
        auto caller = authorize(request, same_path != nullptr ? same_path->access : Access::Session, now_ms);
        if (!caller) return caller.error();
        if (same_path == nullptr) return error_response(404, "NOT_FOUND", "No such endpoint");
        auto r = error_response(405, "METHOD_NOT_ALLOWED", "Use " + std::string(same_path->method));
        r.headers.emplace_back("Allow", std::string(same_path->method));
        return r;
    } catch (const std::exception& e) {
        return error_response(500, "INTERNAL_ERROR", e.what());
    }
}

HttpResponse Platform::landing(const HttpRequest& request, std::int64_t now_ms) {
    Session* session = m_sessions.find(request, now_ms);
    const bool fresh = session == nullptr;
    if (fresh) session = &m_sessions.create(now_ms);
    HttpResponse r = html(200,
                          "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                          "<meta name=\"csrf\" content=\"" +
                              session->csrf +
                              "\">\n"
                              "<title>Web Trader</title>\n</head>\n<body>\n<div id=\"app\">Loading...</div>\n"
                              "</body>\n</html>\n");
    r.headers.emplace_back("Cache-Control", "no-store");
    if (fresh) r.headers.emplace_back("Set-Cookie", session_cookie(*session));
    r.headers.emplace_back("Set-Cookie", "locale=en_US; Path=/; Max-Age=31536000; SameSite=Lax");
    return r;
}

HttpResponse Platform::login(const HttpRequest& request, Caller& caller, std::int64_t) {
    const auto root = m_json.parse(request.body);
    simdjson::dom::object body;
    if (!root || root->get(body) != simdjson::SUCCESS) {
        return error_response(400, "BAD_REQUEST", "The body must be a JSON object");
    }
    const auto username = json::text(body, "username");
    const auto password = json::text(body, "password");
    if (!username || !password || !*username || !*password) {
        return error_response(400, "BAD_REQUEST", "username and password must be strings");
    }
    const auto user = m_users.find(**username);
    JsonWriter w;
    w.begin_object().key("loginInfoTO").begin_object();
    if (user == m_users.end() || user->second.password != **password) {
        w.member("successful", false).member("message", "Invalid username or password").end_object().end_object();
        HttpResponse r;
        r.body = w.take();
        return r;
    }
    Session& s = *caller.session;
    // A login ends whatever the session was doing under an earlier login.
    for (const auto& [connection, channel] : m_channels) {
        if (channel.session_serial == s.serial) m_transport.close_push(connection);
    }
    s.username = user->first;
    s.current_account = user->second.default_account;
    s.tracking_ids.clear();
    s.market_data.clear();
    m_sessions.renew_cookie(s);
    w.member("successful", true)
        .member("username", user->first)
        .member("accountId", s.current_account)
        .member("sessionTimeoutMs", m_options.session_idle_ms)
        .end_object()
        .end_object();
    HttpResponse r;
    r.body = w.take();
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("Set-Cookie", session_cookie(s));
    return r;
}

HttpResponse Platform::switch_account(const HttpRequest& request, Caller& caller, std::int64_t) {
    const auto account = query_value(request.query, "accountId");
    if (!account || account->empty()) return error_response(400, "BAD_REQUEST", "accountId is required");
    const auto resolved = resolve_account(*caller.session, *account);
    if (!resolved) return resolved.error();
    Session& s = *caller.session;
    s.current_account = *resolved;
    JsonWriter body;
    body.begin_object().member("accountId", *resolved).end_object();
    std::vector<std::string> messages{wire::envelope("ACCOUNT_SWITCHED", *resolved, body.str())};
    for (auto& m : account_snapshot(*resolved)) messages.push_back(std::move(m));
    send_to_session(s.serial, messages);
    HttpResponse r;
    r.body = body.take();
    return r;
}

UpgradeDecision Platform::check_upgrade(const HttpRequest& request, std::int64_t now_ms) {
    UpgradeDecision d;
    if (auto refusal = refuse_non_browser(request, kPushPath)) {
        d.refusal = std::move(refusal);
        return d;
    }
    Session* session = m_sessions.find(request, now_ms);
    if (session == nullptr && m_sessions.expired(request)) {
        d.refusal = session_expired();
        return d;
    }
    if (session == nullptr || !session->username) {
        d.refusal = forbidden("No authenticated session");
        return d;
    }
    const auto query = parse_query(request.query);
    if (!query) {
        d.refusal = error_response(400, "BAD_REQUEST", "Malformed query");
        return d;
    }
    std::string transport, tracking, track_sizes, protocol;
    for (const auto& [k, v] : *query) {
        if (k == "X-Atmosphere-Transport") transport = v;
        if (k == "X-Atmosphere-tracking-id") tracking = v;
        if (k == "X-Atmosphere-TrackMessageSize") track_sizes = v;
        if (k == "X-atmo-protocol") protocol = v;
    }
    if (transport != "websocket") {
        d.refusal = error_response(400, "BAD_REQUEST", "Only the websocket transport is offered");
        return d;
    }
    // A tracking id the session was given before, and that no open connection uses, is taken
    // back (a reconnect keeps its subscriptions); anything else gets a fresh one.
    const auto& ids = session->tracking_ids;
    const bool known = tracking != "0" && std::find(ids.begin(), ids.end(), tracking) != ids.end();
    const bool in_use = std::any_of(m_channels.begin(), m_channels.end(),
                                    [&](const auto& kv) { return kv.second.tracking_id == tracking; });
    d.tracking_id = known && !in_use ? tracking : m_sessions.new_tracking_id(*session);
    d.session_serial = session->serial;
    d.track_sizes = track_sizes == "true";
    d.protocol = protocol == "true";
    return d;
}

void Platform::push_opened(std::uint64_t connection, const UpgradeDecision& decision, std::int64_t) {
    Channel channel{connection, decision.session_serial, decision.tracking_id, decision.track_sizes};
    m_channels[connection] = channel;
    if (decision.protocol) {
        m_transport.send_frame(
            connection, atmosphere::handshake_frame(decision.tracking_id, m_options.heartbeat_ms, decision.track_sizes),
            "handshake");
    }
    Session* session = m_sessions.by_serial(decision.session_serial);
    if (session == nullptr || !session->username) return;
    const std::string& account = session->current_account;

    // First the account's data, then the account list that says which account is current,
    // then the locate desk: the order in which the platform's own client receives them.
    std::set<std::string> symbols;
    for (const auto& p : m_engine.positions(account)) symbols.insert(p.symbol);
    for (const auto& o : m_engine.orders(account)) symbols.insert(o.symbol);
    std::vector<std::string> first;
    if (!symbols.empty()) {
        std::vector<std::string> instruments;
        instruments.reserve(symbols.size());
        for (const auto& s : symbols) instruments.push_back(wire::instrument(*m_engine.instrument(s)));
        first.push_back(wire::envelope("INSTRUMENTS", std::nullopt, wire::array(instruments)));
    }
    for (const auto& a : user_accounts(*session)) {
        if (a != account) first.push_back(metrics_message(a));
    }
    for (auto& m : account_snapshot(account)) first.push_back(std::move(m));
    send(channel, first);

    std::vector<sim::AccountSpec> available;
    for (const auto& a : user_accounts(*session)) available.push_back(*m_engine.account(a));
    send(channel, {wire::envelope("ACCOUNTS", account, wire::accounts_body(m_engine.account(account), available))});

    std::vector<std::string> locates{wire::envelope("SHORT_LOCATE_DESTINATIONS", account,
                                                    wire::locate_destinations_body(m_engine.locate_destinations()))};
    for (const auto& l : m_engine.locates(account))
        locates.push_back(wire::envelope("SHORT_LOCATE_UPDATE", account, wire::locate(l)));
    send(channel, locates);

    const auto subscribed = session->market_data.find(decision.tracking_id);
    if (subscribed != session->market_data.end() && !subscribed->second.empty()) {
        send(channel, market_snapshot(subscribed->second));
    }
}

void Platform::push_closed(std::uint64_t connection) { m_channels.erase(connection); }

void Platform::poll(std::int64_t now_ms) {
    if (m_options.tick_ms > 0 && now_ms >= m_next_tick_ms) {
        m_engine.step_market(now_ms);
        m_next_tick_ms += m_options.tick_ms;
        if (m_next_tick_ms <= now_ms) m_next_tick_ms = now_ms + m_options.tick_ms;  // fell behind: skip, no burst
    }
    m_engine.advance(now_ms);
    publish();
}

}  // namespace ambrel::dxsim
