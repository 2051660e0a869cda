#include "core/net/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

namespace ambrel::net {

namespace {

struct CurlEasyFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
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
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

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
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos && iequals(line.substr(0, colon), "Set-Cookie")) {
            collected->set_cookies.emplace_back(trim(line.substr(colon + 1)));
        }
        return total;
    } catch (...) {
        return 0;
    }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    const std::size_t total = size * count;
    try {
        static_cast<Collected*>(user)->body.append(data, total);
        return total;
    } catch (...) {
        return 0;
    }
}

}  // namespace

Error status_error(const HttpResponse& response) { return Error::http_status(response.status, response.url, response.body); }

struct HttpClient::Impl {
    HttpClientOptions options;
    std::mutex mutex;
    std::unique_ptr<CURL, CurlEasyFree> curl;
    std::string setup_error;  // reported by every request when the handle could not be set up
    char error_buffer[CURL_ERROR_SIZE] = {};

    template <class T>
    void set(CURLoption option, T value) {
        if (!setup_error.empty()) return;
        if (const CURLcode rc = curl_easy_setopt(curl.get(), option, value); rc != CURLE_OK) {
            setup_error = fmt::format("cannot set up libcurl (option {}): {}", static_cast<int>(option), curl_easy_strerror(rc));
        }
    }

    explicit Impl(HttpClientOptions opts) : options(std::move(opts)) {
        init_curl_once();
        curl.reset(curl_easy_init());
        if (!curl) {
            setup_error = "cannot create a libcurl handle";
            return;
        }
        set(CURLOPT_NOSIGNAL, 1L);  // threads and signals do not mix
        set(CURLOPT_ERRORBUFFER, error_buffer);
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, options.max_redirects);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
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
            if (!valid_header_name(name)) return std::unexpected(Error::http(fmt::format("invalid header name \"{}\"", name)));
            if (!valid_header_value(value)) return std::unexpected(Error::http(fmt::format("invalid value for header {}", name)));
            if (!append(value.empty() ? name + ";" : name + ": " + value)) return std::unexpected(Error::http("out of memory"));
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

    Result<HttpResponse> send(HttpMethod method, const std::string& url, const Headers& headers, std::string_view body) {
        const bool has_body = method == HttpMethod::Post || method == HttpMethod::Put;
        auto list = build_header_list(headers, has_body);
        if (!list) return std::unexpected(list.error());

        std::lock_guard lock(mutex);
        if (!setup_error.empty()) return std::unexpected(Error::http(setup_error));
        Collected collected;
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_HTTPHEADER, list->get());
        set(CURLOPT_HEADERDATA, static_cast<void*>(&collected));
        set(CURLOPT_WRITEDATA, static_cast<void*>(&collected));
        if (has_body) {
            // Size first: the copy takes exactly that many bytes, and zero means an empty body
            // rather than "read the body from a callback".
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            set(CURLOPT_COPYPOSTFIELDS, body.empty() ? "" : body.data());
        } else {
            set(CURLOPT_HTTPGET, 1L);
        }
        // A custom verb stays on redirects; POST is left to libcurl so a 302/303 after a POST
        // continues as GET the way browsers do.
        const char* verb = method == HttpMethod::Put ? "PUT" : method == HttpMethod::Delete ? "DELETE" : nullptr;
        set(CURLOPT_CUSTOMREQUEST, verb);
        if (!setup_error.empty()) {
            std::string why = std::exchange(setup_error, std::string());
            return std::unexpected(Error::http(why));
        }

        error_buffer[0] = '\0';
        const CURLcode rc = curl_easy_perform(curl.get());
        // Nothing of this request may be left pointing into freed memory.
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
        if (rc != CURLE_OK) {
            return std::unexpected(Error::http(error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc)));
        }

        HttpResponse response;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
        char* effective = nullptr;
        curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &effective);
        response.url = effective != nullptr ? effective : url;
        response.set_cookies = std::move(collected.set_cookies);
        response.body = std::move(collected.body);
        return response;
    }
};

HttpClient::HttpClient(HttpClientOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(HttpMethod method, const std::string& url, const Headers& headers, std::string_view body) {
    return m_impl->send(method, url, headers, body);
}

}  // namespace ambrel::net
