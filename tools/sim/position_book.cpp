/*
 * Nets fills into one position per account and symbol, held in a vector that is searched from the
 * front. apply_fill takes one of three paths: it opens a position, adds to it, or reduces it, and
 * a reduction may also close or flip it. The find methods hand out pointers into that vector,
 * which a later fill that opens or erases a position can invalidate.
 */
#include "tools/sim/position_book.hpp"

#include <algorithm>
#include <cmath>

namespace ambrel::sim {

// The returned reference points into m_positions and is good only until the vector next changes.
// Codes come from one counter shared by all accounts, so a closed position's code is not used
// again.
Position& PositionBook::open(const std::string& account, const InstrumentSpec& instrument, double quantity,
                             double price, std::int64_t now_ms) {
    Position p;
    p.account = account;
    p.symbol = instrument.symbol;
    p.instrument_id = instrument.id;
    p.code = std::to_string(m_next_code++);
    p.quantity = quantity;
    p.average_price = price;
    p.open_cost = std::abs(quantity) * price;
    p.opened_ms = now_ms;
    p.modified_ms = now_ms;
    m_positions.push_back(std::move(p));
    return m_positions.back();
}

// Takes the normal fill path, so seeding the same account and symbol twice nets the quantities.
// The fill result is dropped.
void PositionBook::seed(const std::string& account, const InstrumentSpec& instrument, double quantity, double price,
                        std::int64_t now_ms) {
    apply_fill(account, instrument, quantity, price, now_ms);
}

PositionBook::FillResult PositionBook::apply_fill(const std::string& account, const InstrumentSpec& instrument,
                                                  double signed_quantity, double price, std::int64_t now_ms) {
    FillResult result;
    auto it = std::find_if(m_positions.begin(), m_positions.end(),
                           [&](const Position& p) { return p.account == account && p.symbol == instrument.symbol; });
    if (it == m_positions.end()) {
        if (std::abs(signed_quantity) <= kQuantityEpsilon) return result;
        if (signed_quantity < 0) result.short_increase = -signed_quantity;
        open(account, instrument, signed_quantity, price, now_ms);
        return result;
    }
    Position& p = *it;
    const bool same_direction = (p.quantity > 0) == (signed_quantity > 0);
    if (same_direction) {
        const double old_abs = std::abs(p.quantity);
        const double add_abs = std::abs(signed_quantity);
        // Weighted by size: 100 at 10 plus 50 at 13 gives (1000 + 650) / 150 = 11. Absolute
        // quantities make it work for shorts too.
        p.average_price = (p.average_price * old_abs + price * add_abs) / (old_abs + add_abs);
        p.quantity += signed_quantity;
        p.modified_ms = now_ms;
        if (p.quantity < 0) result.short_increase = add_abs;
        return result;
    }
    // Needs the old p.quantity, so it comes before the update below. Long 100 at 10 with a sale of
    // 150 at 12: closing is 100, realized is 200 times the multiplier, and the remainder of 50
    // opens a short at 12.
    const double closing = std::min(std::abs(signed_quantity), std::abs(p.quantity));
    const double direction = p.quantity > 0 ? 1.0 : -1.0;
    result.realized = (price - p.average_price) * closing * direction * instrument.multiplier;
    const double remainder = std::abs(signed_quantity) - closing;
    p.quantity += signed_quantity;
    p.modified_ms = now_ms;
    // The tolerance matters because 0.3 - 0.1 - 0.2 in doubles is not exactly 0. After the erase,
    // p and it are dangling, so the flip works from the remainder alone.
    if (std::abs(p.quantity) <= kQuantityEpsilon || remainder > kQuantityEpsilon) {
        m_positions.erase(it);
        if (remainder > kQuantityEpsilon) {
            const double flipped = signed_quantity > 0 ? remainder : -remainder;
            if (flipped < 0) result.short_increase = remainder;
            open(account, instrument, flipped, price, now_ms);
        }
    }
    return result;
}

const Position* PositionBook::find(std::string_view account, std::string_view symbol) const {
    for (const auto& p : m_positions) {
        if (p.account == account && p.symbol == symbol) return &p;
    }
    return nullptr;
}

const Position* PositionBook::find_by_code(std::string_view account, std::string_view code) const {
    for (const auto& p : m_positions) {
        if (p.account == account && p.code == code) return &p;
    }
    return nullptr;
}

// Returns copies, which stay valid whatever later fills do to the book.
std::vector<Position> PositionBook::of_account(std::string_view account) const {
    std::vector<Position> out;
    for (const auto& p : m_positions) {
        if (p.account == account) out.push_back(p);
    }
    return out;
}

bool PositionBook::holds(std::string_view account) const {
    return std::any_of(m_positions.begin(), m_positions.end(), [&](const Position& p) { return p.account == account; });
}

// Lists each account once, in the order their positions in the symbol were opened.
std::vector<std::string> PositionBook::holders(std::string_view symbol) const {
    std::vector<std::string> out;
    for (const auto& p : m_positions) {
        if (p.symbol == symbol && std::find(out.begin(), out.end(), p.account) == out.end()) out.push_back(p.account);
    }
    return out;
}

}  // namespace ambrel::sim
