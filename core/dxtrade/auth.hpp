#pragma once

// The HTTP side of a DXtrade web session: the cookie jar, the CSRF token of the landing
// page, the browser-like header sets and the account switch request.

#include <map>
#include <string>
#include <string_view>

#include "core/domain/error.hpp"
#include "core/net/headers.hpp"
#include "core/net/http_client.hpp"

namespace ambrel::dxtrade {

// Session cookies by name, without attributes: what the platform's web client echoes back.
class CookieJar {
public:
    void merge_from_response(const net::HttpResponse& response);
    void merge_set_cookie(std::string_view header_value);
    // "name=value; name2=value2"; empty for an empty jar.
    std::string to_header_string() const;
    const std::map<std::string, std::string>& cookies() const { return m_cookies; }

private:
    std::map<std::string, std::string> m_cookies;
};

// The token of the first `name="csrf"` tag's `content="..."`; empty when not found.
std::string scrape_csrf(std::string_view html);

// The configured base URL without its trailing slashes.
std::string trim_base_url(std::string_view base_url);

inline constexpr std::string_view kSecChUa = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";

// Headers of the landing page GET, as a browser navigating to it sends them.
net::Headers document_headers();

// Headers of an XHR request, in the browser's order. The CSRF token and the tracking id are
// included only when given (the login carries neither, the account switch no tracking id);
// empty values are still sent.
net::Headers xhr_headers(const std::string& base, const std::string& cookie_header,
                         const std::optional<std::string>& csrf_token, const std::optional<std::string>& tracking_id);

// The login answer decides by one member: loginInfoTO.successful must be the literal true.
// Otherwise a Login error carrying the whole answer indented; text that is not JSON is an
// Io error.
Status check_login_answer(const std::string& body);

// POST /api/accounts/switch; the answer's cookies are merged into the jar. True when the
// platform switched (a 2xx answer), false when it refused (reported on standard error): the
// platform then stays on its current account. An error when the request failed.
Result<bool> switch_account(net::HttpClient& client, const std::string& base, const std::string& csrf_token,
                            const std::string& account_id, CookieJar& jar);

}  // namespace ambrel::dxtrade
