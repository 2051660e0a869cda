/*
 * Turns changes in the engine into push frames, at most one per open channel for each batch of
 * events. publish() drains the engine's events, merges them, then walks m_channels and picks for
 * each channel what its session's user, current account and subscribed symbols call for. The
 * events mostly say what changed: apart from the details of printed trades, the values are read
 * from the engine when the message is built. The snapshot functions use the same message builders
 * and envelopes to give the full state instead of the changes. send() is the one way out to the
 * transport.
 */
#include <algorithm>
#include <variant>

#include "tools/dxsim/atmosphere.hpp"
#include "tools/dxsim/platform.hpp"
#include "tools/dxsim/wire.hpp"

namespace ambrel::dxsim {

// An empty list sends nothing, so callers pass on what they gathered without checking it. The list
// becomes one frame, built anew per channel because track_sizes can differ between channels.
void Platform::send(const Channel& channel, const std::vector<std::string>& messages, std::string_view kind) {
    if (messages.empty()) return;
    m_transport.send_frame(channel.connection, atmosphere::frame(messages, channel.track_sizes), kind);
}

// Channels are keyed by connection, so this takes a full walk, and each match gets the messages.
// With no match they are dropped, not kept for a later connection.
void Platform::send_to_tracking_id(std::string_view tracking_id, const std::vector<std::string>& messages) {
    for (const auto& [connection, channel] : m_channels) {
        if (channel.tracking_id == tracking_id) send(channel, messages);
    }
}

// Reaches the channels opened under the session whatever their tracking ids, so one session may
// receive the same messages on several connections.
void Platform::send_to_session(std::uint64_t session_serial, const std::vector<std::string>& messages) {
    for (const auto& [connection, channel] : m_channels) {
        if (channel.session_serial == session_serial) send(channel, messages);
    }
}

std::string Platform::metrics_message(const std::string& account) const {
    return wire::envelope("ACCOUNT_METRICS", account, wire::metrics_body(m_engine.metrics(account)));
}

std::string Platform::positions_message(const std::string& account) const {
    const sim::AccountSpec* definition = m_engine.account(account);
    // The margin rate is the inverse of the leverage: 4 gives 0.25. Leverage below 1 is raised to
    // 1, which caps the rate at 1.0 and avoids dividing by zero; an unknown account also gets 1.0.
    const double margin_rate = definition != nullptr ? 1.0 / std::max(definition->leverage, 1.0) : 1.0;
    const auto owner = m_account_owner.find(account);
    const std::string login = owner == m_account_owner.end() ? std::string{} : owner->second;
    std::vector<std::string> items;
    for (const auto& p : m_engine.positions(account)) items.push_back(wire::position(p, margin_rate, login));
    return wire::envelope("POSITIONS", account, wire::array(items));
}

// The caller decides which orders go in: the snapshot passes all that the engine lists for the
// account, publish() just the changed ones.
std::string Platform::orders_message(const std::string& account, const std::vector<sim::Order>& orders) const {
    std::vector<std::string> items;
    items.reserve(orders.size());
    for (const auto& o : orders) items.push_back(wire::order(o));
    return wire::envelope("ORDERS", account, wire::array(items));
}

// Metrics, the complete open positions and every order of the day: what an account looks like
// to a client that starts watching it.
std::vector<std::string> Platform::account_snapshot(const std::string& account) const {
    return {metrics_message(account), positions_message(account), orders_message(account, m_engine.orders(account))};
}

std::vector<std::string> Platform::market_snapshot(const std::set<std::string>& symbols) const {
    std::vector<std::string> quotes, summaries;
    for (const auto& s : symbols) {
        // A symbol without a quote is left out. One with a quote must also have an instrument,
        // because that pointer is dereferenced unchecked.
        if (const sim::Quote* q = m_engine.quote(s)) {
            quotes.push_back(wire::quote(*m_engine.instrument(s), *q));
            summaries.push_back(wire::summary(s, *q));
        }
    }
    // Both lists grow together, so testing one covers the other.
    if (quotes.empty()) return {};
    return {wire::envelope("QUOTE", std::nullopt, wire::array(quotes)),
            wire::envelope("SUMMARY", std::nullopt, wire::array(summaries))};
}

void Platform::publish() {
    const auto events = m_engine.drain_events();
    if (events.empty()) return;

    // Collapse the events: one ORDERS message per account with each changed order once (in its
    // latest state), and at most one message of every other kind.
    std::map<std::string, std::vector<std::int64_t>> orders;
    // Sets drop repeats, since only the latest state is sent. Trades stay in a vector because each
    // print is a message item of its own and must keep its order.
    std::set<std::string> positions, metrics, quotes, summaries;
    std::vector<sim::TradePrinted> trades;
    std::vector<sim::LocateChanged> locates;
    for (const auto& event : events) {
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, sim::OrderChanged>) {
                    auto& ids = orders[e.account];
                    // Keeps the order of first change: events for orders 7, 9, 7 leave 7, 9. Just
                    // the id is stored; the order itself is looked up when the message is built.
                    if (std::find(ids.begin(), ids.end(), e.order_id) == ids.end()) ids.push_back(e.order_id);
                } else if constexpr (std::is_same_v<E, sim::PositionsChanged>) {
                    positions.insert(e.account);
                } else if constexpr (std::is_same_v<E, sim::MetricsChanged>) {
                    metrics.insert(e.account);
                } else if constexpr (std::is_same_v<E, sim::QuoteChanged>) {
                    quotes.insert(e.symbol);
                } else if constexpr (std::is_same_v<E, sim::TradePrinted>) {
                    trades.push_back(e);
                } else if constexpr (std::is_same_v<E, sim::SummaryChanged>) {
                    summaries.insert(e.symbol);
                } else if constexpr (std::is_same_v<E, sim::LocateChanged>) {
                    const bool seen = std::any_of(locates.begin(), locates.end(),
                                                  [&](const auto& l) { return l.locate_id == e.locate_id; });
                    if (!seen) locates.push_back(e);
                }
            },
            event);
    }
    // The events are already drained, so with nobody connected they end here and a client that
    // connects later is not sent them.
    if (m_channels.empty()) return;

    // Channels watching the same account share its text, rendered once per call. Quotes, trades
    // and summaries are not cached because they depend on each channel's own symbols.
    std::map<std::string, std::string> orders_cache, positions_cache, metrics_cache;
    const auto cached = [](std::map<std::string, std::string>& cache, const std::string& key, auto render) {
        auto it = cache.find(key);
        if (it == cache.end()) it = cache.emplace(key, render()).first;
        // Returns a copy, so the cached text stays intact for the next channel.
        return it->second;
    };
    for (const auto& [connection, channel] : m_channels) {
        Session* session = m_sessions.by_serial(channel.session_serial);
        // A channel whose session is gone or not logged in gets nothing from this batch.
        if (session == nullptr || !session->username) continue;
        const std::string& account = session->current_account;
        std::vector<std::string> messages;
        if (const auto it = orders.find(account); it != orders.end()) {
            messages.push_back(cached(orders_cache, account, [&] {
                std::vector<sim::Order> changed;
                // Relies on the engine still holding every order it has reported as changed.
                for (const auto id : it->second) changed.push_back(*m_engine.order(id));
                return orders_message(account, changed);
            }));
        }
        if (positions.contains(account)) {
            messages.push_back(cached(positions_cache, account, [&] { return positions_message(account); }));
        }
        // Metrics cover all the user's accounts, while orders, positions and locates are sent for
        // the current account alone.
        for (const auto& a : user_accounts(*session)) {
            if (metrics.contains(a)) messages.push_back(cached(metrics_cache, a, [&] { return metrics_message(a); }));
        }
        for (const auto& l : locates) {
            if (l.account != account) continue;
            // The message type follows the locate's present state, not its state at the event. One
            // the engine no longer finds is skipped.
            if (const sim::Locate* locate = m_engine.locate(l.locate_id)) {
                messages.push_back(wire::envelope(wire::locate_message_type(*locate), account, wire::locate(*locate)));
            }
        }
        // Subscriptions are kept per tracking id, so two channels of one session can follow
        // different symbols. Without an entry the channel gets no market data.
        const auto subscribed = session->market_data.find(channel.tracking_id);
        if (subscribed != session->market_data.end()) {
            const auto& symbols = subscribed->second;
            std::vector<std::string> quote_items, trade_items, summary_items;
            for (const auto& s : quotes) {
                if (symbols.contains(s))
                    quote_items.push_back(wire::quote(*m_engine.instrument(s), *m_engine.quote(s)));
            }
            for (const auto& t : trades) {
                if (symbols.contains(t.symbol)) {
                    // Price, size and time come from the print itself, but the quote is the
                    // current one, so several trades of a symbol in one batch carry the same
                    // quote.
                    trade_items.push_back(wire::trade(t.symbol, *m_engine.quote(t.symbol), t.price, t.size, t.time_ms));
                }
            }
            for (const auto& s : summaries) {
                if (symbols.contains(s)) summary_items.push_back(wire::summary(s, *m_engine.quote(s)));
            }
            if (!quote_items.empty())
                messages.push_back(wire::envelope("QUOTE", std::nullopt, wire::array(quote_items)));
            if (!trade_items.empty())
                messages.push_back(wire::envelope("TRADE", std::nullopt, wire::array(trade_items)));
            if (!summary_items.empty()) {
                messages.push_back(wire::envelope("SUMMARY", std::nullopt, wire::array(summary_items)));
            }
        }
        send(channel, messages);
    }
}

}  // namespace ambrel::dxsim
