/*
 * Takes orders from API clients into the engine and reports back what becomes of them. place_order
 * validates a request, hands it to the engine and records a TrackedOrder, but on success sends
 * nothing itself. The messages come from drain, which passes changed orders to order_changed; that
 * compares the engine's order with what the TrackedOrder says was already sent and writes the
 * difference. The tracked record must therefore exist before drain runs, and its sent figures must
 * be updated before a status is encoded from them.
 */
#include <cmath>
#include <cstdio>

#include "tools/twsim/gateway.hpp"

// Orders as TWS reports them: openOrder and orderStatus on every change, execDetails and a
// commission report per fill, error notices for rejects and cancels, all pushed unasked to the
// client id that placed the order.
namespace ambrel::twsim {

namespace {

std::string validation_error(const std::string& cause) { return "Error validating request:-'bW' : cause - " + cause; }

std::optional<sim::OrderType> order_type_of(const std::string& text) {
    if (text == "MKT") return sim::OrderType::Market;
    if (text == "LMT") return sim::OrderType::Limit;
    if (text == "STP") return sim::OrderType::Stop;
    if (text == "STP LMT") return sim::OrderType::StopLimit;
    return std::nullopt;
}

// A missing time in force means a day order; place_order stores it as "DAY", so reports carry the
// filled-in value.
std::optional<sim::TimeInForce> tif_of(const std::string& text) {
    if (text.empty() || text == "DAY") return sim::TimeInForce::Day;
    if (text == "GTC") return sim::TimeInForce::Gtc;
    if (text == "IOC") return sim::TimeInForce::Ioc;
    if (text == "FOK") return sim::TimeInForce::Fok;
    return std::nullopt;
}

double cents(double v) { return std::round(v * 100.0) / 100.0; }

// Per-share commission with a minimum per execution, like a fixed-rate stock plan.
double commission_for(double shares) { return cents(std::max(1.0, 0.005 * shares)); }

// PreSubmitted and PendingCancel have no engine state behind them; order_changed adds those
// itself. An expired order is reported like a cancelled one.
std::string tws_status(const sim::Order& o) {
    switch (o.status) {
        case sim::OrderStatus::Working:
            return "Submitted";
        case sim::OrderStatus::Filled:
            return "Filled";
        case sim::OrderStatus::Cancelled:
        case sim::OrderStatus::Expired:
            return "Cancelled";
        case sim::OrderStatus::Rejected:
            return "Inactive";
    }
    return "Inactive";
}

}  // namespace

// For a symbol the engine does not know, the fields other than the symbol keep their defaults.
ContractView Gateway::contract_of(const std::string& symbol) const {
    ContractView c;
    c.symbol = symbol;
    if (const auto* definition = m_engine.instrument(symbol)) {
        c.conId = definition->id;
        c.primaryExchange = definition->exchange;
        c.tradingClass = definition->exchange == "NASDAQ" ? "NMS" : definition->symbol;
    }
    return c;
}

void Gateway::place_order(std::uint64_t connection, Connection& c, const PlaceOrder& r, std::int64_t now_ms) {
    const auto last = m_last_order_id.find(c.clientId);
    // Ids must rise within one client id: after 7, both 7 and 3 are duplicates and 8 goes on. Zero
    // and negative ids get the same answer.
    if ((last != m_last_order_id.end() && r.orderId <= last->second) || r.orderId <= 0) {
        send_error(connection, r.orderId, 103, "Duplicate order id");
        return;
    }
    // Recorded before the remaining checks, so a refused order still uses up its id. If order 8
    // fails validation, the client has to send the corrected one as 9 or higher.
    m_last_order_id[c.clientId] = r.orderId;
    m_highest_order_id = std::max(m_highest_order_id, r.orderId);
    if (m_options.read_only) {
        send_error(connection, r.orderId, 321,
                   "Error validating request:-'bh' : cause - The API interface is currently in Read-Only mode.");
        return;
    }
    // An empty currency passes as USD. The instrument lookup also guarantees that the price
    // increment can be read through the pointer further down.
    if (r.contract.secType != "STK" || (!r.contract.currency.empty() && r.contract.currency != "USD") ||
        !m_engine.instrument(r.contract.symbol)) {
        send_error(connection, r.orderId, 200, "No security definition has been found for the request");
        return;
    }
    const auto type = order_type_of(r.orderType);
    const auto tif = tif_of(r.tif);
    // The first failing condition decides the text, and one error is sent. Returning on a refusal
    // is also what allows type and tif to be dereferenced below.
    std::optional<std::string> refusal;
    if (r.action != "BUY" && r.action != "SELL" && r.action != "SSHORT")
        refusal = validation_error("Invalid action " + r.action);
    else if (!type)
        refusal = validation_error("Unsupported order type " + r.orderType);
    else if (!tif)
        refusal = validation_error("Unsupported time in force " + r.tif);
    else if (r.whatIf)
        refusal = validation_error("What-if orders are not simulated");
    else if (!r.transmit)
        refusal = validation_error("Orders that are not transmitted are not simulated");
    else if (r.conditionCount > 0)
        refusal = validation_error("Conditional orders are not simulated");
    if (refusal) {
        send_error(connection, r.orderId, 321, *refusal);
        return;
    }
    // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
    if (!(r.totalQuantity > 0.0)) {
        send_error(connection, r.orderId, 434, "The order size cannot be zero");
        return;
    }
    // TWS refuses a price off the contract's minimum tick outright, before the order exists.
    const double tick = m_engine.instrument(r.contract.symbol)->price_increment;
    // Both prices are checked for anything but a market order, so a limit order with an off-tick
    // auxPrice is refused even though that price would be dropped below.
    for (const auto& price : {r.lmtPrice, r.auxPrice}) {
        if (price && *type != sim::OrderType::Market && !sim::is_multiple(*price, tick)) {
            send_error(connection, r.orderId, 110,
                       "The price does not conform to the minimum price variation for this contract.");
            return;
        }
    }
    if (!m_options.reject_orders.empty()) {
        reject_without_engine(c.clientId, r, m_options.reject_orders);
        return;
    }
    sim::OrderRequest request;
    request.account = r.account.empty() ? m_accounts.front() : r.account;
    request.symbol = r.contract.symbol;
    // SELL and SSHORT become the same engine side; the client's own word is kept in the tracked
    // order for later reports.
    request.side = r.action == "BUY" ? sim::Side::Buy : sim::Side::Sell;
    request.quantity = r.totalQuantity;
    request.type = *type;
    request.limit_price = r.lmtPrice;
    request.stop_price = r.auxPrice;
    // Prices the type does not use are cleared: a market order keeps neither, a limit order only
    // its limit, a stop order only its stop, and a stop-limit order both.
    if (*type == sim::OrderType::Market || *type == sim::OrderType::Stop) request.limit_price.reset();
    if (*type == sim::OrderType::Market || *type == sim::OrderType::Limit) request.stop_price.reset();
    request.tif = *tif;
    // The client id is part of the key because order ids are unique per client only: order 5 of
    // clients 1 and 2 becomes "1/5" and "2/5".
    request.client_order_id = std::to_string(c.clientId) + "/" + std::to_string(r.orderId);
    const auto placed = m_engine.place(request, now_ms);
    if (!placed) {
        // A reached limit is shown as an order that existed and was rejected; other engine errors
        // are plain request errors with no order messages.
        if (placed.error().code == sim::RequestErrorCode::LimitReached) {
            reject_without_engine(c.clientId, r, placed.error().message);
        } else {
            send_error(connection, r.orderId, 321, validation_error(placed.error().message));
        }
        return;
    }
    // status_sent stays empty, which tells order_changed that the client has not heard of this
    // order yet.
    TrackedOrder t;
    t.engine_id = placed->id;
    t.clientId = c.clientId;
    t.orderId = r.orderId;
    t.orderType = r.orderType;
    t.tif = r.tif.empty() ? "DAY" : r.tif;
    t.action = r.action;
    m_orders[placed->id] = t;
    m_ids[{c.clientId, r.orderId}] = placed->id;
}

// Reports a rejected order that the engine has no record of. Nothing is added to m_orders or
// m_ids, so open_orders does not list it and a cancel gets error 10147. The perm id comes from a
// counter of its own.
void Gateway::reject_without_engine(std::int64_t client_id, const PlaceOrder& r, const std::string& reason) {
    OpenOrderView view;
    view.orderId = r.orderId;
    view.clientId = client_id;
    view.permId = m_inactive_perm_id++;
    view.contract = contract_of(r.contract.symbol);
    view.action = r.action;
    view.totalQuantity = r.totalQuantity;
    view.orderType = r.orderType;
    view.lmtPrice = r.lmtPrice.value_or(0.0);
    view.auxPrice = r.auxPrice.value_or(0.0);
    view.tif = r.tif.empty() ? "DAY" : r.tif;
    view.account = r.account.empty() ? m_accounts.front() : r.account;
    view.status = "Inactive";
    OrderStatusView status;
    status.orderId = r.orderId;
    status.status = "Inactive";
    status.remaining = r.totalQuantity;
    status.permId = view.permId;
    status.clientId = client_id;
    send_to_client(client_id,
                   [&](int v) { return encode_error(v, r.orderId, 201, "Order rejected - reason:" + reason); });
    send_to_client(client_id, [&](int v) { return encode_open_order(v, view); });
    send_to_client(client_id, [&](int v) { return encode_order_status(v, status); });
}

void Gateway::cancel_order(std::uint64_t connection, Connection& c, const CancelOrder& r, std::int64_t now_ms) {
    // The key includes the client id, so a client reaches only the orders placed under its own id.
    const auto id = m_ids.find({c.clientId, r.orderId});
    const auto* order = id == m_ids.end() ? nullptr : m_engine.order(id->second);
    if (!order) {
        send_error(connection, r.orderId, 10147,
                   "OrderId " + std::to_string(r.orderId) + " that needs to be cancelled is not found.");
        return;
    }
    auto& t = m_orders[order->id];
    if (order->is_final()) {
        send_error(connection, r.orderId, 10148,
                   "OrderId " + std::to_string(r.orderId) +
                       " that needs to be cancelled cannot be cancelled, state: " + t.status_sent + ".");
        return;
    }
    // Set before the cancel so that order_changed, when it sees the cancelled order, knows to
    // write PendingCancel first.
    t.cancel_requested = true;
    (void)m_engine.cancel(order->account, order->chain_id, now_ms);
}

// Lists unfinished orders in engine id order with the status last sent, so the list agrees with
// what the owner was told. The end marker goes out even when no order matches.
void Gateway::open_orders(std::uint64_t connection, const Connection& c, bool all_clients) {
    for (const auto& [engine_id, t] : m_orders) {
        const auto* o = m_engine.order(engine_id);
        if (!o || o->is_final() || (!all_clients && t.clientId != c.clientId)) continue;
        send(connection, encode_open_order(c.version, open_order_view(t, *o, t.status_sent)));
        send(connection, encode_order_status(c.version, status_view(t, *o, t.status_sent)));
    }
    send(connection, encode_open_order_end());
}

void Gateway::drain(std::int64_t now_ms) {
    for (const auto& event : m_engine.drain_events()) {
        if (const auto* changed = std::get_if<sim::OrderChanged>(&event)) {
            const auto it = m_orders.find(changed->order_id);
            // The order is read as it stands now, not as it stood at the event. Several events for
            // one order can thus show the same state, and order_changed finds nothing new in the
            // later ones.
            const auto* o = m_engine.order(changed->order_id);
            if (it != m_orders.end() && o) order_changed(it->second, *o, now_ms);
        } else if (const auto* positions = std::get_if<sim::PositionsChanged>(&event)) {
            positions_changed(positions->account);
        }
    }
}

// Sends what changed since the last call, in three stages: the first announcement, then a fill,
// then a status change without one. One call can pass through all of them: an IOC order filled in
// part gives PreSubmitted, an execution and Cancelled.
void Gateway::order_changed(TrackedOrder& t, const sim::Order& o, std::int64_t now_ms) {
    const auto open = [&](const std::string& status) {
        send_to_client(t.clientId, [&](int v) { return encode_open_order(v, open_order_view(t, o, status)); });
    };
    const auto status = [&](const std::string& s) {
        send_to_client(t.clientId, [&](int v) { return encode_order_status(v, status_view(t, o, s)); });
    };
    if (t.status_sent.empty()) {
        if (o.status == sim::OrderStatus::Rejected) {
            send_to_client(t.clientId, [&](int v) {
                return encode_error(v, t.orderId, 201, "Order rejected - reason:" + o.reject_reason);
            });
            t.status_sent = "Inactive";
            open(t.status_sent);
            status(t.status_sent);
            return;
        }
        // A new order that was not rejected is announced as PreSubmitted even if it is already
        // filled; the stages below then bring the client up to date.
        t.status_sent = "PreSubmitted";
        if (m_options.status_before_open_order) {
            status(t.status_sent);
            open(t.status_sent);
        } else {
            open(t.status_sent);
            status(t.status_sent);
        }
    }
    if (o.filled_quantity > t.filled_sent) {
        // The engine gives totals, so the price of the new shares is worked out from the change in
        // value. After 100 shares at 10.00, a total of 300 at an average of 10.20 means 3060 -
        // 1000 = 2060 for 200 shares, or 10.30. Fills between two calls are merged into one
        // execution.
        const double shares = o.filled_quantity - t.filled_sent;
        const double value = o.filled_quantity * o.average_price.value_or(0.0);
        const double price = (value - t.value_sent) / shares;
        // status_view reads these three fields, so they must be updated before the statuses below
        // are sent.
        t.filled_sent = o.filled_quantity;
        t.value_sent = value;
        t.last_fill_price = price;
        const auto* definition = m_engine.instrument(o.symbol);
        ExecutionView e;
        e.orderId = t.orderId;
        e.contract = contract_of(o.symbol);
        char exec_id[40];
        // The counter is shared by all orders, which keeps the ids distinct within a run. The
        // buffer has room even for a counter of 16 hex digits.
        std::snprintf(exec_id, sizeof exec_id, "0000e1a7.%08llx.01.01",
                      static_cast<unsigned long long>(++m_executions));
        e.execId = exec_id;
        e.time = tws_time(now_ms) + " Etc/UTC";
        e.acctNumber = o.account;
        e.exchange =
            definition && definition->exchange == "NASDAQ" ? "ISLAND" : (definition ? definition->exchange : "SMART");
        e.side = o.side == sim::Side::Buy ? "BOT" : "SLD";
        e.shares = shares;
        // Only the reported price is rounded; value_sent keeps the full figure, so rounding does
        // not carry over into the next fill's price.
        e.price = cents(price);
        e.permId = o.id;
        e.clientId = t.clientId;
        e.cumQty = o.filled_quantity;
        e.avgPrice = o.average_price.value_or(price);
        CommissionView report;
        report.execId = e.execId;
        // The minimum applies per execution: 100 shares cost 1.00 rather than 0.50, and 1000
        // shares cost 5.00. Two fills of 100 therefore add up to 2.00.
        report.commission = commission_for(shares);
        // Summed before the Filled openOrder is sent, because open_order_view puts this total into
        // it.
        t.commission = cents(t.commission + report.commission);
        send_to_client(t.clientId, [&](int v) { return encode_exec_details(v, e); });
        // An order that was filled in part and then cancelled or expired matches neither branch;
        // its final status follows below.
        if (o.status == sim::OrderStatus::Filled) {
            t.status_sent = "Filled";
            status(t.status_sent);
            open(t.status_sent);
        } else if (o.status == sim::OrderStatus::Working) {
            t.status_sent = "Submitted";
            status(t.status_sent);
        }
        // Carries the execId of the execDetails sent above, by which the client can match the two.
        send_to_client(t.clientId, [&](int) { return encode_commission_report(report); });
    }
    const auto now_status = tws_status(o);
    // Reached by a working order without a fill; after a partial fill status_sent is already
    // Submitted and this is skipped.
    if (now_status == "Submitted" && t.status_sent == "PreSubmitted") {
        t.status_sent = now_status;
        open(t.status_sent);
        status(t.status_sent);
    } else if (now_status == "Cancelled" && t.status_sent != "Cancelled") {
        // PendingCancel is sent for a cancel the client asked for, not for an expiry. It is not
        // stored in status_sent, as Cancelled follows at once.
        if (t.cancel_requested) status("PendingCancel");
        t.status_sent = now_status;
        status(t.status_sent);
        send_to_client(t.clientId, [&](int v) { return encode_error(v, t.orderId, 202, "Order Canceled - reason:"); });
    } else if (now_status == "Inactive" && t.status_sent != "Inactive") {
        t.status_sent = now_status;
        status(t.status_sent);
    }
}

// Action, order type and time in force come from the tracked order in the client's own wording,
// quantity and prices from the engine. A price the order lacks is sent as 0.0.
OpenOrderView Gateway::open_order_view(const TrackedOrder& t, const sim::Order& o, const std::string& status) const {
    OpenOrderView v;
    v.orderId = t.orderId;
    v.clientId = t.clientId;
    v.permId = o.id;
    v.contract = contract_of(o.symbol);
    v.action = t.action;
    v.totalQuantity = o.quantity;
    v.orderType = t.orderType;
    v.lmtPrice = o.limit_price.value_or(0.0);
    v.auxPrice = o.stop_price.value_or(0.0);
    v.tif = t.tif;
    v.account = o.account;
    v.status = status;
    // The commission is the total over the order's executions, so it is filled in only once the
    // order is complete.
    if (status == "Filled") {
        v.commission = t.commission;
        v.commissionCurrency = "USD";
    }
    return v;
}

OrderStatusView Gateway::status_view(const TrackedOrder& t, const sim::Order& o, const std::string& status) const {
    OrderStatusView s;
    s.orderId = t.orderId;
    s.status = status;
    // The figures TWS has reported so far: a market order's first status is sent before its
    // execution, with nothing filled and all of it remaining, even when the fill is immediate.
    s.filled = t.filled_sent;
    // With 300 ordered and 100 reported as filled, 200 remain. The average divides value by
    // quantity, hence the guard for an order without fills.
    s.remaining = o.quantity - t.filled_sent;
    s.avgFillPrice = t.filled_sent > 0 ? t.value_sent / t.filled_sent : 0.0;
    s.permId = o.id;
    s.lastFillPrice = t.last_fill_price;
    s.clientId = t.clientId;
    return s;
}

}  // namespace ambrel::twsim
