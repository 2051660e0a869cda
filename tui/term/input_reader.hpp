#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/domain/error.hpp"
#include "tui/term/input_decoder.hpp"
#include "tui/term/key_event.hpp"

namespace ambrel::tui::term {

// Reads key presses from the terminal's input (fd 0 by default, not owned).
//
// A thread of its own reads the terminal as bytes arrive and notes when each read came, so
// keys mean what they meant when they were typed even if the loop takes them late: an Esc
// followed by 2 half a second later is Esc, then 2 — not Alt+2 — however busy the loop was.
class InputReader {
public:
    // How long a lone ESC waits for the rest of a sequence before it counts as the Esc key.
    static constexpr std::chrono::milliseconds kEscWait{25};
    // How long a bracketed paste may go silent before it is taken as ended.
    static constexpr std::chrono::milliseconds kPasteWait{500};

    // Starts reading at once (a failure to start is reported by the first poll).
    explicit InputReader(int fd = 0) : m_fd(fd) { (void)start_thread(); }
    ~InputReader();
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;

    // The next event, waiting up to `timeout` for input (0: only what is already there).
    // Returns at most one event per call; the rest of a burst waits in a queue for the next
    // calls, which then return at once. Nullopt when the time ran out. An error when the
    // input failed or ended (the terminal went away).
    Result<std::optional<Event>> poll_event(std::chrono::milliseconds timeout);

    // Every event of the next read of the terminal, waiting up to `timeout` as poll_event
    // does: one key for a typed key (auto-repeat too), many for a paste on a terminal that
    // does not mark pastes. Empty when the time ran out, or as soon as `also` (a descriptor
    // the caller watches besides the terminal, -1 for none) is readable; `also` is not read.
    Result<std::vector<Event>> poll_read(std::chrono::milliseconds timeout, int also = -1);

    // Events decoded and not yet returned.
    std::size_t queued() const { return m_queue.size(); }

private:
    using Clock = std::chrono::steady_clock;

    struct Queued {
        Event event;
        std::uint64_t read;  // which read of the terminal (or time-out flush) it came from
    };

    // What one read of the terminal gave, and when; or why reading ended.
    struct Chunk {
        std::string bytes;
        Clock::time_point at;
        std::optional<Error> error;
    };

    // Starts the reading thread on first use.
    Status start_thread();
    void read_loop();
    // Decodes the chunks the thread delivered.
    void take_chunks();
    Result<std::optional<Queued>> poll_queued(std::chrono::milliseconds timeout, int also = -1);

    int m_fd;
    InputDecoder m_decoder;
    std::deque<Queued> m_queue;
    std::uint64_t m_reads = 0;
    Clock::time_point m_last_byte{};

    // The reading thread and what it hands over: chunks under the mutex, a byte on the wake
    // pipe for each batch; a byte on the stop pipe ends it.
    std::thread m_thread;
    int m_wake[2] = {-1, -1};
    int m_stop[2] = {-1, -1};
    std::mutex m_mutex;
    std::deque<Chunk> m_chunks;
    // Why reading ended, once the thread said so.
    std::optional<Error> m_failed;
};

}  // namespace ambrel::tui::term
