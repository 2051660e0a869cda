#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/sim/rng.hpp"
#include "tools/sim/types.hpp"

namespace ambrel::sim {

// What one market step or quote change did to one symbol.
struct MarketUpdate {
    std::string symbol;
    bool quote_changed = false;
    bool summary_changed = false;  // day high or low moved
    std::optional<double> trade_price;
    double trade_size = 0.0;
};

// A seeded random walk per symbol: the mid moves by a normally distributed log return each
// step, the spread stays fixed, and a trade prints at the bid or the ask with a set probability.
class Market {
public:
    Market(std::uint64_t seed, double trade_probability);

    void add(const InstrumentSpec& definition, std::int64_t now_ms);
    const Quote* quote(std::string_view symbol) const;

    // One step for every symbol, in the order they were added.
    std::vector<MarketUpdate> step(std::int64_t now_ms);

    // Puts the book at the given prices (a test or an operator moving the market by hand).
    std::optional<MarketUpdate> set(std::string_view symbol, double bid, double ask, std::optional<double> last,
                                    std::int64_t now_ms);

    // Rounds a price to the instrument's tick and precision.
    static double round_price(const InstrumentSpec& definition, double price);

private:
    struct Book {
        InstrumentSpec definition;
        double mid = 0.0;
        Quote quote;
    };

    void place_around_mid(Book& book);
    MarketUpdate print_trade(Book& book, double price, double size, std::int64_t now_ms);

    std::vector<Book> m_books;
    std::unordered_map<std::string, std::size_t> m_index;
    Rng m_rng;
    double m_trade_probability;
};

}  // namespace ambrel::sim
