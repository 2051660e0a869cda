/*
 * Accepts connections on a loopback listener and an optional control listener, and runs each one
 * as a coroutine on a single io_context. Calls go in order: construct, open to load TLS files and
 * bind, then run, which blocks until stop ends the loop. Because one thread runs everything, the
 * connection count, the stopping flag and the map of push connections need no locks. Push frames
 * take an indirect path: poll_loop drives the platform, and send_frame finds the connection by id
 * and queues the text, waking its writer through a timer.
 */
#include "tools/dxsim/server_impl.hpp"

namespace ambrel::dxsim {

namespace {

// Counts the connections being served, for the connection limit.
class ActiveGuard {
public:
    explicit ActiveGuard(std::size_t& count) : m_count(count) { ++m_count; }
    ~ActiveGuard() { --m_count; }
    ActiveGuard(const ActiveGuard&) = delete;
    ActiveGuard& operator=(const ActiveGuard&) = delete;

private:
    // The count must outlive the guard, even when the io_context destroys a suspended coroutine;
    // Impl therefore declares it before the io_context.
    std::size_t& m_count;
};

}  // namespace

HttpRequest convert(const http::request<http::string_body>& req, bool tls) {
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    // Splits at the first question mark: "/api/x?a=1" gives path "/api/x" and query "a=1". With
    // none, find returns npos, so substr keeps the whole target as the path.
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? std::string{} : r.target.substr(q + 1);
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = req.body();
    r.tls = tls;
    return r;
}

// bad_method serves only to get at Beast's HTTP error category. The two excluded codes share that
// category but mean that the stream ended, so there is nobody to send an error answer to.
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
    // insert, unlike set, keeps earlier fields of the same name, so an answer can carry several
    // Set-Cookie headers.
    for (const auto& [name, value] : r.headers) res.insert(name, value);
    res.body() = r.body;
    res.keep_alive(keep_alive);
    // Must follow the body assignment, since it derives Content-Length from the body's size.
    res.prepare_payload();
    return res;
}

// Only the first call acts, so a signal that arrives during the grace period does not start a
// second timer. Closing the acceptors makes their pending accepts complete with an error, which
// ends the accept loops.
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
    // The handler holds a copy of the shared pointer, which keeps the timer alive after this
    // function returns.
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
        // Both listeners share this limit. A connection over it is closed without an HTTP answer.
        if (active >= options.max_connections) {
            socket.close(ec);
            continue;
        }
        // As the platform's web servers do: a push frame goes out when it is written, not when
        // the client's delayed acknowledgement of the last one comes back.
        socket.set_option(tcp::no_delay(true), ec);
        net::co_spawn(ioc, serve(std::move(socket), control), net::detached);
    }
}

net::awaitable<void> Server::Impl::serve(tcp::socket socket, bool control) {
    ActiveGuard guard(active);
    const std::uint64_t id = next_connection++;
    try {
#if AMBREL_DXSIM_TLS
        if (tls && !control) {
            TlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
            // Bounds the handshake, so that a client that connects and stays silent cannot hold a
            // connection slot for longer than 15 seconds.
            beast::get_lowest_layer(stream).expires_after(15s);
            error_code ec;
            co_await stream.async_handshake(ssl::stream_base::server, with(ec));
            if (ec) {
                log.event(id, "tls-handshake-failed", ec.message(), now_ms());
                co_return;
            }
            co_await http_loop(std::move(stream), id, true, false);
            co_return;
        }
#endif
        co_await http_loop(PlainStream(std::move(socket)), id, false, control);
    } catch (const std::exception& e) {
        log.event(id, "connection-error", e.what(), now_ms());
    }
}

// Never writes to the socket itself. A dead or overflowed connection drops the frame silently.
void Server::Impl::enqueue(PushConnection& pc, std::string frame, std::string kind) {
    if (pc.dead || pc.overflow) return;
    // Only frame text counts, and reaching the limit exactly is allowed: with a limit of 1000 and
    // 900 bytes queued, a frame of 100 fits and one of 101 cuts the connection.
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
    // Runs after an overflow too, so that a waiting writer wakes and can see the flag.
    pc.wake.cancel();
}

net::awaitable<void> Server::Impl::poll_loop() {
    net::steady_timer timer(ioc);
    while (!stopping) {
        // Armed again only after the previous poll has returned, so polls never overlap and the
        // real period is poll_ms plus the time a poll takes.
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

// Defined here because unique_ptr needs the complete Impl to delete it, and the public header only
// declares that type.
Server::~Server() = default;

std::expected<void, std::string> Server::open() {
    auto& impl = *m_impl;
    try {
        if (!impl.options.tls_cert.empty() || !impl.options.tls_key.empty()) {
            // Reached when at least one of the two is set, so this catches exactly one being
            // given, whether or not TLS is built in.
            if (impl.options.tls_cert.empty() || impl.options.tls_key.empty()) {
                return std::unexpected("TLS needs both a certificate and a key");
            }
#if AMBREL_DXSIM_TLS
            impl.tls.emplace(ssl::context::tls_server);
            // With these versions switched off, TLS 1.2 is the oldest a client can negotiate.
            impl.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            impl.tls->use_certificate_chain_file(impl.options.tls_cert);
            impl.tls->use_private_key_file(impl.options.tls_key, ssl::context::pem);
#else
            return std::unexpected(
                "this dxsim was built without TLS (AMBREL_DXSIM_TLS=OFF): it serves http and ws only");
#endif
        }
        const auto loopback = net::ip::make_address("127.0.0.1");
        // Uses the throwing overloads, so a failure at any step, such as a port in use, ends in
        // the catch below and becomes the returned message.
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

// Asks the socket rather than the options, so it gives the real port when 0 was requested. Needs a
// successful open first; local_endpoint throws on a closed acceptor.
std::uint16_t Server::port() const { return m_impl->acceptor.local_endpoint().port(); }

std::optional<std::uint16_t> Server::control_port() const {
    if (!m_impl->control_acceptor.is_open()) return std::nullopt;
    return m_impl->control_acceptor.local_endpoint().port();
}

void Server::run(Platform& platform) {
    auto& impl = *m_impl;
    // Set before any coroutine is spawned, since poll_loop uses the pointer unchecked. The
    // platform must outlive this call.
    impl.platform = &platform;
    net::signal_set signals(impl.ioc, SIGINT, SIGTERM);
    signals.async_wait([&impl](const error_code& ec, int) {
        // A cancelled wait also calls the handler, with an error, and must not count as a signal.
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
    // On an acceptor that was never opened each accept would fail at once, and accept_loop would
    // retry every 50 ms.
    if (impl.control_acceptor.is_open()) {
        net::co_spawn(impl.ioc, impl.accept_loop(impl.control_acceptor, true), net::detached);
    }
    net::co_spawn(impl.ioc, impl.poll_loop(), net::detached);
    impl.ioc.run();
}

void Server::send_frame(std::uint64_t connection, std::string frame, std::string_view kind) {
    const auto it = m_impl->pushes.find(connection);
    // An id without an open push connection is ignored, so callers need not check first.
    if (it == m_impl->pushes.end()) return;
    m_impl->enqueue(*it->second, std::move(frame), std::string(kind));
}

void Server::close_push(std::uint64_t connection) {
    const auto it = m_impl->pushes.find(connection);
    if (it == m_impl->pushes.end()) return;
    // Only marks the connection and wakes its writer; the queue and the map entry are left alone
    // here.
    it->second->closing = true;
    it->second->wake.cancel();
}

}  // namespace ambrel::dxsim
