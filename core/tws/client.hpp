#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/domain/error.hpp"
#include "core/tws/decode.hpp"
#include "core/tws/messages.hpp"
#include "core/tws/pacer.hpp"
#include "core/tws/socket.hpp"
#include "core/tws/stream.hpp"
#include "core/tws/wire.hpp"

namespace ambrel::tws {

struct ConnectOptions {
    // TCP connect plus the version exchange.
    std::chrono::milliseconds connect_timeout{5000};
    // From startApi until both managedAccounts and nextValidId have arrived.
    std::chrono::milliseconds ready_timeout{5000};
    // Waits of the blocking requests (symbol search, contract details, managed accounts).
    std::chrono::milliseconds request_timeout{10000};
    // Ask TWS to queue requests beyond its rate limit instead of refusing them.
    bool pace_api = true;
    std::size_t messages_per_second = 40;
};

// Request ids start here and order ids stay below it: an error message names either by one
// number, and which one it is follows from this line alone.
inline constexpr int kFirstRequestId = 1'000'000'000;

// Whether a failed connect was TWS refusing the client id as already in use (error 326).
bool client_id_in_use(const Error& connect_error);

// What the order flow delivers: the order messages and the notices about an order.
using OrderEvent = std::variant<OpenOrder, OrderStatus, Execution, CommissionReport, Notice>;

// A TWS API connection: the handshake, a reader thread that routes every incoming message,
// and the requests. Shared between threads through std::shared_ptr; releasing the last
// reference closes the socket and ends every open stream, so threads blocked on one return.
// A stream holds a bounded number of unread messages (StreamBound); when one is full the
// reader thread waits for its consumer, and TCP makes TWS wait for us.
class Client {
public:
    // `address` is "host:port" ("[::1]:4002" for IPv6). Fails with a text that says what
    // went wrong: "Connection refused" when nothing listens, "connection reset" when TWS
    // closes the socket during the handshake.
    static Result<std::shared_ptr<Client>> connect(std::string_view address, int client_id,
                                                   ConnectOptions options = {});

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    int server_version() const { return m_server_version; }
    const std::string& connection_time() const { return m_connection_time; }
    int client_id() const { return m_client_id; }
    bool connected() const;

    // The accounts TWS named last (at connect, or in answer to req_managed_accounts).
    std::vector<std::string> managed_accounts() const;
    // Asks TWS again and waits for the answer.
    Result<std::vector<std::string>> req_managed_accounts();

    // Takes an order id: the counter is seeded by nextValidId, never goes below a later
    // nextValidId, and hands every id out once.
    int next_order_id();

    Result<Stream<AccountSummaryLine>> req_account_summary(std::string_view group, std::string_view tags);
    Status cancel_account_summary(int req_id);

    // Positions carry no request id and cancelPositions names none either, so one positions
    // subscription is open at a time: a second request waits (up to the request time-out)
    // until the first was cancelled or its stream dropped. The stream ends at positionEnd.
    Result<Stream<Position>> req_positions();
    Status cancel_positions();

    // The open-orders snapshot: openOrder, orderStatus and order notices up to openOrderEnd.
    // One snapshot at a time, like positions. Live updates that arrive meanwhile are also
    // given to the order-update streams.
    Result<Stream<OrderEvent>> req_all_open_orders();

    // Every order message and order notice from now on, including unsolicited ones. The
    // first stream opened also receives what arrived before it (orders TWS sends at
    // connect), so nothing is lost between connect and subscribing.
    Stream<OrderEvent> order_updates();

    // Only the latest update waits to be read: one not read yet is replaced by the next.
    Result<Stream<Pnl>> req_pnl(std::string_view account, std::string_view model_code = {});
    Status cancel_pnl(int req_id);
    // One position's P&L (the contract `con_id` in `account`), kept like req_pnl's.
    Result<Stream<PnlSingle>> req_pnl_single(std::string_view account, std::string_view model_code, int con_id);
    Status cancel_pnl_single(int req_id);

    // Live, frozen, delayed or delayed frozen data for the market-data lines opened after it.
    Status req_market_data_type(int market_data_type);
    // A market-data line: its ticks, the kind of data it gets (marketDataType) and the notices
    // about it. The stream ends with the reason after a notice that the line gets nothing (354
    // not subscribed, 10168, 10197, 200, 300, 322 ...); warnings (10167 delayed data shown,
    // 10090 part not subscribed) go into it and ticks follow, and so do TWS's notices about its
    // market data farm (2103 broken, 2104 OK, 2108 inactive, 2119 connecting). A consumer slower
    // than TWS makes the reader wait, as every stream does.
    Result<Stream<MarketDataEvent>> req_mkt_data(const Contract& contract, std::string_view generic_ticks = {});
    Status cancel_mkt_data(int req_id);

