#include "core/ibkr/handle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/domain/ticks.hpp"
#include "core/ibkr/types.hpp"
#include "core/util/diag.hpp"

namespace ambrel::ibkr {

namespace {
using Clock = std::chrono::steady_clock;

Instrument instrument_with_tick(const std::string& symbol, double tick) {
    Instrument i;
    i.symbol = symbol;
    i.priceIncrement = tick;
    return i;
}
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
                       Timings timings, std::shared_ptr<OrderIdentities> identities)
    : m_shutdown(std::move(shutdown)),
      m_client(std::move(client)),
      m_client_id(m_client ? m_client->client_id() : 0),
      m_account_id(std::move(account_id)),
      m_timings(timings),
      m_identities(identities ? std::move(identities) : std::make_shared<OrderIdentities>()) {}

Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
    std::lock_guard lock(m_client_mutex);
    if (!m_client) return std::unexpected(Error::config("IBKR client disconnected").delivered(Delivery::NotSent));
    return m_client;
}

bool IbkrHandle::link_up() const {
    auto c = client();
    return c && (*c)->connected();
}

std::string IbkrHandle::account_id() const {
    std::shared_lock lock(m_account_mutex);
    return m_account_id;
}

void IbkrHandle::attach_events(const EventSender& events) {
    {
        std::lock_guard lock(m_events_mutex);
        m_events = events;
    }
    // Ticks learned before the queue was there (a symbol made active right at connect).
    std::vector<Instrument> known;
    {
        std::lock_guard lock(m_ticks_mutex);
        for (const auto& [symbol, tick] : m_ticks) known.push_back(instrument_with_tick(symbol, tick));
    }
    if (!known.empty()) (void)events.send(event::Instruments{std::move(known)});
}

void IbkrHandle::detach_events() {
    std::lock_guard lock(m_events_mutex);
    m_events.reset();
}

Result<PositionsFetch> IbkrHandle::positions_of(tws::Client& client, const std::string& account) const {
    auto fetched = fetch_positions_checked(client, account, m_timings.fetch_timeout);
    if (!fetched.complete) return std::unexpected(Error::config(fetched.why));
    return fetched;
}

void IbkrHandle::set_position_contracts(const std::string& account, std::vector<tws::Contract> contracts) {
    // A list of an account the handle has left (a poll that crossed a switch) is no longer news.
    std::shared_lock account_lock(m_account_mutex);
    if (account != m_account_id) return;
    std::lock_guard lock(m_contracts_mutex);
    // The same positions again (every poll) are no news: lines TWS turned down stay down.
    const auto same_ids = [](const std::vector<tws::Contract>& a, const std::vector<tws::Contract>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](const tws::Contract& x, const tws::Contract& y) { return x.conId == y.conId; });
    };
    if (m_position_contracts.generation > 0 && m_position_contracts.account == account &&
        same_ids(m_position_contracts.contracts, contracts)) {
        return;
    }
    m_position_contracts.account = account;
    m_position_contracts.contracts = std::move(contracts);
    ++m_position_contracts.generation;
}

std::optional<IbkrHandle::PositionContracts> IbkrHandle::position_contracts_after(std::size_t generation) const {
    std::lock_guard lock(m_contracts_mutex);
    if (m_position_contracts.generation <= generation) return std::nullopt;
    return m_position_contracts;
}

