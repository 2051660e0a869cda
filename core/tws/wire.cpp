/*
 * Converts between a byte stream and messages made of NUL-terminated text fields inside
 * length-prefixed frames. Incoming bytes enter through FrameReader::feed, leave next() as whole
 * payloads, and are cut by split_fields for a FieldReader to read in order. Outgoing values go
 * through FieldWriter::add and finish(), and frame() then puts the length in front. Both field
 * classes remember the first fault and carry on, so a caller can handle a whole message and check
 * once. The views from split_fields point into the payload, which must outlive them.
 */
#include "core/tws/wire.hpp"

#include <array>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace ambrel::tws {

namespace {

// Tab, carriage return and line feed pass too. NUL is refused, which matters most: inside a text
// it would end the field early and shift all that follow.
bool printable_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if ((c < 32 || c > 126) && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

// Expects a code up to 0x10FFFF that is no surrogate, which decode_unicode_escapes ensures.
// 0x20AC, for example, becomes the three bytes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// The code unit of a "\uXXXX" escape starting at `pos`, if one is there.
std::optional<std::uint32_t> escape_at(std::string_view text, std::size_t pos) {
    if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
    std::uint32_t unit = 0;
    auto [end, ec] = std::from_chars(text.data() + pos + 2, text.data() + pos + 6, unit, 16);
    if (ec != std::errc() || end != text.data() + pos + 6) return std::nullopt;
    return unit;
}

}  // namespace

void FrameReader::feed(std::string_view bytes) {
    // Drop consumed bytes before growing, so a long session does not keep its history.
    if (m_offset > 0 && m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    } else if (m_offset > 65536) {
        // Erasing moves the unread tail to the front, so it waits for more than 64 KiB of consumed
        // bytes instead of running on every call.
        m_buffer.erase(0, m_offset);
        m_offset = 0;
    }
    m_buffer.append(bytes);
}

Result<std::optional<std::string>> FrameReader::next() {
    // An empty optional inside a success means "feed more bytes", as distinct from the error
    // below.
    if (pending() < 4) return std::optional<std::string>();
    // The step through unsigned char matters: a negative char would sign-extend and overwrite the
    // higher bytes of the length.
    auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(m_buffer[m_offset + i]));
    };
    const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    // Checked before waiting for the payload, or a corrupt prefix could keep the buffer growing
    // towards 4 GiB. The offset stays put, so later calls report the same error.
    if (length > max_frame_length) {
        return std::unexpected(Error::io(fmt::format("Bad message length {} (limit {})", length, max_frame_length)));
    }
    // The prefix is not consumed yet, so the next call reads it again. pending() is at least 4
    // here, so the subtraction cannot wrap.
    if (pending() - 4 < length) return std::optional<std::string>();
    // Copied out, because a later feed() may move or erase the buffer.
    std::string payload = m_buffer.substr(m_offset + 4, length);
    m_offset += 4 + length;
    return std::optional<std::string>(std::move(payload));
}

std::string frame(std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out.reserve(4 + payload.size());
    // Most significant byte first: a payload of 300 bytes gets the prefix 00 00 01 2C.
    out.push_back(static_cast<char>(length >> 24));
    out.push_back(static_cast<char>(length >> 16 & 0xFF));
    out.push_back(static_cast<char>(length >> 8 & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
    out.append(payload);
    return out;
}

std::vector<std::string_view> split_fields(std::string_view payload) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start < payload.size()) {
        const std::size_t nul = payload.find('\0', start);
        if (nul == std::string_view::npos) {
            fields.push_back(payload.substr(start));
            break;
        }
        // Two NULs in a row give an empty field, which must be kept because fields are known by
        // position alone.
        fields.push_back(payload.substr(start, nul - start));
        start = nul + 1;
    }
    return fields;
}

std::optional<std::string> format_double(double value) {
    if (std::isnan(value)) return std::nullopt;
    if (std::isinf(value)) return std::string(value > 0 ? "Infinity" : "-Infinity");
    // DBL_MAX in fixed form is 309 digits; every finite double fits in this buffer.
    std::array<char, 400> buffer{};
    // Fixed form without a precision gives the shortest digits that read back as the same double.
    // Tiny values need the most room: 5e-324 takes 326 characters.
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (ec != std::errc()) return std::nullopt;
    return std::string(buffer.data(), end);
}

FieldWriter& FieldWriter::add(std::string_view text) {
    // A bad text is still appended and counted, so the numbers of later fields stay right. The
    // index in the message counts from 0.
    if (!m_fault && (!printable_ascii(text))) {
        m_fault = fmt::format("Invalid symbol in string: field {} holds a character outside printable ASCII", m_count);
    }
    m_payload.append(text);
    m_payload.push_back('\0');
    ++m_count;
    return *this;
}

FieldWriter& FieldWriter::add(int value) { return add(static_cast<long long>(value)); }

FieldWriter& FieldWriter::add(long long value) {
    std::array<char, 24> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return add(std::string_view(buffer.data(), end));
}

FieldWriter& FieldWriter::add(bool value) { return add(std::string_view(value ? "1" : "0")); }

