#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "tools/sim/market.hpp"
#include "tools/sim/types.hpp"

namespace ambrel::sim {

// The money side of one account.
struct AccountBook {
    AccountSpec definition;
    double balance = 0.0;  // starting cash plus everything realized since
    double realized_today = 0.0;
    std::unordered_map<std::string, double> realized_today_by_symbol;
    std::unordered_map<std::string, double> located;  // accepted locate shares not yet used, per symbol
};

// Account metrics from the balance and the open positions marked at the mid:
// equity = balance + open P&L; initial margin = market value / leverage; maintenance margin is
// half of it; available funds = equity - initial margin; buying power = available funds x leverage.
Metrics compute_metrics(const AccountBook& account, const std::vector<Position>& positions, const Market& market,
                        const std::vector<InstrumentSpec>& instruments);

}  // namespace ambrel::sim
