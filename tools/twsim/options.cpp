/*
 * Turns the command line into an Options value, or into a message that names the option at fault.
 * parse_options looks each argument up in two tables: flags, which take no value, and setters,
 * which take the argument that follows. The entries write into the Options being built or into a
 * few local numbers, which are converted and moved over once the whole command line has been read.
 * Values are checked as they are read, so the first bad one ends the parse and no half-filled
 * Options is returned. The help text is separate: parse_options only records that it was asked
 * for.
 */
#include "tools/twsim/options.hpp"

#include <functional>
#include <map>

#include "tools/twsim/wire.hpp"

namespace ambrel::twsim {

namespace {

// Option values are read with the wire's integer reader, which takes no locale into account.
std::expected<std::int64_t, std::string> bounded(const std::string& name, const std::string& text, std::int64_t lo,
                                                 std::int64_t hi) {
    // A leading plus is turned away before parse_integer sees it. Both bounds are allowed: for
    // --port, 65535 passes and 65536 gives an error that quotes the range and the text.
    const auto v = text.starts_with('+') ? std::nullopt : parse_integer(text);
    if (!v || *v < lo || *v > hi) {
        return std::unexpected(name + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                               ", not \"" + text + "\"");
    }
    return *v;
}

}  // namespace

// The ranges and defaults in this text are written by hand, apart from the setters in
// parse_options, so a change in one place must be made in the other too.
std::string usage() {
    // A raw string keeps its line breaks, indentation and quotes as they stand, so the layout here
    // is the layout printed.
    return R"(Usage: twsim [options]
A TWS / IB Gateway API simulator on 127.0.0.1 (the socket protocol of server versions 100 to 178).

  --port N                 port to listen on; 0 (default) lets the system choose
  --max-version N          highest server version to negotiate, 100 to 178 (default 178)
  --seed N                 seed of the market (default 1)
  --scenario FILE          TOML scenario (default: the built-in demo scenario)
  --lifetime-s N           exit after N seconds (default 600, at most 86400)
  --log FILE               append a JSON line per frame in and out and per event
  --tick-ms N              market step interval, overriding the scenario; 0 freezes the market
  --first-order-id N       nextValidId for a client id that has placed no order (default 1)
  --ids-first              send nextValidId before managedAccounts at connect
  --no-next-valid-id       never send nextValidId (a gateway stuck at start-up)
  --status-first           send an order's first orderStatus before its first openOrder
  --read-only              refuse orders as TWS does with a read-only API (error 321)
  --reject-orders TEXT     reject every order (error 201, status Inactive) with this reason
  --pnl-unset              P&L values TWS cannot compute: every pnl value is DBL_MAX
  --no-accounts            managedAccounts names no account (a login without trading permissions)
  --refuse-requests        answer every data and order request with error 322 instead
  --flood KIND             a hostile gateway: orders, pnl or positions without end, as fast as read
  --link-flap MS[:CODE]    TWS's link to IB goes MS after a client's startApi (1100) and comes back
                           MS later with CODE: 1102 (data maintained, default) or 1101 (data lost:
                           market-data subscriptions dropped)
  --drop-clients-at MS     MS after start, close every client's connection (the daily restart)
  --market-data KIND       the user's market data: live (default), delayed (a live request gets 354,
                           a delayed one 10167 and delayed ticks) or none (354, or 10168 for delayed)
  --drop-after N           cut each connection after N frames (counted after the version reply)
  --cut-inside N           after N frames write half of the next one, then cut the connection
  --stall-after N          after N frames send nothing on a connection...
  --stall-ms N             ...for N ms (default 0: until the connection ends)
  --garbage-every N        after every N frames, one frame of garbage
  --chunk-bytes N          write every frame in pieces of N bytes
  --close-after-version    close each connection right after the version reply
  --help                   this text

On start the simulator prints "port=N" on standard output.
)";
}

