#pragma once

#include <expected>
#include <optional>
#include <string>

namespace ambrel {

enum class ErrorKind { Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard };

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
    // Whether the request got no answer in time: it may or may not have reached the broker.
    bool timed_out() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(ErrorKind kind, std::string message, std::optional<bool> paper = std::nullopt)
        : m_kind(kind), m_message(std::move(message)), m_paper_money(paper) {}

    ErrorKind m_kind;
    std::string m_message;
    std::optional<bool> m_paper_money;
};

template <class T>
using Result = std::expected<T, Error>;

// Unit result for operations that return nothing or an error.
using Status = std::expected<void, Error>;

}  // namespace ambrel
