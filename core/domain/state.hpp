#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/domain/broker.hpp"
#include "core/domain/types.hpp"
#include "core/util/diag.hpp"

namespace ambrel {

// The one picture of the broker that the dashboard draws. It changes only through apply().
// Metrics are cached per account, and positions and orders that arrive before the broker
// has named the current account wait in per-account buffers.
struct AppState {
    std::optional<AccountMetrics> metrics;
    std::vector<Account> accounts;
    std::vector<Position> positions;
    std::vector<Order> orders;
    std::vector<Instrument> instruments;
    std::string status = "Disconnected";
    std::vector<std::string> short_locate_destinations;
    std::vector<ShortLocateRequest> short_locates;
    std::optional<Account> current_account;
    std::unordered_map<std::string, PriceQuote> quotes;
    // The broker's figures per position, by instrument id, where it computes them (IBKR).
    std::unordered_map<std::string, PositionPnl> position_pnls;
    std::unordered_map<std::string, AccountMetrics> metrics_by_account;
    std::unordered_map<std::string, std::vector<Position>> pending_positions;
    std::unordered_map<std::string, std::vector<Order>> pending_orders;

    void apply(BrokerEvent event);

    std::optional<std::string> current_account_id() const;
    // True for an empty id, when no account is current yet, or for the current one.
    bool is_current_account(const std::string& account_id) const;

private:
    void on(event::Accounts&& e);
    void on(event::AccountSwitched&& e);
    void on(event::Metrics&& e);
    void on(event::Orders&& e);
    void on(event::Positions&& e);
    void on(event::PositionPnls&& e);
    void on(event::Instruments&& e);
    void on(event::PriceUpdate&& e);
    void on(event::ShortLocateDestinations&& e);
    void on(event::ShortLocateUpdate&& e);
    void on(event::Notice&&) {}
    void on(event::Heartbeat&&) {}
    void fill_position_symbols(std::vector<Position>& positions) const;
};

// What a successful connect returns; built on the connect thread, moved to the main loop.
struct BrokerSession {
    AppState state;
    std::shared_ptr<BrokerHandle> handle;
    std::unique_ptr<BrokerStreamer> streamer;
};

}  // namespace ambrel
