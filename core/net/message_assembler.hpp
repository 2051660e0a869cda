#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/net/frame_codec.hpp"

namespace ambrel::net {

// One complete message: Text or Binary reassembled from its fragments, or a control frame.
struct Message {
    Opcode opcode = Opcode::Text;
    std::string payload;

    friend bool operator==(const Message&, const Message&) = default;
};

// Joins fragmented data frames into messages (RFC 6455, section 5.4). Control frames may
// arrive between the fragments of a message and pass straight through. The state survives
// between calls, so a reader that times out in the middle of a message loses nothing.
class MessageAssembler {
public:
    explicit MessageAssembler(std::size_t max_message_size) : m_max_size(max_message_size) {}

    // nullopt while a fragmented message is still incomplete.
    FrameResult<std::optional<Message>> push(Frame frame);

    bool in_progress() const { return m_in_progress; }

private:
    std::size_t m_max_size;
    bool m_in_progress = false;
    Opcode m_opcode = Opcode::Text;
    std::string m_payload;
};

}  // namespace ambrel::net