// Arguments are read from left to right and a repeated option overwrites the earlier value:
// "--port 1 --port 2" gives 2. args must hold the options alone, since a program name at its front
// would be refused as an unknown option.
std::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
    Options o;
    using Setter = std::function<std::expected<void, std::string>(const std::string&)>;
    // Makes a setter that checks its value with bounded and then writes it to target. The setter
    // keeps a reference to target, so the target must outlive it; o and the numbers below do,
    // being locals of parse_options. The name and the bounds are copied because they are
    // parameters that are gone by the time the setter runs.
    const auto number_into = [](std::int64_t& target, const std::string& name, std::int64_t lo,
                                std::int64_t hi) -> Setter {
        return [&target, name, lo, hi](const std::string& v) -> std::expected<void, std::string> {
            const auto n = bounded(name, v, lo, hi);
            if (!n) return std::unexpected(n.error());
            target = *n;
            return {};
        };
    };
    // number_into writes only to std::int64_t, so options whose field has another type are
    // gathered here first. tick starts at -1, outside the accepted 0 to 3600000, and so still
    // shows at the end whether --tick-ms was given.
    std::int64_t port = 0, seed = 1, tick = -1, max_version = kMaxVersion;
    // The key is what the command line is matched against; the name repeated inside number_into
    // serves only the error message.
    const std::map<std::string, Setter> setters = {
        {"--port", number_into(port, "--port", 0, 65535)},
        {"--max-version", number_into(max_version, "--max-version", kMinVersion, kMaxVersion)},
        {"--seed", number_into(seed, "--seed", 0, INT64_MAX)},
        {"--lifetime-s", number_into(o.lifetime_s, "--lifetime-s", 1, 86400)},
        {"--tick-ms", number_into(tick, "--tick-ms", 0, 3600000)},
        {"--first-order-id", number_into(o.gateway.first_order_id, "--first-order-id", 1, 2000000000)},
        {"--drop-after", number_into(o.faults.drop_after, "--drop-after", 1, INT64_MAX)},
        {"--cut-inside", number_into(o.faults.cut_inside, "--cut-inside", 1, INT64_MAX)},
        {"--stall-after", number_into(o.faults.stall_after, "--stall-after", 1, INT64_MAX)},
        {"--stall-ms", number_into(o.faults.stall_ms, "--stall-ms", 0, 3600000)},
        {"--garbage-every", number_into(o.faults.garbage_every, "--garbage-every", 1, INT64_MAX)},
        {"--chunk-bytes", number_into(o.faults.chunk_bytes, "--chunk-bytes", 1, 65536)},
        {"--scenario",
         [&](const std::string& v) -> std::expected<void, std::string> {
             // The path is stored as given. Neither this file nor the log is opened during
             // parsing, so a wrong path does not show up here.
             o.scenario_path = v;
             return {};
         }},
        {"--log",
         [&](const std::string& v) -> std::expected<void, std::string> {
             o.log_path = v;
             return {};
         }},
        {"--flood",
         [&](const std::string& v) -> std::expected<void, std::string> {
             static const std::map<std::string, Flood> kinds = {
                 {"orders", Flood::Orders}, {"pnl", Flood::Pnl}, {"positions", Flood::Positions}};
             // The match is exact, case included, so "Orders" is refused.
             const auto kind = kinds.find(v);
             if (kind == kinds.end()) {
                 return std::unexpected("--flood takes orders, pnl or positions, not \"" + v + "\"");
             }
             o.gateway.flood = kind->second;
             return {};
         }},
        {"--market-data",
         [&](const std::string& v) -> std::expected<void, std::string> {
             // The kind chosen here selects the branch that Gateway::market_data_request takes.
             static const std::map<std::string, MarketDataAccess> kinds = {{"live", MarketDataAccess::Live},
                                                                           {"delayed", MarketDataAccess::Delayed},
                                                                           {"none", MarketDataAccess::None}};
             const auto kind = kinds.find(v);
             if (kind == kinds.end()) {
                 return std::unexpected("--market-data takes live, delayed or none, not \"" + v + "\"");
             }
             o.gateway.market_data = kind->second;
             return {};
         }},
        {"--link-flap",
         [&](const std::string& v) -> std::expected<void, std::string> {
             // MS or MS:CODE, CODE 1101 or 1102.
             const auto colon = v.find(':');
             // Without a colon, substr(0, npos) is the whole text, so both forms share this line.
             // "5000" gives 5000 and the default 1102; "5000:1101" gives 5000 and 1101.
             const auto ms = parse_integer(v.substr(0, colon));
             const auto code =
                 colon == std::string::npos ? std::optional<std::int64_t>(1102) : parse_integer(v.substr(colon + 1));
             // The tests for an empty result come before the dereferences, which would be
             // undefined on an empty optional. Both parts are checked before either is stored.
             if (!ms || *ms <= 0 || !code || (*code != 1101 && *code != 1102)) {
                 return std::unexpected("--link-flap takes MS or MS:1101 or MS:1102, not \"" + v + "\"");
             }
             o.gateway.link_flap_ms = *ms;
             o.gateway.link_back_code = static_cast<int>(*code);
             return {};
         }},
        {"--drop-clients-at",
         [&](const std::string& v) -> std::expected<void, std::string> {
             const auto ms = parse_integer(v);
             // Zero is refused along with negative numbers and text that is not a number, so a
             // stored time is above zero.
             if (!ms || *ms <= 0) return std::unexpected("--drop-clients-at takes milliseconds, not \"" + v + "\"");
             o.gateway.drop_clients_at_ms = *ms;
             return {};
         }},
        {"--reject-orders",
         [&](const std::string& v) -> std::expected<void, std::string> {
             // An empty argument still counts as a value for the loop below, so it has to be
             // turned away here.
             if (v.empty()) return std::unexpected(std::string("--reject-orders needs a reason"));
             o.gateway.reject_orders = v;
             return {};
         }},
    };
    // These only switch something on; no option sets one back to false. The pointers lead into o,
    // which must stay in place while the loop runs.
    const std::map<std::string, bool*> flags = {
        {"--ids-first", &o.gateway.ids_before_accounts},
        {"--no-next-valid-id", &o.gateway.withhold_next_valid_id},
        {"--status-first", &o.gateway.status_before_open_order},
        {"--read-only", &o.gateway.read_only},
        {"--pnl-unset", &o.gateway.pnl_unset},
        {"--no-accounts", &o.gateway.no_accounts},
        {"--refuse-requests", &o.gateway.refuse_requests},
        {"--close-after-version", &o.faults.close_after_version},
        {"--help", &o.help},
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        // A flag does not consume the next argument: in "--read-only yes" the word "yes" is read
        // as an option and refused.
        if (const auto f = flags.find(arg); f != flags.end()) {
            *f->second = true;
            continue;
        }
        const auto s = setters.find(arg);
        if (s == setters.end()) return std::unexpected("unknown option " + arg);
        // Without this check an option at the very end would make args[++i] read past the vector.
        if (i + 1 >= args.size()) return std::unexpected(arg + " needs a value");
        // The increment consumes the value, so it is not looked up as an option itself. A value
        // may therefore start with dashes: "--log --help" sets the log path to "--help" and does
        // not ask for help.
        if (auto r = s->second(args[++i]); !r) return std::unexpected(r.error());
    }
    // These conversions lose nothing, because bounded has kept port within 0 to 65535, seed at 0
    // or above and max_version between kMinVersion and kMaxVersion.
    o.port = static_cast<std::uint16_t>(port);
    o.gateway.seed = static_cast<std::uint64_t>(seed);
    o.gateway.max_version = static_cast<int>(max_version);
    // A given 0 is stored too, as it freezes the market. Without the option, o.tick_ms is left as
    // Options initialises it.
    if (tick >= 0) o.tick_ms = tick;
    return o;
}

}  // namespace ambrel::twsim
