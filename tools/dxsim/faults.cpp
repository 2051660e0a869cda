/*
 * Turns fault descriptions, given as short text or as JSON, into HttpFault and FaultPlan values,
 * and picks the fault that hits a request. The two text parsers share split_spec and differ in the
 * range they allow and the field they fill. parse_fault_plan_json and fault_plan_json are
 * counterparts, so a plan that was written out can be read back in. A parser that fails returns an
 * error text and no partial result.
 */
#include "tools/dxsim/faults.hpp"

#include <charconv>

#include "tools/dxsim/json_read.hpp"
#include "tools/dxsim/json_writer.hpp"

namespace ambrel::dxsim {

namespace {

std::optional<std::int64_t> to_int(std::string_view text) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use, so the end test is what rejects
    // "503x". Empty text and numbers too large for 64 bits fail through ec.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

struct SpecParts {
    std::string path;
    std::int64_t value = 0;
    std::int64_t count = -1;
};

std::expected<SpecParts, std::string> split_spec(std::string_view fault_text) {
    // The last "=" splits the text, so the path may contain one: "/a=b=503*2" gives path "/a=b",
    // value 503 and count 2. Empty text has no "=" and is refused before front() is reached.
    const auto eq = fault_text.rfind('=');
    if (eq == std::string_view::npos || eq == 0 || fault_text.front() != '/') {
        return std::unexpected("expected PATH=VALUE[*COUNT] with PATH starting with /: " + std::string(fault_text));
    }
    SpecParts parts;
    parts.path = std::string(fault_text.substr(0, eq));
    std::string_view rest = fault_text.substr(eq + 1);
    const auto star = rest.find('*');
    const auto value = to_int(rest.substr(0, star));
    if (!value || *value < 0) return std::unexpected("bad value in " + std::string(fault_text));
    parts.value = *value;
    if (star != std::string_view::npos) {
        const auto count = to_int(rest.substr(star + 1));
        if (!count || *count < 1) return std::unexpected("bad count in " + std::string(fault_text));
        parts.count = *count;
    }
    return parts;
}

bool path_matches(std::string_view pattern, std::string_view path) {
    if (!pattern.empty() && pattern.back() == '*') {
        pattern.remove_suffix(1);
        return path.starts_with(pattern);
    }
    return pattern == path;
}

}  // namespace

std::optional<HttpFault> FaultPlan::take(std::string_view path) {
    // The first matching entry wins, so an exact path listed after a prefix that covers it waits
    // until that prefix is used up.
    for (auto it = http.begin(); it != http.end(); ++it) {
        if (!path_matches(it->path, path)) continue;
        // Copied because the next line may erase the entry. The copy holds the count from before
        // this hit.
        HttpFault hit = *it;
        // A count of 2 drops to 1 and stays; the next hit takes it to 0 and removes the entry.
        // With -1 the first test fails, so the entry is neither counted down nor removed.
        if (it->remaining > 0 && --it->remaining == 0) http.erase(it);
        return hit;
    }
    return std::nullopt;
}

std::expected<HttpFault, std::string> parse_status_fault(std::string_view fault_text) {
    const auto parts = split_spec(fault_text);
    if (!parts) return std::unexpected(parts.error());
    // Checked while the value is still 64 bits wide, so the cast to int below cannot change it.
    if (parts->value < 100 || parts->value > 599)
        return std::unexpected("status must be 100 to 599: " + std::string(fault_text));
    return HttpFault{parts->path, static_cast<int>(parts->value), 0, parts->count};
}

std::expected<HttpFault, std::string> parse_delay_fault(std::string_view fault_text) {
    const auto parts = split_spec(fault_text);
    if (!parts) return std::unexpected(parts.error());
    // The upper limit is ten minutes; split_spec has already refused negative values.
    if (parts->value > 600000) return std::unexpected("delay must be at most 600000 ms: " + std::string(fault_text));
    return HttpFault{parts->path, 0, parts->value, parts->count};
}

std::expected<FaultPlan, std::string> parse_fault_plan_json(std::string_view text) {
    // Has to outlive every element read below, since they point into the document it holds.
    json::Reader reader;
    const auto root = reader.parse(text);
    if (!root) return std::unexpected(root.error());
    simdjson::dom::object top;
    if (root->get(top) != simdjson::SUCCESS) return std::unexpected("the fault plan must be an object");
    FaultPlan plan;
    const auto push = json::object(top, "push");
    if (!push) return std::unexpected(push.error());
    if (*push) {
        // Pairs each JSON key with the field it fills, so a new push setting needs one more entry
        // here and a member in fault_plan_json.
        const std::pair<const char*, std::int64_t*> fields[] = {
            {"closeAfter", &plan.push.close_after},     {"dropAfter", &plan.push.drop_after},
            {"stallAfter", &plan.push.stall_after},     {"stallMs", &plan.push.stall_ms},
            {"garbageEvery", &plan.push.garbage_every},
        };
        for (const auto& [key, target] : fields) {
            const auto v = json::integer(**push, key);
            if (!v) return std::unexpected(v.error());
            if (*v && **v < 0) return std::unexpected(std::string(key) + " must not be negative");
            // A missing or null key keeps the default of 0, which leaves that fault off.
            if (*v) *target = **v;
        }
    }
    const auto http = json::array(top, "http");
    if (!http) return std::unexpected(http.error());
    if (*http) {
        for (const simdjson::dom::element item : **http) {
            simdjson::dom::object o;
            if (item.get(o) != simdjson::SUCCESS) return std::unexpected("http faults must be objects");
            const auto path = json::text(o, "path");
            const auto status = json::integer(o, "status");
            const auto delay = json::integer(o, "delayMs");
            const auto count = json::integer(o, "count");
            // Wrong types are dealt with first, because the code below looks inside all four
            // results. If several are wrong, the first in the order path, status, delayMs, count
            // is reported.
            if (!path || !status || !delay || !count) {
                return std::unexpected(!path     ? path.error()
                                       : !status ? status.error()
                                       : !delay  ? delay.error()
                                                 : count.error());
            }
            if (!*path || !(*path)->starts_with("/"))
                return std::unexpected("an http fault needs a path starting with /");
            HttpFault f;
            f.path = **path;
            f.status = static_cast<int>(status->value_or(0));
            f.delay_ms = delay->value_or(0);
            f.remaining = count->value_or(-1);
            if (f.status != 0 && (f.status < 100 || f.status > 599))
                return std::unexpected("status must be 100 to 599");
            if (f.delay_ms < 0 || f.delay_ms > 600000) return std::unexpected("delayMs must be 0 to 600000");
            // -1 is let through, as fault_plan_json writes it for a fault without a limit.
            if (f.remaining == 0 || f.remaining < -1) return std::unexpected("count must be at least 1");
            plan.http.push_back(std::move(f));
        }
    }
    return plan;
}

std::string fault_plan_json(const FaultPlan& plan) {
    JsonWriter w;
    w.begin_object().key("push").begin_object();
    w.member("closeAfter", plan.push.close_after)
        .member("dropAfter", plan.push.drop_after)
        .member("stallAfter", plan.push.stall_after)
        .member("stallMs", plan.push.stall_ms)
        .member("garbageEvery", plan.push.garbage_every)
        .end_object();
    w.key("http").begin_array();
    for (const auto& f : plan.http) {
        w.begin_object().member("path", f.path).member("status", f.status).member("delayMs", f.delay_ms);
        // Writes what is left, not what was set: a count of 3 shows as 2 after one hit.
        w.member("count", f.remaining).end_object();
    }
    w.end_array().end_object();
    return w.take();
}

}  // namespace ambrel::dxsim