    Status place_order(int order_id, const Contract& contract, const Order& order);
    // The statuses and notices for that order; the stream ends after a Cancelled or
    // ApiCancelled status or a notice that the order cannot be cancelled (10147, 10148, 161).
    Result<Stream<OrderEvent>> cancel_order(int order_id, std::string_view manual_cancel_time = {});

    Result<std::vector<ContractDescription>> req_matching_symbols(std::string_view pattern);
    // An unknown contract (error 200) gives an empty list, not an error.
    Result<std::vector<ContractDetails>> req_contract_details(const Contract& contract);

    // What TWS said last of its own link to IB since the previous call: 1100 lost, 1101 back with
    // the market-data subscriptions lost (they must be asked for again), 1102 back with them
    // kept. Nothing when it said nothing.
    std::optional<Notice> take_link_notice();

    // Closes the connection as if TWS had: every stream ends with `reason`, later requests
    // fail with it. For a consumer that finds what TWS sends unusable.
    void abort(std::string reason);

    // Messages the decoder refused (too short, malformed numbers): skipped, counted here.
    std::size_t decode_faults() const { return m_decode_faults.load(); }

private:
    Client(TcpSocket socket, int client_id, ConnectOptions options);

    Status handshake(std::string_view address);
    Status wait_ready();
    Status send(Result<std::string> payload);
    int new_request_id() { return m_next_request_id.fetch_add(1); }
    std::optional<std::string> closed_reason() const;

    void read_loop();
    void dispatch(Incoming message);
    void route_order_event(const OrderEvent& event, int order_id);
    void route_notice(const Notice& notice);
    void close_all(std::string reason);

    template <class T>
    using RequestMap = std::unordered_map<int, std::shared_ptr<StreamState<T>>>;
    template <class T>
    Result<Stream<T>> open_request(RequestMap<T>& map, int id, Result<std::string> request, StreamBound bound = {});
    template <class T>
    Status close_request(RequestMap<T>& map, int id, Result<std::string> cancel);
    template <class T>
    void forget_request(RequestMap<T>& map, int id);
    // A P&L update to the stream of its request.
    template <class T>
    void push_pnl(RequestMap<T>& map, const T& update);
    template <class T>
    Result<Stream<T>> open_slot(std::shared_ptr<StreamState<T>>& slot, bool free_at_end, Result<std::string> request);

    TcpSocket m_socket;
    const int m_client_id;
    const ConnectOptions m_options;
    int m_server_version = 0;
    std::string m_connection_time;
    FrameReader m_frames;  // handshake thread first, then only the reader thread
    std::thread m_reader;
    std::atomic<bool> m_releasing{false};

    std::mutex m_write_mutex;
    Pacer m_pacer;

    std::atomic<int> m_next_order_id{0};
    std::atomic<int> m_next_request_id{kFirstRequestId};
    std::atomic<std::size_t> m_decode_faults{0};

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closed = false;
    std::string m_closed_reason;
    bool m_have_accounts = false;
    bool m_have_order_id = false;
    std::size_t m_accounts_generation = 0;
    std::vector<std::string> m_accounts;
    std::optional<Notice> m_last_session_notice;
    std::optional<Notice> m_link_notice;
    RequestMap<AccountSummaryLine> m_summaries;
    RequestMap<Pnl> m_pnls;
    RequestMap<PnlSingle> m_pnl_singles;
    RequestMap<MarketDataEvent> m_market_data;
    RequestMap<std::vector<ContractDescription>> m_symbol_searches;
    RequestMap<ContractDetails> m_details;
    std::unordered_multimap<int, std::shared_ptr<StreamState<OrderEvent>>> m_cancels;
    std::shared_ptr<StreamState<Position>> m_positions;
    std::shared_ptr<StreamState<OrderEvent>> m_open_orders;
    std::vector<std::shared_ptr<StreamState<OrderEvent>>> m_order_streams;
    bool m_order_streams_opened = false;
    std::deque<OrderEvent> m_order_backlog;
};

}  // namespace ambrel::tws
