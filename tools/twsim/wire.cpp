/*
 * Builds and takes apart the wire format and converts numbers to and from text. A frame is a
 * four-byte length followed by fields that each end in a NUL. FrameReader cuts payloads out of the
 * byte stream, split_fields separates their fields, and encode_frame does the reverse. The parsers
 * accept a text only if all of it is a number; the two _field variants build on them and add the
 * notion of an unset value.
 */
#include "tools/twsim/wire.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace ambrel::twsim {

namespace {

// High byte first: 300 is written as 00 00 01 2C.
void put_length(std::string& out, std::size_t n) {
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
}

bool is_dbl_max(double v) { return v == DBL_MAX; }

}  // namespace

// The length counts one NUL per field but not its own four bytes, so {"8", "1"} has length 4. A
// field must not contain a NUL, or it reads back as two.
std::string encode_frame(const Fields& fields) {
    std::size_t n = 0;
    for (const auto& f : fields) n += f.size() + 1;
    std::string out;
    out.reserve(n + 4);
    put_length(out, n);
    for (const auto& f : fields) {
        out += f;
        out.push_back('\0');
    }
    return out;
}

// Adds no NUL and checks nothing, so the payload may be one that split_fields rejects.
std::string encode_raw_frame(std::string_view payload) {
    std::string out;
    put_length(out, payload.size());
    out += payload;
    return out;
}

// Two NULs in a row give an empty field. A last field without its NUL fails the whole payload,
// while an empty payload gives an empty list, which decode_request reports.
std::optional<Fields> split_fields(std::string_view payload) {
    Fields out;
    std::size_t start = 0;
    while (start < payload.size()) {
        const auto nul = payload.find('\0', start);
        if (nul == std::string_view::npos) return std::nullopt;
        out.emplace_back(payload.substr(start, nul - start));
        start = nul + 1;
    }
    return out;
}

// Nothing is consumed and payload is left alone unless the result is Frame, so the call can be
// repeated after more bytes arrive. TooLong is therefore returned again on each later call.
FrameReader::Status FrameReader::next(std::string& payload) {
    if (buffered() < 4) return Status::NeedMore;
    // Read as unsigned, since a plain char of 0x80 or more could turn negative and spoil the
    // length.
    const auto* p = reinterpret_cast<const unsigned char*>(m_buffer.data() + m_start);
    const std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    // Checked before waiting for the body, so an absurd length fails at once instead of filling
    // the buffer.
    if (n > kMaxFrameLength) return Status::TooLong;
    if (buffered() < 4 + n) return Status::NeedMore;
    payload.assign(m_buffer, m_start + 4, n);
    m_start += 4 + n;
    // Frames are consumed by moving m_start. Used bytes are erased only when the buffer is empty
    // or more than 64 KiB are spent, which avoids shifting the rest for each small frame.
    if (m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = 0;
    } else if (m_start > 65536) {
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    return Status::Frame;
}

// For bytes without a length in front. On false nothing is consumed.
bool FrameReader::take_raw(std::size_t n, std::string& out) {
    if (buffered() < n) return false;
    out.assign(m_buffer, m_start, n);
    m_start += n;
    return true;
}

// NaN, the infinities and zero are handled first, because the digit layout below does not fit
// them.
std::string java_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits in scientific form, then laid out the way Java does: plain
    // for 1e-3 <= |x| < 1e7, "d.dddE±n" otherwise, always with a digit after the point.
    char buf[64];
    // 1234.5 gives "1.2345e+03", hence digits "12345" and exponent 3. The first four digits go
    // before the point: "1234.5".
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto e = sci.find('e');
    int exponent = std::atoi(sci.c_str() + e + 1);
    std::string digits;
    for (std::size_t i = 0; i < e; ++i) {
        if (sci[i] != '.') digits.push_back(sci[i]);
    }
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e-3 && magnitude < 1e7) {
        std::string out;
        if (exponent >= 0) {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                // 100 has the single digit "1" and int_len 3, so two zeros are added: "100.0".
                out = digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out = digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        } else {
            // 0.05 is "5e-02", which needs one zero after the point.
            out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        }
        return sign + out;
    }
    // 1e7 has no second digit and becomes "1.0E7".
    std::string mantissa = digits.substr(0, 1) + "." + (digits.size() > 1 ? digits.substr(1) : "0");
    return sign + mantissa + "E" + std::to_string(exponent);
}

std::string decimal_text(double value) {
    // Also catches -0.0, which would otherwise print as "-0".
    if (value == 0.0) return "0";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// from_chars takes no leading plus, so it is removed first. Trailing characters, as in "12a",
// overflow and empty text all give nullopt.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_double(std::string_view text) {
    // from_chars would also take "inf" and "nan", which no Java parser reads.
    if (text.find_first_not_of("0123456789+-.eE") != std::string_view::npos &&
        text.find("Infinity") == std::string_view::npos) {
        return std::nullopt;
    }
    if (text == "Infinity" || text == "+Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A value out of range, such as "1e999", is rejected rather than read as infinity.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || std::isnan(v)) return std::nullopt;
    return v;
}

// Three outcomes: not valid, valid without a value (unset), and valid with one.
MaybeNumber parse_double_field(std::string_view text) {
    if (text.empty()) return {true, std::nullopt};
    // IB's C++ client writes DBL_MAX with ten significant digits, which reads back as a number
    // just above DBL_MAX; from_chars reports that as out of range.
    if (text == "1.797693135e+308" || text == "1.797693135E308") return {true, std::nullopt};
    const auto v = parse_double(text);
    if (!v) return {};
    // The largest int64 has no exact double and rounds to 2^63; its text parses to the same
    // double, so the comparison still matches.
    if (is_dbl_max(*v) || *v == double(std::numeric_limits<std::int32_t>::max()) ||
        *v == double(std::numeric_limits<std::int64_t>::max())) {
        return {true, std::nullopt};
    }
    return {true, v};
}

MaybeNumber parse_int_field(std::string_view text) {
    if (text.empty()) return {true, std::nullopt};
    const auto v = parse_integer(text);
    if (!v) return {};
    // 2147483647 reads as unset, while 2147483648 is an ordinary value.
    if (*v == std::numeric_limits<std::int32_t>::max() || *v == std::numeric_limits<std::int64_t>::max()) {
        return {true, std::nullopt};
    }
    return {true, static_cast<double>(*v)};
}

}  // namespace ambrel::twsim
