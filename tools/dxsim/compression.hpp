#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/dxsim/http_types.hpp"

namespace ambrel::dxsim {

// Whether the request's Accept-Encoding takes gzip (named with a q above 0, or "*").
bool accepts_gzip(const HttpRequest& request);

// The text in the gzip format; none if zlib fails.
std::optional<std::string> gzip(std::string_view text);

// Compresses the answer's body when the client takes gzip and the body is at least min_bytes
// long, as a web platform's front server does; adds Content-Encoding and Vary.
void maybe_compress(const HttpRequest& request, HttpResponse& response, std::size_t min_bytes);

}  // namespace ambrel::dxsim
