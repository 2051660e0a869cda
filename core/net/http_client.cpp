#include "core/net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/net/url_origin.hpp"

namespace ambrel::net {

namespace {

struct CurlListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// libcurl wants one global initialisation before any handle exists, and it lasts for the
// life of the process.
void init_curl_once() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

struct Collected {
    std::vector<std::string> set_cookies;
    std::string body;
    std::size_t max_body = 0;
    bool too_large = false;
};

// Called from C: nothing may throw through it, so a failed allocation ends the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    const std::size_t total = size * count;
    try {
        auto* collected = static_cast<Collected*>(user);
        const std::string_view line(data, total);
        if (line.starts_with("HTTP/")) {
            // A new status line: the previous response was a redirect; its cookies went
            // to libcurl's store, and only the final response's are reported.
            collected->set_cookies.clear();
        } else if (const auto colon = line.find(':');
                   colon != std::string_view::npos && iequals(line.substr(0, colon), "Set-Cookie")) {
            collected->set_cookies.emplace_back(trim_header_space(line.substr(colon + 1)));
        }
        return total;
    } catch (...) {
        return 0;
    }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    const std::size_t total = size * count;
    try {
        auto* collected = static_cast<Collected*>(user);
        // Decoded bytes arrive here chunk by chunk, so a small compressed answer that unpacks
        // to gigabytes stops at the limit instead of filling memory.
        if (total > collected->max_body - collected->body.size()) {
            collected->too_large = true;
            return 0;
        }
        collected->body.append(data, total);
        return total;
    } catch (...) {
        return 0;
    }
}

// The body of a request that must go out once, handed to libcurl piece by piece. It cannot
// be wound back: libcurl re-sends a request whose kept-alive connection died only after
// rewinding the body it already wrote, so refusing the rewind turns that re-send into an
// error. (A connection that died before any of the body went out is still retried: the
// server cannot have acted on a request it never got whole.)
struct OneShotBody {
    std::string_view data;
    std::size_t sent = 0;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) noexcept {
    auto* body = static_cast<OneShotBody*>(user);
    const std::size_t n = std::min(size * count, body->data.size() - body->sent);
    std::memcpy(buffer, body->data.data() + body->sent, n);
    body->sent += n;
    return n;
}

int refuse_rewind(void*, curl_off_t, int) noexcept { return CURL_SEEKFUNC_CANTSEEK; }

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool carries_secret(const Headers& headers, std::string_view body) {
    if (!body.empty()) return true;
    for (const auto& [name, value] : headers) {
        if (value.empty()) continue;
        if (iequals(name, "Cookie") || iequals(name, "X-CSRF-Token") || iequals(name, "Authorization")) return true;
    }
    return false;
}

std::string origin_text(const Origin& o) { return fmt::format("{}://{}:{}", o.scheme, o.host, o.port); }

// One exchange on the wire, redirects not followed.
struct Exchange {
    HttpResponse response;
    std::string location;  // absolute, for a redirect that names one
};

}  // namespace

std::optional<std::string> redirect_refusal(std::string_view from, std::string_view to, bool carries_secret) {
    const auto source = origin_of(from);
    const auto target = origin_of(to);
    if (!target || (target->scheme != "http" && target->scheme != "https")) {
        return fmt::format("refusing the redirect from {} to {}: not an http or https address", from, to);
    }
    if (source && source->secure() && !target->secure()) {
        return fmt::format("refusing the redirect from {} to {}: it leaves https", from, to);
    }
    if (!plain_http_guard_allows(to)) {
        return fmt::format("refusing the redirect to {}: plain http only goes to this machine", to);
    }
    if (carries_secret && (!source || *source != *target)) {
        return fmt::format("refusing the redirect from {} to {}: the request carries credentials for {} only", from, to,
                           source ? origin_text(*source) : std::string(from));
    }
    return std::nullopt;
}

