/*
 * Stands in for a broker in tests: each order, account or data request that matters is written
 * down as a line of text and answered with a result the test set beforehand. A second handle
 * builds on the first and holds orders back until a gate opens, so that a test can look at the app
 * while an order is on its way. A small helper builds short locate requests in a given status. Set
 * results and flags before the call that reads them, as only the list of calls has a mutex.
 */
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/domain/broker.hpp"

namespace ambrel::test {

// A broker handle that records every call as one line and answers from its settings.
//
// Calls arrive on the session's worker thread and, for disconnect, on the loop's; a test
// reads `calls` once the worker is idle (test::settle), which orders the reads after them.
class FakeHandle : public BrokerHandle {
public:
    std::vector<std::string> calls;
    // The results are returned as copies and not used up: a result set once answers every later
    // call until the test sets another.
    Result<std::string> place_result = std::string("ORD-1");
    Result<std::string> cancel_result = std::string("ok");
    Result<std::string> close_result = std::string("ok");
    Status switch_result;
    Status history_result;
    Result<std::vector<Position>> positions_result = std::vector<Position>{};
    Result<std::vector<Order>> orders_result = std::vector<Order>{};
    // These flags feed the plain getters below, which leave no line in `calls`.
    bool snapshots = true;
    bool confirms = false;
    bool market_closes = false;
    bool locates = false;
    bool many_quotes = false;
    Status locate_result;

    Result<std::string> place_order(const std::string& symbol, const std::string& side, double quantity,
                                    const std::string& order_type, std::optional<double> limit_price,
                                    const std::string& tif, const std::optional<std::string>& effect,
                                    const std::optional<std::string>& instrument) override {
        // The line has eight values after the word, with "-" for an absent one, so its shape is
        // fixed. Doubles print in their shortest form: 4.20 becomes 4.2 and 1.0 becomes 1, as in
        // "place AAPL BUY 1 LIMIT 190.25 DAY - -".
        record(fmt::format("place {} {} {} {} {} {} {} {}", symbol, side, quantity, order_type,
                           limit_price ? fmt::format("{}", *limit_price) : "-", tif, effect.value_or("-"),
                           instrument.value_or("-")));
        return place_result;
    }
    Result<std::string> cancel_order(const std::string& account, const std::string& id) override {
        record(fmt::format("cancel {} {}", account, id));
        return cancel_result;
    }
    Result<std::string> close_position(const std::string& code, const std::string& symbol) override {
        record(fmt::format("close {} {}", code, symbol));
        return close_result;
    }
    // Finds nothing and records nothing, so a search does not disturb a test's expected calls.
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override {
        return std::vector<SymbolSuggest>{};
    }
    // Symbols the broker does not know; every other one it knows.
    std::set<std::string> unknown_symbols;
    Result<Instrument> get_instrument_info(const std::string& symbol) override {
        // Recorded before the lookup, so a refused symbol shows up in `calls` too.
        record("instrument " + symbol);
        if (unknown_symbols.contains(symbol)) {
            return std::unexpected(Error::config("No contract found for " + symbol).delivered(Delivery::Refused));
        }
        Instrument i;
        i.symbol = symbol;
        return i;
    }
    Status switch_account(const std::string& id) override {
        record("switch " + id);
        return switch_result;
    }
    Status subscribe_quotes(const std::vector<std::string>& symbols) override {
        // One line for the whole list, in the order given and with blanks kept: " AAPL " gives two
        // spaces after the word.
        std::string s = "subscribe";
        for (const auto& x : symbols) s += " " + x;
        record(s);
        return {};
    }
    bool has_snapshots() const override { return snapshots; }
    bool cancel_confirms() const override { return confirms; }
    bool closes_at_market() const override { return market_closes; }
    bool offers_short_locates() const override { return locates; }
    bool streams_many_quotes() const override { return many_quotes; }
    // The three locate requests share `locate_result`; they differ in the line they record.
    Status request_short_locate(const std::string& symbol, std::int64_t quantity) override {
        record(fmt::format("locate {} {}", symbol, quantity));
        return locate_result;
    }
    Status accept_short_locate(const std::string& id) override {
        record("accept locate " + id);
        return locate_result;
    }
    Status decline_short_locate(const std::string& id) override {
        record("decline locate " + id);
        return locate_result;
    }
    Result<std::vector<Position>> get_positions() override {
        record("get_positions");
        return positions_result;
    }
    Result<std::vector<Order>> get_orders() override {
        record("get_orders");
        return orders_result;
    }
    std::string broker_name() const override { return "fake"; }
    // The time range is dropped, so tests can match the bare word without knowing the clock.
    Status request_order_history(std::int64_t, std::int64_t) override {
        record("history");
        return history_result;
    }
    void disconnect() override { record("disconnect"); }

protected:
    void record(std::string call) {
        // Two threads may append at once. Reads of `calls` do not take this lock and rely on the
        // worker being idle.
        std::lock_guard lock(m_mutex);
        calls.push_back(std::move(call));
    }

private:
    std::mutex m_mutex;
};

// Orders wait until the test opens the gate, or at most `give_up`; the platform's answer is
// `place_result`.
class GatedHandle : public FakeHandle {
public:
    // Opened with set_value, which a promise accepts once; the gate cannot be closed again.
    std::promise<void> gate;
    // Must stay below `gate`, since members are initialised in declaration order. Being shared, it
    // lets several orders wait on the one gate.
    std::shared_future<void> opened{gate.get_future().share()};
    // Counts orders that arrived, `placed` those that got through; the difference is how many are
    // being held.
    std::atomic<int> entered{0};
    std::atomic<int> placed{0};
    // Left empty, an order waits for as long as the gate stays shut, and the thread that placed it
    // is blocked.
    std::optional<std::chrono::milliseconds> give_up;

    Result<std::string> place_order(const std::string& symbol, const std::string& side, double quantity,
                                    const std::string& type, std::optional<double> price, const std::string& tif,
                                    const std::optional<std::string>& effect,
                                    const std::optional<std::string>& instrument) override {
        ++entered;
        // The outcome of the timed wait is ignored: an order that gives up waiting is still
        // placed.
        if (give_up) {
            (void)opened.wait_for(*give_up);
        } else {
            opened.wait();
        }
        // Recorded after the wait, so a held order has no line in `calls` yet.
        auto r = FakeHandle::place_order(symbol, side, quantity, type, price, tif, effect, instrument);
        // Raised after the line is recorded, so a test that sees the count go up knows the line is
        // there.
        ++placed;
        return r;
    }
};

// A locate of 100 AAPL at LOCATE-A; a quoted one has the platform's price on it.
inline ShortLocateRequest locate(const std::string& id, ShortLocateStatus status) {
    ShortLocateRequest l;
    l.id = id;
    l.symbol = "AAPL";
    l.destination = "LOCATE-A";
    l.quantity = 100;
    l.status = status;
    // The quote's total agrees with its parts: 100 × 0.03 = 3.0. With another status, `quote`
    // stays empty.
    if (status == ShortLocateStatus::Quoted) l.quote = ShortLocateQuote{"2027-01-04T15:00:00.000Z", 100, 0.03, 3.0};
    return l;
}

}  // namespace ambrel::test
