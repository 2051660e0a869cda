#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/dxsim/http_types.hpp"

namespace ambrel::dxsim {

// The header values the platform's own browser client sends with every request. With
// --strict-headers the platform answers anything else with 400 and names the first header
// that differs, the way a bot filter in front of a real platform turns away clients that do
// not look like its browser. Names are compared without regard to case, values exactly.

// The page load (GET on the base path).
std::optional<std::string> document_header_mismatch(const HttpRequest& request);
// Requests under /api/: the XHR set, with Origin and Referer naming this platform.
// `origin` is scheme, host and port of this server followed by the base path.
std::optional<std::string> xhr_header_mismatch(const HttpRequest& request, std::string_view origin);
// The push channel upgrade: the page's Origin.
std::optional<std::string> upgrade_header_mismatch(const HttpRequest& request, std::string_view origin);

// "http://HOST" or "https://HOST" from the request's Host header, then the base path.
std::string request_origin(const HttpRequest& request, std::string_view base_path);

}  // namespace ambrel::dxsim
