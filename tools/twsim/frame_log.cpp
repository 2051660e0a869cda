/*
 * Writes each record as one JSON object on a line of its own. head opens the object, the public
 * methods add their own members and the closing brace, and write ends the line and flushes it.
 * Until open has succeeded, logging calls return without doing anything.
 */
#include "tools/twsim/frame_log.hpp"

namespace ambrel::twsim {

namespace {

// Bytes that are not UTF-8 would make the line invalid JSON; they are written as \u00XX.
std::string printable(std::string_view bytes) {
    // Goes byte by byte, so the bytes of valid multi-byte characters are spelled out too: the pair
    // C3 A9 turns into two escapes, ending in c3 and a9.
    std::string out;
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(ch);
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
    return out;
}

// A JSON string literal. The simulator keeps its own, like the rest of its wire code, so that
// nothing of the client's code stands between the two.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters below.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    out += '"';
}

// Leaves the object open for the caller to finish. The kind goes in unescaped, so it must not
// contain quotes, backslashes or control characters.
std::string head(std::uint64_t connection, std::string_view kind, std::int64_t now_ms) {
    return "{\"ts\":" + std::to_string(now_ms) + ",\"conn\":" + std::to_string(connection) + ",\"kind\":\"" +
           std::string(kind) + "\"";
}

}  // namespace

FrameLog::~FrameLog() {
    if (m_file) std::fclose(m_file);
}

bool FrameLog::open(const std::string& path) {
    // Appends, so records of earlier runs are kept. Call it once per object: a second call would
    // replace the handle without closing the first.
    m_file = std::fopen(path.c_str(), "a");
    return m_file != nullptr;
}

void FrameLog::frame(std::uint64_t connection, std::string_view direction, const Fields& fields, std::int64_t now_ms) {
    if (!m_file) return;
    auto line = head(connection, direction, now_ms) + ",\"fields\":[";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += ',';
        append_json_string(line, printable(fields[i]));
    }
    write(line + "]}");
}

void FrameLog::raw(std::uint64_t connection, std::string_view kind, std::string_view bytes, std::int64_t now_ms) {
    if (!m_file) return;
    auto line = head(connection, kind, now_ms) + ",\"text\":";
    append_json_string(line, printable(bytes));
    write(line + "}");
}

void FrameLog::event(std::uint64_t connection, std::string_view what, std::string_view detail, std::int64_t now_ms) {
    if (!m_file) return;
    auto line = head(connection, "event", now_ms) + ",\"event\":";
    // Unlike the detail, this text skips printable, so it has to be valid UTF-8 already.
    append_json_string(line, what);
    line += ",\"detail\":";
    append_json_string(line, printable(detail));
    write(line + "}");
}

// Needs an open file; the callers check for that before they build the line.
void FrameLog::write(std::string line) {
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fflush(m_file);
}

}  // namespace ambrel::twsim
