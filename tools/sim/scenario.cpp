/*
 * Turns TOML text into a checked Scenario, or into one error message for the caller.
 * load_scenario_file reads the text and hands it to parse_scenario, which parses it and calls
 * read. read wraps each table in a TableReader, pulls out the keys with their defaults and range
 * checks, and then calls finish, which rejects leftovers. Rules that span several tables, such as
 * unique ids and known accounts, wait for check at the end. Problems inside read travel as a
 * thrown ScenarioError, and the first one ends the load.
 */
#include "tools/sim/scenario.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

namespace ambrel::sim {

namespace {

// Internal to this file and not derived from std::exception: parse_scenario catches it by this
// type and turns it into the returned error text.
struct ScenarioError {
    std::string message;
};

std::string place_of(const toml::node& node) {
    const auto& src = node.source();
    if (src.begin.line == 0) return {};
    return " (line " + std::to_string(src.begin.line) + ")";
}

// Reads one TOML table key by key; keys it was never asked about are errors, so a typo in a
// scenario fails loudly instead of silently taking a default.
class TableReader {
public:
    // Keeps a reference to the table, so the parsed document must outlive the reader. The name is
    // copied and prefixes the error messages.
    TableReader(const toml::table& table, std::string where) : m_table(table), m_where(std::move(where)) {}

    // The typed readers share one contract: an absent key gives an empty result so the caller can
    // pick a default, while a key of the wrong type throws.
    std::optional<std::string> text(std::string_view key) {
        const toml::node* n = take(key);
        if (n == nullptr) return std::nullopt;
        if (!n->is_string()) fail(key, *n, "a string");
        return n->as_string()->get();
    }
    std::string required_text(std::string_view key) {
        auto v = text(key);
        // An empty string is treated like an absent key.
        if (!v || v->empty()) throw ScenarioError{m_where + ": missing " + std::string(key)};
        return *v;
    }
    std::optional<double> number(std::string_view key) {
        const toml::node* n = take(key);
        if (n == nullptr) return std::nullopt;
        // Whole numbers are accepted too, so a scenario may write price = 100 instead of 100.0.
        if (n->is_integer()) return static_cast<double>(n->as_integer()->get());
        if (!n->is_floating_point()) fail(key, *n, "a number");
        const double v = n->as_floating_point()->get();
        // TOML allows inf and nan as floats. Stopping them here matters because nan would pass
        // comparisons such as v <= 0.0 in the range checks.
        if (!std::isfinite(v)) fail(key, *n, "a finite number");
        return v;
    }
    std::optional<std::int64_t> integer(std::string_view key) {
        const toml::node* n = take(key);
        if (n == nullptr) return std::nullopt;
        // No conversion from floats: 5.0 is rejected even though it is a whole number.
        if (!n->is_integer()) fail(key, *n, "an integer");
        return n->as_integer()->get();
    }
    std::optional<bool> flag(std::string_view key) {
        const toml::node* n = take(key);
        if (n == nullptr) return std::nullopt;
        if (!n->is_boolean()) fail(key, *n, "true or false");
        return n->as_boolean()->get();
    }
    std::optional<std::vector<std::string>> texts(std::string_view key) {
        const toml::node* n = take(key);
        if (n == nullptr) return std::nullopt;
        const toml::array* a = n->as_array();
        if (a == nullptr) fail(key, *n, "an array of strings");
        std::vector<std::string> out;
        for (const auto& e : *a) {
            // Reports the offending element rather than the array, so the line points at the bad
            // entry in a multi-line list.
            if (!e.is_string()) fail(key, e, "an array of strings");
            out.push_back(e.as_string()->get());
        }
        return out;
    }
    // The returned pointer refers into the parsed document, and null means the key is absent.
    // Every element is known to be a table afterwards, which each_table relies on.
    const toml::array* tables(std::string_view key) {
        const toml::node* n = take(key);
        if (n == nullptr) return nullptr;
        const toml::array* a = n->as_array();
        if (a == nullptr || !a->is_array_of_tables()) fail(key, *n, "an array of tables");
        return a;
    }
    const toml::table* table(std::string_view key) {
        const toml::node* n = take(key);
        if (n == nullptr) return nullptr;
        if (!n->is_table()) fail(key, *n, "a table");
        return n->as_table();
    }
    // Call this after the last key has been read; a key that is read later would be reported as
    // unknown.
    void finish() const {
        for (const auto& [k, v] : m_table) {
            if (!m_seen.contains(std::string(k.str()))) {
                throw ScenarioError{m_where + ": unknown key " + std::string(k.str()) + place_of(v)};
            }
        }
    }
    const std::string& where() const { return m_where; }

private:
    const toml::node* take(std::string_view key) {
        // Recorded even when the key is absent, since m_seen holds the keys the code knows, not
        // those the table has.
        m_seen.insert(std::string(key));
        return m_table.get(key);
    }
    [[noreturn]] void fail(std::string_view key, const toml::node& n, std::string_view expected) const {
        throw ScenarioError{m_where + "." + std::string(key) + " must be " + std::string(expected) + place_of(n)};
    }

