/*
 * Small helpers for HTTP text: comparing and trimming tokens, finding headers, decoding queries
 * and cookies, and building error answers. query_value rests on parse_query and that on
 * percent_decode, so one malformed escape leaves the whole query without values. header_value and
 * trim return views into the text they are given, which must outlive the result; decoded values
 * and cookies are copies.
 */
#include <algorithm>
#include <cctype>

#include "tools/dxsim/http_types.hpp"
#include "tools/dxsim/json_writer.hpp"

namespace ambrel::dxsim {

namespace {

// -1 marks a character that is no hex digit, as 0 is a valid result.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // The casts are needed since tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::string_view> header_value(const HttpRequest& request, std::string_view name) {
    for (const auto& [k, v] : request.headers) {
        // A header that is present but empty gives an empty view, which differs from no value.
        if (iequals(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%41" passes with i + 2 = 2 below its size of
            // 3, while "%4" is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_digit(text[i + 1]);
            const int lo = hex_digit(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // For "%41" this is 4 * 16 + 1 = 65, the letter A.
            out.push_back(static_cast<char>(hi * 16 + lo));
            // Skips the two digits; the loop's own step moves past the percent sign.
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Doubled or trailing "&" characters add no pair.
        if (part.empty()) continue;
        const auto eq = part.find('=');
        // Splitting comes before decoding, so an escaped separator stays part of the text:
        // "a%3Db=1" gives the name "a=b" and the value "1". A part without "=" becomes a name with
        // an empty value.
        auto name = percent_decode(part.substr(0, eq), true);
        auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
        if (!name || !value) return std::nullopt;
        out.emplace_back(std::move(*name), std::move(*value));
    }
    return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    // No value can mean a missing name or a malformed query; a caller that must tell them apart
    // has to use parse_query.
    const auto pairs = parse_query(query);
    if (!pairs) return std::nullopt;
    for (const auto& [k, v] : *pairs) {
        if (k == name) return v;
    }
    return std::nullopt;
}

std::vector<std::string> cookie_values(const HttpRequest& request, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : request.headers) {
        if (!iequals(k, "Cookie")) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            const std::string_view pair = trim(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            const auto eq = pair.find('=');
            // A piece without "=" names no cookie and is passed over.
            if (eq == std::string_view::npos) continue;
            // The first "=" ends the name, so the value may contain more of them. Cookie names are
            // compared with regard to case, unlike header names, and values are not
            // percent-decoded.
            if (trim(pair.substr(0, eq)) == name) out.emplace_back(trim(pair.substr(eq + 1)));
        }
    }
    return out;
}

HttpResponse error_response(int status, std::string_view code, std::string_view description) {
    HttpResponse r;
    r.status = status;
    JsonWriter w;
    w.begin_object().member("errorCode", code).member("description", description).end_object();
    r.body = w.take();
    return r;
}

// A status that is not listed, such as 418, still gets a phrase, "Unknown".
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Unknown";
    }
}

}  // namespace ambrel::dxsim
