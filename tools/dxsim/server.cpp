// <utility> first: Boost 1.74's awaitable uses std::exchange without including it.
#include <utility>

#include "tools/dxsim/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>

#include "tools/dxsim/atmosphere.hpp"
#include "tools/dxsim/compression.hpp"

namespace ambrel::dxsim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

auto with(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct PushConnection {
    explicit PushConnection(net::any_io_executor executor) : wake(std::move(executor)) {}

    std::uint64_t id = 0;
    std::string tracking_id;
    bool track_sizes = false;
    std::deque<std::pair<std::string, std::string>> queue;  // frame text, frame kind (for the log)
    std::size_t queued_bytes = 0;
    net::steady_timer wake;  // cancelled to wake the writer
    bool closing = false;    // close with a Close frame
    bool overflow = false;   // the client does not keep up: cut the connection
    bool dead = false;       // the peer is gone
    std::int64_t frames_sent = 0;
    std::int64_t data_frames = 0;
    std::uint64_t garbage_sent = 0;
    std::function<void()> cut;  // closes the TCP connection, even under a write that does not finish
};

// Counts the connections being served, for the connection limit.
class ActiveGuard {
public:
    explicit ActiveGuard(std::size_t& count) : m_count(count) { ++m_count; }
    ~ActiveGuard() { --m_count; }
    ActiveGuard(const ActiveGuard&) = delete;
    ActiveGuard& operator=(const ActiveGuard&) = delete;

private:
    std::size_t& m_count;
};

HttpRequest convert(const http::request<http::string_body>& req, bool tls) {
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? std::string{} : r.target.substr(q + 1);
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = req.body();
    r.tls = tls;
    return r;
}

// A request the parser could not make sense of (as opposed to a client that went away).
bool malformed(const error_code& ec) {
    return ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

http::response<http::string_body> render(const HttpResponse& r, unsigned version, bool keep_alive) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(r.status));
    const std::string_view reason = reason_phrase(r.status);
    res.reason(beast::string_view(reason.data(), reason.size()));
    res.set(http::field::content_type, r.content_type);
    for (const auto& [name, value] : r.headers) res.insert(name, value);
    res.body() = r.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

}  // namespace

struct Server::Impl {
    Impl(ServerOptions o, FaultPlan& f, RequestLog& l) : options(std::move(o)), faults(f), log(l) {}

    ServerOptions options;
    FaultPlan& faults;
    RequestLog& log;
    Platform* platform = nullptr;
    std::uint64_t next_connection = 1;
    std::size_t active = 0;
    bool stopping = false;
    // Declared after the plain members above and before every I/O object: the io_context goes
    // last, so coroutines it destroys still find the counters they touch, and first of what
    // uses it, so no socket or timer outlives it.
    net::io_context ioc{1};
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{ioc};
    tcp::acceptor control_acceptor{ioc};
    std::map<std::uint64_t, std::shared_ptr<PushConnection>> pushes;

    void stop();
    net::awaitable<void> accept_loop(tcp::acceptor& from, bool control);
    net::awaitable<void> serve(tcp::socket socket, bool control);
    template <class Stream>
    net::awaitable<void> http_loop(Stream stream, std::uint64_t id, bool tls_on, bool control);
    template <class Stream>
    net::awaitable<bool> answer(Stream& stream, std::uint64_t id, const HttpResponse& response, unsigned version,
                                bool keep_alive, std::int64_t delay_ms, const HttpRequest* request = nullptr);
    template <class Stream>
    net::awaitable<void> run_push(Stream stream, http::request<http::string_body> req, UpgradeDecision decision,
                                  std::uint64_t id);
    template <class Ws>
    net::awaitable<void> push_reader(std::shared_ptr<Ws> ws, std::shared_ptr<PushConnection> pc);
    template <class Ws>
    net::awaitable<void> push_writer(std::shared_ptr<Ws> ws, std::shared_ptr<PushConnection> pc);
    net::awaitable<void> poll_loop();
    net::awaitable<void> sleep_ms(std::int64_t ms);

    void enqueue(PushConnection& pc, std::string frame, std::string kind);
};

