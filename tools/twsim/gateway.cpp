/*
 * Turns the version text and request frames of many client connections into queued replies, backed
 * by one simulated engine. A connection passes the version handshake first, then startApi, and
 * after that its other requests are accepted. request() decodes a frame, hands it to a handler
 * chosen by its type and then passes on what changed in orders, P&L and quotes; tick() does the
 * same follow-up as time passes. Replies collect in m_outbox until the caller fetches them with
 * take_outbox(), and the time comes in as an argument.
 */
#include "tools/twsim/gateway.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <type_traits>

namespace ambrel::twsim {

// Epoch 0 gives "19700101 00:00:00". gmtime_r fills the caller's own struct, so no static buffer
// is shared between calls.
std::string tws_time(std::int64_t epoch_ms) {
    const std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// m_engine reads the seed from m_options because options has been moved from by then. This relies
// on m_options being declared before m_engine in the class, since members are initialised in
// declaration order.
Gateway::Gateway(const sim::Scenario& scenario, GatewayOptions options, std::int64_t now_ms)
    : m_options(std::move(options)), m_engine(scenario, m_options.seed, now_ms) {
    for (const auto& a : scenario.accounts) {
        m_accounts.push_back(a.id);
        for (const auto& p : m_engine.positions(a.id)) m_known_positions.insert(a.id + "|" + p.symbol);
    }
    // With tick_ms at 0 or below the next step lies at INT64_MAX, so the market does not step on
    // its own.
    m_next_step_ms = m_options.tick_ms > 0 ? now_ms + m_options.tick_ms : INT64_MAX;
    m_started_ms = now_ms;
}

Handshake Gateway::handshake(std::uint64_t connection, std::string_view text, std::int64_t now_ms) {
    // "v<min>..<max>", or "v<n>" from a client that knows one version; connect options follow
    // after a space.
    const auto space = text.find(' ');
    // Without a space, find gives npos and substr takes the whole text.
    const auto range = text.substr(0, space);
    if (!range.starts_with('v'))
        return {std::nullopt, "version text does not start with v: \"" + std::string(text) + "\""};
    const auto dots = range.find("..");
    // The count is dots - 1 because the leading v is skipped: in "v100..178" the dots are at index
    // 4, so three characters from index 1 give "100". Without dots, low and high are the same
    // number.
    const auto low = parse_integer(range.substr(1, dots == std::string_view::npos ? std::string_view::npos : dots - 1));
    const auto high = dots == std::string_view::npos ? low : parse_integer(range.substr(dots + 2));
    if (!low || !high || *low > *high) return {std::nullopt, "malformed version range \"" + std::string(text) + "\""};
    // The highest version both sides know wins. A client with v100..200 against a maximum of 178
    // gets 178; one with v180..200 also arrives at 178, which is below its own minimum, and is
    // turned away.
    const auto negotiated = std::min<std::int64_t>(*high, m_options.max_version);
    if (negotiated < *low || negotiated < kMinVersion) {
        return {std::nullopt, "no common version: client " + std::string(range) + ", simulator " +
                                  std::to_string(kMinVersion) + ".." + std::to_string(m_options.max_version)};
    }
    // The entry is created only once a version is agreed, so after a failed handshake request()
    // finds no connection and reports a fault.
    auto& c = m_connections[connection];
    c.version = static_cast<int>(negotiated);
    send(connection, encode_server_version(c.version, tws_time(now_ms) + " " + m_options.zone_label));
    return {c.version, {}};
}

std::optional<int> Gateway::version(std::uint64_t connection) const {
    const auto it = m_connections.find(connection);
    if (it == m_connections.end()) return std::nullopt;
    return it->second.version;
}

std::optional<std::string> Gateway::request(std::uint64_t connection, const Fields& fields, std::int64_t now_ms) {
    const auto it = m_connections.find(connection);
    if (it == m_connections.end()) return "request before the version handshake";
    auto& c = it->second;
    // Checked before decoding, so even a malformed frame from a refused connection raises no
    // protocol fault.
    if (c.refused) return std::nullopt;
    auto decoded = decode_request(c.version, fields);
    if (!decoded) return decoded.error();
    const bool is_start = std::holds_alternative<StartApi>(*decoded);
    // Equal values are the two wrong cases: startApi when already started (both true), or another
    // request when not yet started (both false).
    if (is_start == c.started) return is_start ? "startApi sent twice" : "request before startApi";
    dispatch(connection, c, std::move(*decoded), now_ms);
    // Runs after dispatch, so a handler's direct replies are queued ahead of what draining the
    // engine adds.
    drain(now_ms);
    pnl_updates(now_ms, true);
    market_data_updates(now_ms);
    return std::nullopt;
}

std::vector<std::string> Gateway::announced_accounts() const {
    // Only the announcement is emptied; m_accounts keeps its entries and managed_accounts() still
    // returns them.
    return m_options.no_accounts ? std::vector<std::string>{} : m_accounts;
}

bool Gateway::refused(std::uint64_t connection, const Request& request) {
    if (!m_options.refuse_requests) return false;
    // The id TWS names in its answer: the request's, the order's, or -1 for requests without one.
    const std::optional<std::int64_t> id = std::visit(
        [](const auto& r) -> std::optional<std::int64_t> {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ReqAccountSummary> || std::is_same_v<T, ReqPnL> ||
                          std::is_same_v<T, ReqPnLSingle> || std::is_same_v<T, ReqMatchingSymbols> ||
                          std::is_same_v<T, ReqContractDetails> || std::is_same_v<T, ReqMktData>) {
                return r.reqId;
            } else if constexpr (std::is_same_v<T, PlaceOrder> || std::is_same_v<T, CancelOrder>) {
                return r.orderId;
            } else if constexpr (std::is_same_v<T, ReqPositions> || std::is_same_v<T, ReqOpenOrders> ||
                                 std::is_same_v<T, ReqAllOpenOrders>) {
                return -1;
            } else {
                // Cancels other than CancelOrder, along with startApi, reqIds and similar
                // requests, yield no id and are handled as usual even with refuse_requests on.
                return std::nullopt;
            }
        },
        request);
    // Tests whether an id is present, not its value, so -1 and 0 still lead to the error reply.
    if (!id) return false;
    send_error(connection, *id, 322, "Error processing request.-'bN' : cause - Service temporarily unavailable");
    return true;
}

void Gateway::dispatch(std::uint64_t connection, Connection& c, Request&& request, std::int64_t now_ms) {
    // Has to come before the visit, which moves the request away.
    if (refused(connection, request)) return;
    std::visit(
        [&](auto&& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, StartApi>) {
                start_api(connection, c, r, now_ms);
            } else if constexpr (std::is_same_v<T, ReqManagedAccts>) {
                send(connection, encode_managed_accounts(announced_accounts()));
            } else if constexpr (std::is_same_v<T, ReqIds>) {
                // Asking reserves nothing: two reqIds in a row with no order between them get the
                // same number.
                send(connection, encode_next_valid_id(next_valid_id(c.clientId)));
            } else if constexpr (std::is_same_v<T, ReqCurrentTime>) {
                send(connection, encode_current_time(now_ms / 1000));
            } else if constexpr (std::is_same_v<T, ReqPositions>) {
                positions_snapshot(connection, c);
            } else if constexpr (std::is_same_v<T, CancelPositions>) {
                c.positions = false;
            } else if constexpr (std::is_same_v<T, ReqAccountSummary>) {
                account_summary(connection, c, r);
            } else if constexpr (std::is_same_v<T, CancelAccountSummary>) {
                // Erasing an id that is not in the map does nothing, so cancelling an unknown
                // subscription passes without a reply.
                c.summaries.erase(r.reqId);
            } else if constexpr (std::is_same_v<T, ReqOpenOrders>) {
                open_orders(connection, c, false);
            } else if constexpr (std::is_same_v<T, ReqAllOpenOrders>) {
                open_orders(connection, c, true);
            } else if constexpr (std::is_same_v<T, ReqPnL>) {
                pnl_request(connection, c, r, now_ms);
            } else if constexpr (std::is_same_v<T, CancelPnL>) {
                c.pnl.erase(r.reqId);
            } else if constexpr (std::is_same_v<T, ReqPnLSingle>) {
                pnl_single_request(connection, c, r, now_ms);
            } else if constexpr (std::is_same_v<T, CancelPnLSingle>) {
                c.pnl_singles.erase(r.reqId);
            } else if constexpr (std::is_same_v<T, ReqMatchingSymbols>) {
                matching_symbols(connection, c, r);
            } else if constexpr (std::is_same_v<T, ReqContractDetails>) {
                contract_details(connection, c, r, now_ms);
            } else if constexpr (std::is_same_v<T, CancelOrder>) {
                cancel_order(connection, c, r, now_ms);
            } else if constexpr (std::is_same_v<T, PlaceOrder>) {
                place_order(connection, c, r, now_ms);
            } else if constexpr (std::is_same_v<T, ReqMarketDataType>) {
                c.market_data_type = static_cast<int>(r.marketDataType);
            } else if constexpr (std::is_same_v<T, ReqMktData>) {
                market_data_request(connection, c, r, now_ms);
            } else if constexpr (std::is_same_v<T, CancelMktData>) {
                cancel_market_data(connection, c, r);
            }
        },
        std::move(request));
}

