#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "core/domain/broker.hpp"

namespace ambrel::test {

// A streamer whose event queue the test feeds by hand.
class HandFedStreamer : public BrokerStreamer {
public:
    explicit HandFedStreamer(std::shared_ptr<std::optional<EventSender>> sender) : m_sender(std::move(sender)) {}
    Result<StreamStart> start() override {
        auto [tx, rx] = Channel<BrokerEvent>::create();
        *m_sender = std::move(tx);
        return StreamStart{std::move(rx), std::thread([] {})};
    }

private:
    std::shared_ptr<std::optional<EventSender>> m_sender;
};

}  // namespace ambrel::test