void Server::Impl::stop() {
    if (stopping) return;
    stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    control_acceptor.close(ignored);
    for (auto& [id, pc] : pushes) {
        pc->closing = true;
        pc->wake.cancel();
    }
    // A moment for the Close frames to go out, then everything else is simply dropped.
    auto grace = std::make_shared<net::steady_timer>(ioc, 300ms);
    grace->async_wait([this, grace](const error_code&) { ioc.stop(); });
}

net::awaitable<void> Server::Impl::sleep_ms(std::int64_t ms) {
    net::steady_timer t(ioc, std::chrono::milliseconds(ms));
    error_code ec;
    co_await t.async_wait(with(ec));
}

net::awaitable<void> Server::Impl::accept_loop(tcp::acceptor& from, bool control) {
    while (!stopping) {
        error_code ec;
        tcp::socket socket = co_await from.async_accept(with(ec));
        if (ec) {
            if (stopping || ec == net::error::operation_aborted) break;
            co_await sleep_ms(50);  // out of descriptors, say: let the others finish first
            continue;
        }
        if (active >= options.max_connections) {
            socket.close(ec);
            continue;
        }
        net::co_spawn(ioc, serve(std::move(socket), control), net::detached);
    }
}

net::awaitable<void> Server::Impl::serve(tcp::socket socket, bool control) {
    ActiveGuard guard(active);
    const std::uint64_t id = next_connection++;
    try {
        if (tls && !control) {
            TlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
            beast::get_lowest_layer(stream).expires_after(15s);
            error_code ec;
            co_await stream.async_handshake(ssl::stream_base::server, with(ec));
            if (ec) {
                log.event(id, "tls-handshake-failed", ec.message(), now_ms());
                co_return;
            }
            co_await http_loop(std::move(stream), id, true, false);
        } else {
            co_await http_loop(PlainStream(std::move(socket)), id, false, control);
        }
    } catch (const std::exception& e) {
        log.event(id, "connection-error", e.what(), now_ms());
    }
}

template <class Stream>
net::awaitable<bool> Server::Impl::answer(Stream& stream, std::uint64_t id, const HttpResponse& response,
                                          unsigned version, bool keep_alive, std::int64_t delay_ms,
                                          const HttpRequest* request) {
    log.response(id, response, delay_ms, now_ms());  // the log keeps the body readable
    HttpResponse sent = response;
    if (request != nullptr && options.gzip_min_bytes) maybe_compress(*request, sent, *options.gzip_min_bytes);
    auto res = render(sent, version, keep_alive);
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
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
        parser.body_limit(options.body_limit);
        error_code ec;
        co_await http::async_read_header(stream, buffer, parser, with(ec));
        if (ec == http::error::header_limit) {
            co_await answer(stream, id, error_response(431, "HEADERS_TOO_LARGE", "Request head too large"), 11, false, 0);
            break;
        }
        if (ec == http::error::body_limit) {  // the declared length alone is too much
            co_await answer(stream, id, error_response(413, "PAYLOAD_TOO_LARGE", "Request body too large"), 11, false, 0);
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
                    co_await run_push(std::move(stream), std::move(req), std::move(decision), id);
                    co_return;
                }
            }
            keep_alive = false;
        }
        if (!response) response = platform->handle(request, now_ms());
        if (!co_await answer(stream, id, *response, req.version(), keep_alive, delay, &request)) break;
    }
    error_code ignored;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        beast::get_lowest_layer(stream).expires_after(2s);
        co_await stream.async_shutdown(with(ignored));
    } else {
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
}

