/*
 * Checks which symbol and which reference a position goes by when some of its optional fields are
 * absent. Each lookup prefers its own field and then takes the code from the position key. With no
 * code either, the symbol is nullopt but the reference is an empty string.
 */
#include "core/domain/position.hpp"

#include <gtest/gtest.h>

namespace ambrel {
namespace {

Position make(std::optional<std::string> symbol, std::optional<std::string> uid, std::optional<std::string> code) {
    Position p;
    p.symbol = std::move(symbol);
    p.uid = std::move(uid);
    // Without a code, positionKey stays as default-constructed, which is a different state from a
    // key that lacks its code.
    if (code) p.positionKey = PositionKey{std::nullopt, std::move(code)};
    return p;
}

struct NamingCase {
    const char* what;
    Position position;
    std::optional<std::string> symbol;
    std::string reference;
};

// DXtrade leaves the symbol or the uid out of some positions; the positionCode stands in.
TEST(PositionNaming, SymbolAndReferenceFallBackToThePositionCode) {
    const NamingCase cases[] = {
        {"everything present", make("AAPL", "U1", "C1"), "AAPL", "U1"},
        {"no symbol", make(std::nullopt, "U1", "C1"), "C1", "U1"},
        {"no uid", make("AAPL", std::nullopt, "C1"), "AAPL", "C1"},
        {"only the code", make(std::nullopt, std::nullopt, "C1"), "C1", "C1"},
        {"an empty symbol is still the symbol", make("", "U1", "C1"), "", "U1"},
        {"a key without a code",
         [] {
             // make() cannot build a key without a code, so this row sets one by hand. The "42" in
             // the key's other field must not stand in for the code.
             Position p = make(std::nullopt, std::nullopt, std::nullopt);
             p.positionKey = PositionKey{"42", std::nullopt};
             return p;
         }(),
         std::nullopt, ""},
        {"nothing", Position{}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(position_symbol(c.position), c.symbol);
        EXPECT_EQ(position_reference(c.position), c.reference);
    }
}

}  // namespace
}  // namespace ambrel
