/*
 * Turns the engine's accounts, positions and instruments into gateway messages, as direct replies
 * to requests and as later updates. Each connection remembers what it asked for and what it was
 * last sent; positions_changed and pnl_updates work from that memory to decide what to send next.
 * Position state is keyed by account and symbol, and the gateway-wide set m_closed_today keeps
 * symbols that went flat visible in position lists and single P&L figures. Account P&L and single
 * P&L are rounded to cents before they are stored and compared.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "tools/twsim/gateway.hpp"

// Account summary, positions, P&L and reference data, written the way TWS writes them.
namespace ambrel::twsim {

namespace {

// TWS shows money with two decimals ("246447.83").
std::string money(double v) {
    // Adding 0.0 turns a negative zero into a plain one: -0.004 rounds to -0.0 and would otherwise
    // print as "-0.00".
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", std::round(v * 100.0) / 100.0 + 0.0);
    return buf;
}

std::string upper(std::string s) {
    // The cast to unsigned char is required, because toupper is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// Empty pieces are dropped, so "A,,B" gives A and B. Blanks are not trimmed: a tag written after a
// space keeps it and will not match a known name.
std::vector<std::string> split_tags(const std::string& tags) {
    std::vector<std::string> out;
    std::stringstream in(tags);
    for (std::string tag; std::getline(in, tag, ',');) {
        if (!tag.empty()) out.push_back(tag);
    }
    return out;
}

// Readers split the key at the first '|', so an account code must not contain that character; a
// symbol may.
std::string position_key(const std::string& account, const std::string& symbol) { return account + "|" + symbol; }

constexpr std::size_t kMaxSummarySubscriptions = 2;
constexpr std::size_t kMaxSymbolSamples = 16;

}  // namespace

void Gateway::account_summary(std::uint64_t connection, Connection& c, const ReqAccountSummary& r) {
    // A request id already in use passes the limit and has its tags replaced, so a client with two
    // subscriptions can still change either of them.
    if (!c.summaries.contains(r.reqId) && c.summaries.size() >= kMaxSummarySubscriptions) {
        send_error(connection, r.reqId, 322,
                   "Error processing request:-'bd' : cause - Maximum number of account summary requests exceeded");
        return;
    }
    c.summaries[r.reqId] = {r.reqId, r.tags};
    for (const auto& account : m_accounts) {
        for (const auto& line : summary_lines(r.reqId, account, r.tags)) send(connection, encode_account_summary(line));
    }
    send(connection, encode_account_summary_end(r.reqId));
}

// Builds the rows for one account in the order the tags were asked for. The metrics are read once,
// so the rows taken from them agree with each other.
std::vector<SummaryLineView> Gateway::summary_lines(std::int64_t req_id, const std::string& account,
                                                    const std::string& tags) const {
    const auto m = m_engine.metrics(account);
    const auto* definition = m_engine.account(account);
    const double leverage = definition ? definition->leverage : 1.0;
    double stock_value = 0.0;
    for (const auto& p : m_engine.positions(account)) {
        const auto* q = m_engine.quote(p.symbol);
        const auto* i = m_engine.instrument(p.symbol);
        // The sum is signed: a short of 100 at a mid of 50.00 contributes -5000.00 with a
        // multiplier of 1. Without a quote the average price stands in for the mid.
        stock_value += p.quantity * (q ? q->mid() : p.average_price) * (i ? i->multiplier : 1.0);
    }
    // Undoes the division in the metrics, where initial margin is market value / leverage: a
    // margin of 25000 at leverage 4 gives back 100000.
    const double gross = m.initial_margin * leverage;
    const double excess = m.equity - m.maintenance_margin;
    std::vector<SummaryLineView> out;
    const auto line = [&](const std::string& tag, std::string value, std::string currency) {
        out.push_back({req_id, account, tag, std::move(value), std::move(currency)});
    };
    // One call adds eight rows that differ between currencies in the label alone; no amount is
    // converted.
    const auto ledger = [&](const std::string& currency) {
        line("CashBalance", money(m.balance), currency);
        line("TotalCashBalance", money(m.balance), currency);
        line("AccruedCash", money(0.0), currency);
        line("StockMarketValue", money(stock_value), currency);
        line("NetLiquidationByCurrency", money(m.net_liquidation), currency);
        line("UnrealizedPnL", money(m.open_pl), currency);
        line("RealizedPnL", money(m.day_closed_pl), currency);
        line("ExchangeRate", "1.00", currency);
    };
    for (const auto& tag : split_tags(tags)) {
        if (tag == "AccountType")
            line(tag, "INDIVIDUAL", "");
        else if (tag == "NetLiquidation")
            line(tag, money(m.net_liquidation), "USD");
        else if (tag == "TotalCashValue")
            line(tag, money(m.balance), "USD");
        else if (tag == "SettledCash")
            line(tag, money(m.settled_funds), "USD");
        else if (tag == "AccruedCash")
            line(tag, money(0.0), "USD");
        else if (tag == "BuyingPower")
            line(tag, money(m.buying_power), "USD");
        else if (tag == "EquityWithLoanValue" || tag == "PreviousDayEquityWithLoanValue" || tag == "RegTEquity") {
            line(tag, money(m.equity), "USD");
        } else if (tag == "GrossPositionValue")
            line(tag, money(gross), "USD");
        else if (tag == "RegTMargin" || tag == "InitMarginReq" || tag == "FullInitMarginReq" ||
                 tag == "LookAheadInitMarginReq") {
            line(tag, money(m.initial_margin), "USD");
        } else if (tag == "MaintMarginReq" || tag == "FullMaintMarginReq" || tag == "LookAheadMaintMarginReq") {
            line(tag, money(m.maintenance_margin), "USD");
        } else if (tag == "SMA" || tag == "AvailableFunds" || tag == "FullAvailableFunds" ||
                   tag == "LookAheadAvailableFunds") {
            line(tag, money(m.available_funds), "USD");
        } else if (tag == "ExcessLiquidity" || tag == "FullExcessLiquidity" || tag == "LookAheadExcessLiquidity") {
            line(tag, money(excess), "USD");
        } else if (tag == "Cushion") {
            char buf[32];
            // A fraction, not a percentage: an excess of 87500 on a net liquidation of 100000
            // gives "0.875000". The test avoids dividing by zero and reports 0 for an account with
            // nothing left.
            std::snprintf(buf, sizeof buf, "%.6f", m.net_liquidation > 0.0 ? excess / m.net_liquidation : 0.0);
            line(tag, buf, "");
        } else if (tag == "LookAheadNextChange" || tag == "HighestSeverity")
            line(tag, "0", "");
        else if (tag == "DayTradesRemaining")
            line(tag, "-1", "");
        else if (tag == "Leverage")
            line(tag, money(m.net_liquidation > 0.0 ? gross / m.net_liquidation : 0.0), "");
        else if (tag == "$LEDGER")
            ledger("BASE");
        else if (tag == "$LEDGER:ALL") {
            ledger("BASE");
            ledger("USD");
        } else if (tag.starts_with("$LEDGER:")) {
            // The prefix "$LEDGER:" is eight characters long, so "$LEDGER:USD" leaves "USD".
            ledger(tag.substr(8));
        }
        // Tags TWS does not know are passed over without a word.
    }
    return out;
}

// Sends the full list and switches on later updates for this connection. The record of sent
// quantities is rebuilt from scratch, so a repeated request starts from the present state and
// keeps no old rows.
void Gateway::positions_snapshot(std::uint64_t connection, Connection& c) {
    c.positions = true;
    c.positions_sent.clear();
    for (const auto& account : m_accounts) {
        std::set<std::string> open;
        for (const auto& p : m_engine.positions(account)) {
            open.insert(p.symbol);
            c.positions_sent[position_key(account, p.symbol)] = p.quantity;
            send(connection, encode_position({account, contract_of(p.symbol), p.quantity, p.average_price}));
        }
        // Positions closed today are still listed, with 0 shares.
        for (const auto& key : m_closed_today) {
            const auto bar = key.find('|');
            // Skips keys of other accounts, and symbols already listed above with a live quantity.
            if (key.substr(0, bar) != account || open.contains(key.substr(bar + 1))) continue;
            // Recording the zero keeps positions_changed from sending a second closing row for the
            // same symbol.
            c.positions_sent[key] = 0.0;
            send(connection, encode_position({account, contract_of(key.substr(bar + 1)), 0.0, 0.0}));
        }
    }
    // A flood of positions never ends the list.
    if (m_options.flood != Flood::Positions) send(connection, encode_position_end());
}

// Queues a burst of 64 rounds of one message kind for a connection that has started. What a round
// holds depends on the kind: every open order, every P&L subscription, or one made-up position.
void Gateway::flood(std::uint64_t connection) {
    const auto it = m_connections.find(connection);
    if (it == m_connections.end() || !it->second.started) return;
    Connection& c = it->second;
    const std::size_t first = m_outbox.size();
    constexpr int kBatch = 64;
    for (int i = 0; i < kBatch; ++i) {
        // The counter lives on the connection and runs on across calls, so made-up contracts do
        // not repeat from one burst to the next.
        const std::int64_t n = ++c.flooded;
        switch (m_options.flood) {
            case Flood::Orders:
                for (const auto& [engine_id, t] : m_orders) {
                    const auto* o = m_engine.order(engine_id);
                    if (!o || o->is_final()) continue;
                    send(connection, encode_open_order(c.version, open_order_view(t, *o, t.status_sent)));
                    send(connection, encode_order_status(c.version, status_view(t, *o, t.status_sent)));
                }
                break;
            case Flood::Pnl:
                for (auto& [req_id, sub] : c.pnl) {
                    PnlView figure = pnl_of(req_id, sub.account);
                    // Shifts the daily figure by 0.00 to 0.99 so that consecutive messages differ:
                    // round 150 adds 0.50. With P&L left unset there is no figure to shift.
                    if (figure.daily) *figure.daily += static_cast<double>(n % 100) / 100.0;
                    send(connection, encode_pnl(c.version, figure));
                }
                break;
            case Flood::Positions:
                if (c.positions && !m_accounts.empty()) {
                    // Round 1 gives contract id 1000001 with the symbol FLD1.
                    ContractView contract{1'000'000 + n, "FLD" + std::to_string(n), "NASDAQ", "NMS"};
                    send(connection, encode_position({m_accounts.front(), contract, 1.0, 10.0}));
                }
                break;
            case Flood::None:
                return;
        }
    }
    // Marks just the entries queued by this call; those that were waiting before it keep their
    // flag.
    for (std::size_t i = first; i < m_outbox.size(); ++i) m_outbox[i].unlogged = true;
}

// Compares the account's present positions with the gateway's own record first, then with what
// each subscribed connection was sent. The shared sets are updated even when nobody is subscribed,
// so a client that asks later still sees today's closed symbols.
void Gateway::positions_changed(const std::string& account) {
    std::map<std::string, std::pair<double, double>> now;  // symbol -> quantity, average
    for (const auto& p : m_engine.positions(account)) now[p.symbol] = {p.quantity, p.average_price};
    for (const auto& key : m_known_positions) {
        const auto bar = key.find('|');
        // A known symbol that is missing now has gone flat. Known keys stay in the set, and
        // inserting one into the closed set again changes nothing.
        if (key.substr(0, bar) == account && !now.contains(key.substr(bar + 1))) m_closed_today.insert(key);
    }
    for (const auto& [symbol, qa] : now) {
        m_known_positions.insert(position_key(account, symbol));
        // A reopened symbol leaves the closed set, otherwise a snapshot would carry it as a stale
        // candidate for a zero row.
        m_closed_today.erase(position_key(account, symbol));
    }
    for (auto& [id, c] : m_connections) {
        if (!c.positions) continue;
        for (auto& [key, quantity] : c.positions_sent) {
            const auto bar = key.find('|');
            // A quantity of 0.0 means the closing row has already gone out, so each close is
            // reported once per connection.
            if (key.substr(0, bar) != account || now.contains(key.substr(bar + 1)) || quantity == 0.0) continue;
            quantity = 0.0;
            send(id, encode_position({account, contract_of(key.substr(bar + 1)), 0.0, 0.0}));
        }
        // All open positions of the account are sent again, including those that did not change.
        for (const auto& [symbol, qa] : now) {
            auto& sent = c.positions_sent[position_key(account, symbol)];
            sent = qa.first;
            send(id, encode_position({account, contract_of(symbol), qa.first, qa.second}));
        }
    }
}

// Returns true when the account is not managed here and the error has already been sent; the
// caller then has to stop without replying.
bool Gateway::refuse_unmanaged(std::uint64_t connection, std::int64_t req_id, const std::string& account) {
    if (std::find(m_accounts.begin(), m_accounts.end(), account) != m_accounts.end()) return false;
    send_error(connection, req_id, 321, "Error validating request:-'bI' : cause - Invalid account code " + account);
    return true;
}

void Gateway::pnl_request(std::uint64_t connection, Connection& c, const ReqPnL& r, std::int64_t now_ms) {
    if (refuse_unmanaged(connection, r.reqId, r.account)) return;
    // Reusing a request id overwrites its subscription. The figure and time stored here are the
    // baseline from which pnl_updates decides whether a new message is due.
    auto& sub = c.pnl[r.reqId];
    sub.account = r.account;
    sub.last = pnl_of(r.reqId, r.account);
    sub.last_sent_ms = now_ms;
    send(connection, encode_pnl(c.version, sub.last));
}

PnlView Gateway::pnl_of(std::int64_t req_id, const std::string& account) const {
    if (m_options.pnl_unset) return {req_id, std::nullopt, std::nullopt, std::nullopt};
    const auto m = m_engine.metrics(account);
    const auto round = [](double v) { return std::round(v * 100.0) / 100.0 + 0.0; };
    // The daily figure is rounded after adding, so it can differ by a cent from its parts: 0.004
    // closed and 0.004 open show as 0.01, 0.00 and 0.00.
    return {req_id, round(m.day_closed_pl + m.open_pl), round(m.open_pl), round(m.day_closed_pl)};
}

void Gateway::pnl_single_request(std::uint64_t connection, Connection& c, const ReqPnLSingle& r, std::int64_t now_ms) {
    // The account is checked but the contract is not: an unknown contract id still gets a
    // subscription, answered with position 0 and no figures.
    if (refuse_unmanaged(connection, r.reqId, r.account)) return;
    auto& sub = c.pnl_singles[r.reqId];
    sub.account = r.account;
    sub.conId = r.conId;
    sub.last = pnl_single_of(r.reqId, r.account, r.conId);
    sub.last_sent_ms = now_ms;
    send(connection, encode_pnl_single(c.version, sub.last));
}

// Fills the answer in stages and returns early with what is known so far. The position is set
// before the P&L checks, so it is reported even where the other figures stay empty.
PnlSingleView Gateway::pnl_single_of(std::int64_t req_id, const std::string& account, std::int64_t con_id) const {
    PnlSingleView out{req_id, 0.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const auto* instrument = m_engine.instrument_by_id(con_id);
    if (instrument == nullptr) return out;
    const auto positions = m_engine.positions(account);
    const auto held = std::find_if(positions.begin(), positions.end(),
                                   [&](const sim::Position& p) { return p.symbol == instrument->symbol; });
    if (held != positions.end()) out.pos = held->quantity;
    // Nothing held today: TWS has no figures for the contract.
    if (held == positions.end() && !m_closed_today.contains(position_key(account, instrument->symbol))) return out;
    if (m_options.pnl_unset) return out;
    // Marked as the account's P&L marks it, so the positions add up to the account.
    const auto* q = m_engine.quote(instrument->symbol);
    double unrealized = 0.0;
    double value = 0.0;
    if (held != positions.end()) {
        // Without a quote the position is marked at its own average price, which makes the
        // unrealized figure zero.
        const double mark = q != nullptr ? q->mid() : held->average_price;
        // The signed quantity makes this work for both directions: short 100 from 50.00 with the
        // mark at 49.00 gives -1.00 x -100 = +100.00.
        unrealized = (mark - held->average_price) * held->quantity * instrument->multiplier;
        value = mark * held->quantity * instrument->multiplier;
    }
    // For a symbol closed today this is the one figure that can be nonzero; unrealized P&L and
    // value stay at 0.
    const double realized = m_engine.realized_today(account, instrument->symbol);
    const auto round = [](double v) { return std::round(v * 100.0) / 100.0 + 0.0; };
    out.daily = round(realized + unrealized);
    out.unrealized = round(unrealized);
    out.realized = round(realized);
    out.value = round(value);
    return out;
}

// Sends a subscription's figures when they have changed and its interval has passed. Forcing skips
// the wait but not the comparison, so unchanged figures are not repeated.
void Gateway::pnl_updates(std::int64_t now_ms, bool forced) {
    for (auto& [id, c] : m_connections) {
        for (auto& [req_id, sub] : c.pnl_singles) {
            if (!forced && now_ms - sub.last_sent_ms < m_options.pnl_interval_ms) continue;
            auto now = pnl_single_of(req_id, sub.account, sub.conId);
            // The send time is left alone when nothing changed, so after a quiet spell the next
            // change goes out on the first call that sees it. Because the figures are rounded, a
            // move that leaves every cent the same sends nothing.
            if (now == sub.last) continue;
            sub.last = now;
            sub.last_sent_ms = now_ms;
            send(id, encode_pnl_single(c.version, now));
        }
        for (auto& [req_id, sub] : c.pnl) {
            if (!forced && now_ms - sub.last_sent_ms < m_options.pnl_interval_ms) continue;
            const auto now = pnl_of(req_id, sub.account);
            if (now.daily == sub.last.daily && now.unrealized == sub.last.unrealized &&
                now.realized == sub.last.realized) {
                continue;
            }
            sub.last = now;
            sub.last_sent_ms = now_ms;
            send(id, encode_pnl(c.version, now));
        }
    }
}

// Searches without regard to case, in two passes: symbols that begin with the pattern come first,
// then descriptions that contain it anywhere. An empty pattern, or one that matches nothing, still
// gets a reply with an empty list.
void Gateway::matching_symbols(std::uint64_t connection, const Connection& c, const ReqMatchingSymbols& r) {
    const auto pattern = upper(r.pattern);
    std::vector<SymbolSampleView> samples;
    const auto add = [&](const sim::InstrumentSpec& i) {
        if (samples.size() >= kMaxSymbolSamples) return;
        for (const auto& s : samples) {
            // An instrument that matches by both symbol and description is listed once, at its
            // earlier place.
            if (s.conId == i.id) return;
        }
        samples.push_back({i.id, i.symbol, "STK", i.exchange, "USD", {"CFD", "OPT"}, i.description, ""});
    };
    if (!pattern.empty()) {
        for (const auto& i : m_engine.instruments()) {
            if (upper(i.symbol).starts_with(pattern)) add(i);
        }
        for (const auto& i : m_engine.instruments()) {
            if (upper(i.description).find(pattern) != std::string::npos) add(i);
        }
    }
    // TWS ends a list with a placeholder row for the issuer's bonds: no id, no symbol.
    if (!samples.empty() && samples.size() < kMaxSymbolSamples) {
        samples.push_back({-1, "", "BOND", "", "", {}, "", ""});
    }
    send(connection, encode_symbol_samples(c.version, r.reqId, samples));
}

void Gateway::contract_details(std::uint64_t connection, const Connection& c, const ReqContractDetails& r,
                               std::int64_t now_ms) {
    const auto& q = r.contract;
    // The local symbol is used only when the symbol is empty.
    const auto wanted = upper(q.symbol.empty() ? q.localSymbol : q.symbol);
    const sim::InstrumentSpec* found = nullptr;
    for (const auto& i : m_engine.instruments()) {
        // A positive contract id decides alone and the symbol is then ignored; the symbol counts
        // only when no such id is given. The scan runs to the end, so with several matches the
        // last one is taken.
        if ((q.conId > 0 && i.id == q.conId) || (q.conId <= 0 && !wanted.empty() && upper(i.symbol) == wanted)) {
            found = &i;
        }
    }
    const bool stock = q.secType.empty() || q.secType == "STK";
    const bool usd = q.currency.empty() || q.currency == "USD";
    // Empty fields count as a match. The instrument's own exchange can be compared only after one
    // was found, hence the test inside the condition.
    const bool venue = q.exchange.empty() || q.exchange == "SMART" || (found && q.exchange == found->exchange);
    if (!found || !stock || !usd || !venue) {
        send_error(connection, r.reqId, 200, "No security definition has been found for the request");
        return;
    }
    const auto today = tws_time(now_ms).substr(0, 8);
    // 86400000 ms is 24 hours; the first eight characters of the time text serve as the date in
    // the session strings below.
    const auto tomorrow = tws_time(now_ms + 86400000).substr(0, 8);
    ContractDetailsView d;
    d.reqId = r.reqId;
    d.contract = contract_of(found->symbol);
    d.minTick = found->price_increment;
    d.orderTypes =
        "ACTIVETIM,AD,ADJUST,ALERT,ALGO,ALLOC,AVGCOST,BASKET,COND,CONDORDER,DAY,DEACT,GAT,GTC,GTD,IOC,LIT,LMT,"
        "MIT,MKT,NONALGO,OCA,REL,STP,STPLMT,TRAIL,WHATIF";
    d.validExchanges = "SMART,AMEX,NYSE,ARCA,BATS,IEX,ISLAND,NASDAQ";
    d.longName = found->description;
    d.tradingHours = today + ":0400-" + today + ":2000;" + tomorrow + ":0400-" + tomorrow + ":2000";
    d.liquidHours = today + ":0930-" + today + ":1600;" + tomorrow + ":0930-" + tomorrow + ":1600";
    char isin[16];
    // The remainder keeps the id within nine digits, so the text is 12 characters and fits the
    // buffer with its terminator: id 42 gives "US0000000420".
    std::snprintf(isin, sizeof isin, "US%09lld0", static_cast<long long>(found->id % 1000000000));
    d.isin = isin;
    d.marketRuleIds = "26,26,26,26,26,26,26,26";
    d.minSize = found->quantity_increment;
    d.sizeIncrement = found->quantity_increment;
    send(connection, encode_contract_data(c.version, d));
    // The end message closes the reply for this request id, so it has to follow the data; the
    // error path above returns without sending it.
    send(connection, encode_contract_data_end(r.reqId));
}

}  // namespace ambrel::twsim
