/*
 * Folds the broker's events into the state that is shown. apply() sends each event to the on()
 * overload for its type, which moves the payload in. Positions, orders and metrics are shown for
 * the current account only: lists that arrive before an account is known wait in the pending maps
 * until an Accounts event names one, and metrics are also cached by account, so a switch can show
 * them at once.
 */
#include "core/domain/state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/util/debug_format.hpp"
#include "core/util/diag.hpp"

namespace ambrel {

namespace {

template <class... Args>
void state_debug(fmt::format_string<Args...> format, Args&&... args) {
    // Formatting is skipped when debugging is off, but the caller has evaluated the arguments by
    // then, show() calls included.
    if (!debug_enabled()) return;
    write_stderr_line("[state] " + fmt::format(format, std::forward<Args>(args)...));
}

using dbg::show;

}  // namespace

std::optional<std::string> AppState::current_account_id() const {
    if (!current_account) return std::nullopt;
    return current_account->id;
}

// An empty id counts as the current account, and with no current account every id matches.
// Handlers that need an account must test current_account themselves.
bool AppState::is_current_account(const std::string& account_id) const {
    return account_id.empty() || !current_account || current_account->id == account_id;
}

// The generic lambda needs an on() overload for every alternative of BrokerEvent, so a new event
// type without one does not compile.
void AppState::apply(BrokerEvent event) {
    std::visit([this](auto&& e) { on(std::forward<decltype(e)>(e)); }, std::move(event));
}

// A symbol the platform sent is kept. Only instruments known at the time of the call are searched,
// and a position that matches none stays without a symbol.
void AppState::fill_position_symbols(std::vector<Position>& list) const {
    for (Position& p : list) {
        if (p.symbol || !p.positionKey || !p.positionKey->instrumentId) continue;
        const auto it = std::find_if(instruments.begin(), instruments.end(),
                                     [&](const Instrument& i) { return i.id == p.positionKey->instrumentId; });
        if (it != instruments.end()) p.symbol = it->symbol;
    }
}

void AppState::on(event::Accounts&& e) {
    const std::optional<std::string> old_id = current_account_id();
    const std::optional<std::string> new_id = e.current ? std::optional<std::string>(e.current->id) : std::nullopt;
    state_debug("ACCOUNTS: old_current={} new_current={} available={}", show(old_id), show(new_id), e.accounts.size());
    // Losing the account counts as a change too. When the id is the same, the lists and figures
    // stay, so a repeated Accounts event does not blank the screen.
    if (old_id != new_id) {
        metrics.reset();
        if (new_id) {
            if (auto it = metrics_by_account.find(*new_id); it != metrics_by_account.end()) metrics = it->second;
        }
        positions.clear();
        position_pnls.clear();
        orders.clear();
        state_debug("Account changed — metrics_cached={}", show(metrics.has_value()));
    }
    current_account = std::move(e.current);
    accounts = std::move(e.accounts);
    if (current_account) {
        const std::string& id = current_account->id;
        // Symbols are filled in now and not when the list was buffered, because instruments may
        // have arrived in between.
        if (auto node = pending_positions.extract(id)) {
            fill_position_symbols(node.mapped());
            state_debug("Applying {} buffered positions for account {}", node.mapped().size(), id);
            positions = std::move(node.mapped());
        }
        if (auto node = pending_orders.extract(id)) {
            state_debug("Applying {} buffered orders for account {}", node.mapped().size(), id);
            orders = std::move(node.mapped());
        }
    }
    // Lists still waiting here are dropped; once an account is current, on(Orders) and
    // on(Positions) buffer nothing more.
    pending_positions.clear();
    pending_orders.clear();
}

void AppState::on(event::AccountSwitched&& e) {
    const std::optional<std::string> old_id = current_account_id();
    state_debug("ACCOUNT_SWITCHED: old={} new={}", show(old_id), e.account_id);
    const auto it =
        std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.id == e.account_id; });
    // An id missing from the accounts list leaves the state untouched.
    if (it == accounts.end()) {
        state_debug("ACCOUNT_SWITCHED: account {} not found in accounts list", e.account_id);
        return;
    }
    // Switching to the account already current keeps its positions and orders and only reloads the
    // metrics. With no current account, old_id is empty and never equal, so the lists are cleared.
    const bool same = old_id == e.account_id;
    current_account = *it;
    // Reset first, so that an account with nothing cached shows no metrics instead of the previous
    // account's.
    metrics.reset();
    if (auto m = metrics_by_account.find(e.account_id); m != metrics_by_account.end()) metrics = m->second;
    if (!same) {
        positions.clear();
        position_pnls.clear();
        orders.clear();
    }
    state_debug("Switched to account {}, same={}, metrics_cached={}", e.account_id, show(same),
                show(metrics.has_value()));
}

