// Market data as TWS serves it: one line per reqMktData, the kind of data it gets first, then
// a tick for each price and size as it moves. Without a live subscription TWS refuses a live
// request (354) and serves delayed ticks, with a warning, only to a client that asked for
// delayed data; without any, a delayed request is refused too (10168).
#include <cctype>
#include <string_view>

#include "tools/twsim/gateway.hpp"

namespace ambrel::twsim {

namespace {

// TWS's tick types, live and delayed.
struct TickTypes {
    // Both tables below fill these by position, so a field added or moved here shifts the numbers
    // in kLive and kDelayed alike.
    int bid, ask, last, bid_size, ask_size, last_size, last_timestamp;
};
constexpr TickTypes kLive{1, 2, 4, 0, 3, 5, 45};
constexpr TickTypes kDelayed{66, 67, 68, 69, 70, 71, 88};

constexpr int kLiveData = 1;
constexpr int kDelayedData = 3;

// Types 3 and 4 both count as asking for delayed ticks, and both are answered with kDelayedData.
bool wants_delayed(int market_data_type) { return market_data_type == 3 || market_data_type == 4; }

// Compares without regard to case. The casts are needed because std::toupper is undefined for
// negative values, which a char above 0x7F has where char is signed.
bool same_symbol(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

// Each refusal returns before anything is stored, so a refused id has no line and may be used
// again. Only a request that passes every check gets an entry in c.lines.
void Gateway::market_data_request(std::uint64_t connection, Connection& c, const ReqMktData& r, std::int64_t now_ms) {
    if (c.lines.contains(r.reqId)) {
        send_error(connection, r.reqId, 322, "Error processing request.-'bO' : cause - Duplicate ticker id");
        return;
    }
    const auto& q = r.contract;
    const sim::InstrumentSpec* found = nullptr;
    for (const auto& i : m_engine.instruments()) {
        // A positive conId decides alone and the symbol is then ignored; the symbol counts only
        // without one. The loop runs on after a match, so the last match wins.
        if ((q.conId > 0 && i.id == q.conId) || (q.conId <= 0 && same_symbol(i.symbol, q.symbol))) found = &i;
    }
    // An empty secType or currency passes as STK or USD, so a bare symbol or conId is enough.
    const bool stock = q.secType.empty() || q.secType == "STK";
    const bool usd = q.currency.empty() || q.currency == "USD";
    if (!found || !stock || !usd) {
        send_error(connection, r.reqId, 200, "No security definition has been found for the request");
        return;
    }
    bool delayed = false;
    switch (m_options.market_data) {
        case MarketDataAccess::Live:
            break;
        case MarketDataAccess::Delayed:
            if (!wants_delayed(c.market_data_type)) {
                send_error(connection, r.reqId, 354,
                           "Requested market data is not subscribed. Delayed market data is available." +
                               found->symbol + " NASDAQ.NMS/TOP/ALL");
                return;
            }
            delayed = true;
            break;
        case MarketDataAccess::None:
            send_error(connection, r.reqId, wants_delayed(c.market_data_type) ? 10168 : 354,
                       wants_delayed(c.market_data_type)
                           ? "Requested market data is not subscribed. Delayed market data is not enabled."
                           : "Requested market data is not subscribed." + found->symbol + " NASDAQ.NMS/TOP/ALL");
            return;
    }
    send(connection, encode_market_data_type(r.reqId, delayed ? kDelayedData : kLiveData));
    if (delayed) {
        // A warning, not a refusal: no return follows and the line is still opened.
        send_error(connection, r.reqId, 10167,
                   "Requested market data is not subscribed. Displaying delayed market data.");
    }
    if (c.version >= gate::kReqSmartComponents) {
        send(connection, encode_tick_req_params(r.reqId, found->price_increment, "9c0001", 3));
    }
    auto& line = c.lines[r.reqId];
    // The instrument's own spelling is kept, not the client's, because send_quote looks the quote
    // up by it.
    line.symbol = found->symbol;
    line.delayed = delayed;
    // Nothing has been sent on a new line yet, so this call sends the bid and ask in full.
    send_quote(connection, c.version, r.reqId, line, now_ms);
}

void Gateway::cancel_market_data(std::uint64_t connection, Connection& c, const CancelMktData& r) {
    // Zero entries erased means that the id has no line: never opened, refused, already cancelled,
    // or cleared by link_flap.
    if (c.lines.erase(r.reqId) == 0) {
        send_error(connection, r.reqId, 300, "Can't find EId with tickerId:" + std::to_string(r.reqId));
    }
}

// Each connection goes from step 0 to 1 (lost) to 2 (restored) and stays there. With link_flap_ms
// at 5000 and a start at 20000, the loss is reported from 25000 and the return from 30000. One
// call takes at most one step, so even a late call reports the loss first.
void Gateway::link_flap(std::int64_t now_ms) {
    if (!m_options.link_flap_ms) return;
    const std::int64_t after = *m_options.link_flap_ms;
    for (auto& [id, c] : m_connections) {
        if (!c.started) continue;
        if (c.link_step == 0 && now_ms >= c.started_ms + after) {
            c.link_step = 1;
            send_error(id, -1, 1100, "Connectivity between IB and Trader Workstation has been lost.");
        } else if (c.link_step == 1 && now_ms >= c.started_ms + 2 * after) {
            c.link_step = 2;
            if (m_options.link_back_code == 1101) {
                // The market-data subscriptions are gone: the client must ask again.
                c.lines.clear();
                send_error(id, -1, 1101, "Connectivity between IB and TWS has been restored- data lost.");
            } else {
                send_error(id, -1, 1102, "Connectivity between IB and TWS has been restored- data maintained.");
            }
        }
    }
}

// A line whose quote has not changed since the last call sends nothing, as send_quote compares
// against line.sent.
void Gateway::market_data_updates(std::int64_t now_ms) {
    for (auto& [id, c] : m_connections) {
        for (auto& [req_id, line] : c.lines) send_quote(id, c.version, req_id, line, now_ms);
    }
}

void Gateway::send_quote(std::uint64_t connection, int version, std::int64_t req_id, MarketLine& line,
                         std::int64_t now_ms) {
    const sim::Quote* q = m_engine.quote(line.symbol);
    // line.sent stays untouched here, so the first quote that does appear still goes out in full.
    if (q == nullptr) return;
    const TickTypes& t = line.delayed ? kDelayed : kLive;
    const std::optional<sim::Quote>& was = line.sent;
    // A price tick carries its size; a size that moved alone is a size tick of its own. The
    // bid and ask can be executed against at once (mask bit 0).
    const auto price = [&](int type, double value, double size, double old_value, double old_size, int size_type) {
        // Without an earlier quote the first test holds, so the zeros passed as old values never
        // matter. From 10.00 x 300, a move to 10.01 x 500 sends one price tick carrying 500, and a
        // move to 10.00 x 500 sends one size tick.
        if (!was || value != old_value) {
            send(connection, encode_tick_price(version, req_id, type, value, size, 1));
        } else if (size != old_size) {
            send(connection, encode_tick_size(req_id, size_type, size));
        }
    };
    price(t.bid, q->bid, q->bid_size, was ? was->bid : 0, was ? was->bid_size : 0, t.bid_size);
    price(t.ask, q->ask, q->ask_size, was ? was->ask : 0, was ? was->ask_size : 0, t.ask_size);
    // Nothing goes out before there is a positive last price. After that, a change of price or
    // size sends price, size and time together, with mask 0.
    if (q->last > 0 && (!was || q->last != was->last || q->last_size != was->last_size)) {
        send(connection, encode_tick_price(version, req_id, t.last, q->last, q->last_size, 0));
        send(connection, encode_tick_size(req_id, t.last_size, q->last_size));
        // The time goes out in whole seconds, so 1700000000999 ms becomes 1700000000. now_ms
        // stands in for a quote without a time.
        const std::int64_t at_ms = q->time_ms > 0 ? q->time_ms : now_ms;
        send(connection, encode_tick_string(req_id, t.last_timestamp, std::to_string(at_ms / 1000)));
    }
    // Must come last: was refers to line.sent itself, so storing the quote earlier would make
    // every comparison come out equal.
    line.sent = *q;
}

}  // namespace ambrel::twsim
