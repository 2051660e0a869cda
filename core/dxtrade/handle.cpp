/*
 * Carries out the operations of one logged-in web session as blocking HTTP requests and turns each
 * outcome into a Result or Status. Orders, cancels, closes, locates and the account switch travel
 * on m_client; lookups, quote subscriptions and order history use m_data_client. Requests that
 * move money go through send_once, which marks a lost answer as an unknown outcome, while a 401
 * from the platform is reported as the end of the session. The cookie jar and the selected account
 * are the state that changes after construction: switch_account writes both, and other operations
 * work on copies taken under the matching mutex.
 */
#include "core/dxtrade/handle.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/domain/decode.hpp"
#include "core/dxtrade/types.hpp"
#include "core/util/diag.hpp"
#include "core/util/json_read.hpp"
#include "core/util/json_writer.hpp"
#include "core/util/percent.hpp"
#include "core/util/random.hpp"

namespace ambrel::dxtrade {

namespace {

// An answer to an API request is the answer: a 3xx (an expired web session is sent to the
// landing page) is a failure, never followed.
constexpr net::RequestOptions kApi{.follow_redirects = false, .at_most_once = false};
// Requests that move money reach the platform at most once.
constexpr net::RequestOptions kOnce{.follow_redirects = false, .at_most_once = true};

// The failure of a request that moves money. Once it was written the platform may have acted
// on it, and sending it again could do so twice: the trader has to look.
Error once_failure(const net::HttpFailure& failure, std::string_view what) {
    // Nothing was written to the connection, so the platform cannot have acted: the plain error
    // goes back without the Unknown delivery mark.
    if (!failure.written) return failure.error;
    return Error::http(fmt::format("{} was sent, but no answer came ({}); its outcome is unknown: check the orders "
                                   "table (r refreshes) before sending it again",
                                   what, failure.error.message()))
        .delivered(Delivery::Unknown);
}

// Posts with kOnce. An answer of any status, a 401 or 500 included, counts as a value here; only a
// missing answer becomes an error. Callers must therefore still check the status, as body_or_error
// and short_locate_request do.
Result<net::HttpResponse> send_once(net::HttpClient& client, const std::string& url, const net::Headers& headers,
                                    std::string_view body, std::string_view what) {
    auto r = client.exchange(net::HttpMethod::Post, url, headers, body, kOnce);
    if (!r) return std::unexpected(once_failure(r.error(), what));
    return std::move(*r);
}

// The error for an answer that is not a success. The platform answers 401 once the web
// session behind the cookie is over: it did nothing, and does nothing more for this session.
Error answer_error(const net::HttpResponse& response) {
    const Error e = net::status_error(response);
    // Only a 401 gets the session mark. A 302 or a 500 stays an ordinary failure, and the session
    // is kept.
    return response.status == 401 ? e.ending_session() : e;
}

// False when no answer came at all: a timeout or a broken connection says nothing about the web
// session. When it is true, the response may be dereferenced.
bool ends_session(const Result<net::HttpResponse>& response) { return response && response->status == 401; }

// The body of a 2xx answer, or the error for any other outcome.
Result<std::string> body_or_error(Result<net::HttpResponse>&& response) {
    // The transport failure has to be ruled out first, since the status check below dereferences
    // the response. The body is moved out at the end, which is why the parameter is an rvalue.
    if (!response) return std::unexpected(response.error());
    if (!response->success()) return std::unexpected(answer_error(*response));
    return std::move(response->body);
}

// The failure description used in diagnostics and locate errors.
std::string failure_text(const Result<net::HttpResponse>& response) {
    // Only for outcomes that are not a 2xx: callers test for success first, otherwise a good
    // answer would be described as a failure.
    if (!response) return response.error().message();
    return net::status_error(*response).message();
}

// A JSON body parsed with its own parser; decoding happens while the parser lives.
template <class T, class Decode>
Result<T> parse_json_body(const std::string& body, Decode&& decode) {
    // The parser owns the document that root points into. T must hold copies of its texts and
    // numbers; an element kept inside it would dangle once this function returns.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (auto err = parser.parse(body).get(root); err != simdjson::SUCCESS) {
        return std::unexpected(Error::io(fmt::format("Failed to read JSON: {}", simdjson::error_message(err))));
    }
    // Well-formed JSON of the wrong shape fails here with the decoder's own text, under the same
    // prefix as a syntax error.
    auto decoded = decode(root);
    if (!decoded) return std::unexpected(Error::io(fmt::format("Failed to read JSON: {}", decoded.error())));
    return std::move(*decoded);
}

// Reads the whole text as a signed 64-bit decimal, or gives nothing. "42" and "+42" give 42, "-7"
// gives -7; an empty text, "+", " 42", "42x" and a number beyond 64 bits give nothing.
std::optional<std::int64_t> decimal_integer(const std::string& text) {
    std::string_view s = text;
    // from_chars takes a leading minus but no plus, so the plus is removed by hand. Without the
    // check for a minus behind it, "+-7" would pass as -7.
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops quietly at the first character that does not fit, so the end pointer must
    // be compared to reject "42x".
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// The number alone has just 9000 values and will repeat over time; the suffix is the caller's part
// of the id.
std::string request_id(const std::string& suffix) {
    const Uuid u = uuid_v4();
    // The UUID read as a 128-bit big-endian integer, modulo 9000, one byte at a time.
    unsigned rest = 0;
    // Reducing after each byte gives the same remainder as dividing the full number. The bytes
    // 255, 255 give 255, then 65535 % 9000 = 2535. The largest intermediate value is 8999 * 256 +
    // 255 = 2303999, so nothing overflows.
    for (std::uint8_t b : u) rest = (rest * 256 + b) % 9000;
    // Shifts 0..8999 to 1000..9999, so the number has four digits in every case.
    const unsigned n = rest + 1000;
    return fmt::format("gwt-uid-{}-{}", n, suffix);
}

// The writer emits members in the order of these calls, so a new member must be inserted at its
// place in the alphabet to keep the names sorted.
std::string order_body(const std::string& account, const std::string& request_id_text, const std::string& symbol,
                       const std::string& side, double quantity, const std::string& order_type,
                       std::optional<double> limit_price, const std::string& tif,
                       const std::optional<std::string>& position_effect,
                       const std::optional<std::string>& instrument_id) {
    // The sign comes from the side alone, whatever sign the caller passed: SELL with 100 or with
    // -100 both give -100, and any other side gives 100.
    double signed_qty = std::fabs(quantity);
    if (side == "SELL") signed_qty = -signed_qty;
    JsonWriter w;
    w.begin_object();
    w.key("accountId").string(account);
    w.key("directExchange").boolean(false);
    w.key("legs").begin_array().begin_object();
    // The id is optional in the body: a missing one, or one that is not a plain integer, is left
    // out and the leg is identified by its symbol.
    if (instrument_id) {
        if (auto id = decimal_integer(*instrument_id)) w.key("instrumentId").integer(*id);
    }
    w.key("positionEffect").string(position_effect.value_or("OPENING"));
    w.key("ratioQuantity").integer(1);
    w.key("symbol").string(symbol);
    w.end_object().end_array();
    // A price passed along with any other order type is dropped. The reverse is not checked: a
    // LIMIT order without a price goes out with no limitPrice member.
    if (limit_price && (order_type == "LIMIT" || order_type == "STOP_LIMIT")) w.key("limitPrice").number(*limit_price);
    w.key("orderSide").string(side);
    w.key("orderType").string(order_type);
    w.key("quantity");
    // Whole non-zero quantities go out as integers, the way the web client sends them.
    if (signed_qty != 0 && std::trunc(signed_qty) == signed_qty && std::fabs(signed_qty) < 9.2e18) {
        w.integer(static_cast<std::int64_t>(signed_qty));
    } else {
        w.number(signed_qty);
    }
    w.key("requestId").string(request_id_text);
    w.key("timeInForce").string(tif);
    w.end_object();
    return w.take();
}

// Members are initialized in the order the class declares them, and m_client stands before
// m_data_client. The fallback therefore reads a client that is already in place; swapping the two
// declarations would make it read an uninitialized member.
DxTradeHandle::DxTradeHandle(std::string base_url, std::string csrf_token, std::string tracking_id,
                             std::shared_ptr<net::HttpClient> client, CookieJar cookies,
                             std::optional<std::string> account_id, std::shared_ptr<net::HttpClient> data_client)
    : m_base_url(std::move(base_url)),
      m_csrf_token(std::move(csrf_token)),
      m_tracking_id(std::move(tracking_id)),
      m_client(std::move(client)),
      m_data_client(data_client ? std::move(data_client) : m_client),
      m_cookies(std::move(cookies)),
      m_account_id(std::move(account_id)) {}

// Returns a copy made under the lock, so a caller never reads the string while switch_account
// replaces it.
std::optional<std::string> DxTradeHandle::account_id() const {
    std::lock_guard lock(m_account_mutex);
    return m_account_id;
}

// switch_account holds the cookie mutex for its whole request, so a call made meanwhile waits here
// and then gets the cookies as the switch left them. The lock covers only the copy; the headers
// are built after it is released.
net::Headers DxTradeHandle::auth_headers() const {
    std::string cookie;
    {
        std::lock_guard lock(m_cookies_mutex);
        cookie = m_cookies.to_header_string();
    }
    return xhr_headers(m_base_url, cookie, m_csrf_token, m_tracking_id);
}

// Sends the same body twice, first to the pre-check and then as the order, so both carry one
// request id. On success the raw body of the order's answer is returned.
Result<std::string> DxTradeHandle::place_order(const std::string& symbol, const std::string& side, double quantity,
                                               const std::string& order_type, std::optional<double> limit_price,
                                               const std::string& tif,
                                               const std::optional<std::string>& position_effect,
                                               const std::optional<std::string>& instrument_id) {
    // The account is read once, here: a switch that finishes during the pre-check does not change
    // the account of this order. With no account selected the body carries an empty accountId.
    const std::string body = order_body(account_or_empty(), request_id(m_tracking_id), symbol, side, quantity,
                                        order_type, limit_price, tif, position_effect, instrument_id);
    const net::Headers headers = auth_headers();
    write_stderr_line(fmt::format("[order] payload: {}", body));

    const std::string precheck_url = m_base_url + "/api/prospectiveMetrics/orders/single";
    write_stderr_line(fmt::format("[order] POST {} (pre-check)", precheck_url));
    auto precheck = m_client->post(precheck_url, headers, body, kApi);
    // The pre-check is only logged. The order below goes out even when it was refused or got no
    // answer.
    if (precheck && precheck->success()) {
        write_stderr_line(fmt::format("[order] pre-check response: {}", truncate_chars(precheck->body, 500)));
    } else {
        write_stderr_line(fmt::format("[order] pre-check failed (continuing): {}", failure_text(precheck)));
    }

    const std::string order_url = m_base_url + "/api/orders/single";
    write_stderr_line(fmt::format("[order] POST {} (order)", order_url));
    return body_or_error(send_once(*m_client, order_url, headers, body, "The order"));
}

// The account comes from the caller, not from the session's selection. The request uses kApi
// rather than send_once, so a lost answer comes back as the plain transport error.
Result<std::string> DxTradeHandle::cancel_order(const std::string& account_id, const std::string& order_id) {
    const std::string url = m_base_url + "/api/orders/cancel?accountId=" + percent_encode(account_id) +
                            "&orderChainId=" + percent_encode(order_id);
    return body_or_error(m_client->del(url, auth_headers(), kApi));
}

// The body names a position and no quantity. Its request id ends in a fresh UUID, where an order's
// ends in the tracking id.
Result<std::string> DxTradeHandle::close_position(const std::string& position_code, const std::string& symbol) {
    const auto account = account_id();
    JsonWriter w;
    w.begin_object().key("positionKey").begin_object();
    // Unlike in order_body, the member is left out when no account is selected instead of being
    // sent empty.
    if (account) w.key("accountId").string(*account);
    w.key("positionCode").string(position_code);
    w.key("symbol").string(symbol);
    w.end_object();
    w.key("requestId").string(request_id(uuid_text(uuid_v4())));
    w.end_object();
    return body_or_error(
        send_once(*m_client, m_base_url + "/api/positions/close", auth_headers(), w.str(), "The close request"));
}

Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(const std::string& text) {
    auto body = body_or_error(
        m_data_client->get(m_base_url + "/api/suggest?text=" + percent_encode(text), auth_headers(), kApi));
    if (!body) return std::unexpected(body.error());
    return parse_json_body<std::vector<SymbolSuggest>>(
        *body, [](json::element root) -> std::expected<std::vector<SymbolSuggest>, std::string> {
            std::optional<json::element> list;
            // The int is a dummy target: the object is walked only to find the "suggests" member,
            // and the others are ignored.
            auto r = json::decode_object<int>(root, "", "the suggest answer",
                                              [&](json::Fields&, int&, std::string_view k, json::element v) {
                                                  if (k == "suggests" && !v.is_null()) list = v;
                                              });
            if (!r) return std::unexpected(r.error());
            // A missing or null list means no matches, not an error.
            if (!list) return std::vector<SymbolSuggest>{};
            return json::decode_array<SymbolSuggest>(*list, "suggests", [](json::element v, const std::string& path) {
                return json::decode_object<SymbolSuggest>(
                    v, path, "a suggestion",
                    [](json::Fields& f, SymbolSuggest& s, std::string_view k, json::element x) {
                        // value_to_string accepts a number as well as a string, so an id of 42
                        // becomes "42"; null leaves the id unset.
                        if (k == "id")
                            s.id = x.is_null() ? std::nullopt : std::optional(value_to_string(x));
                        else if (k == "name")
                            f.text(k, x, s.name);
                        else if (k == "description")
                            f.text(k, x, s.description);
                        else if (k == "type")
                            f.text(k, x, s.type);
                    });
            });
        });
}

Result<Instrument> DxTradeHandle::get_instrument_info(const std::string& symbol) {
    auto body = body_or_error(m_data_client->get(m_base_url + "/api/instruments/info?symbol=" + percent_encode(symbol) +
                                                     "&timezoneOffset=-300&withExDividends=true",
                                                 auth_headers(), kApi));
    if (!body) return std::unexpected(body.error());
    return parse_json_body<Instrument>(*body, [](json::element root) -> std::expected<Instrument, std::string> {
        auto i = decode_instrument(root);
        // parse_json_body expects a decoder's error as text and adds its own prefix, so the typed
        // error is reduced to its message.
        if (!i) return std::unexpected(i.error().message());
        return std::move(*i);
    });
}

// The platform is asked first and the local account changes only after it agreed, so on any
// failure later orders keep the previous account. The cookie lock is released before the account
// lock is taken: the two are never held together.
Status DxTradeHandle::switch_account(const std::string& account_id) {
    {
        // Held for the whole request so the cookie merge cannot interleave with another.
        std::lock_guard lock(m_cookies_mutex);
        auto r = dxtrade::switch_account(*m_client, m_base_url, m_csrf_token, account_id, m_cookies);
        if (!r) return std::unexpected(r.error());
        // Orders must never carry an account the platform would not switch to.
        if (!*r) {
            return std::unexpected(
                Error::http(fmt::format("the platform refused the switch to account {}", account_id)));
        }
    }
    std::lock_guard lock(m_account_mutex);
    m_account_id = account_id;
    return {};
}

// Sends two PUTs built from one symbol list. For A and B the bodies are {"instruments":["A","B"]}
// and {"symbolsToAdd":["A","B"],"symbolsToRemove":[]}. It only ever adds symbols, and an empty
// list is still sent.
Status DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
    JsonWriter list;
    list.begin_array();
    for (const auto& s : symbols) list.string(s);
    list.end_array();
    const std::string first = "{\"instruments\":" + list.str() + "}";
    const std::string second = "{\"symbolsToAdd\":" + list.str() + ",\"symbolsToRemove\":[]}";
    const net::Headers headers = auth_headers();

    const std::string url1 = m_base_url + "/api/instruments/subscribeInstrumentSymbols";
    diag("[instruments] PUT {} body={}", url1, first);
    auto r1 = m_data_client->put(url1, headers, first, kApi);
    if (r1 && r1->success()) {
        diag("[instruments] subscribe response: {}", truncate_chars(r1->body, 500));
    } else {
        diag("[instruments] subscribe failed: {}", failure_text(r1));
    }
    const std::string url2 = m_base_url + "/api/marketdata";
    diag("[quotes] PUT {} body={}", url2, second);
    // Sent whatever became of the first request; the results are judged together at the end.
    auto r2 = m_data_client->put(url2, headers, second, kApi);
    if (r2 && r2->success()) {
        diag("[quotes] marketdata subscribe response: {}", truncate_chars(r2->body, 500));
    } else {
        diag("[quotes] marketdata subscribe failed: {}", failure_text(r2));
    }
    // A subscription the platform refused is only logged, but a session that is over must be
    // told: no quote comes until a new one is opened.
    if (ends_session(r1)) return std::unexpected(answer_error(*r1));
    // Reached when the first answer was no 401, so the session may also have ended between the two
    // requests.
    if (ends_session(r2)) return std::unexpected(answer_error(*r2));
    return {};
}

// Success means only that the session is not known to be over: a refusal other than a 401, or a
// lost answer, is logged and still returns success. The answer's body is not read.
Status DxTradeHandle::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
    const std::string url = fmt::format("{}/api/orders/historyToOrders?from={}&to={}", m_base_url, from_ms, to_ms);
    diag("[orders] POST {}", url);
    auto r = m_data_client->post(url, auth_headers(), {}, kApi);
    if (r && r->success()) {
        diag("[orders] historyToOrders request accepted");
    } else {
        diag("[orders] historyToOrders failed: {}", failure_text(r));
    }
    if (ends_session(r)) return std::unexpected(answer_error(*r));
    return {};
}

