#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.hpp"
#include "core/net/headers.hpp"

namespace ambrel::net {

// The browser the platform's own web client runs in; every request presents itself as it.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";

enum class HttpMethod { Get, Post, Put, Delete };

struct HttpResponse {
    long status = 0;
    std::string url;                       // where the request ended, after redirects
    std::vector<std::string> set_cookies;  // the final response's Set-Cookie values, in order
    std::string body;                      // content coding (gzip, deflate, br, zstd) removed

    bool success() const { return status >= 200 && status < 300; }
};

// The error for a response that did not succeed: "HTTP {status} from {url}: {body}".
Error status_error(const HttpResponse& response);

// Why a redirect from `from` to `to` must not be followed; none when it may. A request that
// carries a secret stays on its origin; no hop leaves https; plain http goes to this machine only.
std::optional<std::string> redirect_refusal(std::string_view from, std::string_view to, bool carries_secret);

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout{30000};
    // The whole exchange: connecting, sending, the response head and the body.
    std::chrono::milliseconds request_timeout{30000};
    std::string ca_file;  // trusted roots; empty: the system's
    std::string user_agent{kBrowserUserAgent};
    long max_redirects = 5;
    // The most a decoded body may hold; a compressed answer counts after decompression.
    std::size_t max_body_size = 16u << 20;
};

struct RequestOptions {
    // Follow a 3xx with a Location (up to max_redirects). Off: the 3xx is the answer.
    bool follow_redirects = true;
    // The request must reach the server at most once. libcurl sends a request again, on a new
    // connection and without telling anyone, when the kept-alive connection it went out on
    // dies before an answer; a POST body that cannot be wound back stops that (bodiless
    // requests go out on a new connection instead).
    bool at_most_once = false;
};

// A request that got no answer. `written` tells whether the request had gone out: when it
// had, the server may have acted on it.
struct HttpFailure {
    Error error;
    bool written = false;
};

// One HTTP/1.1 client per session over libcurl: TLS verified, no proxy, redirects followed
// where asked, connections kept for reuse, bodies decoded up to a size, TCP keepalive, and
// libcurl's own cookie store on (it adds a Cookie header of its own when it holds cookies for
// the URL).
//
// Every redirect hop is checked before it is followed: never from https to http, plain http
// only to this machine, and a request that carries a secret (a Cookie, X-CSRF-Token or
// Authorization header, or a body) never leaves its origin.
//
// A request carries the caller's headers in the caller's order (an empty value is sent
// empty) plus only Host, User-Agent and, for POST and PUT, Content-Length. Safe to call from
// any thread; requests run one at a time on the one connection cache.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A second client for the same site, as a browser opens a second connection: the same
    // options and the same cookie store (a cookie either one receives, both send), but a
    // connection and a lock of its own, so its requests run beside this one's.
    std::shared_ptr<HttpClient> another_connection() const;

    // Any status is a response; only a failure to get one (name resolution, connection, TLS,
    // time-out, too many redirects) is an error, of kind Http with libcurl's description.
    // POST and PUT send `body` (an empty one as Content-Length: 0); GET and DELETE send none.
    Result<HttpResponse> send(HttpMethod method, const std::string& url, const Headers& headers,
                              std::string_view body = {}, RequestOptions options = {});
    // The same, telling a failure before the request went out from one after it.
    std::expected<HttpResponse, HttpFailure> exchange(HttpMethod method, const std::string& url, const Headers& headers,
                                                      std::string_view body, RequestOptions options);

    Result<HttpResponse> get(const std::string& url, const Headers& headers, RequestOptions options = {}) {
        return send(HttpMethod::Get, url, headers, {}, options);
    }
    Result<HttpResponse> post(const std::string& url, const Headers& headers, std::string_view body,
                              RequestOptions options = {}) {
        return send(HttpMethod::Post, url, headers, body, options);
    }
    Result<HttpResponse> put(const std::string& url, const Headers& headers, std::string_view body,
                             RequestOptions options = {}) {
        return send(HttpMethod::Put, url, headers, body, options);
    }
    Result<HttpResponse> del(const std::string& url, const Headers& headers, RequestOptions options = {}) {
        return send(HttpMethod::Delete, url, headers, {}, options);
    }

private:
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace ambrel::net
