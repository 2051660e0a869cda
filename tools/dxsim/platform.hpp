#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/dxsim/faults.hpp"
#include "tools/dxsim/http_types.hpp"
#include "tools/dxsim/json_read.hpp"
#include "tools/dxsim/session_store.hpp"
#include "tools/sim/engine.hpp"

namespace ambrel::dxsim {

struct PlatformOptions {
    std::string base_path;  // "" or a prefix such as "/trade" under which the platform lives
    std::int64_t heartbeat_ms = 30000;
    bool tls = false;  // cookies get the Secure attribute
    std::uint64_t seed = 1;
    std::size_t max_sessions = 1024;
    std::int64_t session_idle_ms = 30LL * 60 * 1000;
    std::int64_t tick_ms = 500;   // market step interval; 0 keeps the market still
    bool strict_headers = false;  // refuse requests whose browser headers differ (browser_check.hpp)
};

// Where the platform sends push frames: the server's open WebSocket connections.
class PushTransport {
public:
    virtual ~PushTransport() = default;
    virtual void send_frame(std::uint64_t connection, std::string frame, std::string_view kind) = 0;
    virtual void close_push(std::uint64_t connection) = 0;
};

// The answer to a WebSocket upgrade request: a refusal, or the push channel's parameters.
struct UpgradeDecision {
    std::optional<HttpResponse> refusal;
    std::string tracking_id;
    std::uint64_t session_serial = 0;
    bool track_sizes = false;
    bool protocol = false;  // send the handshake frame with the tracking id
};

// The web trading platform: sessions and login, the JSON API under /api/, and what its push
// channel says, on top of the engine. It knows nothing of sockets; the server hands it parsed
// requests and carries its frames. Every call runs on the server's one thread.
class Platform {
public:
    Platform(const sim::Scenario& scenario, PlatformOptions options, FaultPlan& faults, PushTransport& transport,
             std::int64_t now_ms);

    HttpResponse handle(const HttpRequest& request, std::int64_t now_ms);
    bool is_push_path(std::string_view path) const;
    UpgradeDecision check_upgrade(const HttpRequest& request, std::int64_t now_ms);
    void push_opened(std::uint64_t connection, const UpgradeDecision& decision, std::int64_t now_ms);
    void push_closed(std::uint64_t connection);
    // Timers: the market step when due, locate quotes and expiries; then the pushes they cause.
    void poll(std::int64_t now_ms);

    // The operator's control endpoint (a separate listener).
    HttpResponse control(const HttpRequest& request, std::int64_t now_ms);
    bool shutdown_requested() const { return m_shutdown; }

    const PlatformOptions& options() const { return m_options; }
    sim::Engine& engine() { return m_engine; }

private:
    enum class Access { Login, Session, Full };
    struct Caller {
        Session* session = nullptr;
        std::string tracking_id;
    };
    using Handler = HttpResponse (Platform::*)(const HttpRequest&, Caller&, std::int64_t);
    struct Route {
        std::string_view method;
        std::string_view path;
        Access access;
        Handler handler;
    };
    struct Channel {
        std::uint64_t connection = 0;
        std::uint64_t session_serial = 0;
        std::string tracking_id;
        bool track_sizes = false;
    };

    static const std::vector<Route>& routes();
    std::expected<Caller, HttpResponse> authorize(const HttpRequest& request, Access access, std::int64_t now_ms);
    std::expected<std::string, HttpResponse> resolve_account(const Session& session, std::string_view given) const;
    std::optional<std::string_view> relative_path(std::string_view path) const;
    std::optional<HttpResponse> refuse_non_browser(const HttpRequest& request, std::string_view rel) const;
    HttpResponse landing(const HttpRequest& request, std::int64_t now_ms);
    std::string session_cookie(const Session& session) const;

    // Session and account (platform.cpp).
    HttpResponse login(const HttpRequest& request, Caller& caller, std::int64_t now_ms);
    HttpResponse switch_account(const HttpRequest& request, Caller& caller, std::int64_t now_ms);

    // Trading (trading_routes.cpp).
    HttpResponse prospective_metrics(const HttpRequest& request, Caller& caller, std::int64_t now_ms);
    HttpResponse place_order(const HttpRequest& request, Caller& caller, std::int64_t now_ms);
    HttpResponse cancel_order(const HttpRequest& request, Caller& caller, std::int64_t now_ms);
    HttpResponse close_position(const HttpRequest& request, Caller& caller, std::int64_t now_ms);
    HttpResponse order_history(const HttpRequest& request, Caller& caller, std::int64_t now_ms);
    HttpResponse locate_issue(const HttpRequest& request, Caller& caller, std::int64_t now_ms);
    HttpResponse locate_accept(const HttpRequest& request, Caller& caller, std::int64_t now_ms);
    HttpResponse locate_decline(const HttpRequest& request, Caller& caller, std::int64_t now_ms);
    std::expected<sim::OrderRequest, HttpResponse> parse_order(const HttpRequest& request, const Session& session);

    // Reference data and market data (market_routes.cpp).
    HttpResponse suggest(const HttpRequest& request, Caller& caller, std::int64_t now_ms);
    HttpResponse instrument_info(const HttpRequest& request, Caller& caller, std::int64_t now_ms);
    HttpResponse subscribe_instruments(const HttpRequest& request, Caller& caller, std::int64_t now_ms);
    HttpResponse subscribe_market_data(const HttpRequest& request, Caller& caller, std::int64_t now_ms);

    // Push messages (push_fanout.cpp).
    void send(const Channel& channel, const std::vector<std::string>& messages, std::string_view kind = "push");
    void send_to_tracking_id(std::string_view tracking_id, const std::vector<std::string>& messages);
    void send_to_session(std::uint64_t session_serial, const std::vector<std::string>& messages);
    std::vector<std::string> account_snapshot(const std::string& account) const;
    std::vector<std::string> market_snapshot(const std::set<std::string>& symbols) const;
    std::string orders_message(const std::string& account, const std::vector<sim::Order>& orders) const;
    std::string positions_message(const std::string& account) const;
    std::string metrics_message(const std::string& account) const;
    void publish();

    const std::vector<std::string>& user_accounts(const Session& session) const;

    PlatformOptions m_options;
    sim::Engine m_engine;
    FaultPlan& m_faults;
    PushTransport& m_transport;
    SessionStore m_sessions;
    json::Reader m_json;
    std::map<std::string, sim::UserSpec> m_users;
    std::map<std::string, std::string> m_account_owner;  // account -> first user that may trade it
    std::map<std::uint64_t, Channel> m_channels;         // open push connections
    std::int64_t m_next_tick_ms = 0;
    bool m_shutdown = false;
};

}  // namespace ambrel::dxsim