void Gateway::start_api(std::uint64_t connection, Connection& c, const StartApi& r, std::int64_t now_ms) {
    for (const auto& [id, other] : m_connections) {
        // The started test matters because clientId defaults to 0: without it, a connection that
        // has only done its handshake would block a real client 0. A refused connection never
        // becomes started, so it does not hold the id either.
        if (id != connection && other.started && other.clientId == r.clientId) {
            send(connection,
                 encode_error(c.version, -1, 326,
                              "Unable to connect as the client id is already in use. Retry with a unique client id."),
                 true);
            c.refused = true;
            return;
        }
    }
    c.started = true;
    // Must be set before next_valid_id is called below, which looks up the numbering by client id.
    c.clientId = r.clientId;
    c.started_ms = now_ms;
    const auto accounts = encode_managed_accounts(announced_accounts());
    if (!m_options.ids_before_accounts) send(connection, accounts);
    if (!m_options.withhold_next_valid_id) send(connection, encode_next_valid_id(next_valid_id(c.clientId)));
    if (m_options.ids_before_accounts) send(connection, accounts);
    send_error(connection, -1, 2104, "Market data farm connection is OK:usfarm");
    send_error(connection, -1, 2106, "HMDS data farm connection is OK:ushmds");
    send_error(connection, -1, 2158, "Sec-def data farm connection is OK:secdefnj");
}

