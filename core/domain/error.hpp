#pragma once

#include <expected>
#include <optional>
#include <string>

namespace ambrel {

enum class ErrorKind { Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard };

// What became of a request to the broker that ended in an error. The footer tells the trader
// by this, never by the words of the message.
enum class Delivery {
    // It never left this machine: the broker did not see it.
    NotSent,
    // The broker answered that it would not do it (`code()`: its error code or HTTP status).
    Refused,
    // The broker answered with another error (`code()` where it gave one).
    Failed,
    // It left and no answer came: it may or may not have been carried out.
    Unknown,
};

// The one error value of the system. Its text form is what the user sees, inside the
// caller's own template ("Buy error: {}", "Connection failed: {}", ...).
class Error {
public:
    static Error config(std::string message);
    static Error login(std::string message);
    static Error http(std::string message);
    static Error websocket(std::string message);
    static Error json(std::string parser_message);
    static Error io(std::string message);
    static Error live_account_guard(std::string account_id, std::optional<bool> paper_money);
    // A response with an error status: "HTTP {status} from {url}: {body}".
    static Error http_status(long status, const std::string& url, const std::string& body);

    ErrorKind kind() const { return m_kind; }
    // The payload: the message, or the account id for LiveAccountGuard.
    const std::string& message() const { return m_message; }
    std::optional<bool> paper_money() const { return m_paper_money; }
    std::string text() const;
    // What became of the request the error ended; nothing for an error that is no request's.
    std::optional<Delivery> delivery() const { return m_delivery; }
    std::optional<long> code() const { return m_code; }
    // The same error, saying what became of the request.
    Error delivered(Delivery delivery, std::optional<long> code = std::nullopt) const;
    // This error's kind and message with what `cause` says became of the request: for an
    // error that wraps another in words of its own.
    Error with_delivery_of(const Error& cause) const;
    // The broker said the session the request was made in is over (a web session that
    // expired): nothing was done, and nothing more will be until a new session is opened.
    bool ended_session() const { return m_ended_session; }
    Error ending_session() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(ErrorKind kind, std::string message, std::optional<bool> paper = std::nullopt)
        : m_kind(kind), m_message(std::move(message)), m_paper_money(paper) {}

    ErrorKind m_kind;
    std::string m_message;
    std::optional<bool> m_paper_money;
    std::optional<Delivery> m_delivery;
    std::optional<long> m_code;
    bool m_ended_session = false;
};

template <class T>
using Result = std::expected<T, Error>;

// Unit result for operations that return nothing or an error.
using Status = std::expected<void, Error>;

}  // namespace ambrel
