#include "core/dxtrade/connect.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/config/credentials.hpp"
#include "core/dxtrade/auth.hpp"
#include "core/dxtrade/handle.hpp"
#include "core/util/json_writer.hpp"
#include "core/util/secret.hpp"

namespace ambrel::dxtrade {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The host of an http(s) URL, without port, brackets or user info.
std::string url_host(const std::string& url) {
    auto start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (authority.starts_with('[')) return lower(authority.substr(1, authority.find(']') - 1));
    return lower(authority.substr(0, authority.find(':')));
}

bool loopback_host(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8 written as a dotted quad.
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 &&
           c < 256 && d < 256;
}

}  // namespace

bool safe_login_url(const std::string& base) {
    const std::string l = lower(base);
    if (l.starts_with("https://")) return true;
    return l.starts_with("http://") && loopback_host(url_host(base));
}

Result<BrokerSession> connect(const Config& config, const ConnectOptions& options) {
    const std::string base = trim_base_url(config.broker.base_url);
    if (!safe_login_url(base)) {
        return std::unexpected(Error::config(fmt::format(
            "Refusing to log in over {}: the password would travel unencrypted. Use an https:// base_url.",
            base.empty() ? std::string("an empty base_url") : base)));
    }

    net::HttpClientOptions http_options;
    http_options.ca_file = options.ca_file;
    http_options.connect_timeout = options.http_timeout;
    http_options.request_timeout = options.http_timeout;
    auto client = std::make_shared<net::HttpClient>(http_options);
    CookieJar jar;

    auto credentials = load_credentials();
    if (!credentials) return std::unexpected(credentials.error());
    // Whichever way connect ends, the password does not stay behind in freed memory.
    const WipeOnExit forget_password(credentials->second);

    // Landing page: session cookies and the CSRF token.
    auto landing = client->get(base, document_headers());
    if (!landing) return std::unexpected(landing.error());
    if (!landing->success()) return std::unexpected(net::status_error(*landing));
    jar.merge_from_response(*landing);
    const std::string csrf = scrape_csrf(landing->body);

    // Login. The password and the body that carries it are wiped once sent.
    JsonWriter writer;
    writer.begin_object()
        .key("password")
        .string(credentials->second)
        .key("username")
        .string(credentials->first)
        .end_object();
    wipe(credentials->second);
    std::string body = writer.take();
    auto login = client->post(base + "/api/auth/login",
                              xhr_headers(base, jar.to_header_string(), std::nullopt, std::nullopt), body);
    wipe(body);
    if (!login) return std::unexpected(login.error());
    if (!login->success()) return std::unexpected(net::status_error(*login));
    jar.merge_from_response(*login);
    if (auto ok = check_login_answer(login->body); !ok) return std::unexpected(ok.error());

    net::WebSocketOptions ws_options;
    ws_options.ca_file = options.ca_file;
    auto push = handshake(base, jar.to_header_string(), options.push, ws_options);
    if (!push) return std::unexpected(push.error());

    // Account selection: the configured account, else the one the platform says is current.
    const std::optional<std::string> configured =
        config.account.id && !config.account.id->empty() ? config.account.id : std::nullopt;
    const std::optional<std::string> target = configured ? configured : push->state.current_account_id();
    bool switched = false;
    if (target) {
        const bool reopen = push->state.current_account_id() != target;
        auto r = switch_account(*client, base, csrf, *target, jar);
        if (!r) return std::unexpected(r.error());
        switched = *r;
        if (switched) std::this_thread::sleep_for(options.switch_wait);
        if (switched && reopen) {
            (void)push->socket.close();
            auto again = handshake(base, jar.to_header_string(), options.push, ws_options);
            if (!again) return std::unexpected(again.error());
            push = std::move(again);
        }
    }

    if (!config.account.allow_live) {
        const auto& current = push->state.current_account;
        if (!current) return std::unexpected(Error::live_account_guard("unknown", std::nullopt));
        if (current->paperMoney != true) {
            return std::unexpected(Error::live_account_guard(current->id, current->paperMoney));
        }
    }

    // After a refused switch the platform stays where it was: orders go to the account the
    // header shows, never to the refused one.
    const std::optional<std::string> account_id =
        configured && switched ? configured : push->state.current_account_id();
    auto handle = std::make_shared<DxTradeHandle>(base, csrf, push->tracking_id, client, std::move(jar), account_id);
    auto streamer = std::make_unique<DxTradeStreamer>(std::move(push->socket), options.push.stream_read_timeout);
    return BrokerSession{std::move(push->state), std::move(handle), std::move(streamer)};
}

}  // namespace ambrel::dxtrade
