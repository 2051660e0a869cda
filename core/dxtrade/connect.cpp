#include "core/dxtrade/connect.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/config/credentials.hpp"
#include "core/dxtrade/auth.hpp"
#include "core/dxtrade/handle.hpp"
#include "core/net/url_origin.hpp"
#include "core/util/json_writer.hpp"
#include "core/util/secret.hpp"

namespace ambrel::dxtrade {

bool safe_login_url(const std::string& base) {
    const auto origin = net::origin_of(base);
    return origin && (origin->scheme == "http" || origin->scheme == "https") && net::plain_http_guard_allows(base);
}

Result<BrokerSession> connect(const Config& config, const ConnectOptions& options) {
    const std::string base = trim_base_url(config.broker.base_url);
    if (!safe_login_url(base)) {
        return std::unexpected(Error::config(
            fmt::format("Refusing to log in over {}: the password would travel unencrypted. Use an https:// base_url.",
                        base.empty() ? std::string("an empty base_url") : base)));
    }

    net::HttpClientOptions http_options;
    http_options.ca_file = options.ca_file;
    http_options.connect_timeout = options.http_timeout;
    http_options.request_timeout = options.http_timeout;
    auto client = std::make_shared<net::HttpClient>(http_options);
    CookieJar jar;

    auto credentials = load_credentials(credential_platform(config.broker.base_url), config.broker.login_user);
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
                              xhr_headers(base, jar.to_header_string(), std::nullopt, std::nullopt), body,
                              // The password goes to the configured address and nowhere else.
                              {.follow_redirects = false, .at_most_once = false});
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

    // Orders go to the account the header shows and the guard checked: after a refused switch,
    // or one the platform accepted but whose push channel still names another account, that is
    // the platform's current account, never the configured one.
    const std::optional<std::string> current = push->state.current_account_id();
    const bool on_configured = configured && switched && (!current || current == configured);
    const std::optional<std::string> account_id = on_configured ? configured : current;
    auto handle = std::make_shared<DxTradeHandle>(base, csrf, push->tracking_id, client, std::move(jar), account_id,
                                                  client->another_connection());
    auto streamer = std::make_unique<DxTradeStreamer>(std::move(push->socket), options.push.stream_read_timeout,
                                                      push->heartbeat_interval);
    return BrokerSession{std::move(push->state), std::move(handle), std::move(streamer)};
}

}  // namespace ambrel::dxtrade
