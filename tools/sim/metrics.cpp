/*
 * Turns an account's balance and positions into a snapshot of its funds and margin. One pass over
 * the positions sums open profit, exposure and invested cost, and the results are derived from
 * those sums. Positions are not filtered by account, so the caller must pass those of this account
 * alone.
 */
#include "tools/sim/metrics.hpp"

#include <algorithm>
#include <cmath>

namespace ambrel::sim {

namespace {

double multiplier_of(const std::vector<InstrumentSpec>& instruments, const std::string& symbol) {
    for (const auto& i : instruments) {
        if (i.symbol == symbol) return i.multiplier;
    }
    // An unlisted symbol counts one for one.
    return 1.0;
}

}  // namespace

Metrics compute_metrics(const AccountBook& account, const std::vector<Position>& positions, const Market& market,
                        const std::vector<InstrumentSpec>& instruments) {
    // A leverage below 1 counts as 1, which also keeps the margin division away from zero.
    const double leverage = std::max(account.definition.leverage, 1.0);
    double open_pl = 0.0;
    double exposure = 0.0;
    double invested = 0.0;
    for (const auto& p : positions) {
        const Quote* q = market.quote(p.symbol);
        // Without a quote the position is marked at its own cost and adds no open profit.
        const double mark = q != nullptr ? q->mid() : p.average_price;
        const double mult = multiplier_of(instruments, p.symbol);
        // The signed quantity covers shorts: -100 from 50, marked at 48, gives (48 - 50) x -100 =
        // +200.
        open_pl += (mark - p.average_price) * p.quantity * mult;
        exposure += std::abs(p.quantity) * mark * mult;
        invested += p.quantity * p.average_price * mult;
    }
    Metrics m;
    m.balance = account.balance;
    m.open_pl = open_pl;
    m.equity = account.balance + open_pl;
    m.initial_margin = exposure / leverage;
    m.maintenance_margin = m.initial_margin / 2.0;
    m.available_funds = m.equity - m.initial_margin;
    m.buying_power = std::max(m.available_funds, 0.0) * leverage;
    m.net_liquidation = m.equity;
    m.cash_without_loan = std::max(account.balance - invested, 0.0);
    m.settled_funds = m.cash_without_loan;
    m.day_closed_pl = account.realized_today;
    m.day_open_pl = open_pl;
    m.day_net_pl = account.realized_today + open_pl;
    return m;
}

}  // namespace ambrel::sim
