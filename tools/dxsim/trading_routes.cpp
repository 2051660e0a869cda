/*
 * Answers HTTP requests about orders, positions and locates by checking their input, passing it to
 * m_engine and rendering the result as JSON. The usual path is to read the input, resolve the
 * account against the caller's session, call the engine, and turn its result or its RequestError
 * into an answer. Placing and previewing share parse_order, so both accept the same bodies. A
 * refusal travels as the error side of std::expected and is already a finished HttpResponse, so it
 * is returned unchanged. Order history differs: its orders go out through the tracking id, not in
 * the HTTP answer. Handlers dereference caller.session, so it must be set beforehand.
 */
#include <charconv>
#include <cmath>

#include "tools/dxsim/json_writer.hpp"
#include "tools/dxsim/platform.hpp"
#include "tools/dxsim/wire.hpp"

namespace ambrel::dxsim {

namespace {

// The std::unexpected wrapper converts to a std::expected of any value type, so functions with
// different results can return it directly. A handler that returns a plain HttpResponse has to
// unwrap it with .error() or call error_response itself.
std::unexpected<HttpResponse> bad_request(std::string text) {
    return std::unexpected(error_response(400, "BAD_REQUEST", text));
}

// Turns a refusal by the engine into an HTTP status and keeps the engine's message. A business
// rejection does not come through here, because Engine::place records it as a Rejected order and
// returns that order as a success.
HttpResponse engine_error(const sim::RequestError& e) {
    switch (e.code) {
        case sim::RequestErrorCode::Invalid:
            return error_response(400, "BAD_REQUEST", e.message);
        case sim::RequestErrorCode::NotFound:
            return error_response(404, "NOT_FOUND", e.message);
        case sim::RequestErrorCode::Conflict:
            return error_response(409, "CONFLICT", e.message);
        case sim::RequestErrorCode::LimitReached:
            return error_response(429, "LIMIT_REACHED", e.message);
    }
    // The switch has no default, so a compiler can warn when a new code is not handled. A value
    // outside the cases ends here as a 500.
    return error_response(500, "INTERNAL_ERROR", e.message);
}

// Accepts the text only if all of it is one number. For "12a" from_chars reads 12 but stops before
// the end, so the result is empty. Empty text, a leading plus sign and values beyond 64 bits are
// refused too, while "-5" is accepted.
std::optional<std::int64_t> to_int(std::string_view text) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Shared by placing an order and closing a position. It carries neither status nor reject reason,
// so a client cannot tell from this answer that the engine recorded the order as Rejected.
HttpResponse order_answer(const sim::Order& o) {
    JsonWriter w;
    w.begin_object()
        .member("orderId", o.id)
        .member("orderChainId", o.chain_id)
        .member("requestId", o.client_order_id)
        .end_object();
    HttpResponse r;
    r.body = w.take();
    return r;
}

// Issue, accept and decline all answer with this short form; wire::locate renders the full record.
HttpResponse locate_answer(const sim::Locate& l) {
    JsonWriter w;
    w.begin_object().member("id", l.id).member("status", sim::to_string(l.status)).end_object();
    HttpResponse r;
    r.body = w.take();
    return r;
}

// A field read that failed becomes the 400 answer naming the member.
template <class T>
std::expected<std::optional<T>, HttpResponse> field(json::Field<T> f) {
    // The result has two levels: the outer std::expected says whether the read succeeded, the
    // inner optional whether the member was there. An absent member is therefore not an error
    // here, and the caller decides if it is required.
    if (!f) return bad_request(f.error());
    return *f;
}

}  // namespace

// Builds the engine's request from the JSON body, or returns the answer for the first problem
// found. It checks form and consistency only; price presence, tick size, holdings and margin are
// left to Engine::validate and Engine::business_check.
std::expected<sim::OrderRequest, HttpResponse> Platform::parse_order(const HttpRequest& request,
                                                                     const Session& session) {
    const auto root = m_json.parse(request.body);
    if (!root) return bad_request(root.error());
    // A simdjson DOM object is a view into its parser's document, so everything needed from body
    // must be read before that parser handles another request.
    simdjson::dom::object body;
    if (root->get(body) != simdjson::SUCCESS) return bad_request("The order must be a JSON object");

    const auto account = field(json::text(body, "accountId"));
    const auto side = field(json::text(body, "orderSide"));
    const auto type = field(json::text(body, "orderType"));
    const auto tif = field(json::text(body, "timeInForce"));
    const auto quantity = field(json::number(body, "quantity"));
    const auto limit = field(json::number(body, "limitPrice"));
    const auto stop = field(json::number(body, "stopPrice"));
    const auto request_id = field(json::text(body, "requestId"));
    const auto direct = field(json::flag(body, "directExchange"));
    const auto legs = field(json::array(body, "legs"));
    // The fields are read first and checked in groups by type, since a loop needs pointers to one
    // type. With several malformed members, a text member is therefore reported before a numeric
    // one, whatever their order in the body.
    for (const auto* f : {&account, &side, &type, &tif, &request_id}) {
        if (!*f) return std::unexpected(f->error());
    }
    for (const auto* f : {&quantity, &limit, &stop}) {
        if (!*f) return std::unexpected(f->error());
    }
    if (!direct) return std::unexpected(direct.error());
    if (!legs) return std::unexpected(legs.error());

    sim::OrderRequest r;
    // A missing accountId is handed on as empty text, and resolve_account decides what that means
    // for this session. Its refusal comes before any complaint about a missing side, type or time
    // in force.
    const auto resolved = resolve_account(session, account->value_or(""));
    if (!resolved) return std::unexpected(resolved.error());
    r.account = *resolved;

    if (!*side) return bad_request("orderSide is required");
    const auto parsed_side = sim::parse_side(**side);
    if (!parsed_side) return bad_request("orderSide must be BUY or SELL");
    r.side = *parsed_side;
    if (!*type) return bad_request("orderType is required");
    const auto parsed_type = sim::parse_order_type(**type);
    if (!parsed_type) return bad_request("Unsupported orderType " + **type);
    r.type = *parsed_type;
    if (!*tif) return bad_request("timeInForce is required");
    const auto parsed_tif = sim::parse_time_in_force(**tif);
    if (!parsed_tif) return bad_request("Unsupported timeInForce " + **tif);
    r.tif = *parsed_tif;

    // The quantity is signed: negative sells, positive buys.
    if (!*quantity || !std::isfinite(**quantity) || **quantity == 0.0) {
        return bad_request("quantity must be a number other than 0");
    }
    // Both sides of the comparison mean "this is a sale", so they must be equal. A quantity of -10
    // with SELL passes, while -10 with BUY is refused instead of letting one of the two win.
    if ((**quantity < 0.0) != (r.side == sim::Side::Sell)) {
        return bad_request("The sign of quantity does not match orderSide");
    }
    // The engine takes a positive quantity and reads the direction from side; Engine::validate
    // refuses zero and below. wire::order puts the sign back when the order is reported.
    r.quantity = std::abs(**quantity);
    // A price is copied only for the types that use it, so a limitPrice sent with a market order
    // is ignored. A needed price that is absent stays empty here and is refused by
    // Engine::validate.
    if (r.type == sim::OrderType::Limit || r.type == sim::OrderType::StopLimit) r.limit_price = *limit;
    if (r.type == sim::OrderType::Stop || r.type == sim::OrderType::StopLimit) r.stop_price = *stop;
    r.client_order_id = request_id->value_or("");

    if (!*legs || (**legs).size() != 1) return bad_request("legs must hold exactly one leg");
    simdjson::dom::object leg;
    if ((**legs).at(0).get(leg) != simdjson::SUCCESS) return bad_request("a leg must be an object");
    const auto symbol = field(json::text(leg, "symbol"));
    const auto instrument_id = field(json::integer(leg, "instrumentId"));
    const auto effect = field(json::text(leg, "positionEffect"));
    const auto ratio = field(json::number(leg, "ratioQuantity"));
    if (!symbol) return std::unexpected(symbol.error());
    if (!instrument_id) return std::unexpected(instrument_id.error());
    if (!effect) return std::unexpected(effect.error());
    if (!ratio) return std::unexpected(ratio.error());
    // An absent ratio is accepted. A stated one has to be exactly 1, because the order quantity is
    // used for the leg without scaling.
    if (*ratio && **ratio != 1.0) return bad_request("ratioQuantity must be 1");
    // Without a positionEffect the request keeps the default of sim::OrderRequest.
    if (*effect) {
        const auto parsed_effect = sim::parse_position_effect(**effect);
        if (!parsed_effect) return bad_request("positionEffect must be OPENING or CLOSING");
        r.effect = *parsed_effect;
    }
    // The id takes precedence and supplies the symbol; if both are given they must agree. A symbol
    // on its own is not looked up here, so an unknown one is refused later by Engine::validate.
    if (*instrument_id) {
        const sim::InstrumentSpec* definition = m_engine.instrument_by_id(**instrument_id);
        if (definition == nullptr) return bad_request("Unknown instrumentId " + std::to_string(**instrument_id));
        if (*symbol && **symbol != definition->symbol)
            return bad_request("instrumentId and symbol name different instruments");
        r.symbol = definition->symbol;
    } else if (*symbol) {
        r.symbol = **symbol;
    } else {
        return bad_request("a leg needs a symbol or an instrumentId");
    }
    return r;
}

// The request passes two gates: parse_order for the body, then the engine for the order itself.
// Any order the engine records, even a rejected one, gets the normal answer.
HttpResponse Platform::place_order(const HttpRequest& request, Caller& caller, std::int64_t now_ms) {
    const auto order = parse_order(request, *caller.session);
    if (!order) return order.error();
    const auto placed = m_engine.place(*order, now_ms);
    if (!placed) return engine_error(placed.error());
    return order_answer(*placed);
}

// Runs the same body through Engine::preview, which is const and so records no order. Both metric
// sets are already rendered JSON, hence raw instead of member. A business rejection is reported
// beside the figures, not as an HTTP error.
HttpResponse Platform::prospective_metrics(const HttpRequest& request, Caller& caller, std::int64_t) {
    const auto order = parse_order(request, *caller.session);
    if (!order) return order.error();
    const auto preview = m_engine.preview(*order);
    if (!preview) return engine_error(preview.error());
    JsonWriter w;
    w.begin_object()
        .key("allMetrics")
        .raw(wire::metrics(preview->before))
        .key("prospectiveMetrics")
        .raw(wire::metrics(preview->after))
        .member("orderMargin", preview->margin_change)
        .member("estimatedPrice", preview->estimated_price);
    if (preview->reject_reason) w.member("rejectReason", *preview->reject_reason);
    w.end_object();
    HttpResponse r;
    r.body = w.take();
    return r;
}

HttpResponse Platform::cancel_order(const HttpRequest& request, Caller& caller, std::int64_t now_ms) {
    const auto chain = query_value(request.query, "orderChainId");
    // A missing id and an unreadable one both become empty here, so one check and one message
    // cover them.
    const auto chain_id = chain ? to_int(*chain) : std::nullopt;
    if (!chain_id) return error_response(400, "BAD_REQUEST", "orderChainId must be an order chain id");
    const auto account = resolve_account(*caller.session, query_value(request.query, "accountId").value_or(""));
    if (!account) return account.error();
    // The engine answers NotFound for an order of another account just as for an unknown id,
    // giving a 404. An order that has already ended gives a 409.
    const auto cancelled = m_engine.cancel(*account, *chain_id, now_ms);
    if (!cancelled) return engine_error(cancelled.error());
    JsonWriter w;
    w.begin_object()
        .member("orderChainId", cancelled->chain_id)
        .member("status", sim::to_string(cancelled->status))
        .end_object();
    HttpResponse r;
    r.body = w.take();
    return r;
}

// The position is named by account and code inside the nested positionKey, not by symbol. The
// engine derives the side and builds the closing order, so the body carries neither side nor type.
HttpResponse Platform::close_position(const HttpRequest& request, Caller& caller, std::int64_t now_ms) {
    const auto root = m_json.parse(request.body);
    if (!root) return bad_request(root.error()).error();
    simdjson::dom::object body;
    if (root->get(body) != simdjson::SUCCESS) return error_response(400, "BAD_REQUEST", "The body must be an object");
    const auto key = json::object(body, "positionKey");
    const auto request_id = json::text(body, "requestId");
    const auto quantity = json::number(body, "quantity");
    // The reads are tested together, and the conditional chain must list them in the same order so
    // that error() is called only on one that failed.
    if (!key || !request_id || !quantity) {
        return error_response(400, "BAD_REQUEST",
                              !key          ? key.error()
                              : !request_id ? request_id.error()
                                            : quantity.error());
    }
    if (!*key) return error_response(400, "BAD_REQUEST", "positionKey is required");
    const auto account_id = json::text(**key, "accountId");
    const auto code = json::text(**key, "positionCode");
    const auto symbol = json::text(**key, "symbol");
    if (!account_id || !code || !symbol) {
        return error_response(400, "BAD_REQUEST",
                              !account_id ? account_id.error()
                              : !code     ? code.error()
                                          : symbol.error());
    }
    if (!*code || (*code)->empty()) return error_response(400, "BAD_REQUEST", "positionCode is required");
    const auto account = resolve_account(*caller.session, account_id->value_or(""));
    if (!account) return account.error();
    const sim::Position* position = m_engine.position_by_code(*account, **code);
    if (position == nullptr) return error_response(404, "NOT_FOUND", "No open position " + **code);
    // The symbol is optional and serves as a cross-check: if given, it has to match the position
    // found by its code.
    if (*symbol && **symbol != position->symbol) {
        return error_response(400, "BAD_REQUEST", "Position " + **code + " is not in " + **symbol);
    }
    // An absent quantity closes the whole position. Unlike in parse_order it is unsigned: to buy
    // back 20 of a short 50 the client sends 20, and -20 is refused.
    const auto closing = m_engine.close_position(*account, **code, *quantity, request_id->value_or(""), now_ms);
    if (!closing) return engine_error(closing.error());
    return order_answer(*closing);
}

HttpResponse Platform::order_history(const HttpRequest& request, Caller& caller, std::int64_t) {
    const auto from = to_int(query_value(request.query, "from").value_or(""));
    const auto to = to_int(query_value(request.query, "to").value_or(""));
    // A missing bound becomes empty text, which to_int refuses, so absent and malformed times
    // share this answer. Equal bounds are allowed.
    if (!from || !to || *from > *to)
        return error_response(400, "BAD_REQUEST", "from and to must be times in ms, from <= to");
    // The account is the session's current one; an accountId in the query is not read.
    const std::string& account = caller.session->current_account;
    send_to_tracking_id(caller.tracking_id, {orders_message(account, m_engine.orders_between(account, *from, *to))});
    HttpResponse r;
    r.body = "{}";
    return r;
}

HttpResponse Platform::locate_issue(const HttpRequest& request, Caller& caller, std::int64_t now_ms) {
    const auto account = resolve_account(*caller.session, query_value(request.query, "accountId").value_or(""));
    if (!account) return account.error();
    const auto symbol = query_value(request.query, "symbol");
    // Only whole numbers pass: "100" is accepted, "100.5" is not. The value becomes a double
    // afterwards because the engine counts quantities in doubles.
    const auto quantity = to_int(query_value(request.query, "quantity").value_or(""));
    if (!symbol || symbol->empty()) return error_response(400, "BAD_REQUEST", "symbol is required");
    if (!quantity) return error_response(400, "BAD_REQUEST", "quantity must be a whole number");
    const auto issued = m_engine.issue_locate(*account, *symbol, static_cast<double>(*quantity), now_ms);
    if (!issued) return engine_error(issued.error());
    return locate_answer(*issued);
}

// Accepting adds the available quantity to what the account may sell short in a hard-to-borrow
// instrument, which Engine::business_check consults when an order is placed or previewed.
HttpResponse Platform::locate_accept(const HttpRequest& request, Caller& caller, std::int64_t now_ms) {
    const auto account = resolve_account(*caller.session, query_value(request.query, "accountId").value_or(""));
    if (!account) return account.error();
    const auto id = query_value(request.query, "locateId");
    if (!id || id->empty()) return error_response(400, "BAD_REQUEST", "locateId is required");
    const auto accepted = m_engine.accept_locate(*account, *id, now_ms);
    if (!accepted) return engine_error(accepted.error());
    return locate_answer(*accepted);
}

// Has the same checks as accepting, but the engine leaves the account's located quantity
// unchanged.
HttpResponse Platform::locate_decline(const HttpRequest& request, Caller& caller, std::int64_t now_ms) {
    const auto account = resolve_account(*caller.session, query_value(request.query, "accountId").value_or(""));
    if (!account) return account.error();
    const auto id = query_value(request.query, "locateId");
    if (!id || id->empty()) return error_response(400, "BAD_REQUEST", "locateId is required");
    const auto declined = m_engine.decline_locate(*account, *id, now_ms);
    if (!declined) return engine_error(declined.error());
    return locate_answer(*declined);
}

}  // namespace ambrel::dxsim
