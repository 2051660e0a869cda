#pragma once

// The pre-trade gate: what the trader set in `[risk]` decides, for each order about to leave,
// whether it goes out, is refused with the rule and its figures, or needs its key pressed once
// more. It knows nothing of keys or the broker: the application hands it the order and the
// facts of the moment, and sends only what it lets through.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "core/domain/types.hpp"

namespace ambrel::tui {

// The key that arms and disarms trading.
inline constexpr std::string_view kArmKey = "t";

enum class OrderKind { Limit, Market, ClosePosition };

// One order as it is about to be handed to the broker.
struct OrderTicket {
    std::string symbol;
    // "BUY" or "SELL"; for a close, the side that takes the position off.
    std::string side;
    // For a close of the whole position: the position's size.
    double quantity = 0;
    OrderKind kind = OrderKind::Limit;
    std::optional<double> limit_price;
    // Takes off (part of) a position without opening one the other way.
    bool closing = false;
    // The trader confirmed it already (a flatten's y): the duplicate window does not ask again.
    bool confirmed = false;
};

// What the gate knows of the market and the account when an order is checked.
struct RiskFacts {
    // The symbol's quote, only while it is live.
    std::optional<PriceQuote> quote;
    // The current account's P&L of the day as the broker reports it, when it reported a usable
    // figure.
    std::optional<double> day_pnl;
    // Set when the broker sent a figure that is none (not finite, or beyond any account): the
    // figure as it came, for the refusal.
    std::optional<double> day_pnl_unusable;
    std::string account;
    // The local calendar date: a loss limit that was hit holds until it changes.
    std::chrono::sys_days today{};
    std::chrono::steady_clock::time_point now{};
};

struct RiskVerdict {
    enum class Kind { Send, Refuse, ConfirmAgain };
    Kind kind = Kind::Send;
    // For the footer (and the debug log) when the order does not go out.
    std::string text;

    bool sends() const { return kind == Kind::Send; }
};

class RiskGate {
public:
    explicit RiskGate(bool armed = true) : m_armed(armed) {}

    bool armed() const { return m_armed; }
    void set_armed(bool armed) { m_armed = armed; }

    // Checks the order against `limits` (no section: everything goes). A Send verdict counts
    // the order as sent: the duplicate window starts from it.
    RiskVerdict admit(const std::optional<RiskConfig>& limits, const OrderTicket& order, const RiskFacts& facts);
    // How many orders admit() let through so far: every order the broker is asked to carry
    // out is one of these.
    std::size_t let_through() const { return m_let_through; }

    // Notes the account's P&L between orders: once it falls to the loss limit, opening orders
    // stay refused for the rest of the day even if it comes back.
    void watch(const std::optional<RiskConfig>& limits, const RiskFacts& facts);

    // Whether the loss limit stopped opening orders of `account` on `today`.
    bool loss_limit_hit(const std::string& account, std::chrono::sys_days today) const;

private:
    // What an order does, whichever key sent it and at whatever price: the same again within
    // the window is a repeat.
    struct Fingerprint {
        std::string symbol;
        std::string side;
        double quantity = 0;

        friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
    };
    static Fingerprint fingerprint(const OrderTicket& order);

    RiskVerdict decide(const std::optional<RiskConfig>& limits, const OrderTicket& order, const RiskFacts& facts);
    std::optional<std::string> opening_refusal(const RiskConfig& limits, const OrderTicket& order,
                                               const RiskFacts& facts);
    std::optional<std::string> loss_refusal(const RiskConfig& limits, const RiskFacts& facts);

    bool m_armed = true;
    std::optional<Fingerprint> m_last_sent;
    std::chrono::steady_clock::time_point m_last_sent_at{};
    // A repeat that was asked to be pressed once more: the same order again sends it.
    std::optional<Fingerprint> m_awaiting_again;
    // The day each account hit its loss limit.
    std::map<std::string, std::chrono::sys_days> m_loss_hit;
    std::size_t m_let_through = 0;
};

// 1200 as "1,200", 1234.5 as "1,234.5"; with `decimals`, that many places after the point.
std::string grouped(double value, std::optional<int> decimals = std::nullopt);

}  // namespace ambrel::tui
