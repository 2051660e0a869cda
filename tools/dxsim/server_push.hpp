/*
 * Turns an HTTP connection into a push WebSocket and keeps it registered for as long as its writer
 * runs. Reader and writer are separate coroutines that share one PushConnection: flags say what
 * happened, and cancelling its timer wakes a waiting writer. Data frames, heartbeats and garbage
 * frames are all written by the writer, because a Beast WebSocket allows one write at a time. The
 * fault plan can make the writer stall, add garbage, close properly or cut the line.
 */
#pragma once
// The push WebSocket of a connection: its writer, which sends the queued frames and the
// heartbeats, and its reader, which only notices the peer leaving. Included only by the files
// that instantiate it for one stream type.

#include "tools/dxsim/atmosphere.hpp"
#include "tools/dxsim/server_impl.hpp"

namespace ambrel::dxsim {

template <class Stream>
net::awaitable<void> Server::Impl::run_push(Stream stream, http::request<http::string_body> req,
                                            UpgradeDecision decision, std::uint64_t id) {
    using Ws = websocket::stream<Stream>;
    auto ws = std::make_shared<Ws>(std::move(stream));
    // Beast's WebSocket stream keeps its own timeouts, and the TCP stream's deadline left over
    // from the HTTP side would otherwise cut a healthy connection.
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
    // Holds the stream weakly, so a PushConnection that is still referenced does not keep a
    // finished stream alive.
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
    // Registered before the platform hears of it, so the connection can already be found by its id
    // while push_opened runs.
    pushes[id] = pc;
    log.event(id, "push-open", decision.tracking_id, now_ms());
    platform->push_opened(id, decision, now_ms());
    // The reader is detached and holds its own shared pointers, so stream and state stay valid
    // even if it finishes after this coroutine. The writer alone decides when the connection is
    // unregistered.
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
        // A read must stay pending even though no messages are expected: Beast handles pings and
        // Close frames, and reports a lost peer, only through it.
        co_await ws->async_read(buffer, with(ec));
        if (ec) break;
        // The platform's client never writes here; what arrives is logged and otherwise ignored.
        log.received(pc->id, beast::buffers_to_string(buffer.data()), now_ms());
        buffer.consume(buffer.size());
    }
    pc->dead = true;
    pc->wake.cancel();
}

// Each pass looks at the flags before the queue, so closing leaves frames that are still queued
// unsent.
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
        // Copied afresh for each pass: a changed plan applies from the next pass on, while one
        // pass sees the same values across its waits.
        const PushFaults plan = faults.push;
        if (plan.stall_after > 0 && pc->frames_sent >= plan.stall_after && !stalled) {
            stalled = true;
            log.event(pc->id, "push-stall", std::to_string(plan.stall_ms), now_ms());
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(plan.stall_ms);
            // New frames may cancel the timer too, so the loop checks its conditions again after
            // each wake. A stall_ms of 0 has no end of its own and waits in laps of an hour until
            // a flag is set.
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
            // No error means the full interval passed undisturbed, while a cancelled wait reports
            // one. The queue is checked again because a frame may have arrived just as the timer
            // ran out.
            if (!ec && pc->queue.empty() && !pc->dead && !pc->closing) {
                enqueue(*pc, atmosphere::heartbeat_frame(pc->track_sizes), "heartbeat");
            }
            continue;
        }
        // The frame is taken out before the write suspends, since the queue can grow meanwhile.
        // Its bytes stop counting as queued at this point, not when the write ends.
        auto [frame, kind] = std::move(pc->queue.front());
        pc->queue.pop_front();
        pc->queued_bytes -= frame.size();
        ws->text(true);
        co_await ws->async_write(net::buffer(frame), with(ec));
        if (ec) co_return;
        ++pc->frames_sent;
        log.frame(pc->id, pc->tracking_id, frame, kind, now_ms());
        if (kind != "heartbeat") ++pc->data_frames;
        // Counts data frames only: with garbage_every 3, garbage follows the 3rd, 6th and 9th,
        // whatever heartbeats lie between.
        if (plan.garbage_every > 0 && kind != "heartbeat" && pc->data_frames % plan.garbage_every == 0) {
            const std::string garbage = atmosphere::garbage_frame(pc->garbage_sent++, pc->track_sizes);
            co_await ws->async_write(net::buffer(garbage), with(ec));
            if (ec) co_return;
            ++pc->frames_sent;
            log.frame(pc->id, pc->tracking_id, garbage, "garbage", now_ms());
        }
        // Garbage can raise frames_sent by two in one pass, so an equality test could miss the
        // limit. If both limits are reached together, the orderly close wins over the drop.
        if (plan.close_after > 0 && pc->frames_sent >= plan.close_after) break;
        if (plan.drop_after > 0 && pc->frames_sent >= plan.drop_after) {
            log.event(pc->id, "push-drop", std::to_string(pc->frames_sent), now_ms());
            drop();
            co_return;
        }
    }
    // Limits the closing handshake to 5 s, so a silent peer cannot hold the writer.
    beast::get_lowest_layer(*ws).expires_after(5s);
    co_await ws->async_close(websocket::close_code::normal, with(ec));
}

}  // namespace ambrel::dxsim
