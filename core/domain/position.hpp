#pragma once

// How a position is named when a platform leaves members out: DXtrade positions may come
// without a symbol or a uid, and then only their position key's positionCode names them.

#include <optional>
#include <string>

#include "core/domain/types.hpp"

namespace ambrel {

// The position's symbol, else the positionCode of its key; no value when neither is present.
std::optional<std::string> position_symbol(const Position& position);

// What a close request names: the position's uid, else its positionCode, else empty text.
std::string position_reference(const Position& position);

}  // namespace ambrel
