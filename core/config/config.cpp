/*
 * Turns TOML text into a checked Config and back, and stores it on disk. Config::parse builds a
 * document tree, hands each top-level section to its own read function, and these fetch members
 * through the opt_ and req_ helpers. A violation anywhere in the schema is thrown as a
 * SchemaError, which parse catches and returns as the error text, so a caller gets a whole Config
 * or one message. Config::to_toml writes what the readers accept, except the broker's username and
 * password, which it leaves out. Config::save serializes first and only then replaces the file
 * through a temporary one.
 */
#include "core/config/config.hpp"

#include <toml++/toml.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>

#include "core/util/json_writer.hpp"
#include "core/util/secret.hpp"

namespace ambrel {

namespace fs = std::filesystem;

std::string_view broker_type_name(BrokerType type) { return type == BrokerType::Ibkr ? "ibkr" : "dxtrade"; }

namespace {
// Both directions use this table: read_tui looks a name up and bell_name goes from value to name,
// so what is saved can be read again. The error text in read_tui lists the names by hand and has
// to follow a change here.
constexpr std::pair<std::string_view, BellSetting> kBellNames[] = {{"fills", BellSetting::Fills},
                                                                   {"problems", BellSetting::Problems},
                                                                   {"all", BellSetting::All},
                                                                   {"off", BellSetting::Off}};
}  // namespace

std::string_view bell_name(BellSetting bell) {
    for (const auto& [name, value] : kBellNames) {
        if (value == bell) return name;
    }
    // Reached only for a value that is not in the table; the text is still a name read_tui
    // accepts.
    return "problems";
}

// Once saved, these bindings are ordinary [[hotkeys]] entries and go through check_hotkey at the
// next read, so a new default has to satisfy its rules too, such as a Shift with an upper-case
// letter.
std::vector<HotkeyBinding> default_hotkeys() {
    return {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
}

// Splits off the words before each '+' as modifiers and takes what remains as the key.
// "Ctrl+Shift+Up" sets ctrl, then shift, and leaves "Up". Names are case-sensitive. An empty text,
// or one that ends in '+', leaves an empty remainder and gives nullopt, so '+' itself cannot be
// named as a key.
std::optional<HotkeyKey> parse_hotkey_key(std::string_view text) {
    HotkeyKey key;
    std::string_view rest = text;
    for (auto plus = rest.find('+'); plus != std::string_view::npos; plus = rest.find('+')) {
        const std::string_view word = rest.substr(0, plus);
        // Or-ing into the flag makes the order of modifiers irrelevant and a repeated one
        // harmless.
        key.shift |= word == "Shift";
        key.alt |= word == "Alt";
        key.ctrl |= word == "Ctrl";
        rest.remove_prefix(plus + 1);
    }
    static constexpr std::string_view kNames[] = {"Enter", "Esc",  "Tab",   "Backspace", "Up",
                                                  "Down",  "Left", "Right", "Space"};
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // the comparison as ASCII.
    const bool ascii_char = rest.size() == 1 && static_cast<unsigned char>(rest[0]) < 0x80;
    if (!ascii_char && std::find(std::begin(kNames), std::end(kNames), rest) == std::end(kNames)) return std::nullopt;
    key.name = rest;
    return key;
}

// Tells whether the dashboard takes the key before a binding could see it. The four named keys are
// taken with any modifiers, Ctrl+c and Ctrl+z as control keys, and a command letter only without
// Ctrl and Alt, so the same letter with Alt stays free for a binding. Shift is not looked at,
// because an upper-case letter is a character of its own in kCommandLetters.
bool is_command_owned(const HotkeyKey& key) {
    if (key.name == "Up" || key.name == "Down" || key.name == "Tab" || key.name == "Esc") return true;
    if (key.name.size() != 1) return false;
    if ((key.name == "c" || key.name == "z") && key.ctrl) return true;
    return !key.ctrl && !key.alt && kCommandLetters.find(key.name[0]) != std::string_view::npos;
}

// Gives the message for a value that cannot serve as a limit, or nullopt when it can. The key
// comes without its "risk." prefix, which is added in the message; a prefixed key would miss the
// two special cases below.
std::optional<std::string> risk_value_problem(std::string_view key, double value) {
    // The finite test is needed for NaN, which compares false with everything and would slip past
    // `value <= 0`.
    if (!std::isfinite(value) || value <= 0) {
        return fmt::format("invalid value for `risk.{}`: {}, expected a positive number", key, value);
    }
    // The bound itself is allowed: 100 passes, 100.5 is refused.
    if (key == "price_band_percent" && value > 100) {
        return fmt::format("invalid value for `risk.{}`: {}, expected at most 100", key, value);
    }
    // Doubles hold every whole number up to 2^53, about 9.007e15, so a value within 1e15 converts
    // to an integer without loss.
    if (key == "duplicate_window_ms" && (value != std::floor(value) || value > 1e15)) {
        return fmt::format("invalid value for `risk.{}`: {}, expected whole milliseconds", key, value);
    }
    return std::nullopt;
}

Result<std::string> default_config_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::unexpected(Error::config("Cannot determine home directory"));
    return (fs::path(home) / ".config" / "ambrel" / "config.toml").string();
}

namespace {

// Schema reading. Every violation fails the whole file with one message naming the key.
struct SchemaError {
    // The complete text for the user, position included; Config::parse returns it unchanged.
    std::string message;
};

std::string where(const toml::node& node) {
    const auto& src = node.source();
    if (src.begin.line == 0) return {};
    return fmt::format(" (line {}, column {})", src.begin.line, src.begin.column);
}

// The names carry their article because they are placed straight after "found" in the message of
// wrong_type.
std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a float";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::date:
            return "a date";
        case toml::node_type::time:
            return "a time";
        case toml::node_type::date_time:
            return "a date-time";
        default:
            return "nothing";
    }
}

