/*
 * Reads typed members out of a parsed JSON object with three outcomes: a value, an empty optional
 * when the member is missing or null, or an error text when its type is wrong. The accessors all
 * go through lookup first and build their errors with wrong. Callers must test the outer result
 * before they look at the optional inside. Elements stay usable only while the Reader lives and
 * until its next parse.
 */
#include "tools/dxsim/json_read.hpp"

namespace ambrel::dxsim::json {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The member, or none when it is missing or null.
std::optional<element> lookup(simdjson::dom::object object, std::string_view key) {
    element e;
    if (object.at_key(key).get(e) != simdjson::SUCCESS) return std::nullopt;
    if (e.type() == element_type::NULL_VALUE) return std::nullopt;
    return e;
}

// An std::unexpected converts to the result type of each accessor, so one helper serves them all.
// For "count" the text reads "count must be an integer".
std::unexpected<std::string> wrong(std::string_view key, std::string_view expected) {
    return std::unexpected(std::string(key) + " must be " + std::string(expected));
}

}  // namespace

std::expected<simdjson::dom::element, std::string> Reader::parse(std::string_view text) {
    element root;
    // The last argument has simdjson copy the text into a padded buffer of its own. It reads in
    // blocks that can run past the end, and a string_view promises no room there.
    const auto error = m_parser.parse(text.data(), text.size(), true).get(root);
    if (error != simdjson::SUCCESS)
        return std::unexpected(std::string("malformed JSON: ") + simdjson::error_message(error));
    return root;
}

Field<std::string> text(simdjson::dom::object object, std::string_view key) {
    const auto e = lookup(object, key);
    // A success that holds nothing: absence is no error here, and the caller decides whether the
    // member is required.
    if (!e) return std::optional<std::string>{};
    std::string_view v;
    if (e->get(v) != simdjson::SUCCESS) return wrong(key, "a string");
    // Copied so that the string outlives the parsed document.
    return std::optional<std::string>(std::string(v));
}

Field<double> number(simdjson::dom::object object, std::string_view key) {
    const auto e = lookup(object, key);
    if (!e) return std::optional<double>{};
    const auto t = e->type();
    // All three number kinds are taken, so 5 reads as 5.0. Integers beyond 2^53 may be rounded by
    // the conversion.
    if (t != element_type::DOUBLE && t != element_type::INT64 && t != element_type::UINT64) {
        return wrong(key, "a number");
    }
    double v = 0.0;
    if (e->get(v) != simdjson::SUCCESS) return wrong(key, "a number");
    return std::optional<double>(v);
}

Field<std::int64_t> integer(simdjson::dom::object object, std::string_view key) {
    const auto e = lookup(object, key);
    if (!e) return std::optional<std::int64_t>{};
    // 1.0 is refused because it parses as a double, and 9223372036854775808 because it exceeds the
    // signed range and parses as unsigned.
    if (e->type() != element_type::INT64) return wrong(key, "an integer");
    std::int64_t v = 0;
    if (e->get(v) != simdjson::SUCCESS) return wrong(key, "an integer");
    return std::optional<std::int64_t>(v);
}

Field<bool> flag(simdjson::dom::object object, std::string_view key) {
    const auto e = lookup(object, key);
    if (!e) return std::optional<bool>{};
    bool v = false;
    // There is no conversion: 0, 1 and "true" are errors.
    if (e->get(v) != simdjson::SUCCESS) return wrong(key, "true or false");
    return std::optional<bool>(v);
}

Field<std::vector<std::string>> texts(simdjson::dom::object object, std::string_view key) {
    const auto e = lookup(object, key);
    if (!e) return std::optional<std::vector<std::string>>{};
    simdjson::dom::array a;
    if (e->get(a) != simdjson::SUCCESS) return wrong(key, "an array of strings");
    std::vector<std::string> out;
    for (const element item : a) {
        std::string_view v;
        // One item that is not a string, null included, fails the whole list. An empty array is a
        // present, empty list, unlike a missing member.
        if (item.get(v) != simdjson::SUCCESS) return wrong(key, "an array of strings");
        out.emplace_back(v);
    }
    return std::optional<std::vector<std::string>>(std::move(out));
}

Field<simdjson::dom::object> object(simdjson::dom::object parent, std::string_view key) {
    const auto e = lookup(parent, key);
    if (!e) return std::optional<simdjson::dom::object>{};
    simdjson::dom::object v;
    if (e->get(v) != simdjson::SUCCESS) return wrong(key, "an object");
    // This is a handle into the parsed document, not a copy, so it is bound to the Reader's
    // lifetime.
    return std::optional<simdjson::dom::object>(v);
}

Field<simdjson::dom::array> array(simdjson::dom::object parent, std::string_view key) {
    const auto e = lookup(parent, key);
    if (!e) return std::optional<simdjson::dom::array>{};
    simdjson::dom::array v;
    if (e->get(v) != simdjson::SUCCESS) return wrong(key, "an array");
    // The items are not checked; the caller tests each one, as parse_fault_plan_json does for its
    // http list.
    return std::optional<simdjson::dom::array>(v);
}

}  // namespace ambrel::dxsim::json