Error status_error(const HttpResponse& response) {
    // A 4xx is the server saying no to the request; anything else is an answer gone wrong.
    const bool refused = response.status >= 400 && response.status < 500;
    return Error::http_status(response.status, response.url, response.body)
        .delivered(refused ? Delivery::Refused : Delivery::Failed, response.status);
}

// libcurl's cookie store, shared by the clients of one site (see another_connection).
struct CookieShare {
    CURLSH* handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    CookieShare() {
        handle = curl_share_init();
        if (handle == nullptr) return;
        if (curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK ||
            curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &CookieShare::lock) != CURLSHE_OK ||
            curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &CookieShare::unlock) != CURLSHE_OK ||
            curl_share_setopt(handle, CURLSHOPT_USERDATA, this) != CURLSHE_OK) {
            curl_share_cleanup(handle);
            handle = nullptr;
        }
    }
    ~CookieShare() {
        if (handle != nullptr) curl_share_cleanup(handle);
    }
    CookieShare(const CookieShare&) = delete;
    CookieShare& operator=(const CookieShare&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<CookieShare*>(self)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<CookieShare*>(self)->locks.at(static_cast<std::size_t>(data)).unlock();
    }
};

struct HttpClient::Impl {
    struct EasyFree {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };

    HttpClientOptions options;
    std::mutex mutex;
    // Declared before the handle, so that it outlives it.
    std::shared_ptr<CookieShare> cookies;
    std::unique_ptr<CURL, EasyFree> curl;
    std::string setup_error;  // reported by every request when the handle could not be set up
    char error_buffer[CURL_ERROR_SIZE] = {};

    template <class T>
    void set(CURLoption option, T value) {
        if (!setup_error.empty()) return;
        if (const CURLcode rc = curl_easy_setopt(curl.get(), option, value); rc != CURLE_OK) {
            setup_error =
                fmt::format("cannot set up libcurl (option {}): {}", static_cast<int>(option), curl_easy_strerror(rc));
        }
    }

    Impl(HttpClientOptions opts, std::shared_ptr<CookieShare> shared)
        : options(std::move(opts)), cookies(std::move(shared)) {
        init_curl_once();
        if (!cookies) cookies = std::make_shared<CookieShare>();
        curl.reset(curl_easy_init());
        if (!curl) {
            setup_error = "cannot create a libcurl handle";
            return;
        }
        set(CURLOPT_NOSIGNAL, 1L);  // threads and signals do not mix
        set(CURLOPT_ERRORBUFFER, error_buffer);
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
        // Redirects are followed here, hop by hop, so that each hop can be checked first.
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        // A silent peer on a kept-alive connection is found out without waiting for a request.
        set(CURLOPT_TCP_KEEPALIVE, 1L);
        set(CURLOPT_TCP_KEEPIDLE, 30L);
        set(CURLOPT_TCP_KEEPINTVL, 10L);
        // An empty proxy overrides the *_proxy environment variables.
        set(CURLOPT_PROXY, "");
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.ca_file.empty()) {
            set(CURLOPT_CAINFO, options.ca_file.c_str());
            set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
        set(CURLOPT_USERAGENT, options.user_agent.c_str());
        // "" turns on decoding of every coding libcurl was built with; the Accept-Encoding
        // header itself is the caller's (see build_header_list).
        set(CURLOPT_ACCEPT_ENCODING, "");
        // An empty cookie file starts the cookie engine without reading anything.
        set(CURLOPT_COOKIEFILE, "");
        if (cookies->handle == nullptr) {
            setup_error = "cannot create a libcurl cookie store";
            return;
        }
        set(CURLOPT_SHARE, cookies->handle);
        set(CURLOPT_MAXCONNECTS, 100L);
        set(CURLOPT_HEADERFUNCTION, on_header);
        set(CURLOPT_WRITEFUNCTION, on_body);
    }

