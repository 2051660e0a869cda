/*
 * Builds errors through named factories and renders them as text. The factories set only the kind
 * and the payload; what became of the request is added afterwards by methods that return a changed
 * copy, so calls can be chained and the original stays as it was. text() uses none of those
 * additions.
 */
#include "core/domain/error.hpp"

#include <fmt/format.h>

namespace ambrel {

Error Error::config(std::string message) { return {ErrorKind::Config, std::move(message)}; }
Error Error::login(std::string message) { return {ErrorKind::Login, std::move(message)}; }
Error Error::http(std::string message) { return {ErrorKind::Http, std::move(message)}; }
Error Error::websocket(std::string message) { return {ErrorKind::WebSocket, std::move(message)}; }
Error Error::json(std::string parser_message) { return {ErrorKind::Json, std::move(parser_message)}; }
Error Error::io(std::string message) { return {ErrorKind::Io, std::move(message)}; }

// The payload is the bare account id; text() puts the sentence around it.
Error Error::live_account_guard(std::string account_id, std::optional<bool> paper_money) {
    return {ErrorKind::LiveAccountGuard, std::move(account_id), paper_money};
}

// The status goes into the message only: code() stays empty until delivered() sets it.
Error Error::http_status(long status, const std::string& url, const std::string& body) {
    return http(fmt::format("HTTP {} from {}: {}", status, url, body));
}

std::string Error::text() const {
    switch (m_kind) {
        case ErrorKind::Config:
            return fmt::format("config error: {}", m_message);
        case ErrorKind::Login:
            return fmt::format("login failed: {}", m_message);
        case ErrorKind::Http:
            return fmt::format("HTTP error: {}", m_message);
        case ErrorKind::WebSocket:
            return fmt::format("WebSocket error: {}", m_message);
        case ErrorKind::Json:
            return fmt::format("JSON error: {}", m_message);
        case ErrorKind::Io:
            return fmt::format("IO error: {}", m_message);
        case ErrorKind::LiveAccountGuard: {
            // A flag the platform did not give prints as None, distinct from Some(false).
            const char* flag = !m_paper_money ? "None" : (*m_paper_money ? "Some(true)" : "Some(false)");
            return fmt::format(
                "live account guard: account {} is not a paper account (paperMoney={}). "
                "Set allow_live = true to trade on live accounts.",
                m_message, flag);
        }
    }
    return m_message;
}

// Both members are overwritten, so calling this without a code clears one set earlier.
Error Error::delivered(Delivery delivery, std::optional<long> code) const {
    Error e = *this;
    e.m_delivery = delivery;
    e.m_code = code;
    return e;
}

// Empty members are copied too: a cause that says nothing of delivery erases what this error said.
Error Error::with_delivery_of(const Error& cause) const {
    Error e = *this;
    e.m_delivery = cause.m_delivery;
    e.m_code = cause.m_code;
    e.m_ended_session = cause.m_ended_session;
    return e;
}

Error Error::ending_session() const {
    Error e = *this;
    e.m_ended_session = true;
    return e;
}

}  // namespace ambrel
