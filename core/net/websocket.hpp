#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/error.hpp"
#include "core/net/headers.hpp"

namespace ambrel::net {

struct WebSocketOptions {
    std::string ca_file;  // trusted roots for wss; empty: the system's
    // Resolving, TCP, TLS and the upgrade together, redirects included.
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::milliseconds read_timeout{30000};
    std::chrono::milliseconds write_timeout{30000};
    // How long close() waits for the server's Close frame and end of stream.
    std::chrono::milliseconds close_timeout{5000};
    std::size_t max_frame_size = 16u << 20;
    std::size_t max_message_size = 64u << 20;
    int max_redirects = 3;
};

enum class WsEventKind { Text, Binary, Ping, Pong, Close, TimedOut };

// What one read() yields. Pings are answered before they are reported.
struct WsEvent {
    WsEventKind kind = WsEventKind::Text;
    std::string data;                         // message, ping/pong payload, or close reason
    std::optional<std::uint16_t> close_code;  // Close only; absent when the frame had none
};

// A blocking RFC 6455 client over TCP or TLS. One thread uses it at a time; it may be moved
// to another thread. Dropping it closes the socket without a close handshake.
class WebSocket {
public:
    // Connects and upgrades, sending exactly `headers` in their order (they must include
    // Sec-WebSocket-Key, see make_websocket_key), following redirects that name a Location.
    static Result<WebSocket> connect(std::string_view url, const Headers& headers, WebSocketOptions options = {});

    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    ~WebSocket();

    // How long one read() waits for a complete message before it reports TimedOut.
    void set_read_timeout(std::chrono::milliseconds timeout);

    // The next message or control frame, TimedOut, or an error. A time-out loses nothing:
    // a partly received frame or message is completed by a later read.
    Result<WsEvent> read();

    Status send_text(std::string_view text);
    Status send_binary(std::string_view bytes);
    Status send_ping(std::string_view payload = {});

    // Close handshake: sends Close (with the code and reason when a code is given), waits for
    // the server's Close and the end of the stream up to the close time-out, then lets go of
    // the socket in any case. An error says the handshake did not complete.
    Status close(std::optional<std::uint16_t> code = std::nullopt, std::string_view reason = {});

    bool is_open() const;
    // The address finally connected to, after redirects.
    std::string url() const;

private:
    struct Impl;
    explicit WebSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace ambrel::net