// The account, its positions, its orders and its metrics move together: the new account's
// data is fetched first, and only when all of it came does the handle change account and the
// screen hear of it (the switched account, then its data). Until then nothing changes, so a
// failed switch leaves the trader on the account the header shows, with orders going to it.
Status IbkrHandle::switch_account(const std::string& new_account) {
    // Called from the session's broker worker, one call at a time; no lock is held while TWS
    // answers.
    const std::string old_account = account_id();
    auto refused = [&](const std::string& why) {
        return std::unexpected(
            Error::config(fmt::format("Could not switch from {} to {}: {}", old_account, new_account, why)));
    };
    auto client = this->client();
    if (!client) return refused(client.error().message());
    const auto managed = (*client)->managed_accounts();
    if (std::find(managed.begin(), managed.end(), new_account) == managed.end()) {
        return refused("TWS does not list that account");
    }
    auto positions = positions_of(**client, new_account);
    if (!positions) return refused(fmt::format("its positions could not be fetched: {}", positions.error().message()));
    auto orders = fetch_open_orders_checked(**client, m_identities.get(), m_timings.fetch_timeout);
    if (!orders.complete) return refused("its orders could not be fetched: TWS did not finish the open orders");
    auto metrics = fetch_account_summary(**client, new_account, m_timings.fetch_timeout);

    std::optional<EventSender> events;
    {
        std::lock_guard lock(m_events_mutex);
        events = m_events;
    }
    {
        std::unique_lock lock(m_account_mutex);
        m_account_id = new_account;
    }
    write_stderr_line(fmt::format("[ibkr] switched from {} to {}", old_account, new_account));
    if (!events) {
        set_position_contracts(new_account, std::move(positions->contracts));
        return {};
    }
    std::vector<Order> own;
    for (Order& o : orders.orders) {
        if (o.account == new_account) own.push_back(std::move(o));
    }
    (void)events->send(event::AccountSwitched{new_account});
    (void)events->send(event::Positions{new_account, std::move(positions->positions)});
    (void)events->send(event::Orders{new_account, std::move(own)});
    if (metrics) (void)events->send(event::Metrics{new_account, std::move(*metrics)});
    // The lines of the new account's positions after the screen has heard of the switch, so
    // their first figures are not taken for the old account's.
    set_position_contracts(new_account, std::move(positions->contracts));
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
    const std::string account = account_id();
    auto fetched = positions_of(**client, account);
    if (!fetched) return std::unexpected(fetched.error());
    set_position_contracts(account, std::move(fetched->contracts));
    return std::move(fetched->positions);
}

Result<std::vector<Order>> IbkrHandle::get_orders() {
    auto client = this->client();
    if (!client) return std::unexpected(client.error());
    const std::string account = account_id();
    auto fetched = fetch_open_orders_checked(**client, m_identities.get(), m_timings.fetch_timeout);
    if (!fetched.complete) return std::unexpected(Error::config("TWS did not finish the open orders in time"));
    // Another account's orders belong to another screen.
    std::erase_if(fetched.orders, [&](const Order& o) { return o.account && *o.account != account; });
    return std::move(fetched.orders);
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
    // TWS refuses a price off the contract's tick (error 110): the limit goes to the tick,
    // never to a worse price than asked for.
    std::string moved;
    if (order.lmtPrice) {
        if (const auto tick = price_tick(**client, symbol)) {
            const double on_tick = limit_on_tick(*order.lmtPrice, *tick, order.action == "BUY");
            // Only a move the trader would see is told; the binary noise of a sum is not one.
            if (std::fabs(on_tick - *order.lmtPrice) > *tick * 1e-6) {
                moved = fmt::format(" (limit {} on the {} tick)", on_tick, *tick);
            }
            order.lmtPrice = on_tick;
        }
    }
    const int order_id = (*client)->next_order_id();
    // What was sent, so that a refusal naming only the order id still has an order to show.
    Order placed;
    placed.account = order.account;
    placed.orderId = fmt::format("{}/{}", m_client_id, order_id);
    placed.orderChainId = placed.orderId;
    placed.clientOrderId = std::to_string(order_id);
    placed.type = order_type;
    placed.instrument = symbol;
    placed.status = "PENDING";
    placed.side = order.action;
    placed.tif = order.tif;
    placed.timeInForce = order.tif;
    placed.quantity = quantity;
    placed.limitPrice = order.lmtPrice;
    m_identities->remember_placed(m_client_id, order_id, std::move(placed));
    if (auto sent = (*client)->place_order(order_id, stock_contract(symbol), order); !sent) {
        return std::unexpected(Error::config(fmt::format("Failed to place order: {}", sent.error().message()))
                                   .with_delivery_of(sent.error()));
    }
    return fmt::format("Order {} submitted{}", order_id, moved);
}

