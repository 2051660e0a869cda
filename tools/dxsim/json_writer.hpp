#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::dxsim {

// A compact JSON emitter. Everything it writes is ASCII: characters outside it are written as
// \u escapes (bytes that are not UTF-8 as \u00XX), so the length of a message in bytes is also
// its length in characters, which is what the push channel's length prefixes count.
class JsonWriter {
public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text);
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
    // A double always reads back as a fraction: whole values keep ".0"; non-finite ones are null.
    JsonWriter& value(double number);
    JsonWriter& value(std::int64_t number);
    JsonWriter& value(int number) { return value(static_cast<std::int64_t>(number)); }
    JsonWriter& value(bool flag);
    JsonWriter& null();
    // A value that is already JSON text.
    JsonWriter& raw(std::string_view json);

    template <class T>
    JsonWriter& member(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }

    const std::string& str() const { return m_out; }
    std::string take() { return std::move(m_out); }

private:
    void before_value();

    std::string m_out;
    std::vector<bool> m_has_items;  // per open container: has it an item already
    bool m_after_key = false;
};

// The text as a quoted JSON string.
std::string json_quote(std::string_view text);
void append_json_string(std::string& out, std::string_view text);
std::string format_double(double number);

}  // namespace ambrel::dxsim