void AppState::on(event::Metrics&& e) {
    const bool matches = is_current_account(e.account_id);
    state_debug("ACCOUNT_METRICS accountId={} current={} matches={}", dbg::quote_text(e.account_id),
                show(current_account_id()), show(matches));
    // Cached by copy, since the original may be moved into metrics below. Metrics without an
    // account id are shown but not cached.
    if (!e.account_id.empty()) metrics_by_account[e.account_id] = e.metrics;
    if (matches) {
        state_debug("Metrics values: equity={} bp={} openPl={} dayRpl={}", show(e.metrics.equity),
                    show(e.metrics.stockBuyingPower), show(e.metrics.openPl), show(e.metrics.dayClosedPl));
        metrics = std::move(e.metrics);
    }
}

void AppState::on(event::Orders&& e) {
    // Before an account is known, the newest list for each account replaces the one waiting.
    // Afterwards, a list for another account is ignored.
    if (!current_account && !e.account_id.empty()) {
        pending_orders[e.account_id] = std::move(e.orders);
    } else if (is_current_account(e.account_id)) {
        orders = std::move(e.orders);
    }
}

void AppState::on(event::Positions&& e) {
    if (!current_account && !e.account_id.empty()) {
        pending_positions[e.account_id] = std::move(e.positions);
    } else if (is_current_account(e.account_id)) {
        fill_position_symbols(e.positions);
        positions = std::move(e.positions);
        // Figures of positions no longer held go with them.
        std::erase_if(position_pnls, [&](const auto& entry) {
            // If figures exist for instruments A and B and the new list holds only B, A's figure
            // is erased. A position without a key keeps no figure alive.
            return std::none_of(positions.begin(), positions.end(), [&](const Position& p) {
                return p.positionKey && p.positionKey->instrumentId == entry.first;
            });
        });
    }
}

void AppState::on(event::PositionPnls&& e) {
    // The first test is needed because is_current_account() says yes when there is no current
    // account.
    if (!current_account || !is_current_account(e.account_id)) return;
    for (PositionPnl& figure : e.figures) {
        state_debug("POSITION_PNL instrument={} qty={} unrealized={} value={}", figure.instrumentId,
                    show(figure.quantity), show(figure.unrealizedPl), show(figure.marketValue));
        // The key is a copy, so the stored figure keeps its own instrumentId when it is moved.
        std::string key = figure.instrumentId;
        position_pnls.insert_or_assign(std::move(key), std::move(figure));
    }
}

void AppState::on(event::Instruments&& e) {
    for (Instrument& inst : e.instruments) {
        state_debug("INSTRUMENT sym={} additionalFields={}", show(inst.symbol), show(inst.additionalFields));
        // Instruments are matched by symbol, not id; a match is replaced whole, with no merging of
        // members.
        const auto it = std::find_if(instruments.begin(), instruments.end(),
                                     [&](const Instrument& i) { return i.symbol == inst.symbol; });
        if (it != instruments.end()) {
            *it = std::move(inst);
        } else {
            instruments.push_back(std::move(inst));
        }
    }
}

void AppState::on(event::PriceUpdate&& e) {
    const PriceQuote& q = e.quote;
    state_debug("PRICE_UPDATE symbol={} bid={} ask={} last={}", q.symbol, show(q.bid), show(q.ask), show(q.last));
    // A symbol seen for the first time starts with no prices, so one merge serves both cases. With
    // bid 10.0 and ask 10.2 stored, an update carrying only bid 10.1 leaves 10.1 and 10.2.
    auto [it, inserted] = quotes.try_emplace(q.symbol, PriceQuote{q.symbol, {}, {}, {}, {}});
    merge_quote(it->second, q);
}

void AppState::on(event::ShortLocateDestinations&& e) {
    state_debug("SHORT_LOCATE_DESTINATIONS: {}", show(e.destinations));
    short_locate_destinations = std::move(e.destinations);
}

void AppState::on(event::ShortLocateUpdate&& e) {
    const ShortLocateRequest& r = e.request;
    state_debug("SHORT_LOCATE_UPDATE: id={} symbol={} status={}", r.id, r.symbol, to_string(r.status));
    // A known request is replaced in place and keeps its position in the list; a new one goes to
    // the end. r refers into e.request, so it must not be read after the move below.
    const auto it = std::find_if(short_locates.begin(), short_locates.end(),
                                 [&](const ShortLocateRequest& s) { return s.id == r.id; });
    if (it != short_locates.end()) {
        *it = std::move(e.request);
    } else {
        short_locates.push_back(std::move(e.request));
    }
}

}  // namespace ambrel