FieldWriter& FieldWriter::add(double value) {
    auto text = format_double(value);
    if (!text) {
        if (!m_fault) m_fault = fmt::format("field {} is not a number", m_count);
        // Keeps the field's place; finish() refuses the payload anyway.
        return add_empty();
    }
    return add(std::string_view(*text));
}

FieldWriter& FieldWriter::add(std::optional<int> value) { return value ? add(*value) : add_empty(); }

FieldWriter& FieldWriter::add(std::optional<double> value) { return value ? add(*value) : add_empty(); }

// Callable only on an rvalue, since the payload is moved out and the writer is spent.
Result<std::string> FieldWriter::finish() && {
    if (m_fault) return std::unexpected(Error::io(*m_fault));
    return std::move(m_payload);
}

std::optional<long long> parse_int(std::string_view text) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text. from_chars skips no leading spaces and takes no plus
    // sign, so "12a", " 5" and "+5" all give nothing.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<double> parse_double(std::string_view text) {
    if (text == "Infinity") return HUGE_VAL;
    if (text == "-Infinity") return -HUGE_VAL;
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    // Java writes only the three spellings above for what is not a finite number; from_chars
    // would also take "nan", "inf" and "infinity" in any case, which no TWS sends.
    if (text.find_first_of("nNiI") != std::string_view::npos) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::string decode_unicode_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto unit = escape_at(text, pos);
        if (!unit) {
            // Anything that is not a full escape is copied byte by byte, so malformed escapes and
            // text already in UTF-8 pass unchanged.
            out.push_back(text[pos++]);
            continue;
        }
        pos += 6;
        std::uint32_t code = *unit;
        if (code >= 0xD800 && code <= 0xDBFF) {
            // A high surrogate pairs with the escape that follows it; alone it is no character.
            auto low = escape_at(text, pos);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                // Each surrogate carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                pos += 6;
            } else {
                // U+FFFD is the replacement character. pos stays after the lone surrogate, so an
                // escape that follows is decoded in its own right.
                code = 0xFFFD;
            }
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        append_utf8(out, code);
    }
    return out;
}

// After a failure nothing more is consumed, so every later read yields its default and consumed()
// stays near the trouble spot.
std::optional<std::string_view> FieldReader::take() {
    if (m_failed) return std::nullopt;
    if (m_index >= m_fields.size()) {
        fail(fmt::format("message ends after {} fields", m_fields.size()));
        return std::nullopt;
    }
    return m_fields[m_index++];
}

void FieldReader::fail(std::string why) {
    // The first fault is kept, as later ones may only follow from it.
    if (m_failed) return;
    m_failed = true;
    m_fault = std::move(why);
}

std::string FieldReader::str() {
    auto field = take();
    return field ? std::string(*field) : std::string();
}

std::string FieldReader::unescaped() {
    auto field = take();
    return field ? decode_unicode_escapes(*field) : std::string();
}

long long FieldReader::int64() {
    auto field = take();
    if (!field || field->empty()) return 0;
    auto value = parse_int(*field);
    if (!value) {
        // take() has already stepped past the field, hence the minus one.
        fail(fmt::format("field {} is not an integer: \"{}\"", m_index - 1, *field));
        return 0;
    }
    return *value;
}

int FieldReader::int32() {
    // Saved before the read moves the index. If int64() fails it returns 0, which passes the range
    // check and leaves its own fault in place.
    const std::size_t index = m_index;
    const long long value = int64();
    if (value < INT_MIN || value > INT_MAX) {
        fail(fmt::format("field {} is out of range", index));
        return 0;
    }
    return static_cast<int>(value);
}

std::optional<int> FieldReader::opt_int32() {
    // Looked at before the read, because int32() returns 0 for an empty field and for "0" alike.
    const bool empty = !m_failed && m_index < m_fields.size() && m_fields[m_index].empty();
    const int value = int32();
    if (empty || value == INT_MAX) return std::nullopt;
    return value;
}

// Any nonzero integer is true and an empty field is false, while a word such as "true" fails the
// reader.
bool FieldReader::boolean() { return int64() != 0; }

double FieldReader::dbl() {
    auto field = take();
    if (!field || field->empty()) return 0;
    auto value = parse_double(*field);
    if (!value) {
        fail(fmt::format("field {} is not a number: \"{}\"", m_index - 1, *field));
        return 0;
    }
    return *value;
}

std::optional<double> FieldReader::opt_double() {
    const bool empty = !m_failed && m_index < m_fields.size() && m_fields[m_index].empty();
    const double value = dbl();
    // Exact comparison works because parsing rounds to the nearest double, so the usual text of
    // DBL_MAX gives back that very value.
    if (empty || value == DBL_MAX) return std::nullopt;
    return value;
}

std::optional<double> FieldReader::decimal() {
    auto value = opt_double();
    // A double cannot hold 9223372036854775807, but the literal and the parsed text both round to
    // 2^63 and so compare equal.
    if (value && (*value == 2147483647.0 || *value == 9223372036854775807.0)) return std::nullopt;
    return value;
}

void FieldReader::skip(std::size_t count) {
    // Goes through take(), so skipping past the last field fails the reader just as reading there
    // would.
    for (std::size_t i = 0; i < count; ++i) take();
}

}  // namespace ambrel::tws
