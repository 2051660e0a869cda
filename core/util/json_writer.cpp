/*
 * Builds JSON text by appending to one string, with no document tree in between. Each value passes
 * through before_value(), which uses the stack of open levels and the after-key flag to decide on
 * a comma and a line break. open() and close() push and pop those levels, so calls must be nested
 * like the JSON itself, with key() before each member's value. element() drives the same calls
 * recursively for a parsed value, and to_json() wraps that in a temporary writer.
 */
#include "core/util/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace ambrel {

std::string format_double(double value) {
    std::array<char, 32> buf{};
    // The shortest form of a double takes at most 24 characters, so the buffer cannot overflow.
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    std::string s(buf.data(), end);
    // 100 is produced as "100" and gains ".0", while "1e+100" already reads as floating point. The
    // finite test keeps the suffix off "inf" and "nan".
    if (std::isfinite(value) && s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Indents by the current depth, so open() and close() must update the level stack at the right
// moment around this call.
void JsonWriter::newline_indent() {
    m_out += '\n';
    m_out.append(m_levels.size() * 2, ' ');
}

void JsonWriter::before_value() {
    // key() has already written the separator for this member, so its value follows the colon
    // directly. The flag serves one value and is then cleared.
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (m_levels.empty()) return;
    // Only the second and later entries of a level get a comma: for [1,2] the first call clears
    // `empty`, and the second sees that and writes it.
    if (!m_levels.back().empty) m_out += ',';
    m_levels.back().empty = false;
    if (m_pretty) newline_indent();
}

JsonWriter& JsonWriter::open(char bracket) {
    // Runs before the push because the comma belongs to the enclosing level, not to the one being
    // opened.
    before_value();
    m_out += bracket;
    m_levels.push_back({});
    return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
    // Read before the pop discards it. The pop then comes before the line break, so the bracket
    // lines up with the outer level; an empty container stays on one line as `{}` or `[]`.
    const bool was_empty = m_levels.empty() || m_levels.back().empty;
    if (!m_levels.empty()) m_levels.pop_back();
    if (m_pretty && !was_empty) newline_indent();
    m_out += bracket;
    return *this;
}

JsonWriter& JsonWriter::begin_object() { return open('{'); }
JsonWriter& JsonWriter::end_object() { return close('}'); }
JsonWriter& JsonWriter::begin_array() { return open('['); }
JsonWriter& JsonWriter::end_array() { return close(']'); }

JsonWriter& JsonWriter::key(std::string_view name) {
    // A key takes the member's comma and indentation, and its value then adds neither.
    before_value();
    append_json_string(m_out, name);
    m_out += m_pretty ? ": " : ":";
    m_after_key = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    before_value();
    append_json_string(m_out, text);
    return *this;
}

JsonWriter& JsonWriter::number(double value) {
    // Must precede before_value(), because null() calls it too and a second call would write an
    // extra comma.
    if (!std::isfinite(value)) return null();
    before_value();
    m_out += format_double(value);
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
    before_value();
    // Enough for the longest case, the 20 characters of -9223372036854775808.
    std::array<char, 24> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    m_out.append(buf.data(), end);
    return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t value) {
    before_value();
    std::array<char, 24> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    m_out.append(buf.data(), end);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    before_value();
    m_out += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    m_out += "null";
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
    // The text counts as one value for commas and is not checked, so it must be exactly one
    // complete JSON value.
    before_value();
    m_out += json;
    return *this;
}

// Recurses once per nesting level.
JsonWriter& JsonWriter::element(simdjson::dom::element value) {
    using simdjson::dom::element_type;
    switch (value.type()) {
        case element_type::OBJECT:
            begin_object();
            for (auto field : simdjson::dom::object(value)) {
                key(field.key);
                element(field.value);
            }
            return end_object();
        case element_type::ARRAY:
            begin_array();
            for (auto item : simdjson::dom::array(value)) element(item);
            return end_array();
        case element_type::INT64:
            return integer(int64_t(value));
        case element_type::UINT64:
            return unsigned_integer(uint64_t(value));
        case element_type::DOUBLE:
            return number(double(value));
        case element_type::STRING:
            return string(std::string_view(value));
        case element_type::BOOL:
            return boolean(bool(value));
        case element_type::NULL_VALUE:
            return null();
    }
    return *this;
}

std::string to_json(simdjson::dom::element value, bool pretty) {
    JsonWriter w(pretty);
    w.element(value);
    return w.take();
}

}  // namespace ambrel
