/*
 * Builds the event queue from a capacity, a key that groups price updates by symbol, and a rule
 * that folds two quotes into one.
 */
#include "core/domain/broker.hpp"

namespace ambrel {

std::pair<EventSender, EventReceiver> make_event_queue(std::size_t capacity) {
    ChannelPolicy<BrokerEvent> policy;
    policy.capacity = capacity;
    policy.key = [](const BrokerEvent& e) -> std::optional<std::string> {
        if (const auto* p = std::get_if<event::PriceUpdate>(&e)) return p->quote.symbol;
        return std::nullopt;
    };
    // std::get throws for other events, so only keyed ones may come here.
    policy.merge = [](BrokerEvent& waiting, BrokerEvent&& newer) {
        // Applying the merged quote leaves the state exactly as applying both in turn would.
        PriceQuote& into = std::get<event::PriceUpdate>(waiting).quote;
        PriceQuote& from = std::get<event::PriceUpdate>(newer).quote;
        // Fields the newer quote lacks survive: bid 10, ask 11, then bid 12 alone gives 12 and 11.
        if (from.bid) into.bid = from.bid;
        if (from.ask) into.ask = from.ask;
        if (from.last) into.last = from.last;
        if (from.time) into.time = from.time;
    };
    return Channel<BrokerEvent>::create(std::move(policy));
}

}  // namespace ambrel