    // The caller's headers in order, then markers that keep libcurl from adding its own
    // Accept, Accept-Encoding, Expect and form Content-Type. A marker ("Name:") is never
    // sent; an empty caller value needs libcurl's "Name;" form to go out as "Name:".
    static Result<CurlList> build_header_list(const Headers& headers, bool has_body) {
        CurlList list;
        auto append = [&list](const std::string& line) {
            curl_slist* next = curl_slist_append(list.get(), line.c_str());
            if (next == nullptr) return false;
            (void)list.release();
            list.reset(next);
            return true;
        };
        for (const auto& [name, value] : headers) {
            if (!valid_header_name(name))
                return std::unexpected(Error::http(fmt::format("invalid header name \"{}\"", name)));
            if (!valid_header_value(value))
                return std::unexpected(Error::http(fmt::format("invalid value for header {}", name)));
            if (!append(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value)))
                return std::unexpected(Error::http("out of memory"));
        }
        std::vector<std::string> markers;
        if (!find_header(headers, "Accept")) markers.emplace_back("Accept:");
        if (!find_header(headers, "Accept-Encoding")) markers.emplace_back("Accept-Encoding:");
        if (!find_header(headers, "Expect")) markers.emplace_back("Expect:");
        if (has_body && !find_header(headers, "Content-Type")) markers.emplace_back("Content-Type:");
        for (const auto& m : markers) {
            if (!append(m)) return std::unexpected(Error::http("out of memory"));
        }
        return list;
    }

    std::expected<HttpResponse, HttpFailure> exchange(HttpMethod method, const std::string& url, const Headers& headers,
                                                      std::string_view body, const RequestOptions& request) {
        std::lock_guard lock(mutex);
        if (!setup_error.empty()) return std::unexpected(HttpFailure{Error::http(setup_error), false});
        const auto deadline = std::chrono::steady_clock::now() + options.request_timeout;
        std::string current = url;
        bool written = false;
        for (long hop = 0;; ++hop) {
            auto done = perform(method, current, headers, body, request, deadline);
            if (!done) {
                done.error().written = done.error().written || written;
                return std::unexpected(std::move(done.error()));
            }
            written = true;
            if (!request.follow_redirects || !is_redirect(done->response.status) || done->location.empty()) {
                return std::move(done->response);
            }
            if (hop >= options.max_redirects) {
                return std::unexpected(HttpFailure{
                    Error::http(fmt::format("Maximum ({}) redirects followed", options.max_redirects)), true});
            }
            // Browsers go on with a GET after 303, and after 301/302 to a POST; 307/308 repeat
            // the request as it was.
            const long status = done->response.status;
            if ((status == 303 && method != HttpMethod::Get) ||
                ((status == 301 || status == 302) && method == HttpMethod::Post)) {
                method = HttpMethod::Get;
                body = {};
            }
            if (auto why = redirect_refusal(current, done->location, carries_secret(headers, body))) {
                return std::unexpected(HttpFailure{Error::http(*why), true});
            }
            current = std::move(done->location);
        }
    }

    std::expected<Exchange, HttpFailure> perform(HttpMethod method, const std::string& url, const Headers& headers,
                                                 std::string_view body, const RequestOptions& request,
                                                 std::chrono::steady_clock::time_point deadline) {
        const bool has_body = method == HttpMethod::Post || method == HttpMethod::Put;
        auto list = build_header_list(headers, has_body);
        if (!list) return std::unexpected(HttpFailure{list.error(), false});

        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::unexpected(HttpFailure{
                Error::http(fmt::format("Operation timed out after {} milliseconds", options.request_timeout.count())),
                false});
        }
        Collected collected;
        collected.max_body = options.max_body_size;
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_HTTPHEADER, list->get());
        set(CURLOPT_HEADERDATA, static_cast<void*>(&collected));
        set(CURLOPT_WRITEDATA, static_cast<void*>(&collected));
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        // A request without a body is all headers, which libcurl re-sends without asking: it
        // gets a connection of its own, where there is nothing to re-send on.
        OneShotBody one_shot{body};
        const bool guarded_body = request.at_most_once && method == HttpMethod::Post && !body.empty();
        set(CURLOPT_FRESH_CONNECT, request.at_most_once && !guarded_body ? 1L : 0L);
        if (guarded_body) {
            set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            set(CURLOPT_READFUNCTION, on_read);
            set(CURLOPT_READDATA, static_cast<void*>(&one_shot));
            set(CURLOPT_SEEKFUNCTION, refuse_rewind);
        } else if (has_body) {
            // Size first: the copy takes exactly that many bytes, and zero means an empty body
            // rather than "read the body from a callback".
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            set(CURLOPT_COPYPOSTFIELDS, body.empty() ? "" : body.data());
        } else {
            set(CURLOPT_HTTPGET, 1L);
        }
        const char* verb = method == HttpMethod::Put ? "PUT" : method == HttpMethod::Delete ? "DELETE" : nullptr;
        set(CURLOPT_CUSTOMREQUEST, verb);
        if (!setup_error.empty()) {
            std::string why = std::exchange(setup_error, std::string());
            return std::unexpected(HttpFailure{Error::http(why), false});
        }

        error_buffer[0] = '\0';
        const CURLcode rc = curl_easy_perform(curl.get());
        // Nothing of this request may be left pointing into freed memory.
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
        if (guarded_body) {
            curl_easy_setopt(curl.get(), CURLOPT_READDATA, static_cast<void*>(nullptr));
            curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, static_cast<curl_read_callback>(nullptr));
            curl_easy_setopt(curl.get(), CURLOPT_SEEKFUNCTION, static_cast<curl_seek_callback>(nullptr));
        }
        if (rc != CURLE_OK) {
            if (rc == CURLE_SEND_FAIL_REWIND && guarded_body) {
                return std::unexpected(
                    HttpFailure{Error::http("the server closed the connection after the request went out"), true});
            }
            if (collected.too_large) {
                return std::unexpected(
                    HttpFailure{Error::http(fmt::format("the answer from {} is larger than the {} MiB limit", url,
                                                        options.max_body_size >> 20)),
                                true});
            }
            long request_size = 0;
            curl_easy_getinfo(curl.get(), CURLINFO_REQUEST_SIZE, &request_size);
            return std::unexpected(
                HttpFailure{Error::http(error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc)),
                            request_size > 0});
        }

        Exchange done;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &done.response.status);
        char* effective = nullptr;
        curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &effective);
        done.response.url = effective != nullptr ? effective : url;
        char* location = nullptr;
        curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
        if (location != nullptr) done.location = location;
        done.response.set_cookies = std::move(collected.set_cookies);
        done.response.body = std::move(collected.body);
        return done;
    }
};

HttpClient::HttpClient(HttpClientOptions options) : m_impl(std::make_unique<Impl>(std::move(options), nullptr)) {}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

std::shared_ptr<HttpClient> HttpClient::another_connection() const {
    return std::shared_ptr<HttpClient>(new HttpClient(std::make_unique<Impl>(m_impl->options, m_impl->cookies)));
}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(HttpMethod method, const std::string& url, const Headers& headers,
                                      std::string_view body, RequestOptions options) {
    auto r = exchange(method, url, headers, body, options);
    if (!r) return std::unexpected(std::move(r.error().error));
    return std::move(*r);
}

std::expected<HttpResponse, HttpFailure> HttpClient::exchange(HttpMethod method, const std::string& url,
                                                              const Headers& headers, std::string_view body,
                                                              RequestOptions options) {
    auto r = m_impl->exchange(method, url, headers, body, options);
    if (!r) {
        // Written and then no answer: the server may have acted on it.
        r.error().error = r.error().error.delivered(r.error().written ? Delivery::Unknown : Delivery::NotSent);
    }
    return r;
}

}  // namespace ambrel::net