// Being noreturn lets the opt_ helpers end with this call and need no return value after it.
[[noreturn]] void wrong_type(const toml::node& node, std::string_view key, std::string_view expected) {
    throw SchemaError{
        fmt::format("invalid type for `{}`: expected {}, found {}{}", key, expected, type_name(node), where(node))};
}

// A key the schema does not name is most often a typo (`base_ulr`) whose setting would
// otherwise be silently lost.
void check_known(const toml::table& t, std::string_view prefix, std::initializer_list<std::string_view> known) {
    // Stops at the first unknown name. With prefix "broker." the name `base_ulr` is reported as
    // `broker.base_ulr`; the root table passes an empty prefix. A member added to a section must
    // also be added to that section's list, or files that use it are refused.
    for (const auto& [k, v] : t) {
        const std::string_view name = k.str();
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        // The key's own position is preferred, since a value may start on a later line when it is
        // a table.
        const auto& src = k.source().begin.line != 0 ? k.source() : v.source();
        const std::string line = src.begin.line != 0 ? fmt::format(" (line {})", src.begin.line) : "";
        throw SchemaError{fmt::format("unknown key `{}{}`{}", prefix, name, line)};
    }
}

// A string that names one of two variants: "unknown variant `x` for `key`, expected `a` or `b`".
template <class E>
E variant_of(const toml::node& n, std::string_view key, std::pair<std::string_view, E> first,
             std::pair<std::string_view, E> second) {
    const auto* s = n.as_string();
    if (s == nullptr) wrong_type(n, key, "a string");
    if (s->get() == first.first) return first.second;
    if (s->get() == second.first) return second.second;
    throw SchemaError{fmt::format("unknown variant `{}` for `{}`, expected `{}` or `{}`{}", s->get(), key, first.first,
                                  second.first, where(n))};
}

[[noreturn]] void missing(std::string_view key) { throw SchemaError{fmt::format("missing field `{}`", key)}; }

// The helpers from here on share one contract: `name` is looked up in the table, `key` is the
// dotted path shown in messages. An absent member gives nullopt and leaves the default to the
// caller, while a member of the wrong type throws, so a mistake is not taken for absence.
std::optional<std::string> opt_string(const toml::table& t, std::string_view name, std::string_view key) {
    const toml::node* n = t.get(name);
    if (n == nullptr) return std::nullopt;
    if (const auto* s = n->as_string()) return s->get();
    wrong_type(*n, key, "a string");
}

