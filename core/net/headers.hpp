#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrel::net {

// Request headers as the caller wants them on the wire: names and values exact, order kept.
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

bool iequals(std::string_view a, std::string_view b);

// Without the spaces, tabs, CRs and LFs at either end: a header value without its optional
// whitespace and, for a line as received, its line end.
std::string_view trim_header_space(std::string_view s);

// The value of the first header with this name (names compare case-insensitively).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// A header name is an HTTP token; a value holds no CR, LF or NUL. Anything else could
// split the request, so such a header is refused instead of sent.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

}  // namespace ambrel::net
