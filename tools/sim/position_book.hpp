#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sim/types.hpp"

namespace ambrel::sim {

// Net positions per account and symbol, kept at average cost. A fill that reduces a position
// realizes (fill price - average price) x closed quantity, signed by the position's direction;
// the average of what stays open does not change. A fill that crosses zero closes the old
// position and opens a new one (with a new code) at the fill price.
class PositionBook {
public:
    struct FillResult {
        double realized = 0.0;
        double short_increase = 0.0;  // how much the short side grew (what a locate must cover)
    };

    FillResult apply_fill(const std::string& account, const InstrumentSpec& instrument, double signed_quantity,
                          double price, std::int64_t now_ms);

    // A position that exists before the session starts (from the scenario).
    void seed(const std::string& account, const InstrumentSpec& instrument, double quantity, double price,
              std::int64_t now_ms);

    const Position* find(std::string_view account, std::string_view symbol) const;
    const Position* find_by_code(std::string_view account, std::string_view code) const;
    std::vector<Position> of_account(std::string_view account) const;
    bool holds(std::string_view account) const;
    // Accounts with an open position in the symbol.
    std::vector<std::string> holders(std::string_view symbol) const;

private:
    Position& open(const std::string& account, const InstrumentSpec& instrument, double quantity, double price,
                   std::int64_t now_ms);

    std::vector<Position> m_positions;  // open positions only, in the order they were opened
    std::int64_t m_next_code = 1;
};

// Quantities are doubles; anything this close to zero is flat.
inline constexpr double kQuantityEpsilon = 1e-9;

}  // namespace ambrel::sim
