/*
 * Renders strings and doubles as the text used in diagnostic lines. Both functions build and
 * return a fresh string, and neither keeps state.
 */
#include "core/util/debug_format.hpp"

#include <cmath>

#include "core/util/json_writer.hpp"

namespace ambrel::dbg {

std::string quote_text(std::string_view text) {
    std::string out = "\"";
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
            default:
                // Control characters never reach the terminal as themselves.
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

std::string num(double value) {
    // Handled here because format_double leaves non-finite spelling to its callers.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return format_double(value);
}

}  // namespace ambrel::dbg
