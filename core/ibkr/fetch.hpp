#pragma once

// One-shot reads from TWS: account summary, positions and open orders. None of them fails:
// a request that cannot be made or answered gives no metrics or an empty list.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/types.hpp"
#include "core/tws/client.hpp"

namespace ambrel::ibkr {

// The account summary tags requested, in TWS's spelling; "$LEDGER:ALL" adds the per-currency
// ledger lines (UnrealizedPnL, RealizedPnL, ...).
extern const std::string_view kSummaryTags;

// How long one fetch waits for its answer to be complete. TWS has no time-out of its own; a
// gateway that stalls must not hold a reader thread (or the client reference it holds) forever.
inline constexpr std::chrono::milliseconds kFetchTimeout{10000};

// Folds one summary line into the values by tag: only lines of `account_id` count, value texts
// that are no number are skipped, and a tag that comes again replaces the earlier value.
void add_summary_line(std::map<std::string, double>& values, const tws::AccountSummaryLine& line,
                      const std::string& account_id);

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account_id,
                                                    std::chrono::milliseconds timeout = kFetchTimeout);

// What a positions round trip brought, and whether it reached positionEnd.
struct PositionsFetch {
    std::vector<Position> positions;
    // The contract of each position, in the same order.
    std::vector<tws::Contract> contracts;
    bool complete = false;
    // Why the list is not complete, for the trader.
    std::string why;
};
PositionsFetch fetch_positions_checked(tws::Client& client, const std::string& account_id,
                                       std::chrono::milliseconds timeout = kFetchTimeout);

class OrderIdentities;

struct OrdersFetch {
    std::vector<Order> orders;
    bool complete = false;
};
// Every open order of every account TWS reports, keyed through `identities` when given.
OrdersFetch fetch_open_orders_checked(tws::Client& client, OrderIdentities* identities,
                                      std::chrono::milliseconds timeout = kFetchTimeout);
std::vector<Order> fetch_open_orders(tws::Client& client, std::chrono::milliseconds timeout = kFetchTimeout);

}  // namespace ambrel::ibkr
