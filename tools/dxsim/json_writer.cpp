#include "tools/dxsim/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace ambrel::dxsim {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    out.push_back(kHex[(unit >> 12) & 0xf]);
    out.push_back(kHex[(unit >> 8) & 0xf]);
    out.push_back(kHex[(unit >> 4) & 0xf]);
    out.push_back(kHex[unit & 0xf]);
}

// Length of the valid UTF-8 sequence at text[i] and its code point, or 0 when invalid.
std::size_t decode_utf8(std::string_view text, std::size_t i, unsigned& cp) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    unsigned min = 0;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
        cp = b0 & 0x1fu;
        min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        cp = b0 & 0x0fu;
        min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        cp = b0 & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3fu);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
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
                    if (c < 0x20 || c == 0x7f) {
                        append_u_escape(out, c);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        unsigned cp = 0;
        const std::size_t len = decode_utf8(text, i, cp);
        if (len == 0) {
            append_u_escape(out, c);  // a stray byte, kept visible as its Latin-1 character
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            const unsigned v = cp - 0x10000;
            append_u_escape(out, 0xd800 + (v >> 10));
            append_u_escape(out, 0xdc00 + (v & 0x3ff));
        } else {
            append_u_escape(out, cp);
        }
        i += len;
    }
    out.push_back('"');
}

std::string json_quote(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

std::string format_double(double number) {
    if (!std::isfinite(number)) return "null";
    // Plain decimals in the range prices and money live in (182.4, 100000.0), the shortest
    // exponent form outside it; both read back to the same double.
    std::array<char, 400> buf{};
    const double magnitude = std::abs(number);
    const bool plain = magnitude == 0.0 || (magnitude >= 1e-6 && magnitude < 1e15);
    const auto [end, ec] = plain ? std::to_chars(buf.data(), buf.data() + buf.size(), number, std::chars_format::fixed)
                                 : std::to_chars(buf.data(), buf.data() + buf.size(), number);
    std::string text(buf.data(), end);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

void JsonWriter::before_value() {
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (!m_has_items.empty()) {
        if (m_has_items.back()) m_out.push_back(',');
        m_has_items.back() = true;
    }
}

JsonWriter& JsonWriter::begin_object() {
    before_value();
    m_out.push_back('{');
    m_has_items.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    m_out.push_back('}');
    m_has_items.pop_back();
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    m_out.push_back('[');
    m_has_items.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    m_out.push_back(']');
    m_has_items.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    before_value();
    append_json_string(m_out, name);
    m_out.push_back(':');
    m_after_key = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
    before_value();
    append_json_string(m_out, text);
    return *this;
}

JsonWriter& JsonWriter::value(double number) {
    before_value();
    m_out += format_double(number);
    return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
    before_value();
    std::array<char, 24> buf{};
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), number);
    m_out.append(buf.data(), end);
    return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
    before_value();
    m_out += flag ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    m_out += "null";
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
    before_value();
    m_out += json;
    return *this;
}

}  // namespace ambrel::dxsim
