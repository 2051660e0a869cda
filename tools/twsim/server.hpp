#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <string>

#include "tools/twsim/faults.hpp"
#include "tools/twsim/frame_log.hpp"
#include "tools/twsim/gateway.hpp"
#include "tools/twsim/wire.hpp"

namespace ambrel::twsim {

// The socket side: one thread, poll(2), non-blocking sockets on 127.0.0.1. It frames bytes,
// hands whole frames to the gateway and writes what the gateway queues, applying the fault plan.
class Server {
public:
    Server(FaultPlan faults, FrameLog& log) : m_faults(faults), m_log(log) {}
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::expected<void, std::string> open(std::uint16_t port);
    std::uint16_t port() const { return m_port; }
    // Serves until the lifetime is over or a stop is requested.
    void run(Gateway& gateway, std::int64_t lifetime_ms);
    // Safe in a signal handler: run() returns within one turn of its loop.
    static void request_stop();

private:
    enum class Phase { Prefix, Version, Api };
    struct Connection {
        int fd = -1;
        Phase phase = Phase::Prefix;
        FrameReader reader;
        std::deque<std::string> out;  // pieces, each written with its own send()
        bool replied = false;         // the version reply went out; frames count from here
        std::int64_t frames = 0;
        std::int64_t garbage = 0;
        std::int64_t stall_until = 0;  // -1: for good
        std::deque<std::string> held;  // frames that came during a stall
        bool closing = false;          // close once everything queued is written
        bool cut = false;              // close now, with a reset
    };

    void accept_all(std::int64_t now_ms);
    void read_from(std::uint64_t id, Connection& c, Gateway& gateway, std::int64_t now_ms);
    void handle_input(std::uint64_t id, Connection& c, Gateway& gateway, std::int64_t now_ms);
    void deliver(Gateway& gateway, std::int64_t now_ms);
    void submit(std::uint64_t id, Connection& c, const std::string& bytes, std::int64_t now_ms);
    void queue_bytes(Connection& c, const std::string& bytes);
    void write_to(Connection& c);
    void fault(std::uint64_t id, Connection& c, const std::string& what, std::int64_t now_ms);
    void close_connection(std::uint64_t id, Connection& c, Gateway& gateway, std::int64_t now_ms);

    FaultPlan m_faults;
    FrameLog& m_log;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::uint64_t m_next_id = 1;
    std::map<std::uint64_t, Connection> m_connections;
};

}  // namespace ambrel::twsim
