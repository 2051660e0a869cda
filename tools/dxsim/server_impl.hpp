#pragma once
// The server's private parts, shared by its translation units. The connection coroutines are
// templates over the stream type; Beast makes each of them a slow compile, so every one is
// instantiated for one stream type in a file of its own and the parts compile in parallel.

// <utility> first: Boost 1.74's awaitable uses std::exchange without including it.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#if AMBREL_DXSIM_TLS
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#endif

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tools/dxsim/server.hpp"

namespace ambrel::dxsim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

inline std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline auto with(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

using PlainStream = beast::tcp_stream;
#if AMBREL_DXSIM_TLS
namespace ssl = net::ssl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
#endif

template <class Stream>
inline constexpr bool is_tls = false;
#if AMBREL_DXSIM_TLS
template <>
inline constexpr bool is_tls<TlsStream> = true;
#endif

struct PushConnection {
    explicit PushConnection(const net::any_io_executor& executor) : wake(executor) {}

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

HttpRequest convert(const http::request<http::string_body>& req, bool tls);
// A request the parser could not make sense of (as opposed to a client that went away).
bool malformed(const error_code& ec);
http::response<http::string_body> render(const HttpResponse& r, unsigned version, bool keep_alive);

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
#if AMBREL_DXSIM_TLS
    std::optional<ssl::context> tls;
#endif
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

// Each instantiated in a file of its own (server_{plain,tls}_{http,push}.cpp).
extern template net::awaitable<void> Server::Impl::http_loop<PlainStream>(PlainStream, std::uint64_t, bool, bool);
extern template net::awaitable<void> Server::Impl::run_push<PlainStream>(PlainStream, http::request<http::string_body>,
                                                                         UpgradeDecision, std::uint64_t);
#if AMBREL_DXSIM_TLS
extern template net::awaitable<void> Server::Impl::http_loop<TlsStream>(TlsStream, std::uint64_t, bool, bool);
extern template net::awaitable<void> Server::Impl::run_push<TlsStream>(TlsStream, http::request<http::string_body>,
                                                                       UpgradeDecision, std::uint64_t);
#endif

}  // namespace ambrel::dxsim
