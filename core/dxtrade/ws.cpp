/*
 * Opens the push channel, gathers the first messages into an AppState, and later turns frames into
 * broker events on a thread of its own. The handshake builds the URL and headers, connects, and
 * then reads in two phases: a main phase that lasts until an account list arrives, and a short
 * settle phase for what follows it. The socket it returns is meant to be read by one reader at a
 * time: the collection first, then the streamer, which gives it away to the reader thread and can
 * therefore start once.
 */
#include "core/dxtrade/ws.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/dxtrade/frame.hpp"
#include "core/net/handshake.hpp"

namespace ambrel::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

// Searching resumes after the inserted text, so a replacement that contains the searched text
// cannot loop. The searched text must not be empty, because an empty one matches at every
// position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

bool carries_account_list(const std::vector<DxTradeMessage>& messages) {
    for (const auto& m : messages) {
        if (std::holds_alternative<msg::AccountList>(m)) return true;
    }
    return false;
}

}  // namespace

std::string push_channel_url(const std::string& base) {
    const std::string ws_base = replace_all(replace_all(base, "https://", "wss://"), "http://", "ws://");
    return fmt::format(
        "{}/client/connector?X-Atmosphere-tracking-id={}&X-Atmosphere-Framework=2.3.2-javascript"
        "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
        "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false",
        ws_base, "0");
}

Result<net::Headers> upgrade_headers(const std::string& url, const std::string& base,
                                     const std::string& cookie_header) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return std::unexpected(Error::websocket("no scheme in " + url));
    const auto host_start = scheme_end + 3;
    const auto host_end = url.find('/', host_start);
    const std::string host =
        url.substr(host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start);
    auto key = net::make_websocket_key();
    if (!key) return std::unexpected(key.error());
    return net::Headers{
        {"Host", host},
        {"Cookie", cookie_header},
        {"Origin", base},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", *key},
    };
}

Result<Handshake> handshake(const std::string& base, const std::string& cookie_header, const PushTimings& timings,
                            const net::WebSocketOptions& socket_options) {
    const std::string url = push_channel_url(base);
    auto headers = upgrade_headers(url, base, cookie_header);
    if (!headers) return std::unexpected(Error::websocket("Failed to build WS request: " + headers.error().message()));
    if (auto ok = net::check_upgrade_request(url, *headers); !ok) {
        return std::unexpected(Error::websocket("Failed to build WS request: " + ok.error().message()));
    }
    auto socket = net::WebSocket::connect(url, *headers, socket_options);
    if (!socket) {
        const Error& e = socket.error();
        // Errors of another kind are rewrapped, so a caller sees one kind for any failure to open
        // the channel.
        return std::unexpected(e.kind() == ErrorKind::WebSocket ? e : Error::websocket(e.message()));
    }

    Handshake h{AppState{}, {}, std::move(*socket), timings.default_heartbeat};

    // Reads until the deadline; true when the collection must end (error, Close, or the
    // first account list in the main phase, which opens the settle window).
    enum class Phase { Main, Settle };
    auto collect = [&](Phase phase, Clock::time_point deadline) -> bool {
        for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
            // No read may outlast its window: a quiet account would otherwise hold the
            // connect for the whole read time-out after the window closed.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            // With the default timings the window is the shorter limit: 12000 ms remain at the
            // start against a read time-out of 15000 ms. Rounding up keeps the value at 1 ms or
            // more while time remains; rounding down could yield 0.
            h.socket.set_read_timeout(std::min(timings.collect_read_timeout, left));
            auto event = h.socket.read();
            if (!event) return true;
            switch (event->kind) {
                case net::WsEventKind::TimedOut:
                    continue;
                case net::WsEventKind::Close:
                    return true;
                case net::WsEventKind::Text: {
                    AtmosphereFrame frame = parse_atmosphere_frame(event->data);
                    // In the main phase a later id replaces an earlier one; in the settle phase an
                    // id is taken only if none has come yet.
                    if (frame.tracking_id && (phase == Phase::Main || h.tracking_id.empty())) {
                        h.tracking_id = *frame.tracking_id;
                    }
                    if (frame.heartbeat_interval) h.heartbeat_interval = *frame.heartbeat_interval;
                    // Must be asked before the loop below, which moves the messages out of the
                    // frame.
                    const bool accounts = carries_account_list(frame.messages);
                    for (auto& m : frame.messages) apply_message(h.state, std::move(m));
                    // Leaves after the whole frame is applied, so messages behind the account list
                    // in the same frame are kept.
                    if (phase == Phase::Main && accounts) return false;
                    break;
                }
                default:
                    break;  // binary, ping, pong
            }
        }
        return phase == Phase::Main;  // main deadline passed without an account list
    };

    const bool ended = collect(Phase::Main, Clock::now() + timings.collect_deadline);
    // The settle phase is skipped when the main one ended by error, Close or deadline. With the
    // defaults the two windows add up to at most 15000 ms.
    if (!ended) collect(Phase::Settle, Clock::now() + timings.settle_window);
    h.state.status = "Connected";
    return h;
}

void stream(net::WebSocket socket, EventSender events, std::chrono::milliseconds read_timeout,
            std::shared_ptr<StreamHealth> health) {
    socket.set_read_timeout(read_timeout);
    while (true) {
        auto event = socket.read();
        if (!event) break;
        if (event->kind == net::WsEventKind::TimedOut) {
            // A time-out is silence, not failure. Sending here also reveals a departed receiver
            // while the server is quiet.
            if (!events.send(event::Heartbeat{})) break;
            continue;
        }
        // Sits after the time-out branch so that silence does not count as a frame, and before the
        // filters so that Close, ping and binary frames do.
        if (health) health->frame_arrived();
        if (event->kind == net::WsEventKind::Close) break;
        if (event->kind != net::WsEventKind::Text) continue;
        for (auto& m : parse_atmosphere_frame(event->data).messages) {
            for (auto& e : into_broker_events(std::move(m))) {
                if (!events.send(std::move(e))) {
                    (void)socket.close();
                    // A break would leave just the inner loop and go on with the next message.
                    return;
                }
            }
        }
    }
    (void)socket.close();
}

Result<StreamStart> DxTradeStreamer::start() {
    if (!m_socket) return std::unexpected(Error::websocket("the push channel was already started"));
    auto [tx, rx] = make_event_queue();
    auto health = std::make_shared<StreamHealth>(m_heartbeat_interval);
    std::thread reader(stream, std::move(*m_socket), std::move(tx), m_read_timeout, health);
    // Moving out of the optional leaves it engaged with a moved-from socket; the reset is what
    // makes a second start return the error above.
    m_socket.reset();
    return StreamStart{std::move(rx), std::move(reader), std::move(health)};
}

}  // namespace ambrel::dxtrade
