#pragma once

// Broker calls run on the session's worker thread; these let a test give an app a broker and
// wait for what its keys asked of it.

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "tui/app/app.hpp"

namespace ambrel::test {

// Connects `app` to `broker` as a connect would: the handle and its worker.
inline void attach_broker(tui::App& app, std::shared_ptr<BrokerHandle> broker) {
    app.session.handle = broker;
    (void)tui::start_broker_calls(app.session, std::move(broker));
}

// Waits until every broker call asked for so far has answered (replies may ask for more) and
// applies the replies, as the loop's next frames would.
inline void settle(tui::App& app) {
    for (int round = 0; round < 10 && app.session.calls; ++round) {
        if (!tui::wait_broker_calls(app, std::chrono::seconds(10))) return;
        const bool more = tui::broker_calls_busy(app) > 0;
        tui::take_replies(app);
        if (!more && tui::broker_calls_busy(app) == 0) return;
    }
}

// A limit buy of `quantity` ACME at 10, as a hotkey asks for it.
inline tui::Intents buy(double quantity) {
    tui::intent::Place order;
    order.ticket = {"ACME", "BUY", quantity, tui::OrderKind::Limit, 10.0, false};
    order.what = fmt::format("Buy ACME ×{} @ 10.00", quantity);
    order.error_prefix = "Buy";
    return {order};
}

}  // namespace ambrel::test
