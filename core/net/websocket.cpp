/*
 * Runs the client side of a WebSocket connection: it opens the stream, sends the upgrade, follows
 * permitted redirects and then turns received bytes into events. Bytes go from the stream into one
 * buffer, are cut into frames there and joined into messages by the assembler; Pings and Closes
 * are answered before the caller sees them. The public methods check their arguments and leave the
 * work to Impl, whose state decides what is still permitted. Wire errors tear the connection down,
 * while a read time-out leaves buffer and assembler as they were.
 */
#include "core/net/websocket.hpp"

#include <fmt/format.h>

#include "core/net/entropy.hpp"
#include "core/net/frame_codec.hpp"
#include "core/net/handshake.hpp"
#include "core/net/message_assembler.hpp"
#include "core/net/socket_stream.hpp"
#include "core/net/url_origin.hpp"
#include "core/net/utf8.hpp"
#include "core/net/ws_url.hpp"

namespace ambrel::net {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A Close payload starts with a two-byte code, so 125 bytes leave 123 for the reason.
constexpr std::size_t kMaxCloseReason = kMaxControlPayload - 2;

Error ws_error(std::string message) { return Error::websocket(std::move(message)); }

// Close has no case here because deliver returns its event before this is reached.
WsEvent event_of(Message&& message) {
    switch (message.opcode) {
        case Opcode::Binary:
            return {WsEventKind::Binary, std::move(message.payload), std::nullopt};
        case Opcode::Ping:
            return {WsEventKind::Ping, std::move(message.payload), std::nullopt};
        case Opcode::Pong:
            return {WsEventKind::Pong, std::move(message.payload), std::nullopt};
        default:
            return {WsEventKind::Text, std::move(message.payload), std::nullopt};
    }
}

bool carries_credentials(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (!value.empty() && (iequals(name, "Cookie") || iequals(name, "Authorization"))) return true;
    }
    return false;
}

// The upgrade is sent again, headers and all, to wherever a redirect points: it must not take
// a session cookie to another server, nor anything from wss down to ws.
std::optional<std::string> redirect_refusal(const WsUrl& from, const WsUrl& to, bool credentials) {
    if (from.secure && !to.secure) {
        return fmt::format("refusing the redirect from {} to {}: it leaves wss", from.text(), to.text());
    }
    if (!to.secure && !is_loopback_host(to.host)) {
        return fmt::format("refusing the redirect to {}: plain ws only goes to this machine", to.text());
    }
    if (credentials && (from.secure != to.secure || from.host != to.host || from.port != to.port)) {
        return fmt::format("refusing the redirect from {} to {}: the upgrade carries the session cookie", from.text(),
                           to.text());
    }
    return std::nullopt;
}

}  // namespace

// The state only moves forward. Open allows reading and sending, CloseReceived means the server's
// Close was read and only close() has work left, and Closed means the socket was given up.
struct WebSocket::Impl {
    enum class State { Open, CloseReceived, Closed };

    Impl(WebSocketOptions opts, WsUrl where, SocketStream s, std::string early_bytes)
        : options(std::move(opts)),
          url(std::move(where)),
          stream(std::move(s)),
          in(std::move(early_bytes)),
          assembler(options.max_message_size),
          read_timeout(options.read_timeout) {}

    // Declared first because members are initialised in declaration order, and the assembler and
    // read_timeout are built from it.
    WebSocketOptions options;
    WsUrl url;
    SocketStream stream;
    // Received bytes not yet decoded start at `pos`: they survive a read that timed out.
    std::string in;
    std::size_t pos = 0;
    MessageAssembler assembler;
    State state = State::Open;
    std::chrono::milliseconds read_timeout;

    DecodeLimits limits() const { return {options.max_frame_size, false}; }

    void teardown() {
        stream.close();
        state = State::Closed;
        in.clear();
        pos = 0;
    }