// Only absence counts as missing; an empty string is returned like any other.
std::string req_string(const toml::table& t, std::string_view name, std::string_view key) {
    auto v = opt_string(t, name, key);
    if (!v) missing(key);
    return *v;
}

// Strict about the type: 5.0 is a float to TOML and is refused here.
std::optional<std::int64_t> opt_integer(const toml::table& t, std::string_view name, std::string_view key) {
    const toml::node* n = t.get(name);
    if (n == nullptr) return std::nullopt;
    if (const auto* i = n->as_integer()) return i->get();
    wrong_type(*n, key, "an integer");
}

// A double member also takes a TOML integer (quantity = 1 means 1.0).
std::optional<double> opt_double(const toml::table& t, std::string_view name, std::string_view key) {
    const toml::node* n = t.get(name);
    if (n == nullptr) return std::nullopt;
    if (const auto* f = n->as_floating_point()) return f->get();
    if (const auto* i = n->as_integer()) return static_cast<double>(i->get());
    wrong_type(*n, key, "a number");
}

std::optional<bool> opt_bool(const toml::table& t, std::string_view name, std::string_view key) {
    const toml::node* n = t.get(name);
    if (n == nullptr) return std::nullopt;
    if (const auto* b = n->as_boolean()) return b->get();
    wrong_type(*n, key, "a boolean");
}

// Takes no separate key, because it is used for top-level sections, where the name is already the
// full path. The pointer refers into the parsed document and is valid only as long as that is.
const toml::table* opt_table(const toml::table& t, std::string_view name) {
    const toml::node* n = t.get(name);
    if (n == nullptr) return nullptr;
    if (const auto* tbl = n->as_table()) return tbl;
    wrong_type(*n, name, "a table");
}

BrokerConfig read_broker(const toml::table& t) {
    check_known(t, "broker.", {"broker_type", "base_url", "gateway_address", "client_id", "username", "password"});
    BrokerConfig b;
    if (const toml::node* n = t.get("broker_type")) {
        b.broker_type = variant_of<BrokerType>(*n, "broker.broker_type", {"dxtrade", BrokerType::DxTrade},
                                               {"ibkr", BrokerType::Ibkr});
    }
    // Required whatever broker_type says, so an ibkr file needs a base_url as well.
    b.base_url = req_string(t, "base_url", "broker.base_url");
    b.gateway_address = opt_string(t, "gateway_address", "broker.gateway_address");
    if (auto id = opt_integer(t, "client_id", "broker.client_id")) {
        // TOML integers have 64 bits. Without the test 4294967297 would be narrowed to client id
        // 1; it is refused instead.
        if (*id < std::numeric_limits<std::int32_t>::min() || *id > std::numeric_limits<std::int32_t>::max()) {
            throw SchemaError{fmt::format("invalid value for `broker.client_id`: {} is outside the 32-bit range{}", *id,
                                          where(*t.get("client_id")))};
        }
        b.client_id = static_cast<std::int32_t>(*id);
    }
    b.username = opt_string(t, "username", "broker.username");
    b.password = opt_string(t, "password", "broker.password");
    return b;
}

AccountConfig read_account(const toml::table& t) {
    check_known(t, "account.", {"id", "allow_live"});
    AccountConfig a;
    a.id = opt_string(t, "id", "account.id");
    // Live trading has to be asked for: an absent member means false.
    a.allow_live = opt_bool(t, "allow_live", "account.allow_live").value_or(false);
    return a;
}

IbkrConfig read_ibkr(const toml::table& t) {
    check_known(t, "ibkr.", {"market_data"});
    IbkrConfig c;
    if (auto type = opt_integer(t, "market_data", "ibkr.market_data")) {
        if (*type != 1 && *type != 3) {
            throw SchemaError{
                fmt::format("invalid value for `ibkr.market_data`: {}, expected 1 (live) or 3 (delayed){}", *type,
                            where(*t.get("market_data")))};
        }
        c.market_data = static_cast<int>(*type);
    }
    return c;
}

