#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/sim/engine.hpp"
#include "tools/twsim/outgoing.hpp"
#include "tools/twsim/requests.hpp"

namespace ambrel::twsim {

inline constexpr int kMinVersion = 100;
inline constexpr int kMaxVersion = 178;

// Which market data the logged-in user has: a live subscription, delayed data only, or none.
enum class MarketDataAccess { Live, Delayed, None };

// A hostile gateway: one kind of message without end, as fast as the client reads it.
enum class Flood {
    None,
    Orders,     // every open order's openOrder and orderStatus, again and again
    Pnl,        // a P&L update for every subscription, each with a new figure
    Positions,  // a positions answer that never reaches positionEnd, a new contract each line
};

struct GatewayOptions {
    int max_version = kMaxVersion;
    std::uint64_t seed = 1;
    std::int64_t tick_ms = 500;
    std::int64_t first_order_id = 1;
    std::int64_t pnl_interval_ms = 1000;             // a P&L subscription hears at most this often from market moves
    bool ids_before_accounts = false;                // nextValidId before managedAccounts at connect
    bool withhold_next_valid_id = false;             // never send nextValidId (a gateway that hangs at start)
    bool status_before_open_order = false;           // an order's first orderStatus before its first openOrder
    bool read_only = false;                          // refuse every order as TWS does in read-only mode
    bool pnl_unset = false;                          // every pnl value is "no value" (DBL_MAX)
    bool no_accounts = false;                        // managedAccounts names no account
    bool refuse_requests = false;                    // every data and order request: error 322
    std::string reject_orders;                       // non-empty: every order is rejected with this reason
    std::string zone_label = "Greenwich Mean Time";  // of the connection time; real zones have spaces
    Flood flood = Flood::None;
    MarketDataAccess market_data = MarketDataAccess::Live;
    // With a value: TWS's link to IB goes this long after a client's startApi (1100) and comes
    // back as long again after that, with `link_back_code` (1101: market-data subscriptions
    // lost, 1102: kept).
    std::optional<std::int64_t> link_flap_ms;
    int link_back_code = 1102;
    // With a value: this long after the simulator started, every client's connection is closed,
    // as TWS and IB Gateway do at their daily restart; new connections are taken as before.
    std::optional<std::int64_t> drop_clients_at_ms;
};

// A message for one connection.
struct Outgoing {
    std::uint64_t connection = 0;
    Fields fields;
    bool close_after = false;  // close the connection once this is written
    bool unlogged = false;     // a flood's message: not worth a line each in the frame log
    bool close_only = false;   // no message: the connection is closed as TWS closes it
};

// The result of the version handshake.
struct Handshake {
    std::optional<int> version;  // nullopt: no common version, close
    std::string fault;
};

// The gateway's behaviour behind the socket: one engine, many API connections. It owns no
// socket and no clock, so tests drive it with fields and times directly.
class Gateway {
public:
    Gateway(const sim::Scenario& scenario, GatewayOptions options, std::int64_t now_ms);

    // The client's version text ("v100..178", optionally followed by " +PACEAPI"); on success the
    // server version reply is queued.
    Handshake handshake(std::uint64_t connection, std::string_view version_text, std::int64_t now_ms);
    // One request frame. A protocol fault comes back as text; the connection must then be closed.
    std::optional<std::string> request(std::uint64_t connection, const Fields& fields, std::int64_t now_ms);
    // With a flood: queues the next few messages of it for the connection, if it has any to
    // get yet (the client asked for positions, has a P&L subscription, orders are open).
    void flood(std::uint64_t connection);
    bool flooding() const { return m_options.flood != Flood::None; }
    void closed(std::uint64_t connection);
    // Market steps and locate timers that are due, and the P&L they cause.
    void tick(std::int64_t now_ms);
    // The next moment tick() has something to do.
    std::int64_t next_tick_ms() const { return m_next_step_ms; }

    std::vector<Outgoing> take_outbox();
    std::optional<int> version(std::uint64_t connection) const;
    sim::Engine& engine() { return m_engine; }
    const std::vector<std::string>& managed_accounts() const { return m_accounts; }

private:
    struct SummarySubscription {
        std::int64_t reqId = 0;
        std::string tags;
    };
    struct PnlSubscription {
        std::string account;
        std::int64_t last_sent_ms = 0;
        PnlView last;
    };
    struct PnlSingleSubscription {
        std::string account;
        std::int64_t conId = 0;
        std::int64_t last_sent_ms = 0;
        PnlSingleView last;
    };
    // A market-data line: its symbol, whether it gets delayed ticks, and what it was sent last.
    struct MarketLine {
        std::string symbol;
        bool delayed = false;
        std::optional<sim::Quote> sent;
    };
    struct Connection {
        int version = 0;
        bool started = false;
        bool refused = false;  // turned away with 326; what follows until the close is ignored
        std::int64_t clientId = 0;
        bool positions = false;
        std::map<std::string, double> positions_sent;  // "account|symbol" -> quantity last written
        std::map<std::int64_t, SummarySubscription> summaries;
        std::map<std::int64_t, PnlSubscription> pnl;
        std::map<std::int64_t, PnlSingleSubscription> pnl_singles;
        std::int64_t flooded = 0;  // messages of the flood sent so far
        int market_data_type = 1;  // set by reqMarketDataType, for the lines opened after it
        std::int64_t started_ms = 0;
        int link_step = 0;  // of the link flap: 0 before it, 1 lost, 2 back
        std::map<std::int64_t, MarketLine> lines;
    };
    // What the gateway told the owner of an engine order so far.
    struct TrackedOrder {
        std::int64_t engine_id = 0;
        std::int64_t clientId = 0;
        std::int64_t orderId = 0;
        std::string orderType;
        std::string tif;
        std::string action;
        std::string status_sent;  // last TWS status written, empty before the first
        double filled_sent = 0.0;
        double value_sent = 0.0;  // filled quantity x average price written so far
        double commission = 0.0;
        double last_fill_price = 0.0;
        bool cancel_requested = false;
    };

