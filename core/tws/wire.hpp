#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.hpp"

namespace ambrel::tws {

// IB's own clients treat a longer frame as a corrupt stream, and so do we.
inline constexpr std::uint32_t max_frame_length = 0xFFFFFF;

// Collects the bytes of the stream and hands out whole frame payloads. A length prefix or a
// payload may be split across any number of reads, and one read may hold several frames.
class FrameReader {
public:
    void feed(std::string_view bytes);
    // The next complete payload, nothing while a frame is incomplete, or an error once a
    // length prefix exceeds the limit (the stream cannot be resynchronised after that).
    Result<std::optional<std::string>> next();
    // Bytes held back that do not yet form a whole frame.
    std::size_t pending() const { return m_buffer.size() - m_offset; }

private:
    std::string m_buffer;
    std::size_t m_offset = 0;
};

// A 4-byte big-endian length, then the payload.
std::string frame(std::string_view payload);

// The fields of a payload: every field ends with a NUL, so the piece after the last NUL is
// not a field. A payload that does not end with NUL keeps its unterminated tail as a field.
std::vector<std::string_view> split_fields(std::string_view payload);

// Builds one outgoing payload field by field, writing numbers the way TWS parses them
// (Java's parsers: plain decimal, never a locale's separator) and unset values as empty.
class FieldWriter {
public:
    FieldWriter& add(std::string_view text);
    FieldWriter& add(const char* text) { return add(std::string_view(text)); }
    FieldWriter& add(int value);
    FieldWriter& add(long long value);
    FieldWriter& add(bool value);
    FieldWriter& add(double value);
    FieldWriter& add(std::optional<int> value);
    FieldWriter& add(std::optional<double> value);
    FieldWriter& add_empty() { return add(std::string_view()); }

    // Text fields must be printable ASCII (IB's clients refuse anything else); the first
    // offending field is remembered and reported by finish().
    Result<std::string> finish() &&;
    std::size_t field_count() const { return m_count; }

private:
    std::string m_payload;
    std::size_t m_count = 0;
    std::optional<std::string> m_fault;
};

// Decimal text of a double as TWS reads it: shortest round-trip, no exponent, "Infinity"
// for infinities. NaN has no wire form.
std::optional<std::string> format_double(double value);

// Reads the fields of one incoming message in order. A read past the end or a number that
// does not parse marks the reader failed and yields a default; callers check ok() once.
class FieldReader {
public:
    explicit FieldReader(std::vector<std::string_view> fields) : m_fields(std::move(fields)) {}

    std::string str();
    // "\uXXXX" escapes decoded to UTF-8 (TWS escapes non-ASCII text in a few fields).
    std::string unescaped();
    // Empty reads as 0.
    int int32();
    long long int64();
    // Empty and INT32_MAX read as unset.
    std::optional<int> opt_int32();
    bool boolean();
    // Empty reads as 0; DBL_MAX stays as it is (callers that care use opt_double).
    double dbl();
    // Empty and DBL_MAX read as unset.
    std::optional<double> opt_double();
    // Quantities: empty, INT32_MAX, INT64_MAX and DBL_MAX read as unset.
    std::optional<double> decimal();
    void skip(std::size_t count = 1);
    // Marks the message corrupt for a reason the field readers cannot see.
    void reject(std::string why) { fail(std::move(why)); }

    bool ok() const { return !m_failed; }
    std::size_t consumed() const { return m_index; }
    std::size_t size() const { return m_fields.size(); }
    bool at_end() const { return m_index >= m_fields.size(); }
    // What went wrong first, for diagnostics.
    const std::string& fault() const { return m_fault; }

private:
    std::optional<std::string_view> take();
    void fail(std::string why);

    std::vector<std::string_view> m_fields;
    std::size_t m_index = 0;
    bool m_failed = false;
    std::string m_fault;
};

std::optional<long long> parse_int(std::string_view text);
// Java's Double.toString forms: plain, exponent ("1.2E7", "5.0E-4"), "Infinity", "-Infinity".
std::optional<double> parse_double(std::string_view text);
std::string decode_unicode_escapes(std::string_view text);

}  // namespace ambrel::tws
