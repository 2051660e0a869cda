#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel {

// Shortest decimal text that reads back to the same double, keeping ".0" on whole numbers
// (100.0, not 100). Non-finite values have no JSON form; callers decide what to write.
std::string format_double(double value);

// Appends `text` as a JSON string literal with the standard escapes.
void append_json_string(std::string& out, std::string_view text);

// A streaming JSON writer: compact, or indented by two spaces per level.
class JsonWriter {
public:
    explicit JsonWriter(bool pretty = false) : m_pretty(pretty) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);
    JsonWriter& string(const std::string& text) { return string(std::string_view(text)); }
    JsonWriter& string(const char* text) { return string(std::string_view(text)); }
    JsonWriter& number(double value);  // non-finite values are written as null
    JsonWriter& integer(std::int64_t value);
    JsonWriter& unsigned_integer(std::uint64_t value);
    JsonWriter& boolean(bool value);
    JsonWriter& null();
    // Pre-encoded JSON text, written as it is (its own white space is not re-indented).
    JsonWriter& raw(std::string_view json);

    JsonWriter& string(const std::optional<std::string>& text) { return text ? string(*text) : null(); }
    JsonWriter& number(const std::optional<double>& value) { return value ? number(*value) : null(); }
    JsonWriter& integer(const std::optional<std::int64_t>& value) { return value ? integer(*value) : null(); }
    JsonWriter& boolean(const std::optional<bool>& value) { return value ? boolean(*value) : null(); }

    // Any parsed value, written in this writer's layout.
    JsonWriter& element(simdjson::dom::element value);

    const std::string& str() const { return m_out; }
    std::string take() { return std::move(m_out); }

private:
    void before_value();
    void newline_indent();
    JsonWriter& open(char bracket);
    JsonWriter& close(char bracket);

    struct Level {
        bool empty = true;
    };
    bool m_pretty;
    bool m_after_key = false;
    std::vector<Level> m_levels;
    std::string m_out;
};

// Compact (or two-space indented) text of a parsed value.
std::string to_json(simdjson::dom::element value, bool pretty = false);

}  // namespace ambrel
