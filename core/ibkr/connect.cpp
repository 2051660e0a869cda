/*
 * Opens a session with TWS or Gateway and returns it with a first state, a handle and a streamer.
 * It finds a client id that TWS accepts, chooses the account, applies the live-account guard, and
 * only then fetches positions, orders and metrics and starts the update streams. The client id
 * last accepted is kept for the whole process, so that the next connect can present it again.
 */
#include "core/ibkr/connect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/ibkr/fetch.hpp"
#include "core/ibkr/order_ids.hpp"
#include "core/ibkr/streamer.hpp"
#include "core/ibkr/types.hpp"
#include "core/util/diag.hpp"

namespace ambrel::ibkr {

// Added to the configured base id. It grows by one for each id found in use and is not reset here:
// with base 100 and two refusals, the next fresh id is 102.
std::atomic<std::int32_t> CLIENT_ID_OFFSET{0};

namespace {

// The client id of the process's last session that TWS accepted, with the base it came from.
struct LastClientId {
    // Remembered so that an id derived from another configured base is not reused.
    std::int32_t base = 0;
    std::int32_t id = 0;
};
// Guards g_last_client_id. It is held only to read or store the value, not while connecting.
std::mutex g_last_mutex;
std::optional<LastClientId> g_last_client_id;

// How many client ids a connect tries while TWS answers that each is in use.
constexpr int kClientIdTries = 10;

std::int32_t fresh_client_id(std::int32_t base) {
    // Wraps like the 32-bit integer it is instead of overflowing.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(base) +
                                     static_cast<std::uint32_t>(CLIENT_ID_OFFSET.load()));
}

}  // namespace

// Matches parts of the error text, case included. The result begins with a space because it is
// appended directly to the message, and it is empty when nothing matches.
std::string_view connection_hint(std::string_view text) {
    if (text.find("fill whole buffer") != std::string_view::npos ||
        text.find("connection reset") != std::string_view::npos) {
        return " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
               "Check that TWS is running and API connections are enabled.";
    }
    if (text.find("Connection refused") != std::string_view::npos ||
        text.find("No connection") != std::string_view::npos) {
        return " — is TWS/Gateway running and accepting API connections?";
    }
    return "";
}

Result<BrokerSession> connect(const Config& config) { return connect(config, ConnectOptions{}); }

Result<BrokerSession> connect(const Config& config, const ConnectOptions& options) {
    const std::string address = config.broker.gateway_address.value_or(std::string(kDefaultGatewayAddress));
    const std::int32_t base = config.broker.client_id.value_or(kDefaultClientId);
    // TWS lets a client cancel only the orders its own client id placed: a reconnect presents
    // the id of the last session first, so the orders placed before it stay cancellable. Only
    // when TWS still holds that id (error 326) does the next one get a turn.
    std::int32_t client_id = fresh_client_id(base);
    {
        std::lock_guard lock(g_last_mutex);
        if (g_last_client_id && g_last_client_id->base == base) client_id = g_last_client_id->id;
    }
    // Only a placeholder: the loop runs at least once and replaces it.
    Result<std::shared_ptr<tws::Client>> connected = std::unexpected(Error::config("not tried"));
    for (int attempt = 1;; ++attempt) {
        write_stderr_line(fmt::format("[ibkr] connecting to {} with client_id={}", address, client_id));
        connected = tws::Client::connect(address, client_id, options.client);
        // Ends on success, on any error other than an id in use, or at the tenth try. The last
        // error is kept for the message below.
        if (connected || !tws::client_id_in_use(connected.error()) || attempt == kClientIdTries) break;
        write_stderr_line(fmt::format("[ibkr] client_id={} is in use at TWS; trying the next", client_id));
        CLIENT_ID_OFFSET.fetch_add(1);
        client_id = fresh_client_id(base);
    }
    if (!connected) {
        const std::string& text = connected.error().message();
        return std::unexpected(Error::config(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}",
                                                         address, client_id, text, connection_hint(text))));
    }
    {
        std::lock_guard lock(g_last_mutex);
        // Stored as soon as TWS accepted the id, so it is remembered even if a later step of this
        // connect fails.
        g_last_client_id = LastClientId{base, client_id};
    }
    std::shared_ptr<tws::Client> client = std::move(*connected);
    write_stderr_line(fmt::format("[ibkr] connected successfully (server_version={})", client->server_version()));

    auto accounts = client->req_managed_accounts();
    if (!accounts) {
        return std::unexpected(
            Error::config(fmt::format("Failed to get managed accounts: {}", accounts.error().message())));
    }
    // The choice below falls back to front(), which needs at least one account.
    if (accounts->empty()) return std::unexpected(Error::config("No managed accounts returned by TWS"));

    const auto& configured = config.account.id;
    // A configured account that TWS does not list is passed over, and the first listed one is
    // used.
    const bool managed = configured && std::find(accounts->begin(), accounts->end(), *configured) != accounts->end();
    const std::string account_id = managed ? *configured : accounts->front();

    AppState state;
    std::vector<Account> listed;
    listed.reserve(accounts->size());
    for (const auto& id : *accounts) listed.push_back(account_from_ibkr(id));
    state.apply(event::Accounts{std::move(listed), account_from_ibkr(account_id)});

    // Anything but a definite true counts as live. The guard stands before the handle is built, so
    // a refused account never gets a usable session.
    if (!config.account.allow_live && state.current_account && state.current_account->paperMoney != true) {
        return std::unexpected(Error::live_account_guard(state.current_account->id, state.current_account->paperMoney));
    }

    const auto timeout = options.timings.fetch_timeout;
    PositionsFetch positions = fetch_positions_checked(*client, account_id, timeout);
    if (!positions.positions.empty()) state.apply(event::Positions{account_id, std::move(positions.positions)});
    auto identities = std::make_shared<OrderIdentities>();
    auto orders = fetch_open_orders_checked(*client, identities.get(), timeout).orders;
    // Another account's orders are not this screen's.
    std::erase_if(orders, [&](const Order& o) { return o.account && !o.account->empty() && *o.account != account_id; });
    if (!orders.empty()) state.apply(event::Orders{account_id, std::move(orders)});
    // Metrics are optional: without them the session still opens.
    if (auto metrics = fetch_account_summary(*client, account_id, timeout)) {
        state.apply(event::Metrics{account_id, std::move(*metrics)});
    }

    // Both streams must be obtained before the client is moved into the handle below.
    auto order_updates = client->order_updates();
    auto pnl = client->req_pnl(account_id, "");
    if (!pnl)
        return std::unexpected(Error::config(fmt::format("Failed to start P&L stream: {}", pnl.error().message())));

    // One flag shared by the handle and the streamer.
    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    auto handle =
        std::make_shared<IbkrHandle>(shutdown, std::move(client), account_id, options.timings, std::move(identities));
    handle->set_market_data_type(config.ibkr.market_data);
    // Contracts from an incomplete fetch are not handed over, though the positions that did arrive
    // are already in the state.
    if (positions.complete) handle->set_position_contracts(account_id, std::move(positions.contracts));
    auto streamer = std::make_unique<IbkrStreamer>(std::move(order_updates), std::move(*pnl), handle, shutdown);
    return BrokerSession{std::move(state), std::move(handle), std::move(streamer)};
}

}  // namespace ambrel::ibkr
