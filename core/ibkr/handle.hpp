#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/domain/broker.hpp"
#include "core/ibkr/fetch.hpp"
#include "core/ibkr/order_ids.hpp"
#include "core/tws/client.hpp"

namespace ambrel::ibkr {

// Bounds on the waits of one session. TWS itself never times anything out.
struct Timings {
    // One snapshot round trip (summary, positions, open orders).
    std::chrono::milliseconds fetch_timeout = kFetchTimeout;
    // How long cancel_order waits for TWS to confirm or refuse the cancel.
    std::chrono::milliseconds cancel_wait{5000};
    // The position poll: every `poll_interval`, sleeping `poll_step` at a time so that a
    // disconnect, or a connection TWS closed, is seen within one step.
    std::chrono::milliseconds poll_interval{10000};
    std::chrono::milliseconds poll_step{200};
    // How often the order update thread looks for callbacks.
    std::chrono::milliseconds order_poll{100};
};

using ShutdownFlag = std::shared_ptr<std::atomic<bool>>;

// The operations of one IBKR session on one TWS API connection. Shared between the terminal
// and the streamer threads; after disconnect every operation that needs TWS fails with
// "IBKR client disconnected".
class IbkrHandle : public BrokerHandle {
public:
    IbkrHandle(ShutdownFlag shutdown, std::shared_ptr<tws::Client> client, std::string account_id, Timings timings = {},
               std::shared_ptr<OrderIdentities> identities = nullptr);

    // A new reference to the connected client; the lock is not held while it is used.
    Result<std::shared_ptr<tws::Client>> client() const;
    // Whether the client is there and its connection still open.
    bool link_up() const;
    // The client id this session presented to TWS.
    int client_id() const { return m_client_id; }
    std::string account_id() const;
    OrderIdentities& identities() const { return *m_identities; }

    // The session's event queue while its reader threads run: an account switch reports
    // through it. The position poll thread attaches it and detaches it when it ends, so the
    // queue closes when the threads are gone.
    void attach_events(const EventSender& events);
    void detach_events();
    const ShutdownFlag& shutdown_flag() const { return m_shutdown; }
    const Timings& timings() const { return m_timings; }

    Result<std::string> place_order(const std::string& symbol, const std::string& side, double quantity,
                                    const std::string& order_type, std::optional<double> limit_price,
                                    const std::string& tif, const std::optional<std::string>& position_effect,
                                    const std::optional<std::string>& instrument_id) override;
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) override;
    Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) override;
    Result<Instrument> get_instrument_info(const std::string& symbol) override;
    // Learns the price tick of each symbol ahead of its first order (a contract details round
    // trip each, once) and reports the instruments on the session's event queue; then opens one
    // market-data line for the first symbol and cancels the line it replaces, so that the lines
    // in use stay few (TWS allows a hundred). The quote thread reads the line.
    Status subscribe_quotes(const std::vector<std::string>& symbols) override;

    // The kind of market data to ask TWS for (1 live, 3 delayed), before the first line.
    void set_market_data_type(int type) { m_market_data_type = type; }
    // The market-data line subscribe_quotes opened last and the quote thread has not taken yet,
    // with its symbol; waits up to `wait` for one.
    struct QuoteLine {
        std::string symbol;
        tws::Stream<tws::MarketDataEvent> stream;
    };
    std::optional<QuoteLine> take_quote_line(std::chrono::milliseconds wait);
    // Asks TWS again for the line of the symbol subscribed last (after TWS dropped its
    // subscriptions, 1101).
    Status renew_quote_line();
    Status switch_account(const std::string& account_id) override;

    // The contracts of the account's positions, for the P&L line of each: set from every
    // complete positions list of the account on screen (a list of another account is passed
    // over); the P&L thread follows them.
    struct PositionContracts {
        std::string account;
        std::vector<tws::Contract> contracts;
        std::size_t generation = 0;
    };
    void set_position_contracts(const std::string& account, std::vector<tws::Contract> contracts);
    // The contracts set last, when they are newer than `generation`.
    std::optional<PositionContracts> position_contracts_after(std::size_t generation) const;
    bool has_snapshots() const override { return true; }
    bool cancel_confirms() const override { return true; }
    bool closes_at_market() const override { return true; }
    Result<std::vector<Position>> get_positions() override;
    Result<std::vector<Order>> get_orders() override;
    std::string broker_name() const override { return "ibkr"; }
    void disconnect() override;

private:
    // The symbol's price tick: TWS's minTick, asked for once per symbol; nothing when TWS
    // could not say.
    std::optional<double> price_tick(tws::Client& client, const std::string& symbol);
    // The one market-data line, for `symbol` now.
    Status open_quote_line(tws::Client& client, const std::string& symbol);

    // Positions of `account` as TWS has them now; an error when TWS did not finish the list.
    Result<PositionsFetch> positions_of(tws::Client& client, const std::string& account) const;

    const ShutdownFlag m_shutdown;
    mutable std::mutex m_client_mutex;
    std::shared_ptr<tws::Client> m_client;
    const int m_client_id;
    mutable std::shared_mutex m_account_mutex;
    std::string m_account_id;
    const Timings m_timings;
    const std::shared_ptr<OrderIdentities> m_identities;
    mutable std::mutex m_events_mutex;
    std::optional<EventSender> m_events;
    std::mutex m_ticks_mutex;
    std::map<std::string, double> m_ticks;
    std::atomic<int> m_market_data_type{1};
    std::atomic<bool> m_market_data_type_sent{false};
    std::mutex m_quote_mutex;
    std::condition_variable m_quote_changed;
    std::string m_quote_symbol;
    int m_quote_line_id = 0;
    std::optional<QuoteLine> m_pending_line;
    mutable std::mutex m_contracts_mutex;
    PositionContracts m_position_contracts;
};

// "+7" and "007" are order 7; anything but an optional sign and digits within 32 bits is none.
std::optional<int> parse_order_id(const std::string& text);

}  // namespace ambrel::ibkr
