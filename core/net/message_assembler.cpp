/*
 * Rebuilds whole messages from frames fed in one at a time, keeping the opening frame's opcode and
 * the bytes so far between calls. Control frames bypass that state. A data frame opens a message
 * or extends it, and the one with fin set hands the joined payload out.
 */
#include "core/net/message_assembler.hpp"

#include <fmt/format.h>

#include "core/net/utf8.hpp"

namespace ambrel::net {

FrameResult<std::optional<Message>> MessageAssembler::push(Frame frame) {
    if (is_control(frame.opcode)) return Message{frame.opcode, std::move(frame.payload)};

    if (frame.opcode == Opcode::Continuation) {
        if (!m_in_progress)
            return std::unexpected(
                FrameError{close_code::kProtocolError, "continuation frame without a message to continue"});
    } else {
        if (m_in_progress)
            return std::unexpected(
                FrameError{close_code::kProtocolError, "new data frame before the previous message was complete"});
        m_in_progress = true;
        m_opcode = frame.opcode;
        m_payload.clear();
    }
    // The subtraction cannot wrap, since the bytes held never exceed the limit: with a limit of 10
    // and 7 held, 3 more pass and 4 are refused.
    if (frame.payload.size() > m_max_size - m_payload.size()) {
        m_in_progress = false;
        m_payload.clear();
        return std::unexpected(
            FrameError{close_code::kTooBig, fmt::format("message exceeds the limit of {} bytes", m_max_size)});
    }
    if (m_payload.empty()) {
        m_payload = std::move(frame.payload);
    } else {
        m_payload += frame.payload;
    }
    if (!frame.fin) return std::nullopt;

    m_in_progress = false;
    Message out{m_opcode, std::move(m_payload)};
    m_payload.clear();
    // UTF-8 is checked on the whole message: a fragment boundary may split a character.
    if (out.opcode == Opcode::Text && !valid_utf8(out.payload)) {
        return std::unexpected(FrameError{close_code::kInvalidPayload, "text message is not valid UTF-8"});
    }
    return out;
}

}  // namespace ambrel::net