TuiConfig read_tui(const toml::table& t) {
    check_known(t, "tui.", {"refresh_ms", "debug_log", "glyphs", "bell"});
    TuiConfig c;
    if (auto ms = opt_integer(t, "refresh_ms", "tui.refresh_ms")) {
        // Below the floor the loop redraws without pause and keeps a core busy.
        if (*ms < static_cast<std::int64_t>(kMinRefreshMs)) {
            throw SchemaError{fmt::format("invalid value for `tui.refresh_ms`: {}, expected at least {}{}", *ms,
                                          kMinRefreshMs, where(*t.get("refresh_ms")))};
        }
        c.refresh_ms = static_cast<std::uint64_t>(*ms);
    }
    c.debug_log = opt_string(t, "debug_log", "tui.debug_log");
    if (const toml::node* n = t.get("glyphs")) {
        c.glyphs = variant_of<GlyphsSetting>(*n, "tui.glyphs", {"console", GlyphsSetting::Console},
                                             {"unicode", GlyphsSetting::Unicode});
    }
    if (const toml::node* n = t.get("bell")) {
        const auto* text = n->as_string();
        if (text == nullptr) wrong_type(*n, "tui.bell", "a string");
        const auto found = std::find_if(std::begin(kBellNames), std::end(kBellNames),
                                        [&](const auto& b) { return b.first == text->get(); });
        if (found == std::end(kBellNames)) {
            throw SchemaError{
                fmt::format("unknown variant `{}` for `tui.bell`, expected `fills`, `problems`, `all` "
                            "or `off`{}",
                            text->get(), where(*n))};
        }
        c.bell = found->second;
    }
    return c;
}

RiskConfig read_risk(const toml::table& t) {
    check_known(t, "risk.",
                {"max_order_quantity", "max_order_notional", "price_band_percent", "duplicate_window_ms",
                 "daily_loss_limit", "start_disarmed", "disarm_on_reconnect"});
    // A limit that reads but cannot work (zero, negative, a band above 100 %) would pass every
    // order or none: the file is refused instead, naming the key.
    auto limit = [&](std::string_view name) {
        // Two forms of the name are in use: the dotted one for type errors from opt_double, the
        // bare one for risk_value_problem, which adds the prefix itself.
        const std::string key = fmt::format("risk.{}", name);
        std::optional<double> v = opt_double(t, name, key);
        if (v) {
            if (auto problem = risk_value_problem(name, *v)) throw SchemaError{*problem + where(*t.get(name))};
        }
        return v;
    };
    RiskConfig r;
    r.max_order_quantity = limit("max_order_quantity");
    r.max_order_notional = limit("max_order_notional");
    r.price_band_percent = limit("price_band_percent");
    // The limit helper reads through opt_double, which takes floats too, so 500.0 would be
    // accepted as a window. The type is therefore settled before it is called.
    if (const toml::node* n = t.get("duplicate_window_ms"); n != nullptr && n->as_integer() == nullptr) {
        wrong_type(*n, "risk.duplicate_window_ms", "an integer");
    }
    // The helper has already refused negative, fractional and oversized values, which is what
    // makes this cast exact: 500 becomes 500.0 and then 500 again.
    if (auto ms = limit("duplicate_window_ms")) r.duplicate_window_ms = static_cast<std::uint64_t>(*ms);
    r.daily_loss_limit = limit("daily_loss_limit");
    r.start_disarmed = opt_bool(t, "start_disarmed", "risk.start_disarmed").value_or(false);
    // The two switches have opposite defaults: a [risk] section that names neither starts armed
    // and disarms on a reconnect.
    r.disarm_on_reconnect = opt_bool(t, "disarm_on_reconnect", "risk.disarm_on_reconnect").value_or(true);
    return r;
}

