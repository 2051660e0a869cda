#include "core/ibkr/connect.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/ibkr/fetch.hpp"
#include "core/ibkr/streamer.hpp"
#include "core/ibkr/types.hpp"
#include "core/util/diag.hpp"

namespace ambrel::ibkr {

std::atomic<std::int32_t> CLIENT_ID_OFFSET{0};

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
    // Wraps like the 32-bit integer it is instead of overflowing.
    const auto client_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(base) +
                                                     static_cast<std::uint32_t>(CLIENT_ID_OFFSET.fetch_add(1)));
    write_stderr_line(fmt::format("[ibkr] connecting to {} with client_id={}", address, client_id));

    auto connected = tws::Client::connect(address, client_id, options.client);
    if (!connected) {
        const std::string& text = connected.error().message();
        return std::unexpected(Error::config(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}",
                                                         address, client_id, text, connection_hint(text))));
    }
    std::shared_ptr<tws::Client> client = std::move(*connected);
    write_stderr_line(fmt::format("[ibkr] connected successfully (server_version={})", client->server_version()));

    auto accounts = client->req_managed_accounts();
    if (!accounts) {
        return std::unexpected(
            Error::config(fmt::format("Failed to get managed accounts: {}", accounts.error().message())));
    }
    if (accounts->empty()) return std::unexpected(Error::config("No managed accounts returned by TWS"));

    const auto& configured = config.account.id;
    const bool managed = configured && std::find(accounts->begin(), accounts->end(), *configured) != accounts->end();
    const std::string account_id = managed ? *configured : accounts->front();

    AppState state;
    std::vector<Account> listed;
    listed.reserve(accounts->size());
    for (const auto& id : *accounts) listed.push_back(account_from_ibkr(id));
    state.apply(event::Accounts{std::move(listed), account_from_ibkr(account_id)});

    if (!config.account.allow_live && state.current_account && state.current_account->paperMoney != true) {
        return std::unexpected(Error::live_account_guard(state.current_account->id, state.current_account->paperMoney));
    }

    const auto timeout = options.timings.fetch_timeout;
    if (auto positions = fetch_positions(*client, account_id, timeout); !positions.empty()) {
        state.apply(event::Positions{account_id, std::move(positions)});
    }
    if (auto orders = fetch_open_orders(*client, timeout); !orders.empty()) {
        state.apply(event::Orders{account_id, std::move(orders)});
    }
    if (auto metrics = fetch_account_summary(*client, account_id, timeout)) {
        state.apply(event::Metrics{account_id, std::move(*metrics)});
    }

    auto order_updates = client->order_updates();
    auto pnl = client->req_pnl(account_id, "");
    if (!pnl)
        return std::unexpected(Error::config(fmt::format("Failed to start P&L stream: {}", pnl.error().message())));

    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    auto handle = std::make_shared<IbkrHandle>(shutdown, std::move(client), account_id, options.timings);
    auto streamer = std::make_unique<IbkrStreamer>(std::move(order_updates), std::move(*pnl), handle, shutdown);
    return BrokerSession{std::move(state), std::move(handle), std::move(streamer)};
}

}  // namespace ambrel::ibkr
