#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace ambrel::sim {

// What changed inside the engine. A front end drains these after every call that can change
// state and turns them into its platform's push messages.
struct OrderChanged {
    std::string account;
    std::int64_t order_id = 0;
};
struct PositionsChanged {
    std::string account;
};
struct MetricsChanged {
    std::string account;
};
struct QuoteChanged {
    std::string symbol;
};
struct TradePrinted {
    std::string symbol;
    double price = 0.0;
    double size = 0.0;
    std::int64_t time_ms = 0;
};
struct SummaryChanged {
    std::string symbol;
};
struct LocateChanged {
    std::string account;
    std::string locate_id;
};

using Event = std::variant<OrderChanged, PositionsChanged, MetricsChanged, QuoteChanged, TradePrinted, SummaryChanged,
                           LocateChanged>;

// Why the engine refused a request outright (as opposed to recording a rejected order).
enum class RequestErrorCode { Invalid, NotFound, Conflict, LimitReached };

struct RequestError {
    RequestErrorCode code = RequestErrorCode::Invalid;
    std::string message;
};

template <class T>
using Outcome = std::expected<T, RequestError>;

inline std::unexpected<RequestError> request_error(RequestErrorCode code, std::string message) {
    return std::unexpected(RequestError{code, std::move(message)});
}

}  // namespace ambrel::sim
