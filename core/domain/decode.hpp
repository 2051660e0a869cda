#pragma once

// The JSON decoders of the domain records, kept apart from the records themselves so that only
// the code that parses platform JSON pulls in simdjson.

#include <simdjson.h>

#include <optional>
#include <string>

#include "core/domain/error.hpp"
#include "core/domain/types.hpp"

namespace ambrel {

// ---- JSON decoders -----------------------------------------------------------------------
// A decoding failure is an Error of kind Json naming the offending member; it fails the
// whole record.

Result<Order> decode_order(simdjson::dom::element value);
Result<OrderLeg> decode_order_leg(simdjson::dom::element value);
Result<Position> decode_position(simdjson::dom::element value);
Result<PositionKey> decode_position_key(simdjson::dom::element value);
Result<Instrument> decode_instrument(simdjson::dom::element value);
Result<AccountMetrics> decode_account_metrics(simdjson::dom::element value);

// Text-or-number members: a string as it is, a number as its decimal text, any other
// non-null value as its compact JSON text; null gives no value.
std::optional<std::string> string_or_number(simdjson::dom::element value);

// Number-or-none members: a number as a double; null and every other type give no value.
std::optional<double> nan_as_none(simdjson::dom::element value);

}  // namespace ambrel