    // Appends at most one chunk from the stream to `in`, after reclaiming space taken by decoded
    // bytes. The buffer may move, so a view into `in` must not be kept across a call.
    Result<SocketStream::ReadResult> fill(Deadline deadline) {
        if (pos == in.size()) {
            in.clear();
            pos = 0;
        } else if (pos > in.size() / 2) {
            // The rest is moved only once more than half is consumed, which keeps copying cheap:
            // of 100 bytes with pos at 60, the last 40 move to the front; with pos at 40 nothing
            // moves yet.
            in.erase(0, pos);
            pos = 0;
        }
        const std::size_t old = in.size();
        in.resize(old + kReadChunk);
        auto got = stream.read_some(std::span<char>(in.data() + old, kReadChunk), deadline);
        // Cuts the buffer back to what arrived. After an error, a time-out or the end of the
        // stream that is the old length, so the padding is not decoded as frames.
        in.resize(old + (got && got->state == SocketStream::ReadState::Data ? got->size : 0));
        return got;
    }

    // RFC 6455 wants client frames masked with a fresh, unpredictable key, so one is drawn on each
    // call; if that fails, nothing is sent.
    Status send_frame(Opcode opcode, std::string_view payload, Deadline deadline) {
        MaskKey mask{};
        if (auto st = random_bytes(mask); !st) return st;
        return stream.write_all(encode_frame(Frame{true, opcode, std::string(payload)}, mask), deadline);
    }

    Status send_data(Opcode opcode, std::string_view payload) {
        if (state != State::Open) return std::unexpected(ws_error("the connection is closed"));
        // A failed write may have left part of a frame on the wire, and the server would read the
        // next frame as its rest, so the connection is dropped.
        if (auto st = send_frame(opcode, payload, Clock::now() + options.write_timeout); !st) {
            teardown();
            return st;
        }
        return {};
    }

    // The peer broke the protocol: say why in a Close frame, as far as the socket still
    // takes it, and drop the connection.
    std::unexpected<Error> fail(const FrameError& error) {
        // The outcome of this send is ignored because the connection ends either way, and the
        // shorter time-out keeps a stuck peer from holding up the error.
        if (state == State::Open) {
            (void)send_frame(Opcode::Close, encode_close_payload({error.close_code, {}}),
                             Clock::now() + std::min(options.write_timeout, options.close_timeout));
        }
        teardown();
        return std::unexpected(ws_error(error.message));
    }

    // Called at the end of the stream, when no whole frame is left to decode: bytes past pos are
    // then a frame cut short. The text is chosen before teardown clears the buffer.
    std::unexpected<Error> lost() {
        std::string why;
        if (pos < in.size()) {
            why = "the server closed the connection in the middle of a frame";
        } else if (assembler.in_progress()) {
            why = "the server closed the connection in the middle of a fragmented message";
        } else {
            why = "the server closed the connection without a close frame";
        }
        teardown();
        return std::unexpected(ws_error(std::move(why)));
    }

    // Answers a Ping or Close on the wire, then makes the event for the caller of read(). The Pong
    // has to be sent before event_of moves the payload away.
    Result<WsEvent> deliver(Message&& message) {
        if (message.opcode == Opcode::Ping) {
            if (auto st = send_frame(Opcode::Pong, message.payload, Clock::now() + options.write_timeout); !st) {
                teardown();
                return std::unexpected(st.error());
            }
        } else if (message.opcode == Opcode::Close) {
            auto status = decode_close_payload(message.payload);
            if (!status) return fail(status.error());
            // The answer echoes the code only; the reason is the server's to give.
            (void)send_frame(Opcode::Close, encode_close_payload({status->code, {}}),
                             Clock::now() + std::min(options.write_timeout, options.close_timeout));
            // The socket is still held, but read() and the send methods now refuse; close() goes
            // straight to waiting for the end of the stream, without a second Close.
            state = State::CloseReceived;
            return WsEvent{WsEventKind::Close, std::move(status->reason), status->code};
        }
        return event_of(std::move(message));
    }

