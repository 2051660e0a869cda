#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The TWS API socket format as the gateway side writes and reads it: length-prefixed frames of
// NUL-terminated text fields, numbers in Java's notation. Nothing here is shared with our client.
namespace ambrel::twsim {

using Fields = std::vector<std::string>;

// Frames longer than this are a corrupt stream for every client we know of.
inline constexpr std::size_t kMaxFrameLength = 0xFFFFFF;

// The client's connection prefix "API\0".
inline constexpr std::string_view kApiPrefix{"API\0", 4};

// One frame: 4-byte big-endian length, then every field followed by a NUL.
std::string encode_frame(const Fields& fields);
// A frame around raw bytes (the handshake's version text is the one payload that is no field list).
std::string encode_raw_frame(std::string_view payload);
// Splits a payload at its NUL terminators; text after the last terminator is an error.
std::optional<Fields> split_fields(std::string_view payload);

// Collects bytes as they arrive and hands out whole frames.
class FrameReader {
public:
    enum class Status { NeedMore, Frame, TooLong };

    void feed(std::string_view bytes) { m_buffer.append(bytes); }
    // The next whole payload, if one is there.
    Status next(std::string& payload);
    // Takes `n` raw bytes from the front (the handshake prefix); false while fewer are buffered.
    bool take_raw(std::size_t n, std::string& out);
    std::size_t buffered() const { return m_buffer.size() - m_start; }

private:
    std::string m_buffer;
    std::size_t m_start = 0;
};

// Numbers as TWS writes them.
// Java's Double.toString: "0.0", "196.52", "1.23456789E7", "5.0E-4", "Infinity".
std::string java_double(double value);
// A quantity (Java's BigDecimal plain form): "100", "-110", "1.5".
std::string decimal_text(double value);
// The text TWS writes for "no value" in a double field.
inline constexpr std::string_view kUnsetDouble = "1.7976931348623157E308";
inline constexpr std::string_view kUnsetInt = "2147483647";

// Numbers as clients write them. Each accepts every spelling some real client uses.
// A whole number (an optional sign and digits).
std::optional<std::int64_t> parse_integer(std::string_view text);
// A double: plain or exponent form, "Infinity"/"-Infinity"; DBL_MAX in any spelling reads as
// nullopt-with-success through parse_double_field.
std::optional<double> parse_double(std::string_view text);

// A field that may be unset: empty, or the int/long maxima, or DBL_MAX in any spelling.
struct MaybeNumber {
    bool valid = false;
    std::optional<double> value;  // nullopt: unset
};
MaybeNumber parse_double_field(std::string_view text);
MaybeNumber parse_int_field(std::string_view text);

}  // namespace ambrel::twsim