// A binding that could send a wrong order, or that could never fire, is refused rather than
// left to surprise the trader at the first key press.
void check_hotkey(const HotkeyBinding& h, const toml::table& t) {
    // The table `t` is needed only for positions. An optional that holds a value came from a
    // member of that table, so the t.get calls in these messages find their node.
    if (h.quantity && !(std::isfinite(*h.quantity) && *h.quantity > 0)) {
        throw SchemaError{fmt::format("invalid hotkey `{}`: quantity {} is not a positive finite number{}", h.key,
                                      *h.quantity, where(*t.get("quantity")))};
    }
    // Unlike the quantity, an offset may be zero or negative; just NaN and the infinities are
    // refused.
    if (h.price_offset && !std::isfinite(*h.price_offset)) {
        throw SchemaError{fmt::format("invalid hotkey `{}`: price_offset {} is not a finite number{}", h.key,
                                      *h.price_offset, where(*t.get("price_offset")))};
    }
    const auto key = parse_hotkey_key(h.key);
    if (!key) {
        throw SchemaError{fmt::format("invalid hotkey `{}`: no key has that name{}", h.key, where(*t.get("key")))};
    }
    // Terminals send an upper-case letter with Shift and a Ctrl letter in lower case.
    const bool upper = key->name.size() == 1 && key->name[0] >= 'A' && key->name[0] <= 'Z';
    // So "Shift+C" is accepted, while "C" and "Ctrl+C" are refused here. "Ctrl+c" gets past both
    // case tests and is refused below as a command key.
    if (upper && key->ctrl) {
        throw SchemaError{fmt::format("invalid hotkey `{}`: Ctrl letters arrive in lower case and it never fires{}",
                                      h.key, where(*t.get("key")))};
    }
    if (upper && !key->shift) {
        throw SchemaError{fmt::format("invalid hotkey `{}`: an upper-case letter comes with Shift and it never fires{}",
                                      h.key, where(*t.get("key")))};
    }
    if (is_command_owned(*key)) {
        throw SchemaError{fmt::format("invalid hotkey `{}`: the key belongs to a dashboard command and never fires{}",
                                      h.key, where(*t.get("key")))};
    }
}

// The result replaces the whole list rather than adding to it, so `hotkeys = []` leaves no binding
// at all. One bad entry refuses the file.
std::vector<HotkeyBinding> read_hotkeys(const toml::node& n) {
    const auto* arr = n.as_array();
    if (arr == nullptr) wrong_type(n, "hotkeys", "an array of tables");
    std::vector<HotkeyBinding> out;
    for (const toml::node& item : *arr) {
        const auto* t = item.as_table();
        if (t == nullptr) wrong_type(item, "hotkeys", "an array of tables");
        check_known(*t, "hotkeys.", {"key", "action", "quantity", "price_offset"});
        HotkeyBinding h;
        h.key = req_string(*t, "key", "hotkeys.key");
        h.action = req_string(*t, "action", "hotkeys.action");
        h.quantity = opt_double(*t, "quantity", "hotkeys.quantity");
        h.price_offset = opt_double(*t, "price_offset", "hotkeys.price_offset");
        check_hotkey(h, *t);
        out.push_back(std::move(h));
    }
    return out;
}

// TOML basic string with the escapes the format requires.
std::string quote(std::string_view s) {
    std::string out = "\"";
    // Unsigned, so that the bytes of a UTF-8 character are 0x80 and above and are copied through
    // unchanged. As signed chars they would be negative and be taken for control characters below.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// The shortest text that reads back as the same double, with the fraction or exponent TOML
// needs to read it as a float ("inf" and "-inf" as they are); TOML's NaN carries no sign.
std::string toml_double(double v) { return std::isnan(v) ? "nan" : format_double(v); }

}  // namespace

namespace {

// The parsed document's copies of the credentials are wiped when it goes; the Config keeps
// the only ones left.
class CredentialNodesWiper {
public:
    explicit CredentialNodesWiper(toml::table& root) : m_root(root) {}
    // Runs on every way out of Config::parse, a schema error included. A missing broker section,
    // or a credential that is not a string, is passed over.
    ~CredentialNodesWiper() {
        auto* broker = m_root.get_as<toml::table>("broker");
        if (broker == nullptr) return;
        for (const char* name : {"username", "password"}) {
            if (auto* s = broker->get_as<std::string>(name)) wipe(s->get());
        }
    }
    CredentialNodesWiper(const CredentialNodesWiper&) = delete;
    CredentialNodesWiper& operator=(const CredentialNodesWiper&) = delete;

private:
    toml::table& m_root;
};

}  // namespace

