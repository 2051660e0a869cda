#pragma once

// Strict readers for members of parsed JSON objects. Every reader follows the same rules:
// a missing key or null gives no value, and a value of another type records one failure
// that names the member (the first failure wins and ends decoding).

#include <simdjson.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::json {

using simdjson::dom::element;

// "a string", "an integer", ... for failure messages.
std::string_view type_phrase(element value);

// Text of a number or other non-string value: integers without a fraction, doubles in
// their shortest form, anything else as compact JSON.
std::string scalar_text(element value);

class Fields {
public:
    explicit Fields(std::string prefix = {}) : m_prefix(std::move(prefix)) {}

    const std::optional<std::string>& error() const { return m_error; }
    void set_error(std::string message) {
        if (!m_error) m_error = std::move(message);
    }
    void fail(std::string_view key, std::string_view expected, element value);
    const std::string& prefix() const { return m_prefix; }

    void text(std::string_view key, element v, std::optional<std::string>& out);
    void text_or_number(element v, std::optional<std::string>& out);
    void number(std::string_view key, element v, std::optional<double>& out);
    void number_or_none(element v, std::optional<double>& out);
    void integer(std::string_view key, element v, std::optional<std::int64_t>& out);
    void int32(std::string_view key, element v, std::optional<std::int32_t>& out);
    void flag(std::string_view key, element v, std::optional<bool>& out);
    void compact(element v, std::optional<std::string>& out);
    void text_list(std::string_view key, element v, std::optional<std::vector<std::string>>& out);

private:
    std::string m_prefix;
    std::optional<std::string> m_error;
};

// Decodes one JSON object member by member with `each(fields, out, key, value)`.
// `what` names the record in the failure for a value that is not an object.
template <class T, class Each>
std::expected<T, std::string> decode_object(element value, const std::string& path, std::string_view what,
                                            Each&& each) {
    if (!value.is_object()) {
        return std::unexpected(std::string("invalid type for ") +
                               (path.empty() ? std::string(what) : "member `" + path + "`") +
                               ": expected an object, found " + std::string(type_phrase(value)));
    }
    T out{};
    Fields f(path.empty() ? std::string() : path + ".");
    for (auto field : simdjson::dom::object(value)) {
        each(f, out, field.key, field.value);
        if (f.error()) return std::unexpected(*f.error());
    }
    return out;
}

// Decodes a JSON array element by element with `decode(element, path)`; one failing
// element fails the whole list.
template <class T, class Decode>
std::expected<std::vector<T>, std::string> decode_array(element value, const std::string& path, Decode&& decode) {
    if (!value.is_array()) {
        return std::unexpected("invalid type for " +
                               (path.empty() ? std::string("the body") : "member `" + path + "`") +
                               ": expected an array, found " + std::string(type_phrase(value)));
    }
    std::vector<T> out;
    std::size_t i = 0;
    for (element item : simdjson::dom::array(value)) {
        auto r = decode(item, path + "[" + std::to_string(i++) + "]");
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace ambrel::json