    void dispatch(std::uint64_t connection, Connection& c, Request&& request, std::int64_t now_ms);
    void start_api(std::uint64_t connection, Connection& c, const StartApi& r, std::int64_t now_ms);
    void send(std::uint64_t connection, Fields fields, bool close_after = false);
    void send_error(std::uint64_t connection, std::int64_t id, int code, const std::string& text);
    // With refuse_requests: answers a data or order request with error 322; false for the rest.
    bool refused(std::uint64_t connection, const Request& request);
    std::vector<std::string> announced_accounts() const;
    // To the connection of a client id, laid out for that connection's version.
    void send_to_client(std::int64_t client_id, const std::function<Fields(int version)>& encode);

    // Accounts and positions (account_data.cpp).
    void account_summary(std::uint64_t connection, Connection& c, const ReqAccountSummary& r);
    std::vector<SummaryLineView> summary_lines(std::int64_t req_id, const std::string& account,
                                               const std::string& tags) const;
    void positions_snapshot(std::uint64_t connection, Connection& c);
    void positions_changed(const std::string& account);
    // Error 321 for an account this gateway does not manage; false when it does.
    bool refuse_unmanaged(std::uint64_t connection, std::int64_t req_id, const std::string& account);
    void pnl_request(std::uint64_t connection, Connection& c, const ReqPnL& r, std::int64_t now_ms);
    void pnl_updates(std::int64_t now_ms, bool forced);
    PnlView pnl_of(std::int64_t req_id, const std::string& account) const;
    void pnl_single_request(std::uint64_t connection, Connection& c, const ReqPnLSingle& r, std::int64_t now_ms);
    PnlSingleView pnl_single_of(std::int64_t req_id, const std::string& account, std::int64_t con_id) const;
    void matching_symbols(std::uint64_t connection, const Connection& c, const ReqMatchingSymbols& r);
    void contract_details(std::uint64_t connection, const Connection& c, const ReqContractDetails& r,
                          std::int64_t now_ms);
    ContractView contract_of(const std::string& symbol) const;

    // Market data (market_data.cpp).
    void market_data_request(std::uint64_t connection, Connection& c, const ReqMktData& r, std::int64_t now_ms);
    void cancel_market_data(std::uint64_t connection, Connection& c, const CancelMktData& r);
    // Every line whose symbol's quote moved hears what changed.
    void market_data_updates(std::int64_t now_ms);
    // TWS's link to IB going and coming back, on the option.
    void link_flap(std::int64_t now_ms);
    void send_quote(std::uint64_t connection, int version, std::int64_t req_id, MarketLine& line, std::int64_t now_ms);

    // Orders (order_flow.cpp).
    void place_order(std::uint64_t connection, Connection& c, const PlaceOrder& r, std::int64_t now_ms);
    void cancel_order(std::uint64_t connection, Connection& c, const CancelOrder& r, std::int64_t now_ms);
    void open_orders(std::uint64_t connection, const Connection& c, bool all_clients);
    void drain(std::int64_t now_ms);
    void order_changed(TrackedOrder& t, const sim::Order& o, std::int64_t now_ms);
    void reject_without_engine(std::int64_t client_id, const PlaceOrder& r, const std::string& reason);
    OpenOrderView open_order_view(const TrackedOrder& t, const sim::Order& o, const std::string& status) const;
    OrderStatusView status_view(const TrackedOrder& t, const sim::Order& o, const std::string& status) const;
    std::int64_t next_valid_id(std::int64_t client_id) const;

    GatewayOptions m_options;
    sim::Engine m_engine;
    std::vector<std::string> m_accounts;
    std::map<std::uint64_t, Connection> m_connections;
    std::map<std::int64_t, TrackedOrder> m_orders;                        // by engine id
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> m_ids;  // (clientId, orderId) -> engine id
    std::map<std::int64_t, std::int64_t> m_last_order_id;                 // by clientId
    std::int64_t m_highest_order_id = 0;                                  // of any client
    std::set<std::string> m_known_positions;                              // "account|symbol" held at some time
    std::set<std::string> m_closed_today;                                 // of those, the ones now flat
    std::vector<Outgoing> m_outbox;
    std::int64_t m_next_step_ms = 0;
    std::int64_t m_started_ms = 0;
    bool m_dropped_clients = false;
    std::int64_t m_executions = 0;
    std::int64_t m_inactive_perm_id = 900000001;  // perm ids of orders refused before the engine
};

// "yyyymmdd hh:mm:ss" of an epoch time in UTC.
std::string tws_time(std::int64_t epoch_ms);

}  // namespace ambrel::twsim
