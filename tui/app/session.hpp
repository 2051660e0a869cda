#pragma once

// Everything that lives only while a broker session is up. The application holds one and
// replaces it whole on disconnect, so nothing of an old session reaches the next.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/domain/broker.hpp"
#include "core/domain/state.hpp"
#include "tui/app/orders.hpp"
#include "tui/journal/order_logger.hpp"

namespace ambrel::tui {

// The worker that runs a session's broker calls and what the executor expects of each call.
struct BrokerLine;

// An order a session's end left behind: queued and never sent, or on the wire when the
// session ended, so the broker may have it.
struct StoppedOrder {
    // The footer's name for it ("Buy ACME ×1 @ 10.00").
    std::string what;
    std::string symbol;
    double signed_quantity = 0;  // bought positive, sold negative; 0 when not known
    bool possibly_sent = false;
};

struct Session {
    // Present means connected. Absent after a stream that failed to start: the session's
    // first data is still shown, but nothing can be sent.
    std::shared_ptr<BrokerHandle> handle;
    // The broker calls the executor has on their way (executor.cpp); present with `handle`.
    std::shared_ptr<BrokerLine> calls;
    std::optional<EventReceiver> event_queue;
    // The stream's own account of its liveliness (absent when the broker has no heartbeat).
    std::shared_ptr<const StreamHealth> stream_health;
    std::optional<OrderLogger> order_logger;
    // The name the connected broker gives itself.
    std::string broker_label;
    AppState state;
    // Every order seen in this session, by order key.
    SessionOrders orders;
    // The symbol the hotkeys act on and whose quotes are subscribed.
    std::optional<std::string> active_symbol;
    // Symbols of positions whose quotes were subscribed for their P&L (where quotes of many
    // symbols stream at once).
    std::set<std::string> position_quotes;
    // Set when the broker's event stream ended while the session was up: the data on screen
    // is no longer live.
    bool stream_lost = false;
    // What the loop last concluded from stream_health: silent past two heartbeats, or a
    // reader that had to wait for the loop.
    bool stream_stale = false;
    bool stream_behind = false;
    // Set while the session's order journal cannot write (or has lost order updates): why.
    std::optional<std::string> journal_off;
    // Fills and refusals the broker reported for orders of the current account it had shown
    // before (a day's history arriving rings nothing), since the loop last took them.
    std::size_t new_fills = 0;
    std::size_t new_refusals = 0;

    // An order the risk gate let through whose broker call has not answered yet. Until the
    // broker shows it, what it does to a position counts from here.
    struct OrderInFlight {
        std::uint64_t id = 0;
        std::string symbol;
        double signed_quantity = 0;  // bought positive, sold negative
    };
    std::vector<OrderInFlight> orders_in_flight;
    std::uint64_t last_in_flight = 0;

    // A broker event, in the order it arrived: orders go to the journal before the state
    // takes them, so what the screen shows was handed to the journal first.
    void take(BrokerEvent&& event);
    // Counts the fills and refusals `update` reports of orders the table already holds.
    void note_alerts(const std::vector<Order>& update);

    // Ends the session with the broker (its calls first, then the handle, then the journal,
    // which writes what was queued). The object is replaced afterwards; calling this twice is
    // harmless. Returns the orders the stop left unsent or possibly sent.
    std::vector<StoppedOrder> close();

    // Whether quotes on screen are live: a session whose push stream neither ended nor went
    // silent.
    bool quote_stream_live() const {
        return handle != nullptr && event_queue.has_value() && !stream_lost && !stream_stale;
    }
};

}  // namespace ambrel::tui
