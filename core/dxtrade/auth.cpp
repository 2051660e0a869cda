/*
 * Builds the requests of a login over HTTP and reads their answers. connect() takes cookies and
 * the CSRF token from the landing page, posts the login, has its answer checked here and then
 * switches the account. The cookie jar is the state these steps share: each answer has to be
 * merged before the next Cookie header is built, or that request goes out with old cookies.
 */
#include "core/dxtrade/auth.hpp"

#include <fmt/format.h>

#include "core/util/diag.hpp"
#include "core/util/json_writer.hpp"
#include "core/util/percent.hpp"

namespace ambrel::dxtrade {

namespace {

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    // For blank text, first is npos, and substr would throw std::out_of_range on it.
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

}  // namespace

void CookieJar::merge_set_cookie(std::string_view header_value) {
    const std::string_view pair = header_value.substr(0, header_value.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return;
    // The split is at the first '=', so "sid=a=b; Path=/" stores "a=b" under "sid". A later cookie
    // of the same name replaces the earlier one, whatever path or domain either was set for.
    m_cookies[std::string(trim(pair.substr(0, eq)))] = std::string(trim(pair.substr(eq + 1)));
}

void CookieJar::merge_from_response(const net::HttpResponse& response) {
    for (const auto& value : response.set_cookies) merge_set_cookie(value);
}

std::string CookieJar::to_header_string() const {
    std::string out;
    for (const auto& [name, value] : m_cookies) {
        if (!out.empty()) out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

std::string scrape_csrf(std::string_view html) {
    constexpr std::string_view marker = R"(name="csrf")";
    constexpr std::string_view content = R"(content=")";
    const auto m = html.find(marker);
    if (m == std::string_view::npos) return {};
    // The search starts behind the marker, so the token is read from a tag that has its name
    // before its content: name="csrf" content="abc" gives abc.
    const auto c = html.find(content, m + marker.size());
    if (c == std::string_view::npos) return {};
    const auto start = c + content.size();
    const auto end = html.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(html.substr(start, end - start));
}

// Callers append paths that begin with a slash, so "host//" has to become "host" first. Text of
// slashes alone ends up empty.
std::string trim_base_url(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url);
}

// Describes a navigation that no other page led to, hence Sec-Fetch-Site "none". There is no
// Cookie header, as connect() sends this request while the jar is still empty.
net::Headers document_headers() {
    return {
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Sec-CH-UA", std::string(kSecChUa)},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", "\"Linux\""},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
}

// Expects base without a trailing slash: it is sent unchanged as Origin, and Referer adds the
// slash itself.
net::Headers xhr_headers(const std::string& base, const std::string& cookie_header,
                         const std::optional<std::string>& csrf_token, const std::optional<std::string>& tracking_id) {
    net::Headers h = {
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Accept", "*/*"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"X-Requested-With", "XMLHttpRequest"},
    };
    // Added between the two fixed groups, since appending them at the end would change the order
    // of the headers.
    if (csrf_token) h.emplace_back("X-CSRF-Token", *csrf_token);
    if (tracking_id) h.emplace_back("X-Atmosphere-tracking-id", *tracking_id);
    h.insert(h.end(), {
                          {"Sec-CH-UA", std::string(kSecChUa)},
                          {"Sec-CH-UA-Mobile", "?0"},
                          {"Sec-CH-UA-Platform", "\"Linux\""},
                          {"Sec-Fetch-Dest", "empty"},
                          {"Sec-Fetch-Mode", "cors"},
                          {"Sec-Fetch-Site", "same-origin"},
                          {"Origin", base},
                          {"Referer", base + "/"},
                          {"Cookie", cookie_header},
                      });
    return h;
}

Status check_login_answer(const std::string& body) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // The parser owns the parsed document, so root and the elements taken from it are valid only
    // while the parser lives and parses nothing else.
    if (auto err = parser.parse(body).get(root); err != simdjson::SUCCESS) {
        return std::unexpected(Error::io(fmt::format("Failed to read JSON: {}", simdjson::error_message(err))));
    }
    simdjson::dom::element info, ok;
    // The order of the tests matters: bool(ok) throws on an element that is not a boolean, so
    // is_bool() comes first. A 1 or the string "true" therefore counts as a failed login.
    if (root.is_object() && root.at_key("loginInfoTO").get(info) == simdjson::SUCCESS && info.is_object() &&
        info.at_key("successful").get(ok) == simdjson::SUCCESS && ok.is_bool() && bool(ok)) {
        return {};
    }
    return std::unexpected(Error::login(fmt::format("Login failed: {}", to_json(root, true))));
}

Result<bool> switch_account(net::HttpClient& client, const std::string& base, const std::string& csrf_token,
                            const std::string& account_id, CookieJar& jar) {
    // Encoded so that an '&' or '#' in the id stays part of the value instead of ending it.
    const std::string url = base + "/api/accounts/switch?accountId=" + percent_encode(account_id);
    auto response = client.post(url, xhr_headers(base, jar.to_header_string(), csrf_token, std::nullopt), {},
                                {.follow_redirects = false, .at_most_once = false});
    if (!response) return std::unexpected(response.error());
    // Merged before the status is looked at, so cookies sent along with a refusal also reach the
    // next request.
    jar.merge_from_response(*response);
    if (!response->success()) {
        // Written whatever the diagnostics switch says: a refused switch leaves the
        // platform on another account than the one the trader chose.
        write_stderr_line(fmt::format("[auth] switch_account got {} for account {}: {}", response->status, account_id,
                                      response->body));
        // A session that is over did not switch: that is for a new login, not a refusal.
        if (response->status == 401) return std::unexpected(net::status_error(*response).ending_session());
        // Not an error for the caller: connect() carries on with the account the push channel
        // names as current.
        return false;
    }
    // Says only that the platform accepted the request. connect() still waits, reopens the push
    // channel if the account was another one, and compares the account named there.
    return true;
}

}  // namespace ambrel::dxtrade