    // Decodes from the buffer before touching the socket, since one chunk may hold several frames:
    // three small messages received together are returned by three calls with no further read.
    Result<WsEvent> read() {
        if (state != State::Open) return std::unexpected(ws_error("the connection is closed"));
        // One deadline covers the whole call, so a server that trickles fragments cannot extend
        // it.
        const Deadline deadline = Clock::now() + read_timeout;
        for (;;) {
            auto decoded = decode_frame(std::string_view(in).substr(pos), limits());
            if (!decoded) return fail(decoded.error());
            if (*decoded) {
                pos += (*decoded)->size;
                auto message = assembler.push(std::move((*decoded)->frame));
                if (!message) return fail(message.error());
                if (*message) return deliver(std::move(**message));
                continue;
            }
            auto got = fill(deadline);
            if (!got) {
                teardown();
                return std::unexpected(got.error());
            }
            if (got->state == SocketStream::ReadState::TimedOut)
                return WsEvent{WsEventKind::TimedOut, {}, std::nullopt};
            if (got->state == SocketStream::ReadState::Eof) return lost();
        }
    }

    // After both Close frames the server ends the TCP connection; give it until the deadline.
    void await_end_of_stream(Deadline deadline) {
        // What still arrives is thrown away. An error or time-out ends the wait unreported, as the
        // Close frames have been exchanged by then.
        for (;;) {
            in.clear();
            pos = 0;
            auto got = fill(deadline);
            if (!got || got->state != SocketStream::ReadState::Data) return;
        }
    }