template <class Stream>
net::awaitable<void> Server::Impl::run_push(Stream stream, http::request<http::string_body> req,
                                            UpgradeDecision decision, std::uint64_t id) {
    using Ws = websocket::stream<Stream>;
    auto ws = std::make_shared<Ws>(std::move(stream));
    beast::get_lowest_layer(*ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = 30s;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;  // only frames the platform means to send go out
    ws->set_option(timeouts);
    ws->read_message_max(64 * 1024);
    error_code ec;
    co_await ws->async_accept(req, with(ec));
    if (ec) {
        log.event(id, "upgrade-failed", ec.message(), now_ms());
        co_return;
    }
    auto pc = std::make_shared<PushConnection>(ioc.get_executor());
    pc->cut = [weak = std::weak_ptr<Ws>(ws)] {
        if (const auto strong = weak.lock()) {
            error_code ignored;
            beast::get_lowest_layer(*strong).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(*strong).close();
        }
    };
    pc->id = id;
    pc->tracking_id = decision.tracking_id;
    pc->track_sizes = decision.track_sizes;
    pushes[id] = pc;
    log.event(id, "push-open", decision.tracking_id, now_ms());
    platform->push_opened(id, decision, now_ms());
    net::co_spawn(ioc, push_reader(ws, pc), net::detached);
    co_await push_writer(ws, pc);
    pushes.erase(id);
    platform->push_closed(id);
    log.event(id, "push-closed", decision.tracking_id, now_ms());
}

template <class Ws>
net::awaitable<void> Server::Impl::push_reader(std::shared_ptr<Ws> ws, std::shared_ptr<PushConnection> pc) {
    beast::flat_buffer buffer;
    for (;;) {
        error_code ec;
        co_await ws->async_read(buffer, with(ec));
        if (ec) break;
        // The platform's client never writes here; what arrives is logged and otherwise ignored.
        log.received(pc->id, beast::buffers_to_string(buffer.data()), now_ms());
        buffer.consume(buffer.size());
    }
    pc->dead = true;
    pc->wake.cancel();
}

template <class Ws>
net::awaitable<void> Server::Impl::push_writer(std::shared_ptr<Ws> ws, std::shared_ptr<PushConnection> pc) {
    bool stalled = false;
    error_code ec;
    const auto drop = [&] {
        error_code ignored;
        beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*ws).close();
    };
    for (;;) {
        if (pc->dead) co_return;
        if (pc->overflow) co_return;
        if (pc->closing) break;
        const PushFaults plan = faults.push;
        if (plan.stall_after > 0 && pc->frames_sent >= plan.stall_after && !stalled) {
            stalled = true;
            log.event(pc->id, "push-stall", std::to_string(plan.stall_ms), now_ms());
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(plan.stall_ms);
            while (!pc->dead && !pc->closing && !pc->overflow &&
                   (plan.stall_ms == 0 || std::chrono::steady_clock::now() < until)) {
                if (plan.stall_ms == 0) {
                    pc->wake.expires_after(1h);
                } else {
                    pc->wake.expires_at(until);
                }
                co_await pc->wake.async_wait(with(ec));
            }
            continue;
        }
        if (pc->queue.empty()) {
            pc->wake.expires_after(std::chrono::milliseconds(options.heartbeat_ms));
            co_await pc->wake.async_wait(with(ec));
            if (!ec && pc->queue.empty() && !pc->dead && !pc->closing) {
                enqueue(*pc, atmosphere::heartbeat_frame(pc->track_sizes), "heartbeat");
            }
            continue;
        }
        auto [frame, kind] = std::move(pc->queue.front());
        pc->queue.pop_front();
        pc->queued_bytes -= frame.size();
        ws->text(true);
        co_await ws->async_write(net::buffer(frame), with(ec));
        if (ec) co_return;
        ++pc->frames_sent;
        log.frame(pc->id, pc->tracking_id, frame, kind, now_ms());
        if (kind != "heartbeat") ++pc->data_frames;
        if (plan.garbage_every > 0 && kind != "heartbeat" && pc->data_frames % plan.garbage_every == 0) {
            const std::string garbage = atmosphere::garbage_frame(pc->garbage_sent++, pc->track_sizes);
            co_await ws->async_write(net::buffer(garbage), with(ec));
            if (ec) co_return;
            ++pc->frames_sent;
            log.frame(pc->id, pc->tracking_id, garbage, "garbage", now_ms());
        }
        if (plan.close_after > 0 && pc->frames_sent >= plan.close_after) break;
        if (plan.drop_after > 0 && pc->frames_sent >= plan.drop_after) {
            log.event(pc->id, "push-drop", std::to_string(pc->frames_sent), now_ms());
            drop();
            co_return;
        }
    }
    beast::get_lowest_layer(*ws).expires_after(5s);
    co_await ws->async_close(websocket::close_code::normal, with(ec));
}

