/*
 * Judges an order against the configured limits and answers send, refuse or confirm again, with a
 * footer text for the last two. admit() wraps decide(), which runs the opening-order rules first
 * and the duplicate window last, so a refused order never becomes the one later orders are
 * compared with. The first rule broken supplies the text. The loss record, the last sent order and
 * the pending repeat persist between calls, while prices, P&L and time come from the caller's
 * facts.
 */
#include "tui/app/risk_gate.hpp"

#include <fmt/format.h>

#include <cmath>

namespace ambrel::tui {

namespace {

// The price a market order is worth: what it would take from the book, the far side.
std::optional<double> far_side(const PriceQuote& q, const std::string& side) {
    const std::optional<double> far = side == "BUY" ? q.ask : q.bid;
    return far ? far : q.last;
}

// The middle of the book; a one-sided book has none, and the last trade stands in.
std::optional<double> mid(const PriceQuote& q) {
    if (q.bid && q.ask) return (*q.bid + *q.ask) / 2;
    return q.last;
}

// Rejects NaN as well as zero: a NaN price would make the later "above the limit" comparisons
// false and let the order pass.
bool usable(std::optional<double> price) { return price && std::isfinite(*price) && *price > 0; }

}  // namespace

std::string grouped(double value, std::optional<int> decimals) {
    std::string text =
        decimals ? fmt::format("{:.{}f}", std::fabs(value), *decimals) : fmt::format("{}", std::fabs(value));
    // Exponents, inf and nan have no plain run of digits to group, so they are returned as
    // formatted, sign included.
    if (text.find_first_of("eEn") != std::string::npos) return fmt::format("{}", value);
    const std::size_t dot = std::min(text.find('.'), text.size());
    // Works leftwards from the point, so earlier insertions don't shift later ones: 1234567.5
    // becomes 1234,567.5, then 1,234,567.5. Stopping at 3 avoids a leading comma. The sign is left
    // off until the end so that it isn't counted as a digit.
    for (std::size_t pos = dot; pos > 3; pos -= 3) text.insert(pos - 3, ",");
    return value < 0 ? "-" + text : text;
}

RiskGate::Fingerprint RiskGate::fingerprint(const OrderTicket& order) {
    return Fingerprint{order.symbol, order.side, order.quantity};
}

bool RiskGate::loss_limit_hit(const std::string& account, std::chrono::sys_days today) const {
    const auto it = m_loss_hit.find(account);
    // An entry from an earlier date simply stops matching, so nothing has to erase it.
    return it != m_loss_hit.end() && it->second == today;
}

void RiskGate::watch(const std::optional<RiskConfig>& limits, const RiskFacts& facts) {
    if (!limits || !limits->daily_loss_limit || !facts.day_pnl) return;
    // Reaching the limit exactly counts: with a limit of 500, a P&L of -500 is a hit.
    if (*facts.day_pnl <= -*limits->daily_loss_limit) m_loss_hit[facts.account] = facts.today;
}

std::optional<std::string> RiskGate::loss_refusal(const RiskConfig& limits, const RiskFacts& facts) {
    if (!limits.daily_loss_limit) return std::nullopt;
    const double limit = *limits.daily_loss_limit;
    watch(limits, facts);
    if (facts.day_pnl && *facts.day_pnl <= -limit) {
        return fmt::format("Refused: day's P&L {} reached daily_loss_limit {} — only closing orders until tomorrow",
                           grouped(*facts.day_pnl, 2), grouped(limit));
    }
    // Catches an account that has recovered: after -500 against a limit of 500, a P&L of -300 is
    // still refused on that date.
    if (loss_limit_hit(facts.account, facts.today)) {
        return fmt::format("Refused: daily_loss_limit {} was reached today — only closing orders until tomorrow",
                           grouped(limit));
    }
    // Must precede the missing-figure check, because risk_facts() leaves day_pnl empty when it
    // sets this one.
    if (facts.day_pnl_unusable) {
        return fmt::format(
            "Refused: the broker's day P&L ({}) is not a usable figure, so daily_loss_limit {} cannot "
            "be checked",
            *facts.day_pnl_unusable, grouped(limit));
    }
    if (!facts.day_pnl) {
        // Without the figure the limit cannot be kept: only what reduces risk goes out.
        return fmt::format("Refused: the day's P&L is not known yet, so daily_loss_limit {} cannot be checked",
                           grouped(limit));
    }
    return std::nullopt;
}

std::optional<std::string> RiskGate::opening_refusal(const RiskConfig& limits, const OrderTicket& order,
                                                     const RiskFacts& facts) {
    if (auto loss = loss_refusal(limits, facts)) return loss;
    if (limits.max_order_quantity && order.quantity > *limits.max_order_quantity) {
        return fmt::format("Refused: {} shares above max_order_quantity {}", grouped(order.quantity),
                           grouped(*limits.max_order_quantity));
    }
    if (limits.max_order_notional) {
        const double limit = *limits.max_order_notional;
        std::optional<double> price = order.limit_price;
        // A market order is valued from the quote, whatever limit_price holds.
        if (order.kind == OrderKind::Market) price = facts.quote ? far_side(*facts.quote, order.side) : std::nullopt;
        if (!usable(price)) {
            return fmt::format("Refused: no live quote for {} to value the order against max_order_notional {}",
                               order.symbol, grouped(limit));
        }
        if (const double notional = order.quantity * *price; notional > limit) {
            return fmt::format("Refused: notional {} above max_order_notional {}", grouped(notional, 2),
                               grouped(limit));
        }
    }
    if (limits.price_band_percent && order.kind == OrderKind::Limit && order.limit_price) {
        const double band = *limits.price_band_percent;
        const std::optional<double> centre = facts.quote ? mid(*facts.quote) : std::nullopt;
        if (!usable(centre)) {
            return fmt::format("Refused: no live quote for {} to check price_band_percent {}", order.symbol,
                               grouped(band));
        }
        // Dividing is sound only because usable() has ruled out a zero centre. With bid 99 and ask
        // 101, a limit of 103 is 3% off, and a band of 2 refuses it.
        const double off = std::fabs(*order.limit_price - *centre) / *centre * 100;
        if (off > band) {
            return fmt::format("Refused: price {} is {:.2f}% from the mid {}, outside price_band_percent {}",
                               grouped(*order.limit_price), off, grouped(*centre, 2), grouped(band));
        }
    }
    return std::nullopt;
}

RiskVerdict RiskGate::admit(const std::optional<RiskConfig>& limits, const OrderTicket& order, const RiskFacts& facts) {
    RiskVerdict verdict = decide(limits, order, facts);
    if (verdict.sends()) ++m_let_through;
    return verdict;
}

RiskVerdict RiskGate::decide(const std::optional<RiskConfig>& limits, const OrderTicket& order,
                             const RiskFacts& facts) {
    using Kind = RiskVerdict::Kind;
    if (!limits) return {};
    if (!m_armed) return {Kind::Refuse, fmt::format("trading is off — press {} to arm", kArmKey)};
    // Closing orders skip opening_refusal(), so this call lets them record a loss hit too.
    watch(limits, facts);
    // A way out of a position is never held back by a limit on new risk.
    if (!order.closing) {
        if (auto refusal = opening_refusal(*limits, order, facts)) {
            // A refusal in between cancels a pending repeat, which must then be asked about
            // afresh.
            m_awaiting_again.reset();
            return {Kind::Refuse, std::move(*refusal)};
        }
    }
    const Fingerprint print = fingerprint(order);
    if (limits->duplicate_window_ms && !order.confirmed && m_last_sent == print) {
        const auto window = std::chrono::milliseconds(*limits->duplicate_window_ms);
        // With a window of 500 ms and a send at 0, a repeat at 200 is asked about and another at
        // 300 goes out. Asking leaves m_last_sent_at alone, so the window still runs from the
        // send.
        if (facts.now - m_last_sent_at < window && m_awaiting_again != print) {
            m_awaiting_again = print;
            return {Kind::ConfirmAgain,
                    fmt::format("again within {} ms: press once more to send", *limits->duplicate_window_ms)};
        }
    }
    // Cleared on sending, so one extra press covers one repeat: the next within the new window is
    // asked about again.
    m_awaiting_again.reset();
    m_last_sent = print;
    m_last_sent_at = facts.now;
    return {};
}

}  // namespace ambrel::tui
