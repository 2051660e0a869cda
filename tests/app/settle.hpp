#pragma once

// Broker calls run on the session's worker thread; these let a test give an app a broker and
// wait for what its keys asked of it.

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

}  // namespace ambrel::test
