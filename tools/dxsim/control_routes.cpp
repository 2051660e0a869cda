#include <algorithm>

#include "tools/dxsim/json_writer.hpp"
#include "tools/dxsim/platform.hpp"
#include "tools/dxsim/wire.hpp"

namespace ambrel::dxsim {

namespace {

// Status and content type stay at the HttpResponse defaults, 200 and JSON, so the body must
// already be JSON text.
HttpResponse ok_json(std::string body) {
    HttpResponse r;
    r.body = std::move(body);
    return r;
}

}  // namespace

// The operator's side door, on its own loopback listener: inspect the engine, move the market,
// change the fault plan, cut push connections, stop the simulator.
HttpResponse Platform::control(const HttpRequest& request, std::int64_t now_ms) {
    const std::string& path = request.path;
    const std::string& method = request.method;
    if (method == "GET" && path == "/state") {
        JsonWriter w;
        w.begin_object()
            .member("sessions", static_cast<std::int64_t>(m_sessions.size()))
            .member("pushConnections", static_cast<std::int64_t>(m_channels.size()));
        w.key("accounts").begin_array();
        for (const auto& a : m_engine.accounts()) {
            w.begin_object().member("id", a.id).key("metrics").raw(wire::metrics(m_engine.metrics(a.id)));
            w.key("positions").begin_array();
            for (const auto& p : m_engine.positions(a.id)) w.raw(wire::position(p, 1.0 / a.leverage, ""));
            w.end_array().key("orders").begin_array();
            for (const auto& o : m_engine.orders(a.id)) w.raw(wire::order(o));
            w.end_array().key("locates").begin_array();
            for (const auto& l : m_engine.locates(a.id)) w.raw(wire::locate(l));
            w.end_array().end_object();
        }
        w.end_array().key("quotes").begin_array();
        for (const auto& i : m_engine.instruments()) w.raw(wire::quote(i, *m_engine.quote(i.symbol)));
        w.end_array().key("faults").raw(fault_plan_json(m_faults)).end_object();
        return ok_json(w.take());
    }
    if (method == "GET" && path == "/faults") return ok_json(fault_plan_json(m_faults));
    if ((method == "POST" || method == "PUT") && path == "/faults") {
        auto plan = parse_fault_plan_json(request.body);
        if (!plan) return error_response(400, "BAD_REQUEST", plan.error());
        m_faults = std::move(*plan);
        return ok_json(fault_plan_json(m_faults));
    }
    if (method != "POST") return error_response(404, "NOT_FOUND", "No such control endpoint");
    if (path == "/quote") {
        const auto root = m_json.parse(request.body);
        simdjson::dom::object body;
        if (!root || root->get(body) != simdjson::SUCCESS)
            return error_response(400, "BAD_REQUEST", "expected an object");
        const auto symbol = json::text(body, "symbol");
        const auto bid = json::number(body, "bid");
        const auto ask = json::number(body, "ask");
        const auto last = json::number(body, "last");
        if (!symbol || !*symbol || !bid || !*bid || !ask || !*ask || !last) {
            return error_response(400, "BAD_REQUEST", "expected symbol, bid, ask and optionally last");
        }
        if (!m_engine.set_quote(**symbol, **bid, **ask, *last, now_ms)) {
            return error_response(400, "BAD_REQUEST", "unknown symbol or prices out of order");
        }
        publish();
        return ok_json(wire::quote(*m_engine.instrument(**symbol), *m_engine.quote(**symbol)));
    }
    if (path == "/step") {
        m_engine.step_market(now_ms);
        publish();
        return ok_json("{}");
    }
    if (path == "/end-of-day") {
        m_engine.expire_day_orders(now_ms);
        publish();
        return ok_json("{}");
    }
    if (path == "/close-push") {
        for (const auto& [connection, channel] : m_channels) m_transport.close_push(connection);
        return ok_json("{\"closed\":" + std::to_string(m_channels.size()) + "}");
    }
    if (path == "/expire-sessions") {
        // Every logged-in session times out: API calls with its cookie are answered 401, and its
        // push connections are closed (kept with ?push=keep, for a client that must learn it
        // from an API call).
        const std::vector<std::uint64_t> ended = m_sessions.expire_logged_in();
        if (query_value(request.query, "push") != "keep") {
            for (const auto& [connection, channel] : m_channels) {
                if (std::find(ended.begin(), ended.end(), channel.session_serial) != ended.end()) {
                    m_transport.close_push(connection);
                }
            }
        }
        return ok_json("{\"expired\":" + std::to_string(ended.size()) + "}");
    }
    if (path == "/shutdown") {
        m_shutdown = true;
        return ok_json("{}");
    }
    return error_response(404, "NOT_FOUND", "No such control endpoint");
}

}  // namespace ambrel::dxsim
