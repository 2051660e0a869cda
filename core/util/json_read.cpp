/*
 * Turns simdjson values into optional C++ values and words the failure when a type does not fit.
 * The strict readers clear the output on null, assign it on a match, and otherwise call fail(),
 * which stores a message in the Fields object. decode_object looks at that error after each member
 * and stops there, so a reader need not report failure itself. The lenient readers take no key
 * because they never fail.
 */
#include "core/util/json_read.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/util/json_writer.hpp"

namespace ambrel::json {

using simdjson::dom::element_type;

std::string_view type_phrase(element value) {
    switch (value.type()) {
        case element_type::OBJECT:
            return "an object";
        case element_type::ARRAY:
            return "an array";
        case element_type::INT64:
            return "an integer";
        // simdjson gives this type only to integers above the signed 64-bit maximum, so it is what
        // integer() meets when a number is too large.
        case element_type::UINT64:
            return "an integer beyond the signed 64-bit range";
        case element_type::DOUBLE:
            return "a fraction";
        case element_type::STRING:
            return "a string";
        case element_type::BOOL:
            return "a boolean";
        case element_type::NULL_VALUE:
            return "null";
    }
    return "a value";
}

std::string scalar_text(element value) {
    switch (value.type()) {
        case element_type::STRING:
            // The string's own characters, without quotes or escapes, unlike the to_json fallback
            // below.
            return std::string(std::string_view(value));
        case element_type::INT64:
            return std::to_string(int64_t(value));
        case element_type::UINT64:
            return std::to_string(uint64_t(value));
        case element_type::DOUBLE:
            return format_double(double(value));
        default:
            return to_json(value);
    }
}

// The prefix already ends in a dot when there is one, so prefix `user.` and key `age` name the
// member `user.age`. set_error() keeps an earlier message if one is stored.
void Fields::fail(std::string_view key, std::string_view expected, element value) {
    set_error(fmt::format("invalid type for member `{}{}`: expected {}, found {}", m_prefix, key, expected,
                          type_phrase(value)));
}

// On a wrong type `out` keeps whatever it held before; only null clears it. The other strict
// readers behave the same way.
void Fields::text(std::string_view key, element v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
    } else if (v.is_string()) {
        out = std::string(std::string_view(v));
    } else {
        fail(key, "a string", v);
    }
}

// Accepts every type: 12 becomes "12", true becomes "true", and an array becomes its compact JSON.
void Fields::text_or_number(element v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
    } else {
        out = scalar_text(v);
    }
}

void Fields::number(std::string_view key, element v, std::optional<double>& out) {
    if (v.is_null()) {
        out.reset();
    } else if (v.is_number()) {
        // The type is known to be numeric here, so the clearing default of number_or_none() cannot
        // be reached from this call.
        number_or_none(v, out);
    } else {
        fail(key, "a number", v);
    }
}

void Fields::number_or_none(element v, std::optional<double>& out) {
    switch (v.type()) {
        case element_type::INT64:
            // Integers beyond 2^53 in magnitude may be rounded, since a double cannot hold all of
            // them.
            out = static_cast<double>(int64_t(v));
            break;
        case element_type::UINT64:
            out = static_cast<double>(uint64_t(v));
            break;
        case element_type::DOUBLE:
            out = double(v);
            break;
        default:
            out.reset();
    }
}

// The stored type decides, not the numeric value: 5.0 is parsed as a double and is refused,
// although it is whole.
void Fields::integer(std::string_view key, element v, std::optional<std::int64_t>& out) {
    if (v.is_null()) {
        out.reset();
    } else if (v.type() == element_type::INT64) {
        out = int64_t(v);
    } else {
        fail(key, "a signed 64-bit integer", v);
    }
}

void Fields::int32(std::string_view key, element v, std::optional<std::int32_t>& out) {
    if (v.is_null()) {
        out.reset();
        return;
    }
    if (v.type() == element_type::INT64) {
        const std::int64_t i = int64_t(v);
        // The range is tested on the 64-bit value, before narrowing could change it. 2147483648 is
        // one too large and falls through to the failure below.
        if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max()) {
            out = static_cast<std::int32_t>(i);
            return;
        }
    }
    fail(key, "a 32-bit integer", v);
}

void Fields::flag(std::string_view key, element v, std::optional<bool>& out) {
    if (v.is_null()) {
        out.reset();
    } else if (v.is_bool()) {
        out = bool(v);
    } else {
        fail(key, "a boolean", v);
    }
}

void Fields::compact(element v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
    } else {
        out = to_json(v);
    }
}

void Fields::text_list(std::string_view key, element v, std::optional<std::vector<std::string>>& out) {
    if (v.is_null()) {
        out.reset();
        return;
    }
    if (!v.is_array()) {
        fail(key, "an array of strings", v);
        return;
    }
    // Collected aside so that a bad element leaves `out` untouched instead of half filled.
    std::vector<std::string> items;
    for (element item : simdjson::dom::array(v)) {
        if (!item.is_string()) {
            // Every earlier element was appended, so the size equals the index of this one: ["a",
            // 5] under `tags` fails at `tags[1]`.
            fail(fmt::format("{}[{}]", key, items.size()), "a string", item);
            return;
        }
        items.emplace_back(std::string_view(item));
    }
    out = std::move(items);
}

}  // namespace ambrel::json
