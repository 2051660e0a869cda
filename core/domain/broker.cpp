#include "core/domain/broker.hpp"

namespace ambrel {

std::pair<EventSender, EventReceiver> make_event_queue(std::size_t capacity) {
    ChannelPolicy<BrokerEvent> policy;
    policy.capacity = capacity;
    policy.key = [](const BrokerEvent& e) -> std::optional<std::string> {
        if (const auto* p = std::get_if<event::PriceUpdate>(&e)) return p->quote.symbol;
        return std::nullopt;
    };
    policy.merge = [](BrokerEvent& waiting, BrokerEvent&& newer) {
        // Applying the merged quote leaves the state exactly as applying both in turn would.
        merge_quote(std::get<event::PriceUpdate>(waiting).quote, std::get<event::PriceUpdate>(newer).quote);
    };
    return Channel<BrokerEvent>::create(std::move(policy));
}

}  // namespace ambrel