Result<std::string> IbkrHandle::cancel_order(const std::string&, const std::string& key) {
    auto target = m_identities->target_of(key);
    if (!target) {
        // An order key of this session is always known; a bare order id is taken as one of
        // this client's.
        const auto id = parse_order_id(key);
        if (!id) return std::unexpected(Error::config(fmt::format("Invalid order ID: {}", key)));
        target = OrderTarget{m_client_id, *id, {}};
    }
    // TWS cancels an order only for the client id that placed it: a cancel from here would be
    // refused, so say where it can be cancelled instead.
    if (target->clientId != m_client_id) {
        return std::unexpected(Error::config(
            target->clientId == 0 ? fmt::format("order {} was placed in TWS itself: cancel it in TWS", key)
                                  : fmt::format("order {} was placed by API client {}: cancel it there, or in TWS",
                                                target->orderId, target->clientId)));
    }
    const std::string account = account_id();
    if (!target->account.empty() && target->account != account) {
        return std::unexpected(Error::config(
            fmt::format("order {} belongs to account {}, not {}", target->orderId, target->account, account)));
    }
    const int order_id = target->orderId;
    auto client = this->client();
    if (!client) return std::unexpected(client.error());
    auto answers = (*client)->cancel_order(order_id);
    if (!answers) {
        return std::unexpected(Error::config(fmt::format("Failed to cancel order: {}", answers.error().message()))
                                   .with_delivery_of(answers.error()));
    }
    // Cancelled only when TWS says so. A refusal (not found, not cancellable in its state) is
    // a failure with TWS's words; a pending cancel is a request TWS has; silence is neither.
    bool pending = false;
    const auto deadline = Clock::now() + m_timings.cancel_wait;
    while (auto event = answers->next_until(deadline)) {
        if (const auto* status = std::get_if<tws::OrderStatus>(&*event)) {
            if (status->status == "Cancelled" || status->status == "ApiCancelled") {
                return fmt::format("Order {} cancelled", order_id);
            }
            if (status->status == "PendingCancel") pending = true;
        } else if (const auto* notice = std::get_if<tws::Notice>(&*event)) {
            if (order_notice_kind(notice->code) == OrderNoticeKind::CancelRefused) {
                return std::unexpected(Error::config(fmt::format("TWS error {}: {}", notice->code, notice->message))
                                           .delivered(Delivery::Refused, notice->code));
            }
        }
    }
    if (pending) return fmt::format("Order {}: cancel requested", order_id);
    if (answers->ended() && !answers->end_reason().empty()) {
        // The connection ended with the cancel on the wire.
        return std::unexpected(
            Error::config(fmt::format("cancel of order {} not confirmed: {}", order_id, answers->end_reason()))
                .delivered(Delivery::Unknown));
    }
    return std::unexpected(
        Error::config(
            fmt::format("TWS did not confirm the cancel of order {} in time — check the orders table", order_id))
            .delivered(Delivery::Unknown));
}

