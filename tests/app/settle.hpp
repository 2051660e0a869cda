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
    auto worker = tui::BrokerWorker::start(std::move(broker));
    if (worker) app.session.worker = std::move(*worker);
}

// Waits until every broker call asked for so far has answered (answers may ask for more) and
// applies the answers, as the loop's next frames would.
inline void settle(tui::App& app) {
    for (int round = 0; round < 10 && app.session.worker; ++round) {
        if (!app.session.worker->wait_idle(std::chrono::seconds(10))) return;
        const bool more = app.session.worker->busy() > 0;
        tui::take_answers(app);
        if (!more && app.session.worker->busy() == 0) return;
    }
}

}  // namespace ambrel::test