std::expected<Config, std::string> Config::parse(std::string_view toml_text) {
    toml::table root;
    // Declared after root and so destroyed before it, while the nodes still exist. It holds a
    // reference, so it sees the document that is assigned to root afterwards.
    CredentialNodesWiper wiper(root);
    try {
        root = toml::parse(toml_text);
    } catch (const toml::parse_error& e) {
        const auto& b = e.source().begin;
        return std::unexpected(fmt::format("{} (line {}, column {})", e.description(), b.line, b.column));
    }
    try {
        Config c;
        // Comes before the test for a missing broker, so that a misspelt [brokr] is reported as an
        // unknown key with its line instead of as a missing section.
        check_known(root, "", {"broker", "account", "tui", "ibkr", "hotkeys", "theme", "risk"});
        const toml::table* broker = opt_table(root, "broker");
        if (broker == nullptr) missing("broker");
        c.broker = read_broker(*broker);
        if (const toml::table* a = opt_table(root, "account")) c.account = read_account(*a);
        if (const toml::table* t = opt_table(root, "tui")) c.tui = read_tui(*t);
        if (const toml::table* i = opt_table(root, "ibkr")) c.ibkr = read_ibkr(*i);
        // Without the key, c.hotkeys keeps what Config starts with, which is different from an
        // empty list in the file.
        if (const toml::node* h = root.get("hotkeys")) c.hotkeys = read_hotkeys(*h);
        c.theme = opt_string(root, "theme", "theme");
        if (const toml::table* r = opt_table(root, "risk")) c.risk = read_risk(*r);
        return c;
    } catch (const SchemaError& e) {
        return std::unexpected(e.message);
    }
}

std::expected<std::string, std::string> Config::to_toml() const {
    // TOML integers are signed 64-bit, while refresh_ms is unsigned and can hold twice as much.
    if (tui.refresh_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(fmt::format("tui.refresh_ms = {} is out of range for a TOML integer", tui.refresh_ms));
    }
    std::string out;
    // Top-level plain keys must stand before the first table header.
    if (theme) out += fmt::format("theme = {}\n", quote(*theme));
    // An empty list has to be spelled out, because parse treats a missing key as "keep the
    // defaults". It never meets the [[hotkeys]] tables written at the end, which TOML would not
    // allow beside it.
    if (hotkeys.empty()) out += "hotkeys = []\n";
    if (!out.empty()) out += '\n';

    out += "[broker]\n";
    out += fmt::format("broker_type = {}\n", quote(broker_type_name(broker.broker_type)));
    out += fmt::format("base_url = {}\n", quote(broker.base_url));
    if (broker.gateway_address) out += fmt::format("gateway_address = {}\n", quote(*broker.gateway_address));
    if (broker.client_id) out += fmt::format("client_id = {}\n", *broker.client_id);

    out += "\n[account]\n";
    if (account.id) out += fmt::format("id = {}\n", quote(*account.id));
    out += fmt::format("allow_live = {}\n", account.allow_live);

    out += "\n[tui]\n";
    out += fmt::format("refresh_ms = {}\n", tui.refresh_ms);
    if (tui.debug_log) out += fmt::format("debug_log = {}\n", quote(*tui.debug_log));
    if (tui.glyphs)
        out += fmt::format("glyphs = {}\n", quote(*tui.glyphs == GlyphsSetting::Console ? "console" : "unicode"));
    // Leaving `problems` out relies on TuiConfig starting with that value; if its default changes,
    // this condition has to change too.
    if (tui.bell != BellSetting::Problems) out += fmt::format("bell = {}\n", quote(std::string(bell_name(tui.bell))));

    // Written only when it says something other than the default.
    if (ibkr != IbkrConfig{}) out += fmt::format("\n[ibkr]\nmarket_data = {}\n", ibkr.market_data);

    if (risk) {
        out += "\n[risk]\n";
        auto limit = [&](const char* name, const std::optional<double>& v) {
            if (v) out += fmt::format("{} = {}\n", name, toml_double(*v));
        };
        limit("max_order_quantity", risk->max_order_quantity);
        limit("max_order_notional", risk->max_order_notional);
        limit("price_band_percent", risk->price_band_percent);
        // Written as an integer and not through the helper: toml_double would give 500 a fraction,
        // and read_risk refuses a float for this member.
        if (risk->duplicate_window_ms) out += fmt::format("duplicate_window_ms = {}\n", *risk->duplicate_window_ms);
        limit("daily_loss_limit", risk->daily_loss_limit);
        out += fmt::format("start_disarmed = {}\n", risk->start_disarmed);
        out += fmt::format("disarm_on_reconnect = {}\n", risk->disarm_on_reconnect);
    }

    for (const auto& h : hotkeys) {
        out += "\n[[hotkeys]]\n";
        out += fmt::format("key = {}\n", quote(h.key));
        out += fmt::format("action = {}\n", quote(h.action));
        if (h.quantity) out += fmt::format("quantity = {}\n", toml_double(*h.quantity));
        if (h.price_offset) out += fmt::format("price_offset = {}\n", toml_double(*h.price_offset));
    }
    return out;
}

