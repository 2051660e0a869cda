/*
 * Each fetch opens a stream on the client, reads it against a deadline set once before the loop,
 * and folds what arrives into domain values. The stream's end state decides the outcome: ended
 * with an empty reason is a full answer, ended with a reason is a failure, and not ended means
 * time ran out. Positions and orders carry that outcome in `complete`, and IbkrHandle turns an
 * incomplete fetch into an error instead of showing a short list.
 */
#include "core/ibkr/fetch.hpp"

#include <unordered_map>

#include "core/ibkr/order_ids.hpp"
#include "core/ibkr/types.hpp"
#include "core/tws/wire.hpp"
#include "core/util/diag.hpp"

namespace ambrel::ibkr {

namespace {
using Clock = std::chrono::steady_clock;

// Beyond what any account has: a list longer than these is a gateway gone wrong, and reading
// on would only fill memory.
constexpr std::size_t kMaxSummaryTags = 256;
constexpr std::size_t kMaxPositionLines = 50000;
constexpr std::size_t kMaxOpenOrders = 20000;
}  // namespace

// The adjacent literals join into one comma-separated string, so each piece but the last must end
// in a comma or two tags would run together.
const std::string_view kSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
    "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
    "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

void add_summary_line(std::map<std::string, double>& values, const tws::AccountSummaryLine& line,
                      const std::string& account_id) {
    if (line.account != account_id) return;
    // At the cap new tags are dropped, while tags already held still take newer values.
    if (values.size() >= kMaxSummaryTags && !values.contains(line.tag)) return;
    // AccountType and empty values are no numbers; a ledger tag repeated for another currency
    // replaces the earlier value, whichever currency that is.
    if (auto value = tws::parse_double(line.value)) values[line.tag] = *value;
}

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account_id,
                                                    std::chrono::milliseconds timeout) {
    // "All" brings the lines of other accounts too; add_summary_line keeps those of `account_id`.
    auto stream = client.req_account_summary("All", kSummaryTags);
    if (!stream) return std::nullopt;
    std::map<std::string, double> values;
    const auto deadline = Clock::now() + timeout;
    while (auto line = stream->next_until(deadline)) add_summary_line(values, *line, account_id);
    // The stream ends normally at accountSummaryEnd. After a time-out the subscription is
    // still open at TWS, which allows only two per connection: cancel it as well.
    const bool at_end = stream->ended() && stream->end_reason().empty();
    if (at_end || !stream->ended()) (void)client.cancel_account_summary(stream->id());
    // A time-out does not discard what came before it: the metrics are then built from the tags
    // received so far.
    return metrics_from_summary(values);
}

PositionsFetch fetch_positions_checked(tws::Client& client, const std::string& account_id,
                                       std::chrono::milliseconds timeout) {
    PositionsFetch out;
    auto stream = client.req_positions();
    if (!stream) {
        write_stderr_line(fmt::format("[ibkr] failed to fetch positions: {}", stream.error().message()));
        out.why = stream.error().message();
        return out;
    }
    const auto deadline = Clock::now() + timeout;
    std::size_t lines = 0;
    bool too_long = false;
    while (auto item = stream->next_until(deadline)) {
        if (++lines > kMaxPositionLines) {
            too_long = true;
            break;
        }
        // Both lists are filled only past this test, which keeps their indexes matched.
        if (item->account != account_id || item->position == 0.0) continue;
        out.positions.push_back(position_from_ibkr(*item));
        out.contracts.push_back(item->contract);
    }
    out.complete = !too_long && stream->ended() && stream->end_reason().empty();
    // Tested first because breaking out can leave the stream not ended, which would otherwise be
    // reported as a time-out.
    if (too_long) {
        out.why = fmt::format("TWS sent more than {} positions without an end", kMaxPositionLines);
    } else if (!stream->ended()) {
        out.why = "TWS did not finish the positions in time";
    } else if (!out.complete) {
        out.why = stream->end_reason();
    }
    // Only an overlong answer is emptied. After a time-out or a broken stream the positions read
    // so far stay in the result, so callers must check `complete` before trusting the list.
    if (too_long) {
        out.positions.clear();
        out.contracts.clear();
    }
    if (!out.complete) {
        write_stderr_line(fmt::format("[ibkr] failed to fetch positions: {}", out.why));
    }
    (void)client.cancel_positions();
    return out;
}

OrdersFetch fetch_open_orders_checked(tws::Client& client, OrderIdentities* identities,
                                      std::chrono::milliseconds timeout) {
    OrdersFetch out;
    auto stream = client.req_all_open_orders();
    if (!stream) {
        write_stderr_line(fmt::format("[ibkr] failed to fetch open orders: {}", stream.error().message()));
        return out;
    }
    OrderIdentities own;
    // Without the caller's identities the keys come from a table that lasts for this call only.
    OrderIdentities& ids = identities != nullptr ? *identities : own;
    // Several clients' orders arrive together: an order id alone names no order. An order's
    // status may come before or after its openOrder.
    std::unordered_map<std::string, tws::OrderStatus> statuses;
    std::unordered_map<std::string, tws::OpenOrder> records;
    std::vector<std::string> seen;
    const auto deadline = Clock::now() + timeout;
    bool too_many = false;
    while (auto event = stream->next_until(deadline)) {
        // Both maps are checked, since statuses can pile up without a matching openOrder.
        if (records.size() > kMaxOpenOrders || statuses.size() > kMaxOpenOrders) {
            too_many = true;
            break;
        }
        if (const auto* record = std::get_if<tws::OpenOrder>(&*event)) {
            const std::string key = ids.key_of(record->clientId, record->orderId, record->permId);
            ids.set_account(key, record->account);
            // A repeated openOrder replaces the record but keeps its first place: keys A, B, A
            // leave `seen` as A, B, with A's latest record.
            if (records.insert_or_assign(key, *record).second) seen.push_back(key);
        } else if (const auto* status = std::get_if<tws::OrderStatus>(&*event)) {
            // The last status wins. One whose key never gets an openOrder yields no order, because
            // the output is built from `seen`.
            statuses[ids.key_of(status->clientId, status->orderId, status->permId)] = *status;
        }
    }
    if (too_many) {
        write_stderr_line(
            fmt::format("[ibkr] failed to fetch open orders: TWS sent more than {} open orders", kMaxOpenOrders));
        return out;
    }
    for (const std::string& key : seen) {
        auto it = statuses.find(key);
        out.orders.push_back(order_from_ibkr(
            records.at(key), it == statuses.end() ? std::nullopt : std::optional<tws::OrderStatus>(it->second), key));
        mark_placed_by(out.orders.back(), records.at(key), client.client_id());
    }
    out.complete = stream->ended() && stream->end_reason().empty();
    if (!stream->ended()) {
        write_stderr_line("[ibkr] failed to fetch open orders: TWS did not finish the open orders in time");
    }
    return out;
}

std::vector<Order> fetch_open_orders(tws::Client& client, std::chrono::milliseconds timeout) {
    // Drops `complete`, so an empty result can mean no orders or a failed fetch.
    return fetch_open_orders_checked(client, nullptr, timeout).orders;
}

}  // namespace ambrel::ibkr
