#include "tools/dxsim/options.hpp"

#include <charconv>
#include <functional>
#include <map>

namespace ambrel::dxsim {

namespace {

std::expected<std::int64_t, std::string> integer(const std::string& name, const std::string& text, std::int64_t lo,
                                                 std::int64_t hi) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v < lo || v > hi) {
        return std::unexpected(name + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                               ", not \"" + text + "\"");
    }
    return v;
}

}  // namespace

std::string usage() {
    return R"(Usage: dxsim [options]
A web trading platform simulator on 127.0.0.1: HTTP/1.1 and the Atmosphere WebSocket push channel.

  --port N              port to listen on; 0 (default) lets the system choose
  --control-port N      also open the control endpoint (plain HTTP) on this port; 0 to choose
  --seed N              seed of the market and of all ids and tokens (default 1)
  --scenario FILE       TOML scenario (default: the built-in demo scenario)
  --lifetime-s N        exit after N seconds (default 600, at most 86400)
  --log FILE            append a JSON line per request, answer and push frame
  --tick-ms N           market step interval, overriding the scenario; 0 freezes the market
  --heartbeat-ms N      idle push connections get a heartbeat after N ms (default 30000)
  --push-queue-limit N  bytes that may wait for one push connection before it is cut
                        (default 8388608)
  --base-path PATH      serve the platform under PATH (for example /trade)
  --tls-cert FILE       PEM certificate chain: serve https and wss instead of http and ws
  --tls-key FILE        PEM private key of that certificate
  --gzip-min-bytes N    gzip answers of at least N bytes to clients that accept it (default 256)
  --no-gzip             never compress answers
  --strict-headers      refuse (400 NOT_A_BROWSER) requests whose browser headers differ from
                        the platform's own web client's: page load, API calls, push upgrade
  --ws-close-after N    close each push connection (Close frame) after N frames
  --ws-drop-after N     cut each push connection (no Close frame) after N frames
  --ws-stall-after N    after N frames send nothing on a push connection...
  --ws-stall-ms N       ...for N ms (default 0: until the connection ends)
  --ws-garbage-every N  after every N data frames, send a frame of garbage parts
  --http-status P=S[*C] answer requests to path P with status S (C times, default always);
                        P ending in * matches a prefix; repeatable
  --http-delay P=MS[*C] answer requests to path P only after MS milliseconds; repeatable
  --help                this text

On start the simulator prints "port=N" (and "control-port=N") on standard output.
)";
}

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
    Options o;
    using Setter = std::function<std::expected<void, std::string>(const std::string&)>;
    const auto number_into = [](std::int64_t& target, std::string name, std::int64_t lo, std::int64_t hi) -> Setter {
        return [&target, name, lo, hi](const std::string& v) -> std::expected<void, std::string> {
            const auto n = integer(name, v, lo, hi);
            if (!n) return std::unexpected(n.error());
            target = *n;
            return {};
        };
    };
    std::int64_t port = 0, control_port = -1, seed = 1, tick = -1, gzip_min = 256;
    const std::map<std::string, Setter> setters = {
        {"--port", number_into(port, "--port", 0, 65535)},
        {"--control-port", number_into(control_port, "--control-port", 0, 65535)},
        {"--seed", number_into(seed, "--seed", 0, INT64_MAX)},
        {"--lifetime-s", number_into(o.lifetime_s, "--lifetime-s", 1, 86400)},
        {"--tick-ms", number_into(tick, "--tick-ms", 0, 3600000)},
        {"--gzip-min-bytes", number_into(gzip_min, "--gzip-min-bytes", 0, 1 << 20)},
        {"--heartbeat-ms", number_into(o.heartbeat_ms, "--heartbeat-ms", 10, 3600000)},
        {"--push-queue-limit", number_into(o.push_queue_limit, "--push-queue-limit", 1024, 1LL << 30)},
        {"--ws-close-after", number_into(o.faults.push.close_after, "--ws-close-after", 1, INT64_MAX)},
        {"--ws-drop-after", number_into(o.faults.push.drop_after, "--ws-drop-after", 1, INT64_MAX)},
        {"--ws-stall-after", number_into(o.faults.push.stall_after, "--ws-stall-after", 1, INT64_MAX)},
        {"--ws-stall-ms", number_into(o.faults.push.stall_ms, "--ws-stall-ms", 0, 3600000)},
        {"--ws-garbage-every", number_into(o.faults.push.garbage_every, "--ws-garbage-every", 1, INT64_MAX)},
        {"--scenario",
         [&](const std::string& v) -> std::expected<void, std::string> {
             o.scenario_path = v;
             return {};
         }},
        {"--log",
         [&](const std::string& v) -> std::expected<void, std::string> {
             o.log_path = v;
             return {};
         }},
        {"--tls-cert",
         [&](const std::string& v) -> std::expected<void, std::string> {
             o.tls_cert = v;
             return {};
         }},
        {"--tls-key",
         [&](const std::string& v) -> std::expected<void, std::string> {
             o.tls_key = v;
             return {};
         }},
        {"--base-path",
         [&](const std::string& v) -> std::expected<void, std::string> {
             if (v.empty() || v.front() != '/' || v.back() == '/' || v.find_first_of("?#") != std::string::npos) {
                 return std::unexpected("--base-path takes a path such as /trade (leading /, no trailing /)");
             }
             o.base_path = v;
             return {};
         }},
        {"--http-status",
         [&](const std::string& v) -> std::expected<void, std::string> {
             auto f = parse_status_fault(v);
             if (!f) return std::unexpected("--http-status: " + f.error());
             o.faults.http.push_back(std::move(*f));
             return {};
         }},
        {"--http-delay",
         [&](const std::string& v) -> std::expected<void, std::string> {
             auto f = parse_delay_fault(v);
             if (!f) return std::unexpected("--http-delay: " + f.error());
             o.faults.http.push_back(std::move(*f));
             return {};
         }},
    };
    bool no_gzip = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        if (name == "--help" || name == "-h") {
            o.help = true;
            return o;
        }
        if (name == "--no-gzip") {
            no_gzip = true;
            continue;
        }
        if (name == "--strict-headers") {
            o.strict_headers = true;
            continue;
        }
        std::optional<std::string> value;
        if (const auto eq = name.find('='); eq != std::string::npos && name.starts_with("--")) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const auto it = setters.find(name);
        if (it == setters.end()) return std::unexpected("unknown option " + name);
        if (!value) {
            if (i + 1 >= args.size()) return std::unexpected(name + " needs a value");
            value = args[++i];
        }
        if (auto r = it->second(*value); !r) return std::unexpected(r.error());
    }
    o.port = static_cast<std::uint16_t>(port);
    if (control_port >= 0) o.control_port = static_cast<std::uint16_t>(control_port);
    o.seed = static_cast<std::uint64_t>(seed);
    if (tick >= 0) o.tick_ms = tick;
    o.gzip_min_bytes = no_gzip ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(gzip_min));
    if (o.tls_cert.empty() != o.tls_key.empty()) return std::unexpected("--tls-cert and --tls-key go together");
    return o;
}

}  // namespace ambrel::dxsim
