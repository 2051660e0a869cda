/*
 * Compares a request's headers with lists of expected names and exact values and describes the
 * first difference as text. Each of the three mismatch functions builds the list for one kind of
 * request and hands it to first_mismatch, where no value means that every listed header matched.
 * request_origin builds, from the Host header, a string in the form that the XHR and upgrade
 * checks take as their origin.
 */
#include "tools/dxsim/browser_check.hpp"

#include <utility>
#include <vector>

namespace ambrel::dxsim {

namespace {

// The browser version stands both here and in kChUa, so change the two together; otherwise the
// lists ask for two different browsers at once.
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";
constexpr std::string_view kChUa = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
constexpr std::string_view kLanguage = "en-US,en;q=0.9";
constexpr std::string_view kEncodings = "gzip, deflate, br, zstd";

using Expected = std::vector<std::pair<std::string_view, std::string>>;

// The order of the list decides which difference is reported. Headers outside the list are
// ignored, and of a repeated header just the first copy is compared.
std::optional<std::string> first_mismatch(const HttpRequest& request, const Expected& expected) {
    for (const auto& [name, value] : expected) {
        const auto got = header_value(request, name);
        if (!got) return "header " + std::string(name) + " is missing (expected \"" + value + "\")";
        if (*got != value) {
            return "header " + std::string(name) + " is \"" + std::string(*got) + "\", expected \"" + value + "\"";
        }
    }
    return std::nullopt;
}

}  // namespace

std::string request_origin(const HttpRequest& request, std::string_view base_path) {
    const auto host = header_value(request, "Host");
    return std::string(request.tls ? "https://" : "http://") + std::string(host.value_or("")) + std::string(base_path);
}

std::optional<std::string> document_header_mismatch(const HttpRequest& request) {
    // Static because nothing here depends on the request; the list is built on the first call and
    // then shared.
    static const Expected expected = {
        {"User-Agent", std::string(kUserAgent)},
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
        {"Accept-Language", std::string(kLanguage)},
        {"Accept-Encoding", std::string(kEncodings)},
        {"Sec-CH-UA", std::string(kChUa)},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", "\"Linux\""},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
    return first_mismatch(request, expected);
}

std::optional<std::string> xhr_header_mismatch(const HttpRequest& request, std::string_view origin) {
    // Built anew on each call because Origin and Referer follow the argument. Referer adds a "/",
    // so origin has to come without one at its end.
    Expected expected = {
        {"User-Agent", std::string(kUserAgent)},
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Accept", "*/*"},
        {"Accept-Language", std::string(kLanguage)},
        {"Accept-Encoding", std::string(kEncodings)},
        {"X-Requested-With", "XMLHttpRequest"},
        {"Sec-CH-UA", std::string(kChUa)},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", "\"Linux\""},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Origin", std::string(origin)},
        {"Referer", std::string(origin) + "/"},
    };
    return first_mismatch(request, expected);
}

std::optional<std::string> upgrade_header_mismatch(const HttpRequest& request, std::string_view origin) {
    return first_mismatch(request, Expected{{"Origin", std::string(origin)}});
}

}  // namespace ambrel::dxsim
