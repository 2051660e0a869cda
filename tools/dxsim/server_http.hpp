/*
 * Reads requests from one connection in a loop, gives each an answer, and then either waits for
 * the next request, closes, or hands the stream over for good to the push side. A request passes
 * the size and syntax checks first, then the log, then the operator's control path or the fault
 * plan, and last the upgrade check or the platform. Answers built in the loop leave through one
 * helper, which logs them before sending. The shared stopping flag is looked at between requests
 * and after an injected delay.
 */
#pragma once
// The HTTP side of a connection: requests and answers until the client leaves or upgrades to
// the push WebSocket. Included only by the files that instantiate it for one stream type.

#include <string_view>
#include <type_traits>

#include "tools/dxsim/compression.hpp"
#include "tools/dxsim/server_impl.hpp"

namespace ambrel::dxsim {

// Returns false when the write failed, which tells the loop to give up the connection. The delay
// is only logged here, the caller has already waited it out. Without a request, as on the error
// paths, the answer is never compressed.
template <class Stream>
net::awaitable<bool> Server::Impl::answer(Stream& stream, std::uint64_t id, const HttpResponse& response,
                                          unsigned version, bool keep_alive, std::int64_t delay_ms,
                                          const HttpRequest* request) {
    log.response(id, response, delay_ms, now_ms());  // the log keeps the body readable
    HttpResponse sent = response;
    if (request != nullptr && options.gzip_min_bytes) maybe_compress(*request, sent, *options.gzip_min_bytes);
    auto res = render(sent, version, keep_alive);
    // A fresh deadline is needed because the one set for reading the body may have run out
    // meanwhile: an injected delay of 45000 ms outlasts those 30 s.
    beast::get_lowest_layer(stream).expires_after(30s);
    error_code ec;
    co_await http::async_write(stream, res, with(ec));
    co_return !ec;
}

template <class Stream>
net::awaitable<void> Server::Impl::http_loop(Stream stream, std::uint64_t id, bool tls_on, bool control) {
    // Room for one request at the limits; a client that sends more than that before reading
    // answers loses its connection.
    beast::flat_buffer buffer(options.header_limit + options.body_limit + 64 * 1024);
    bool keep_alive = true;
    while (keep_alive && !stopping) {
        // An idle keep-alive connection, or a client that sends its head too slowly, is let go.
        beast::get_lowest_layer(stream).expires_after(60s);
        // A parser serves one message only, so each round makes its own. The buffer outlives the
        // rounds, since it may already hold the start of the next request.
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
        parser.body_limit(options.body_limit);
        error_code ec;
        co_await http::async_read_header(stream, buffer, parser, with(ec));
        // No usable head exists at this point, so the answer goes out as version 11, meaning
        // HTTP/1.1. The rest of the input cannot be split into requests any more, hence no
        // keep-alive.
        if (ec == http::error::header_limit) {
            co_await answer(stream, id, error_response(431, "HEADERS_TOO_LARGE", "Request head too large"), 11, false,
                            0);
            break;
        }
        if (ec == http::error::body_limit) {  // the declared length alone is too much
            co_await answer(stream, id, error_response(413, "PAYLOAD_TOO_LARGE", "Request body too large"), 11, false,
                            0);
            break;
        }
        if (malformed(ec)) {
            co_await answer(stream, id, error_response(400, "BAD_REQUEST", "Malformed request: " + ec.message()), 11,
                            false, 0);
            break;
        }
        if (ec) break;  // the client left, or timed out
        const auto& head = parser.get();
        const auto length = parser.content_length();
        // Refuses on the declared length before any 100 Continue goes out, so a waiting client
        // need not send the body. With the default limit, 65536 bytes pass and 65537 do not.
        if (length && *length > options.body_limit) {
            co_await answer(stream, id, error_response(413, "PAYLOAD_TOO_LARGE", "Request body too large"),
                            head.version(), false, 0);
            break;
        }
        if (beast::iequals(head[http::field::expect], "100-continue")) {
            co_await net::async_write(stream, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), with(ec));
            if (ec) break;
        }
        beast::get_lowest_layer(stream).expires_after(30s);
        co_await http::async_read(stream, buffer, parser, with(ec));
        // A chunked body declares no length, so its excess shows only while it is being read.
        if (ec == http::error::body_limit) {
            co_await answer(stream, id, error_response(413, "PAYLOAD_TOO_LARGE", "Request body too large"),
                            head.version(), false, 0);
            break;
        }
        if (malformed(ec)) {
            co_await answer(stream, id, error_response(400, "BAD_REQUEST", "Malformed request: " + ec.message()), 11,
                            false, 0);
            break;
        }
        if (ec) break;
        auto req = parser.release();
        keep_alive = req.keep_alive();
        const HttpRequest request = convert(req, tls_on);
        log.request(id, request, now_ms());

        // Control requests branch off before the fault plan is consulted, so injected faults
        // cannot hit the operator's listener. The answer is written before stop() so that the
        // caller still receives it.
        if (control) {
            const HttpResponse response = platform->control(request, now_ms());
            if (!co_await answer(stream, id, response, req.version(), keep_alive, 0, &request)) break;
            if (platform->shutdown_requested()) stop();
            continue;
        }

        std::int64_t delay = 0;
        std::optional<HttpResponse> response;
        if (const auto fault = faults.take(request.path)) {
            delay = fault->delay_ms;
            if (delay > 0) co_await sleep_ms(delay);
            if (stopping) break;
            // Status 0 means a delay only: the request then goes on to its normal handling. With a
            // status set, the response skips both the upgrade and the platform.
            if (fault->status != 0) response = error_response(fault->status, "INJECTED_FAULT", "Injected fault");
        }
        if (!response && websocket::is_upgrade(req)) {
            if (!platform->is_push_path(request.path)) {
                response = error_response(404, "NOT_FOUND", "No WebSocket endpoint here");
            } else {
                UpgradeDecision decision = platform->check_upgrade(request, now_ms());
                if (decision.refusal) {
                    response = std::move(decision.refusal);
                } else {
                    // The stream is moved away here, so the loop must return at once and not reach
                    // the shutdown below.
                    co_await run_push(std::move(stream), std::move(req), std::move(decision), id);
                    co_return;
                }
            }
            // A refused upgrade ends the connection even if the client asked to keep it alive.
            keep_alive = false;
        }
        if (!response) response = platform->handle(request, now_ms());
        if (!co_await answer(stream, id, *response, req.version(), keep_alive, delay, &request)) break;
    }
    error_code ignored;
    // TLS says goodbye with its own closing exchange, held to 2 s in case the peer never replies.
    // Plain TCP closes only the sending half, so bytes already written can still arrive.
    if constexpr (is_tls<Stream>) {
        beast::get_lowest_layer(stream).expires_after(2s);
        co_await stream.async_shutdown(with(ignored));
    } else {
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
}

}  // namespace ambrel::dxsim