// TWS has no request that closes a position: the way out is a market order for the whole
// position, on the other side, in the account on screen. The position is read from TWS at
// that moment, so the order takes off exactly what is held, never more.
Result<std::string> IbkrHandle::close_position(const std::string&, const std::string& symbol) {
    auto client = this->client();
    if (!client) return std::unexpected(client.error());
    auto positions = positions_of(**client, account_id());
    if (!positions) {
        return std::unexpected(Error::config(fmt::format("no close sent: the positions could not be read: {}",
                                                         positions.error().message()))
                                   .delivered(Delivery::NotSent));
    }
    double held = 0;
    for (const Position& p : positions->positions) {
        if (p.symbol == symbol) held += p.quantity.value_or(0.0);
    }
    if (held == 0 || !std::isfinite(held)) {
        return std::unexpected(
            Error::config(fmt::format("no open position in {}", symbol)).delivered(Delivery::NotSent));
    }
    return place_order(symbol, held > 0 ? "SELL" : "BUY", std::fabs(held), "MARKET", std::nullopt, "DAY", std::nullopt,
                       std::nullopt);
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

std::optional<double> IbkrHandle::price_tick(tws::Client& client, const std::string& symbol) {
    {
        std::lock_guard lock(m_ticks_mutex);
        if (auto it = m_ticks.find(symbol); it != m_ticks.end()) return it->second;
    }
    auto details = client.req_contract_details(stock_contract(symbol));
    if (!details || details->empty()) return std::nullopt;
    const double tick = details->front().minTick;
    if (!std::isfinite(tick) || tick <= 0) return std::nullopt;
    std::lock_guard lock(m_ticks_mutex);
    m_ticks[symbol] = tick;
    return tick;
}

Status IbkrHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
    auto client = this->client();
    if (!client) return std::unexpected(client.error());
    std::vector<Instrument> learned;
    for (const std::string& symbol : symbols) {
        {
            std::lock_guard lock(m_ticks_mutex);
            if (m_ticks.contains(symbol)) continue;
        }
        if (const auto tick = price_tick(**client, symbol)) learned.push_back(instrument_with_tick(symbol, *tick));
    }
    std::optional<EventSender> events;
    {
        std::lock_guard lock(m_events_mutex);
        events = m_events;
    }
    if (events && !learned.empty()) (void)events->send(event::Instruments{std::move(learned)});
    if (symbols.empty()) return {};
    return open_quote_line(**client, symbols.front());
}

Status IbkrHandle::open_quote_line(tws::Client& client, const std::string& symbol) {
    int replaced = 0;
    {
        std::lock_guard lock(m_quote_mutex);
        if (symbol == m_quote_symbol) return {};
        m_quote_symbol = symbol;
        replaced = std::exchange(m_quote_line_id, 0);
        m_pending_line.reset();
    }
    // Cancelling ends the old line's stream, and the quote thread turns to the new one.
    if (replaced != 0) (void)client.cancel_mkt_data(replaced);
    if (!m_market_data_type_sent.exchange(true)) {
        if (auto sent = client.req_market_data_type(m_market_data_type); !sent) {
            m_market_data_type_sent = false;
            return sent;
        }
    }
    auto line = client.req_mkt_data(stock_contract(symbol));
    if (!line) {
        std::lock_guard lock(m_quote_mutex);
        // Asked again on the next subscription.
        if (m_quote_symbol == symbol) m_quote_symbol.clear();
        return std::unexpected(line.error());
    }
    {
        std::lock_guard lock(m_quote_mutex);
        if (m_quote_symbol != symbol) return {};  // replaced meanwhile: the stream is dropped here
        m_quote_line_id = line->id();
        m_pending_line = QuoteLine{symbol, std::move(*line)};
    }
    m_quote_changed.notify_all();
    return {};
}

Status IbkrHandle::renew_quote_line() {
    auto client = this->client();
    if (!client) return std::unexpected(client.error());
    std::string symbol;
    {
        std::lock_guard lock(m_quote_mutex);
        symbol = std::exchange(m_quote_symbol, std::string());
    }
    if (symbol.empty()) return {};
    return open_quote_line(**client, symbol);
}

std::optional<IbkrHandle::QuoteLine> IbkrHandle::take_quote_line(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_quote_mutex);
    m_quote_changed.wait_for(lock, wait, [&] { return m_pending_line.has_value(); });
    return std::exchange(m_pending_line, std::nullopt);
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