    // Does nothing when already closed, only waits for the end of the stream when the server
    // closed first, and otherwise runs the whole handshake against one deadline.
    Status close(std::optional<std::uint16_t> code, std::string_view reason) {
        if (state == State::Closed) return {};
        const Deadline deadline = Clock::now() + options.close_timeout;
        if (state == State::Open) {
            // Bad arguments are refused before anything is sent and leave the connection open, so
            // the caller may call again.
            if (code && !valid_close_code(*code))
                return std::unexpected(ws_error(fmt::format("invalid close code {}", *code)));
            if (!code && !reason.empty()) return std::unexpected(ws_error("a close reason needs a close code"));
            if (reason.size() > kMaxCloseReason || !valid_utf8(reason)) {
                return std::unexpected(ws_error("a close reason must be valid UTF-8 of at most 123 bytes"));
            }
            if (auto st = send_frame(Opcode::Close, encode_close_payload({code, std::string(reason)}), deadline); !st) {
                teardown();
                return st;
            }
            // Frames that were already under way are read and dropped until the server's Close.
            for (bool answered = false; !answered;) {
                // The assembler is bypassed here: messages are not put together, Pings are not
                // answered, and of the server's Close only the opcode is looked at.
                auto decoded = decode_frame(std::string_view(in).substr(pos), limits());
                if (!decoded) {
                    teardown();
                    return std::unexpected(ws_error(decoded.error().message));
                }
                if (*decoded) {
                    pos += (*decoded)->size;
                    answered = (*decoded)->frame.opcode == Opcode::Close;
                    continue;
                }
                auto got = fill(deadline);
                if (!got || got->state != SocketStream::ReadState::Data) {
                    const bool timed_out = got && got->state == SocketStream::ReadState::TimedOut;
                    teardown();
                    if (!got) return std::unexpected(got.error());
                    return std::unexpected(
                        ws_error(timed_out ? "the server did not answer the close in time"
                                           : "the server closed the connection without answering the close"));
                }
            }
        }
        await_end_of_stream(deadline);
        teardown();
        return {};
    }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// The moves and the destructor are defined here, where Impl is complete, because unique_ptr needs
// the full type to destroy it.
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

// Each pass of the loop is one connection: it sends the upgrade, reads the head of the answer and
// then returns, fails or goes on to the redirect's target.
Result<WebSocket> WebSocket::connect(std::string_view url_text, const Headers& headers, WebSocketOptions options) {
    if (auto st = check_upgrade_request(url_text, headers); !st) return std::unexpected(st.error());
    auto url = parse_ws_url(url_text);
    if (!url) return std::unexpected(url.error());

    const Deadline deadline = Clock::now() + options.connect_timeout;
    for (int hop = 0;; ++hop) {
        auto stream = SocketStream::connect(url->host, url->port, TlsSettings{url->secure, options.ca_file}, deadline);
        if (!stream) return std::unexpected(stream.error());
        if (auto st = stream->write_all(build_upgrade_request(url->target, headers), deadline); !st) {
            return std::unexpected(st.error());
        }

        std::string in;
        std::optional<ParsedReplyHead> reply;
        while (!reply) {
            // The head may arrive in pieces, so everything gathered so far is parsed again after
            // each read until the head is complete.
            auto parsed = parse_reply_head(in);
            if (!parsed) return std::unexpected(parsed.error());
            if (*parsed) {
                reply = std::move(**parsed);
                break;
            }
            char buffer[4096];
            auto got = stream->read_some(buffer, deadline);
            if (!got) return std::unexpected(got.error());
            if (got->state == SocketStream::ReadState::TimedOut) {
                return std::unexpected(
                    ws_error(fmt::format("no answer to the upgrade request from {} in time", url->text())));
            }
            if (got->state == SocketStream::ReadState::Eof) {
                return std::unexpected(
                    ws_error(fmt::format("{} closed the connection before answering the upgrade", url->text())));
            }
            in.append(buffer, got->size);
        }

        auto decision = check_upgrade_reply(reply->head, headers);
        if (!decision) return std::unexpected(decision.error());
        if (decision->kind == UpgradeDecision::Kind::Upgraded) {
            // The server may have sent its first frames right behind the answer's head.
            return WebSocket(std::make_unique<Impl>(std::move(options), std::move(*url), std::move(*stream),
                                                    in.substr(reply->size)));
        }
        // hop counts the redirects already followed: with max_redirects at 3, those met at hops 0,
        // 1 and 2 are followed, and one at hop 3 is an error after four connections.
        if (hop >= options.max_redirects) {
            return std::unexpected(ws_error(
                fmt::format("more than {} redirects, the last to {}", options.max_redirects, decision->location)));
        }
        auto next = resolve_location(*url, decision->location);
        if (!next) return std::unexpected(next.error());
        // Compares with the address just left, not with the first one, and does so before
        // connecting, so a refused server is sent no headers.
        if (auto why = redirect_refusal(*url, *next, carries_credentials(headers))) {
            return std::unexpected(ws_error(std::move(*why)));
        }
        url = std::move(next);
    }
}

// A moved-from socket answers like a closed one.
void WebSocket::set_read_timeout(std::chrono::milliseconds timeout) {
    if (m_impl) m_impl->read_timeout = timeout;
}

Result<WsEvent> WebSocket::read() {
    if (!m_impl) return std::unexpected(ws_error("the connection is closed"));
    return m_impl->read();
}

Status WebSocket::send_text(std::string_view text) {
    if (!m_impl) return std::unexpected(ws_error("the connection is closed"));
    // Refused before Impl is involved, so invalid text costs the caller an error but not the
    // connection.
    if (!valid_utf8(text)) return std::unexpected(ws_error("text messages must be valid UTF-8"));
    return m_impl->send_data(Opcode::Text, text);
}

Status WebSocket::send_binary(std::string_view bytes) {
    if (!m_impl) return std::unexpected(ws_error("the connection is closed"));
    return m_impl->send_data(Opcode::Binary, bytes);
}

Status WebSocket::send_ping(std::string_view payload) {
    if (!m_impl) return std::unexpected(ws_error("the connection is closed"));
    if (payload.size() > kMaxControlPayload) return std::unexpected(ws_error("a ping carries at most 125 bytes"));
    return m_impl->send_data(Opcode::Ping, payload);
}

Status WebSocket::close(std::optional<std::uint16_t> code, std::string_view reason) {
    if (!m_impl) return {};
    return m_impl->close(code, reason);
}

// Turns false once the server's Close has been read, although the socket is held until close().
bool WebSocket::is_open() const { return m_impl && m_impl->state == Impl::State::Open; }
std::string WebSocket::url() const { return m_impl ? m_impl->url.text() : std::string(); }

}  // namespace ambrel::net