    const toml::table& m_table;
    std::string m_where;
    std::set<std::string> m_seen;
};

// The fallback goes through the same check as a given value, so a computed default must be above 0
// as well.
double positive(TableReader& r, std::string_view key, double fallback) {
    const double v = r.number(key).value_or(fallback);
    if (v <= 0.0) throw ScenarioError{r.where() + "." + std::string(key) + " must be above 0"};
    return v;
}

double non_negative(TableReader& r, std::string_view key, double fallback) {
    const double v = r.number(key).value_or(fallback);
    if (v < 0.0) throw ScenarioError{r.where() + "." + std::string(key) + " must not be negative"};
    return v;
}

// Key order matters in two places: symbol is read before description and price_increment before
// spread, because each later key takes its default from the earlier one.
InstrumentSpec read_instrument(TableReader& r) {
    InstrumentSpec s;
    // A missing id becomes 0 and fails the next check, which makes the key required.
    s.id = r.integer("id").value_or(0);
    if (s.id <= 0) throw ScenarioError{r.where() + ".id must be a positive integer"};
    s.symbol = r.required_text("symbol");
    s.description = r.text("description").value_or(s.symbol);
    // Passing the field itself as the fallback keeps the default declared in InstrumentSpec.
    s.type = r.text("type").value_or(s.type);
    s.currency = r.text("currency").value_or(s.currency);
    s.exchange = r.text("exchange").value_or(s.exchange);
    const auto precision = r.integer("precision").value_or(2);
    // Checked at 64 bits, before the cast to int could change an oversized value.
    if (precision < 0 || precision > 8) throw ScenarioError{r.where() + ".precision must be 0 to 8"};
    s.precision = static_cast<int>(precision);
    s.price_increment = positive(r, "price_increment", 0.01);
    s.quantity_increment = positive(r, "quantity_increment", 1.0);
    s.lot_size = positive(r, "lot_size", 1.0);
    s.multiplier = positive(r, "multiplier", 1.0);
    s.open = r.flag("open").value_or(true);
    s.trading_hours = r.text("trading_hours").value_or(s.trading_hours);
    s.start_price = positive(r, "price", 100.0);
    // Defaults to two price steps: an increment of 0.01 gives a spread of 0.02.
    s.spread = positive(r, "spread", s.price_increment * 2);
    s.volatility = non_negative(r, "volatility", 0.0005);
    const std::string borrow = r.text("borrow").value_or("easy");
    if (borrow == "easy") {
        s.borrow = Borrow::Easy;
    } else if (borrow == "hard") {
        s.borrow = Borrow::Hard;
    } else if (borrow == "none") {
        s.borrow = Borrow::None;
    } else {
        throw ScenarioError{r.where() + ".borrow must be \"easy\", \"hard\" or \"none\""};
    }
    // Both borrow values are read for every borrow kind, so they are accepted beside "easy" or
    // "none" too.
    s.borrow_available = non_negative(r, "borrow_available", 0.0);
    s.borrow_rate = non_negative(r, "borrow_rate", 0.01);
    return s;
}

AccountSpec read_account(TableReader& r) {
    AccountSpec a;
    a.id = r.required_text("id");
    // Falls back to the id, so id has to be read first.
    a.code = r.text("code").value_or(a.id);
    a.paper = r.flag("paper").value_or(true);
    a.paper_reported = r.flag("paper_reported").value_or(true);
    a.currency = r.text("currency").value_or(a.currency);
    a.cash_type = r.text("cash_type").value_or(a.cash_type);
    a.trade_asset_types = r.texts("trade_asset_types").value_or(std::vector<std::string>{"STOCK"});
    a.cash = non_negative(r, "cash", 100000.0);
    a.leverage = r.number("leverage").value_or(4.0);
    // compute_metrics would raise a lower leverage to 1 silently; here the scenario is refused
    // instead.
    if (a.leverage < 1.0) throw ScenarioError{r.where() + ".leverage must be 1 or more"};
    return a;
}

// Runs fn on each table of an optional list. A missing list simply means no calls, and check
// decides later whether that is acceptable.
template <class Fn>
void each_table(TableReader& parent, std::string_view key, Fn&& fn) {
    const toml::array* list = parent.tables(key);
    if (list == nullptr) return;
    std::size_t index = 0;
    for (const auto& node : *list) {
        // The index starts at 0, so "accounts[1]" in an error is the second [[accounts]] table.
        TableReader r(*node.as_table(), std::string(key) + "[" + std::to_string(index++) + "]");
        fn(r);
        // Must follow fn, because the reader learns the known keys from what fn asks for.
        r.finish();
    }
}

// Builds the sets of symbols and account ids first, then looks up the references from positions
// and users in them. This is why it needs the complete scenario and why the order of sections in
// the TOML text does not matter.
void check(const Scenario& s) {
    if (s.instruments.empty()) throw ScenarioError{"the scenario has no [[instruments]]"};
    if (s.accounts.empty()) throw ScenarioError{"the scenario has no [[accounts]]"};
    std::set<std::string> symbols, accounts, users;
    std::set<std::int64_t> ids;
    for (const auto& i : s.instruments) {
        // insert reports false in second when the value is already in the set, so one call both
        // tests and records it.
        if (!symbols.insert(i.symbol).second) throw ScenarioError{"duplicate instrument symbol " + i.symbol};
        if (!ids.insert(i.id).second) throw ScenarioError{"duplicate instrument id " + std::to_string(i.id)};
    }
    for (const auto& a : s.accounts) {
        if (!accounts.insert(a.id).second) throw ScenarioError{"duplicate account id " + a.id};
    }
    for (const auto& p : s.positions) {
        if (!accounts.contains(p.account)) throw ScenarioError{"position for unknown account " + p.account};
        if (!symbols.contains(p.symbol)) throw ScenarioError{"position in unknown symbol " + p.symbol};
    }
    for (const auto& u : s.users) {
        if (!users.insert(u.username).second) throw ScenarioError{"duplicate username " + u.username};
        // Comes before the default_account test so that an empty list gets its own message.
        if (u.accounts.empty()) throw ScenarioError{"user " + u.username + " has no accounts"};
        for (const auto& a : u.accounts) {
            if (!accounts.contains(a)) throw ScenarioError{"user " + u.username + " names unknown account " + a};
        }
        // An omitted default_account was already filled with the first account and passes; this
        // catches one that was written out but not listed.
        if (std::find(u.accounts.begin(), u.accounts.end(), u.default_account) == u.accounts.end()) {
            throw ScenarioError{"default_account of user " + u.username + " is not one of its accounts"};
        }
    }
}

// Absent market or locates tables leave the defaults of Scenario in place. Strings and numbers are
// copied out, so the result does not depend on root afterwards.
Scenario read(const toml::table& root) {
    Scenario s;
    TableReader top(root, "scenario");
    if (const toml::table* market = top.table("market")) {
        TableReader r(*market, "market");
        s.tick_ms = r.integer("tick_ms").value_or(s.tick_ms);
        // Zero is allowed and keeps the market still.
        if (s.tick_ms < 0) throw ScenarioError{"market.tick_ms must not be negative"};
        s.trade_probability = non_negative(r, "trade_probability", s.trade_probability);
        if (s.trade_probability > 1.0) throw ScenarioError{"market.trade_probability must be at most 1"};
        s.max_fill_per_tick = non_negative(r, "max_fill_per_tick", 0.0);
        const auto max_orders = r.integer("max_orders_per_account").value_or(20000);
        // Tested while still signed, because a negative value cast to size_t would wrap to a huge
        // limit.
        if (max_orders < 1) throw ScenarioError{"market.max_orders_per_account must be at least 1"};
        s.max_orders_per_account = static_cast<std::size_t>(max_orders);
        r.finish();
    }
    if (const toml::table* locates = top.table("locates")) {
        TableReader r(*locates, "locates");
        s.locates.destinations = r.texts("destinations").value_or(s.locates.destinations);
        // Catches a list written as empty; leaving the key out keeps the default destinations.
        if (s.locates.destinations.empty()) throw ScenarioError{"locates.destinations must not be empty"};
        s.locates.quote_delay_ms = r.integer("quote_delay_ms").value_or(s.locates.quote_delay_ms);
        s.locates.quote_ttl_ms = r.integer("quote_ttl_ms").value_or(s.locates.quote_ttl_ms);
        // A quote may arrive with no delay, but it needs a lifetime above 0.
        if (s.locates.quote_delay_ms < 0 || s.locates.quote_ttl_ms <= 0) {
            throw ScenarioError{"locates.quote_delay_ms must not be negative and quote_ttl_ms must be above 0"};
        }
        r.finish();
    }
    each_table(top, "instruments", [&](TableReader& r) { s.instruments.push_back(read_instrument(r)); });
    each_table(top, "accounts", [&](TableReader& r) { s.accounts.push_back(read_account(r)); });
    each_table(top, "positions", [&](TableReader& r) {
        InitialPosition p;
        p.account = r.required_text("account");
        p.symbol = r.required_text("symbol");
        p.quantity = r.number("quantity").value_or(0.0);
        // Also catches a missing quantity, which reads as 0. Negative values pass and mean a short
        // position.
        if (p.quantity == 0.0) throw ScenarioError{r.where() + ".quantity must not be 0"};
        p.price = positive(r, "price", 1.0);
        s.positions.push_back(std::move(p));
    });
    each_table(top, "users", [&](TableReader& r) {
        UserSpec u;
        u.username = r.required_text("username");
        u.password = r.text("password").value_or("");
        u.accounts = r.texts("accounts").value_or(std::vector<std::string>{});
        // The empty test guards front(), which is undefined on an empty vector. check rejects such
        // a user afterwards.
        u.default_account = r.text("default_account").value_or(u.accounts.empty() ? "" : u.accounts.front());
        s.users.push_back(std::move(u));
    });
    // Runs once every section has been asked for, so a misspelled table such as [markets] is
    // reported as an unknown key.
    top.finish();
    check(s);
    return s;
}

}  // namespace

// Parsing and reading have separate handlers because their errors differ in form: a syntax error
// puts the line after the source name, as in "name:12: ...", while a ScenarioError carries any
// line in its own text.
std::expected<Scenario, std::string> parse_scenario(std::string_view toml_text, std::string_view source_name) {
    // Declared outside the first try block because read still refers to it in the second.
    toml::table root;
    try {
        root = toml::parse(toml_text, source_name);
    } catch (const toml::parse_error& e) {
        const auto& src = e.source();
        return std::unexpected(std::string(source_name) + ":" + std::to_string(src.begin.line) + ": " +
                               std::string(e.description()));
    }
    try {
        return read(root);
    } catch (const ScenarioError& e) {
        return std::unexpected(std::string(source_name) + ": " + e.message);
    }
}

std::expected<Scenario, std::string> load_scenario_file(const std::string& path) {
    // Binary mode passes the bytes to the parser without newline translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read scenario file " + path);
    std::ostringstream text;
    // An empty file leaves the text empty; it then parses to an empty table and ends in the error
    // about missing instruments.
    text << in.rdbuf();
    return parse_scenario(text.str(), path);
}

}  // namespace ambrel::sim