// Only queues; messages leave in the order they were added here.
void Gateway::send(std::uint64_t connection, Fields fields, bool close_after) {
    m_outbox.push_back({connection, std::move(fields), close_after});
}

void Gateway::send_error(std::uint64_t connection, std::int64_t id, int code, const std::string& text) {
    // The error layout depends on the negotiated version, so a connection that is no longer in the
    // map gets nothing.
    const auto it = m_connections.find(connection);
    if (it == m_connections.end()) return;
    send(connection, encode_error(it->second.version, id, code, text));
}

// start_api keeps client ids unique among started connections, so at most one matches. If that
// client is not connected, the message is dropped rather than kept for later.
void Gateway::send_to_client(std::int64_t client_id, const std::function<Fields(int version)>& encode) {
    for (const auto& [id, c] : m_connections) {
        if (c.started && c.clientId == client_id) send(id, encode(c.version));
    }
}

// Frees the client id for a new connection and ends its subscriptions. Orders and the numbering by
// client id live in other maps and survive, so a returning client continues where it stopped.
void Gateway::closed(std::uint64_t connection) { m_connections.erase(connection); }

void Gateway::tick(std::int64_t now_ms) {
    if (now_ms >= m_next_step_ms) {
        m_engine.step_market(now_ms);
        // Counted from now, not from the missed due time, so a late call makes one step and does
        // not catch up. With tick_ms 500 and a step due at 1000, a call at 1700 steps once and
        // sets the next to 2200.
        m_next_step_ms = now_ms + m_options.tick_ms;
    }
    // This and what follows run on every call, whether or not a market step was due.
    m_engine.advance(now_ms);
    drain(now_ms);
    pnl_updates(now_ms, false);
    link_flap(now_ms);
    market_data_updates(now_ms);
    if (m_options.drop_clients_at_ms && !m_dropped_clients && now_ms >= m_started_ms + *m_options.drop_clients_at_ms) {
        m_dropped_clients = true;
        // Queues a close for each connection but leaves the entries in the map; closed() removes
        // them. The flag set above keeps later ticks from dropping clients who reconnect.
        for (const auto& [id, c] : m_connections) m_outbox.push_back({id, {}, false, true, true});
    }
}

std::vector<Outgoing> Gateway::take_outbox() {
    std::vector<Outgoing> out;
    // The swap leaves m_outbox empty, so each message is handed out once.
    out.swap(m_outbox);
    return out;
}

std::int64_t Gateway::next_valid_id(std::int64_t client_id) const {
    // TWS's nextValidId never goes back, whichever client id asks: an id handed out once is
    // never handed out again, so a reconnect under another client id cannot reuse one.
    const auto it = m_last_order_id.find(client_id);
    const std::int64_t own = it == m_last_order_id.end() ? 0 : it->second + 1;
    // With a first id of 1, a last id of 5 for this client and 9 as the highest of any client, the
    // candidates are 1, 6 and 10, and the answer is 10.
    return std::max({m_options.first_order_id, own, m_highest_order_id + 1});
}

}  // namespace ambrel::twsim
