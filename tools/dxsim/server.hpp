#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tools/dxsim/faults.hpp"
#include "tools/dxsim/platform.hpp"
#include "tools/dxsim/request_log.hpp"

namespace ambrel::dxsim {

struct ServerOptions {
    std::uint16_t port = 0;                     // 0: the system picks one
    std::optional<std::uint16_t> control_port;  // the operator's listener, plain HTTP
    std::string tls_cert;                       // PEM files; both given: https and wss only
    std::string tls_key;
    std::int64_t lifetime_s = 600;
    std::int64_t heartbeat_ms = 30000;
    std::int64_t poll_ms = 50;
    std::size_t max_connections = 256;
    std::size_t header_limit = 16 * 1024;
    std::size_t body_limit = 64 * 1024;
    std::size_t push_queue_limit = 8 * 1024 * 1024;   // bytes waiting on one push connection
    std::optional<std::size_t> gzip_min_bytes = 256;  // none: never compress answers
};

// HTTP/1.1 and WebSocket on one loopback port (TLS when a certificate is given), one thread.
// Malformed or oversized requests get an error answer and lose their connection; nothing a
// client sends ends the server.
class Server : public PushTransport {
public:
    Server(ServerOptions options, FaultPlan& faults, RequestLog& log);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Loads the certificate and binds the listeners to 127.0.0.1.
    std::expected<void, std::string> open();
    std::uint16_t port() const;
    std::optional<std::uint16_t> control_port() const;

    // Serves until the lifetime ends, SIGINT or SIGTERM arrives, or the control endpoint asks.
    void run(Platform& platform);

    void send_frame(std::uint64_t connection, std::string frame, std::string_view kind) override;
    void close_push(std::uint64_t connection) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace ambrel::dxsim
