/*
 * Names a position by the first member present, its own symbol or uid before the key's
 * positionCode; only presence counts, so a present but empty text is returned as it is.
 */
#include "core/domain/position.hpp"

namespace ambrel {

std::optional<std::string> position_symbol(const Position& position) {
    if (position.symbol) return position.symbol;
    if (position.positionKey && position.positionKey->positionCode) return position.positionKey->positionCode;
    return std::nullopt;
}

std::string position_reference(const Position& position) {
    if (position.uid) return *position.uid;
    if (position.positionKey && position.positionKey->positionCode) return *position.positionKey->positionCode;
    return {};
}

}  // namespace ambrel