void Server::Impl::enqueue(PushConnection& pc, std::string frame, std::string kind) {
    if (pc.dead || pc.overflow) return;
    if (pc.queued_bytes + frame.size() > options.push_queue_limit) {
        // The client stopped reading: what it has not taken is dropped with its connection.
        pc.overflow = true;
        pc.queue.clear();
        pc.queued_bytes = 0;
        log.event(pc.id, "push-overflow", "the client does not read; connection cut", now_ms());
        if (pc.cut) pc.cut();
    } else {
        pc.queued_bytes += frame.size();
        pc.queue.emplace_back(std::move(frame), std::move(kind));
    }
    pc.wake.cancel();
}

net::awaitable<void> Server::Impl::poll_loop() {
    net::steady_timer timer(ioc);
    while (!stopping) {
        timer.expires_after(std::chrono::milliseconds(options.poll_ms));
        error_code ec;
        co_await timer.async_wait(with(ec));
        if (stopping) break;
        try {
            platform->poll(now_ms());
        } catch (const std::exception& e) {
            log.event(0, "poll-error", e.what(), now_ms());
        }
    }
}

Server::Server(ServerOptions options, FaultPlan& faults, RequestLog& log)
    : m_impl(std::make_unique<Impl>(std::move(options), faults, log)) {}

Server::~Server() = default;

std::expected<void, std::string> Server::open() {
    auto& impl = *m_impl;
    try {
        if (!impl.options.tls_cert.empty() || !impl.options.tls_key.empty()) {
            if (impl.options.tls_cert.empty() || impl.options.tls_key.empty()) {
                return std::unexpected("TLS needs both a certificate and a key");
            }
            impl.tls.emplace(ssl::context::tls_server);
            impl.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            impl.tls->use_certificate_chain_file(impl.options.tls_cert);
            impl.tls->use_private_key_file(impl.options.tls_key, ssl::context::pem);
        }
        const auto loopback = net::ip::make_address("127.0.0.1");
        const auto bind = [&](tcp::acceptor& a, std::uint16_t port) {
            a.open(tcp::v4());
            a.set_option(tcp::acceptor::reuse_address(true));
            a.bind({loopback, port});
            a.listen(net::socket_base::max_listen_connections);
        };
        bind(impl.acceptor, impl.options.port);
        if (impl.options.control_port) bind(impl.control_acceptor, *impl.options.control_port);
    } catch (const boost::system::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

std::uint16_t Server::port() const { return m_impl->acceptor.local_endpoint().port(); }

std::optional<std::uint16_t> Server::control_port() const {
    if (!m_impl->control_acceptor.is_open()) return std::nullopt;
    return m_impl->control_acceptor.local_endpoint().port();
}

void Server::run(Platform& platform) {
    auto& impl = *m_impl;
    impl.platform = &platform;
    net::signal_set signals(impl.ioc, SIGINT, SIGTERM);
    signals.async_wait([&impl](const error_code& ec, int) {
        if (!ec) impl.stop();
    });
    net::steady_timer lifetime(impl.ioc, std::chrono::seconds(impl.options.lifetime_s));
    lifetime.async_wait([&impl](const error_code& ec) {
        if (!ec) {
            impl.log.event(0, "lifetime-over", "", now_ms());
            impl.stop();
        }
    });
    net::co_spawn(impl.ioc, impl.accept_loop(impl.acceptor, false), net::detached);
    if (impl.control_acceptor.is_open()) {
        net::co_spawn(impl.ioc, impl.accept_loop(impl.control_acceptor, true), net::detached);
    }
    net::co_spawn(impl.ioc, impl.poll_loop(), net::detached);
    impl.ioc.run();
}

void Server::send_frame(std::uint64_t connection, std::string frame, std::string_view kind) {
    const auto it = m_impl->pushes.find(connection);
    if (it == m_impl->pushes.end()) return;
    m_impl->enqueue(*it->second, std::move(frame), std::string(kind));
}

void Server::close_push(std::uint64_t connection) {
    const auto it = m_impl->pushes.find(connection);
    if (it == m_impl->pushes.end()) return;
    it->second->closing = true;
    it->second->wake.cancel();
}

}  // namespace ambrel::dxsim
