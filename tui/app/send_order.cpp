// What the risk gate is told of the moment: the live quote, the day's P&L, what is on its way.
#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <vector>

#include "tui/app/app.hpp"
#include "tui/debug_log.hpp"

namespace ambrel::tui {

std::chrono::sys_days local_date() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    using namespace std::chrono;
    return sys_days{year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                    day{static_cast<unsigned>(local.tm_mday)}};
}

bool plausible_pnl(double value) {
    // A trillion is beyond the P&L of any account; NaN fails the comparison too.
    constexpr double kLargest = 1e12;
    return std::fabs(value) <= kLargest;
}

RiskFacts risk_facts(const App& app, const std::string& symbol) {
    RiskFacts facts;
    const AppState& state = app.session.state;
    if (!app.quote_refusal(symbol)) facts.quote = state.quotes.at(symbol);
    if (const auto& m = state.metrics) {
        // The day's P&L as the broker counts it: its day net figure where it sends one, else
        // the day's closed and open figures. Never the open P&L of positions carried from
        // earlier days, and never a figure the broker left out counted as 0.
        std::vector<double> parts;
        if (m->dayNetPl) {
            parts = {*m->dayNetPl};
        } else {
            if (m->dayClosedPl) parts.push_back(*m->dayClosedPl);
            if (m->dayOpenPl) parts.push_back(*m->dayOpenPl);
        }
        for (const double part : parts) {
            if (!plausible_pnl(part)) {
                facts.day_pnl_unusable = part;
                break;
            }
        }
        if (!parts.empty() && !facts.day_pnl_unusable) {
            facts.day_pnl = 0.0;
            for (const double part : parts) *facts.day_pnl += part;
        }
    }
    facts.account = state.current_account_id().value_or("");
    facts.today = app.local_today();
    facts.now = app.steady_now();
    return facts;
}

namespace {

// What is still to fill of an order that can fill: its remaining quantity where the broker
// says, else what its quantity leaves after the fills.
double open_quantity(const Order& o) {
    if (is_terminal(o) || o.finalStatus.value_or(false)) return 0;
    if (o.remainingQuantity) return std::max(0.0, *o.remainingQuantity);
    return std::max(0.0, o.quantity.value_or(0.0) - o.filledQuantity.value_or(0.0));
}

}  // namespace

double pending_quantity(const App& app, const std::string& symbol, const std::string& side) {
    double pending = 0;
    // Orders working at the broker, and orders on their way to it.
    for (const auto& [key, entry] : app.session.orders.entries()) {
        const Order& o = entry.order;
        if (o.instrument == symbol && o.side == side) pending += open_quantity(o);
    }
    for (const auto& sent : app.session.orders_in_flight) {
        if (sent.symbol == symbol && (sent.signed_quantity < 0) == (side == "SELL")) {
            pending += std::fabs(sent.signed_quantity);
        }
    }
    return pending;
}

bool reduces_position(const App& app, const std::string& symbol, const std::string& side, double quantity) {
    double held = 0;
    for (const Position& p : app.session.state.positions) {
        if (p.symbol == symbol) held += p.quantity.value_or(0.0);
    }
    // What the orders of the same side already working or on their way will take off first.
    // Orders of the other side may never fill, so they make no room.
    const double left = std::fabs(held) - pending_quantity(app, symbol, side);
    const bool takes_off = side == "SELL" ? held > 0 : held < 0;
    return takes_off && quantity <= left;
}

}  // namespace ambrel::tui