// An empty path counts as none and selects the default location. Missing parent directories are
// created.
Status Config::save(const Config& config, const std::optional<std::string>& path) {
    std::string target;
    if (path && !path->empty()) {
        target = *path;
    } else {
        auto def = default_config_path();
        if (!def) return std::unexpected(def.error());
        target = *def;
    }

    const fs::path p(target);
    // A bare file name has no parent, and creating a directory with an empty name would fail.
    if (p.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(p.parent_path(), ec);
        if (ec) {
            return std::unexpected(Error::config(
                fmt::format("Failed to create config directory {}: {}", p.parent_path().string(), ec.message())));
        }
    }

    // Done before any file is opened, so a config that cannot be serialized leaves the existing
    // one untouched.
    auto text = config.to_toml();
    if (!text) return std::unexpected(Error::config(fmt::format("Failed to serialize config: {}", text.error())));

    // Write a sibling file and rename it over the target, so that a crash or a full disk
    // never leaves a half-written configuration. A link is followed to the file it names.
    std::error_code ec;
    fs::path real = fs::is_symlink(p, ec) ? fs::canonical(p, ec) : p;
    // Also the case of a link whose target is missing: canonical fails, and the rename then
    // replaces the link itself.
    if (ec) real = p;
    // In the same directory as the target, because rename cannot move a file across file systems.
    const fs::path tmp = real.string() + ".tmp";
    // The error number is passed by value, since std::remove may overwrite errno before the
    // message is built.
    auto fail = [&](int err) {
        std::remove(tmp.c_str());
        return std::unexpected(Error::config(fmt::format("Failed to write {}: {}", target, std::strerror(err))));
    };
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) return fail(errno);
    const bool wrote = std::fwrite(text->data(), 1, text->size(), f) == text->size();
    // From here the first error is kept and later steps still run, so the file is closed in every
    // case. A full disk may show up only at the flush, the sync or the close, which is why each is
    // tested.
    int err = wrote ? 0 : errno;
    if (std::fflush(f) != 0 && err == 0) err = errno;
    // The data has to reach the disk before the rename; otherwise a power loss could leave the new
    // name on an empty file.
    if (::fsync(::fileno(f)) != 0 && err == 0) err = errno;
    if (std::fclose(f) != 0 && err == 0) err = errno;
    // A short write need not set errno; without a substitute it would count as success.
    if (!wrote && err == 0) err = EIO;
    if (err != 0) return fail(err);
    // Keep the permissions of the file being replaced.
    fs::perms old = fs::status(real, ec).permissions();
    // At the first save there is no old file, status reports an error, and the new file keeps the
    // mode it was created with.
    if (!ec) fs::permissions(tmp, old, ec);
    if (std::rename(tmp.c_str(), real.c_str()) != 0) return fail(errno);
    return {};
}

}  // namespace ambrel
