#include <algorithm>
#include <cctype>
#include <charconv>

#include "tools/dxsim/json_writer.hpp"
#include "tools/dxsim/platform.hpp"
#include "tools/dxsim/wire.hpp"

namespace ambrel::dxsim {

namespace {

constexpr std::size_t kMaxSuggestions = 20;
constexpr std::size_t kMaxSubscribedSymbols = 500;

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

HttpResponse empty_object() {
    HttpResponse r;
    r.body = "{}";
    return r;
}

}  // namespace

HttpResponse Platform::suggest(const HttpRequest& request, Caller&, std::int64_t) {
    const auto text = query_value(request.query, "text");
    if (!text) return error_response(400, "BAD_REQUEST", "text is required");
    const std::string needle = lower(*text);
    // Symbols that start with the text come first, then descriptions that contain it.
    std::vector<const sim::InstrumentSpec*> found;
    if (!needle.empty()) {
        for (const auto& i : m_engine.instruments()) {
            if (lower(i.symbol).starts_with(needle)) found.push_back(&i);
        }
        for (const auto& i : m_engine.instruments()) {
            if (std::find(found.begin(), found.end(), &i) == found.end() &&
                lower(i.description).find(needle) != std::string::npos) {
                found.push_back(&i);
            }
        }
    }
    if (found.size() > kMaxSuggestions) found.resize(kMaxSuggestions);
    JsonWriter w;
    w.begin_object().key("suggests").begin_array();
    for (const auto* i : found) {
        w.begin_object()
            .member("id", i->id)
            .member("name", i->symbol)
            .member("description", i->description)
            .member("type", i->type)
            .end_object();
    }
    w.end_array().end_object();
    HttpResponse r;
    r.body = w.take();
    return r;
}

HttpResponse Platform::instrument_info(const HttpRequest& request, Caller&, std::int64_t) {
    const auto symbol = query_value(request.query, "symbol");
    if (!symbol || symbol->empty()) return error_response(400, "BAD_REQUEST", "symbol is required");
    if (const auto offset = query_value(request.query, "timezoneOffset")) {
        int minutes = 0;
        const auto [end, ec] = std::from_chars(offset->data(), offset->data() + offset->size(), minutes);
        if (offset->empty() || ec != std::errc{} || end != offset->data() + offset->size()) {
            return error_response(400, "BAD_REQUEST", "timezoneOffset must be a whole number of minutes");
        }
    }
    if (const auto ex = query_value(request.query, "withExDividends"); ex && *ex != "true" && *ex != "false") {
        return error_response(400, "BAD_REQUEST", "withExDividends must be true or false");
    }
    const sim::InstrumentSpec* definition = m_engine.instrument(*symbol);
    if (definition == nullptr) return error_response(404, "NOT_FOUND", "Unknown instrument " + *symbol);
    HttpResponse r;
    r.body = wire::instrument(*definition);
    return r;
}

HttpResponse Platform::subscribe_instruments(const HttpRequest& request, Caller& caller, std::int64_t) {
    const auto root = m_json.parse(request.body);
    simdjson::dom::object body;
    if (!root || root->get(body) != simdjson::SUCCESS) {
        return error_response(400, "BAD_REQUEST", "The body must be a JSON object");
    }
    const auto symbols = json::texts(body, "instruments");
    if (!symbols) return error_response(400, "BAD_REQUEST", symbols.error());
    if (!*symbols) return error_response(400, "BAD_REQUEST", "instruments is required");
    std::vector<std::string> items;
    for (const auto& s : **symbols) {
        if (const sim::InstrumentSpec* definition = m_engine.instrument(s))
            items.push_back(wire::instrument(*definition));
    }
    if (!items.empty()) {
        send_to_tracking_id(caller.tracking_id, {wire::envelope("INSTRUMENTS", std::nullopt, wire::array(items))});
    }
    return empty_object();
}

HttpResponse Platform::subscribe_market_data(const HttpRequest& request, Caller& caller, std::int64_t) {
    const auto root = m_json.parse(request.body);
    simdjson::dom::object body;
    if (!root || root->get(body) != simdjson::SUCCESS) {
        return error_response(400, "BAD_REQUEST", "The body must be a JSON object");
    }
    const auto add = json::texts(body, "symbolsToAdd");
    const auto remove = json::texts(body, "symbolsToRemove");
    if (!add) return error_response(400, "BAD_REQUEST", add.error());
    if (!remove) return error_response(400, "BAD_REQUEST", remove.error());
    auto& subscribed = caller.session->market_data[caller.tracking_id];
    for (const auto& s : remove->value_or(std::vector<std::string>{})) subscribed.erase(s);
    std::set<std::string> added;
    for (const auto& s : add->value_or(std::vector<std::string>{})) {
        if (m_engine.instrument(s) == nullptr || subscribed.size() >= kMaxSubscribedSymbols) continue;
        if (subscribed.insert(s).second) added.insert(s);
    }
    // A new subscriber gets the current book and day summary at once, then every change.
    if (!added.empty()) send_to_tracking_id(caller.tracking_id, market_snapshot(added));
    return empty_object();
}

}  // namespace ambrel::dxsim
