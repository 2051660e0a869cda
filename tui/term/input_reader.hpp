#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/domain/error.hpp"
#include "tui/term/input_decoder.hpp"
#include "tui/term/key_event.hpp"

namespace ambrel::tui::term {

// Reads key presses from the terminal's input (fd 0 by default, not owned).
class InputReader {
public:
    // How long a lone ESC waits for the rest of a sequence before it counts as the Esc key.
    static constexpr std::chrono::milliseconds kEscWait{25};
    // How long a bracketed paste may go silent before it is taken as ended.
    static constexpr std::chrono::milliseconds kPasteWait{500};

    explicit InputReader(int fd = 0) : m_fd(fd) {}

    // The next event, waiting up to `timeout` for input (0: only what is already there).
    // Returns at most one event per call; the rest of a burst waits in a queue for the next
    // calls, which then return at once. Nullopt when the time ran out. An error when the
    // input failed or ended (the terminal went away).
    Result<std::optional<Event>> poll_event(std::chrono::milliseconds timeout);

    // Every event of the next read of the terminal, waiting up to `timeout` as poll_event
    // does: one key for a typed key (auto-repeat too), many for a paste on a terminal that
    // does not mark pastes. Empty when the time ran out.
    Result<std::vector<Event>> poll_read(std::chrono::milliseconds timeout);

    // Events decoded and not yet returned.
    std::size_t queued() const { return m_queue.size(); }

private:
    using Clock = std::chrono::steady_clock;

    struct Queued {
        Event event;
        std::uint64_t read;  // which read of the terminal (or time-out flush) it came from
    };

    // Reads what is there (poll said so) and decodes it.
    Status read_available();
    Result<std::optional<Queued>> poll_queued(std::chrono::milliseconds timeout);

    int m_fd;
    InputDecoder m_decoder;
    std::deque<Queued> m_queue;
    std::uint64_t m_reads = 0;
    Clock::time_point m_last_byte{};
};

}  // namespace ambrel::tui::term
