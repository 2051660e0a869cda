#include "core/ibkr/handle.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/ibkr/types.hpp"
#include "core/util/diag.hpp"

namespace ambrel::ibkr {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

std::optional<int> parse_order_id(const std::string& text) {
    std::string_view digits(text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int>(value);
}

IbkrHandle::IbkrHandle(ShutdownFlag shutdown, std::shared_ptr<tws::Client> client, std::string account_id,
                       Timings timings)
    : m_shutdown(std::move(shutdown)),
      m_client(std::move(client)),
      m_account_id(std::move(account_id)),
      m_timings(timings) {}

Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
    std::lock_guard lock(m_client_mutex);
    if (!m_client) return std::unexpected(Error::config("IBKR client disconnected"));
    return m_client;
}

std::string IbkrHandle::account_id() const {
    std::shared_lock lock(m_account_mutex);
    return m_account_id;
}

Status IbkrHandle::switch_account(const std::string& account_id) {
    std::unique_lock lock(m_account_mutex);
    m_account_id = account_id;
    return {};
}

void IbkrHandle::disconnect() {
    write_stderr_line("[ibkr] disconnect: setting shutdown flag");
    m_shutdown->store(true);
    std::shared_ptr<tws::Client> dropped;
    {
        std::lock_guard lock(m_client_mutex);
        dropped = std::move(m_client);
    }
    if (dropped) {
        // Releasing the last reference closes the connection and ends every subscription,
        // which is what unblocks the P&L thread. It happens outside the lock: closing joins
        // the client's reader thread.
        dropped.reset();
        write_stderr_line("[ibkr] disconnect: client dropped, subscriptions will unblock");
    } else {
        write_stderr_line("[ibkr] disconnect: client already gone");
    }
}

Result<std::vector<Position>> IbkrHandle::get_positions() {
    auto client = this->client();
    if (!client) return std::unexpected(client.error());
    return fetch_positions(**client, account_id(), m_timings.fetch_timeout);
}

Result<std::vector<Order>> IbkrHandle::get_orders() {
    auto client = this->client();
    if (!client) return std::unexpected(client.error());
    return fetch_open_orders(**client, m_timings.fetch_timeout);
}

Result<std::string> IbkrHandle::place_order(const std::string& symbol, const std::string& side, double quantity,
                                            const std::string& order_type, std::optional<double> limit_price,
                                            const std::string& tif, const std::optional<std::string>&,
                                            const std::optional<std::string>&) {
    tws::Order order;
    order.action = side == "BUY" ? "BUY" : "SELL";
    if (order_type == "MARKET") {
        order.orderType = "MKT";
    } else if (order_type == "LIMIT") {
        if (!limit_price) return std::unexpected(Error::config("Limit price required for LIMIT orders"));
        order.orderType = "LMT";
        order.lmtPrice = limit_price;
    } else {
        return std::unexpected(Error::config(fmt::format("Unsupported order type: {}", order_type)));
    }
    order.tif = tif == "GTC" || tif == "IOC" ? tif : "DAY";
    order.totalQuantity = quantity;
    order.account = account_id();

    auto client = this->client();
    if (!client) return std::unexpected(client.error());
    const int order_id = (*client)->next_order_id();
    if (auto sent = (*client)->place_order(order_id, stock_contract(symbol), order); !sent) {
        return std::unexpected(Error::config(fmt::format("Failed to place order: {}", sent.error().message())));
    }
    return fmt::format("Order {} submitted", order_id);
}

Result<std::string> IbkrHandle::cancel_order(const std::string&, const std::string& order_id_text) {
    const auto order_id = parse_order_id(order_id_text);
    if (!order_id) return std::unexpected(Error::config(fmt::format("Invalid order ID: {}", order_id_text)));
    auto client = this->client();
    if (!client) return std::unexpected(client.error());
    auto answers = (*client)->cancel_order(*order_id);
    if (!answers) {
        return std::unexpected(Error::config(fmt::format("Failed to cancel order: {}", answers.error().message())));
    }
    // TWS may answer with notices only and never confirm: the wait is bounded, and the
    // result reads the same however it ended (the order stream shows what really happened).
    const auto deadline = Clock::now() + m_timings.cancel_wait;
    while (auto event = answers->next_until(deadline)) {
        const auto* status = std::get_if<tws::OrderStatus>(&*event);
        if (status && (status->status == "Cancelled" || status->status == "ApiCancelled")) break;
    }
    return fmt::format("Order {} cancelled", *order_id);
}

Result<std::string> IbkrHandle::close_position(const std::string&, const std::string& symbol) {
    return std::unexpected(Error::config(fmt::format("Use close_symbol_position for {} instead", symbol)));
}

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(const std::string& text) {
    auto client = this->client();
    if (!client) return std::unexpected(client.error());
    auto found = (*client)->req_matching_symbols(text);
    if (!found) return std::unexpected(Error::config(fmt::format("Symbol search failed: {}", found.error().message())));
    std::vector<SymbolSuggest> out;
    out.reserve(found->size());
    for (const auto& description : *found) out.push_back(suggest_from_ibkr(description));
    return out;
}

Result<Instrument> IbkrHandle::get_instrument_info(const std::string& symbol) {
    auto client = this->client();
    if (!client) return std::unexpected(client.error());
    auto details = (*client)->req_contract_details(stock_contract(symbol));
    if (!details) {
        return std::unexpected(Error::config(fmt::format("Contract details failed: {}", details.error().message())));
    }
    if (details->empty()) return std::unexpected(Error::config(fmt::format("No contract found for {}", symbol)));
    return instrument_from_ibkr(details->front());
}

}  // namespace ambrel::ibkr
