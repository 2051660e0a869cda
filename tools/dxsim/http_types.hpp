#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrel::dxsim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One HTTP request as the platform logic sees it, independent of the server library.
struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // percent-encoded, as sent
    std::string query;   // the text after "?", without it
    HeaderList headers;  // in the order they arrived, names as spelt by the client
    std::string body;
    bool tls = false;
};

struct HttpResponse {
    int status = 200;
    HeaderList headers;  // besides Content-Type and Content-Length, which the server sets
    std::string content_type = "application/json;charset=UTF-8";
    std::string body;
};

// ASCII letters compared without regard to case, as header names and tokens are.
bool iequals(std::string_view a, std::string_view b);
// Without the spaces and tabs around it (a header value's optional white space).
std::string_view trim(std::string_view s);

// First value of a header, names compared without regard to case.
std::optional<std::string_view> header_value(const HttpRequest& request, std::string_view name);

// "%41b+c" -> "Ab c" ("+" is a space in a query). Malformed escapes give no value.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// The decoded query pairs in order; none when an escape is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query);

// The decoded value of the first query parameter with that name.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// Every value the request's Cookie headers give to the cookie name, in order. A client may send
// several Cookie headers; all of them count.
std::vector<std::string> cookie_values(const HttpRequest& request, std::string_view name);

// A JSON error answer: {"errorCode":code,"description":text}.
HttpResponse error_response(int status, std::string_view code, std::string_view description);

std::string_view reason_phrase(int status);

}  // namespace ambrel::dxsim
