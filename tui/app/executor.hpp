#pragma once

// The one place where what the keys decided is carried out. It alone asks the risk gate about
// an order, hands calls to the session's broker worker and applies their replies, and writes
// the footer's status for a key. docs/app.md tells the whole path.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/domain/broker.hpp"
#include "core/util/wakeup.hpp"
#include "tui/app/intent.hpp"

namespace ambrel::tui {

struct App;
struct Session;
struct StoppedOrder;

// Carries out a key's intents in order; true when one asks to quit. An intent that cannot be
// carried out (a configuration that cannot be saved) ends the list: what followed was meant for
// the screen it would have led to.
bool execute(App& app, const Intents& intents);
// Applies the replies of broker calls that came back, in the order they came.
void take_replies(App& app);
// Gives a session's handle a worker for its broker calls; each reply notifies `wake`.
Status start_broker_calls(Session& session, std::shared_ptr<BrokerHandle> handle,
                          std::shared_ptr<const Wakeup> wake = nullptr);
// Stops the session's broker calls at once (see BrokerWorker::stop): what was queued is not
// sent, what was on the wire may have been. Returns those orders.
std::vector<StoppedOrder> stop_broker_calls(Session& session);
// Calls queued or on the wire.
std::size_t broker_calls_busy(const App& app);
// Waits until every call queued so far has answered, at most `limit`; true when it did.
bool wait_broker_calls(const App& app, std::chrono::milliseconds limit);

}  // namespace ambrel::tui