// `what` selects the way of sending and also words the messages, so the callers' literals matter:
// anything but exactly "decline" is sent at most once.
Status DxTradeHandle::short_locate_request(const std::string& url, std::string_view what, bool log_response) {
    // Issuing and accepting a locate commit the account; declining does not.
    auto r = what == "decline" ? m_client->post(url, auth_headers(), {}, kApi)
                               : send_once(*m_client, url, auth_headers(), {}, fmt::format("The locate {}", what));
    if (r && r->success()) {
        if (log_response) diag("[sls] issue response: {}", truncate_chars(r->body, 500));
        return {};
    }
    const std::string why = failure_text(r);
    diag("[sls] {} failed: {}", what, why);
    // The cause is wrapped as text in a new error, which does not carry over the session mark, so
    // the mark is set again for a 401.
    const Error e = Error::http(fmt::format("Short locate {} failed: {}", what, why));
    return std::unexpected(ends_session(r) ? e.ending_session() : e);
}

// Success says that the platform took the request. The body of its answer is logged, not returned.
Status DxTradeHandle::request_short_locate(const std::string& symbol, std::int64_t quantity) {
    const std::string url = fmt::format("{}/api/shortlocate/issue?accountId={}&symbol={}&quantity={}", m_base_url,
                                        percent_encode(account_or_empty()), percent_encode(symbol), quantity);
    diag("[sls] POST {}", url);
    return short_locate_request(url, "issue", true);
}

// Accepts under the account selected at the time of the call, which is read afresh and not
// remembered from the request.
Status DxTradeHandle::accept_short_locate(const std::string& locate_id) {
    const std::string url = fmt::format("{}/api/shortlocate/accept?accountId={}&locateId={}", m_base_url,
                                        percent_encode(account_or_empty()), percent_encode(locate_id));
    diag("[sls] POST {} (accept)", url);
    return short_locate_request(url, "accept", false);
}

// Shares the path of the other two but is sent with kApi, so a lost answer is not reported as an
// unknown outcome.
Status DxTradeHandle::decline_short_locate(const std::string& locate_id) {
    const std::string url = fmt::format("{}/api/shortlocate/decline?accountId={}&locateId={}", m_base_url,
                                        percent_encode(account_or_empty()), percent_encode(locate_id));
    diag("[sls] POST {} (decline)", url);
    return short_locate_request(url, "decline", false);
}

}  // namespace ambrel::dxtrade
