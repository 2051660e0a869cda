#pragma once

// The contract between the terminal and a broker connector: the operations a session offers,
// the events its reader threads push, and the streamer that starts those threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/domain/error.hpp"
#include "core/domain/types.hpp"
#include "core/util/channel.hpp"

namespace ambrel {

namespace event {

struct Accounts {
    std::vector<Account> accounts;
    std::optional<Account> current;
};
struct AccountSwitched {
    std::string account_id;
};
struct Metrics {
    std::string account_id;
    AccountMetrics metrics;
};
struct Orders {
    std::string account_id;
    std::vector<Order> orders;
};
struct Positions {
    std::string account_id;
    std::vector<Position> positions;
};
struct Instruments {
    std::vector<Instrument> instruments;
};
// The broker's own figures for some positions of the account; the others keep theirs.
struct PositionPnls {
    std::string account_id;
    std::vector<PositionPnl> figures;
};
// Members without a value mean "unchanged".
struct PriceUpdate {
    PriceQuote quote;
};
struct ShortLocateDestinations {
    std::vector<std::string> destinations;
};
struct ShortLocateUpdate {
    ShortLocateRequest request;
};
// Something the broker said that the trader must read: a refused order, a refresh that
// failed. It changes no figure on screen.
struct Notice {
    std::string text;
};
// A reader thread is alive and found nothing to read within its read time-out. Sending it
// is also how the thread notices that nobody receives any more.
struct Heartbeat {};

}  // namespace event

using BrokerEvent =
    std::variant<event::Accounts, event::AccountSwitched, event::Metrics, event::Orders, event::Positions,
                 event::PositionPnls, event::Instruments, event::PriceUpdate, event::ShortLocateDestinations,
                 event::ShortLocateUpdate, event::Notice, event::Heartbeat>;

using EventSender = Sender<BrokerEvent>;
using EventReceiver = Receiver<BrokerEvent>;

// The most events that wait between a connector's reader threads and the loop. Quotes of one
// symbol take one place however many arrive; everything else takes one each.
inline constexpr std::size_t kEventQueueCapacity = 256;

// A session's event queue, bounded so that a platform that sends faster than the screen
// takes cannot fill memory. A quote supersedes the waiting quote of its symbol (its prices
// win, the ones it lacks are kept); every other event waits its turn and is never dropped: a
// reader finding the queue full waits, and the receiver can tell (take_sender_waited).
std::pair<EventSender, EventReceiver> make_event_queue(std::size_t capacity = kEventQueueCapacity);

// How lively a started push stream is. The reader thread writes, the loop reads, at any time.
class StreamHealth {
public:
    using Clock = std::chrono::steady_clock;

    explicit StreamHealth(std::chrono::milliseconds heartbeat_interval)
        : m_interval_ms(heartbeat_interval.count()), m_last_frame_ms(now_ms(Clock::now())) {}

    void frame_arrived(Clock::time_point at = Clock::now()) { m_last_frame_ms.store(now_ms(at)); }
    std::chrono::milliseconds heartbeat_interval() const { return std::chrono::milliseconds(m_interval_ms); }
    // A platform that announced a heartbeat sends something at least that often; two
    // intervals of silence mean the stream is dead or stuck, whatever the socket says.
    // Also stale while the platform says its own link to the market is down, whatever still
    // arrives: what it sends then is not the market's.
    bool stale(Clock::time_point now = Clock::now()) const {
        if (link_lost()) return true;
        return m_interval_ms > 0 && now_ms(now) - m_last_frame_ms.load() > 2 * m_interval_ms;
    }
    // Silent so long (four heartbeat intervals) that the stream is taken for gone: a platform
    // that still holds the socket but sends nothing. Not while the platform said its link to
    // the market is down: it is there, and says so.
    bool dead(Clock::time_point now = Clock::now()) const {
        if (link_lost()) return false;
        return m_interval_ms > 0 && now_ms(now) - m_last_frame_ms.load() > 4 * m_interval_ms;
    }
    // What the platform said when it lost its link to the market (TWS's 1100); nothing once it
    // is back.
    void set_link_lost(std::optional<std::string> why) {
        std::lock_guard lock(m_mutex);
        m_link_lost = std::move(why);
    }
    std::optional<std::string> link_lost() const {
        std::lock_guard lock(m_mutex);
        return m_link_lost;
    }

private:
    static std::int64_t now_ms(Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    }
    const std::int64_t m_interval_ms;
    std::atomic<std::int64_t> m_last_frame_ms;
    mutable std::mutex m_mutex;
    std::optional<std::string> m_link_lost;
};

// The operations of one session. Every call blocks until the broker has answered; handles
// are shared between the main thread and the connector's threads and are safe to call from
// any thread.
class BrokerHandle {
public:
    virtual ~BrokerHandle() = default;

    virtual Result<std::string> place_order(const std::string& symbol, const std::string& side, double quantity,
                                            const std::string& order_type, std::optional<double> limit_price,
                                            const std::string& tif, const std::optional<std::string>& position_effect,
                                            const std::optional<std::string>& instrument_id) = 0;
    virtual Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) = 0;
    virtual Result<std::string> close_position(const std::string& position_code, const std::string& symbol) = 0;
    virtual Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) = 0;
    virtual Result<Instrument> get_instrument_info(const std::string& symbol) = 0;
    virtual Status switch_account(const std::string& account_id) = 0;
    virtual Status subscribe_quotes(const std::vector<std::string>& /*symbols*/) { return {}; }
    // Whether quotes of many symbols stream at once: a subscription adds to the others instead
    // of moving the one quote line there.
    virtual bool streams_many_quotes() const { return false; }
    // Whether get_positions and get_orders answer from the broker. When false they return
    // empty lists, and positions and orders arrive only by push.
    virtual bool has_snapshots() const { return false; }
    // Whether cancel_order returns only once the broker said what became of the cancel, with
    // words for the trader; otherwise its success means the request was accepted.
    virtual bool cancel_confirms() const { return false; }
    // Whether this broker's closes are market orders for whole shares (it sends no quotes to
    // price a limit from): the half close is then a market order too.
    virtual bool closes_at_market() const { return false; }
    virtual Result<std::vector<Position>> get_positions() { return std::vector<Position>{}; }
    virtual Result<std::vector<Order>> get_orders() { return std::vector<Order>{}; }
    virtual std::string broker_name() const = 0;
    virtual Status request_order_history(std::int64_t /*from_ms*/, std::int64_t /*to_ms*/) { return {}; }
    // Whether this broker takes short locate requests (below); the others answer each with an error.
    virtual bool offers_short_locates() const { return false; }
    virtual Status request_short_locate(const std::string& /*symbol*/, std::int64_t /*quantity*/) {
        return std::unexpected(Error::http("Short locate not supported"));
    }
    virtual Status accept_short_locate(const std::string& /*locate_id*/) {
        return std::unexpected(Error::http("Short locate not supported"));
    }
    virtual Status decline_short_locate(const std::string& /*locate_id*/) {
        return std::unexpected(Error::http("Short locate not supported"));
    }
    virtual void disconnect() {}
};

// What a started streamer gives back: the receiving end of the session's event queue and
// the reader thread (the application detaches it; it ends on its own once nobody receives).
struct StreamStart {
    EventReceiver events;
    std::thread thread;
    // Absent for a connector whose stream has no heartbeat.
    std::shared_ptr<const StreamHealth> health;
};

class BrokerStreamer {
public:
    virtual ~BrokerStreamer() = default;
    // Called once; the streamer hands everything it owns to the reader thread.
    virtual Result<StreamStart> start() = 0;
};

}  // namespace ambrel
