#pragma once

// The Atmosphere push channel: opening it, collecting the first burst of messages into a
// state while connecting, and the reader thread that turns frames into events afterwards.

#include <chrono>
#include <memory>
#include <string>

#include "core/domain/broker.hpp"
#include "core/domain/state.hpp"
#include "core/net/websocket.hpp"

namespace ambrel::dxtrade {

// The waits of the push channel. The program always uses these defaults; tests shorten them.
struct PushTimings {
    std::chrono::milliseconds collect_deadline{12000};  // initial collection
    std::chrono::milliseconds collect_read_timeout{15000};
    std::chrono::milliseconds settle_window{3000};        // after the first account list
    std::chrono::milliseconds stream_read_timeout{5000};  // then a Heartbeat
    // When the handshake frame announces no heartbeat interval (Atmosphere's default).
    std::chrono::milliseconds default_heartbeat{60000};
};

// "{ws base}/client/connector?..." with https→wss and http→ws, tracking id "0".
std::string push_channel_url(const std::string& base);

// The upgrade request's headers, in order: Host, Cookie, Origin, Connection, Upgrade,
// Sec-WebSocket-Version, Sec-WebSocket-Key.
Result<net::Headers> upgrade_headers(const std::string& url, const std::string& base, const std::string& cookie_header);

struct Handshake {
    AppState state;
    std::string tracking_id;
    net::WebSocket socket;
    std::chrono::milliseconds heartbeat_interval{0};
};

// Opens the push channel and collects the initial data. A channel that closes or fails
// during the collection still gives a session with what arrived.
Result<Handshake> handshake(const std::string& base, const std::string& cookie_header, const PushTimings& timings = {},
                            const net::WebSocketOptions& socket_options = {});

// The reader thread's body: frames become events until the server closes, a read fails,
// or nobody receives any more. Every frame is noted in `health`. Closes the socket when it ends.
void stream(net::WebSocket socket, EventSender events, std::chrono::milliseconds read_timeout,
            std::shared_ptr<StreamHealth> health);

class DxTradeStreamer : public BrokerStreamer {
public:
    DxTradeStreamer(net::WebSocket socket, std::chrono::milliseconds read_timeout,
                    std::chrono::milliseconds heartbeat_interval)
        : m_socket(std::move(socket)), m_read_timeout(read_timeout), m_heartbeat_interval(heartbeat_interval) {}
    Result<StreamStart> start() override;

private:
    std::optional<net::WebSocket> m_socket;
    std::chrono::milliseconds m_read_timeout;
    std::chrono::milliseconds m_heartbeat_interval;
};

}  // namespace ambrel::dxtrade
