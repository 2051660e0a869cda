/*
 * Turns the fields of one client frame into a typed Request, or into an error text that says what
 * was wrong. decode_request() picks a case by message id, and most cases put a FieldCursor over
 * the same fields and read them in wire order. The negotiated version decides whether some later
 * fields are expected at all. Callers do not check each read: a failed one stores its fault and
 * returns a default, and finish(), reached through done() in most cases, turns a stored fault or
 * left-over fields into the error. A case therefore has to read every field of its message before
 * it finishes.
 */
#include "tools/twsim/requests.hpp"

#include "tools/twsim/outgoing.hpp"

namespace ambrel::twsim {

// The typed readers get their field here, so this is where the position advances and where a short
// message is noticed. The pointer refers into the caller's Fields, which must outlive the cursor.
// The count in the text includes the message id: a cancelPnL holding only its id gives "missing
// field reqId (message has 1 fields)".
const std::string* FieldCursor::take(const char* name) {
    if (m_fault) return nullptr;
    if (m_next >= m_fields.size()) {
        fail(std::string("missing field ") + name + " (message has " + std::to_string(m_fields.size()) + " fields)");
        return nullptr;
    }
    return &m_fields[m_next++];
}

// Keeps the first fault only, because finish() returns a single text and the earliest problem is
// the one to report.
void FieldCursor::fail(std::string what) {
    if (!m_fault) m_fault = m_message + ": " + std::move(what);
}

std::string FieldCursor::text(const char* name) {
    const auto* f = take(name);
    return f ? *f : std::string();
}

// For fields that must hold a number: unlike integer(), it has no unset result, so a text that
// does not parse is a fault. The 0 returned then is a placeholder that finish() keeps from
// reaching the caller.
std::int64_t FieldCursor::id(const char* name) {
    const auto* f = take(name);
    if (!f) return 0;
    const auto v = parse_integer(*f);
    if (!v) {
        fail(std::string(name) + " is not a whole number: \"" + *f + "\"");
        return 0;
    }
    return *v;
}

// Two different outcomes give nullopt: an invalid text, which also stores a fault, and a valid
// field that stands for unset, which does not. Callers that accept unset add their own default, as
// contract() does with value_or(0).
std::optional<std::int64_t> FieldCursor::integer(const char* name) {
    const auto* f = take(name);
    if (!f) return std::nullopt;
    const auto v = parse_int_field(*f);
    if (!v.valid) {
        fail(std::string(name) + " is not a whole number: \"" + *f + "\"");
        return std::nullopt;
    }
    if (!v.value) return std::nullopt;
    return static_cast<std::int64_t>(*v.value);
}

bool FieldCursor::flag(const char* name) {
    const auto* f = take(name);
    if (!f) return false;
    if (f->empty() || *f == "0") return false;
    if (*f == "1") return true;
    fail(std::string(name) + " is not 0 or 1: \"" + *f + "\"");
    return false;
}

// An unset field passes through as an empty optional without a fault, so a price that was not
// given stays distinct from a price of 0.
std::optional<double> FieldCursor::number(const char* name) {
    const auto* f = take(name);
    if (!f) return std::nullopt;
    const auto v = parse_double_field(*f);
    if (!v.valid) {
        fail(std::string(name) + " is not a number: \"" + *f + "\"");
        return std::nullopt;
    }
    return v.value;
}

// With whole set, the text must pass parse_integer() before it is widened to double; otherwise
// parse_double() reads it. There is no unset result as in number(): a text that fails to parse is
// a fault.
double FieldCursor::quantity(const char* name, bool whole) {
    const auto* f = take(name);
    if (!f) return 0.0;
    const auto v =
        whole ? parse_integer(*f).transform([](std::int64_t i) { return static_cast<double>(i); }) : parse_double(*f);
    if (!v) {
        fail(std::string(name) + " is not a " + (whole ? "whole number" : "quantity") + ": \"" + *f + "\"");
        return 0.0;
    }
    return *v;
}

// The version's value is dropped, but it must still read as a whole number. Messages that carry no
// version field must not call this, or their first real field would be swallowed.
void FieldCursor::skip_version() { id("message version"); }

// Consumes exactly twelve fields. The five whose results are dropped still have to be read, since
// each one moves the position on; leaving one out would shift all later fields by one. The strike
// is also checked to be a number.
ContractFields FieldCursor::contract() {
    ContractFields r;
    r.conId = integer("conId").value_or(0);
    r.symbol = text("symbol");
    r.secType = text("secType");
    text("lastTradeDateOrContractMonth");
    number("strike");
    text("right");
    text("multiplier");
    r.exchange = text("exchange");
    r.primaryExchange = text("primaryExchange");
    r.currency = text("currency");
    r.localSymbol = text("localSymbol");
    text("tradingClass");
    return r;
}

// Call it after the last read. Example: a cancelPnL of three fields has m_next at 2 after reqId,
// so the fault reads "1 field(s) left over after 2", where the 2 includes the message id. An
// earlier fault takes precedence, as the position then says nothing about the length.
std::optional<std::string> FieldCursor::finish() {
    if (!m_fault && m_next < m_fields.size()) {
        fail(std::to_string(m_fields.size() - m_next) + " field(s) left over after " + std::to_string(m_next));
    }
    return m_fault;
}

namespace {

// Common ending of the cases: value becomes a Request only if the cursor finishes without a fault,
// so defaults left by failed reads do not get out.
template <class T>
std::expected<Request, std::string> done(FieldCursor& c, T value) {
    if (auto fault = c.finish()) return std::unexpected(*fault);
    return Request{std::move(value)};
}

// For requests that consist of a message id and a message version and nothing else; a third field
// is a fault.
std::expected<Request, std::string> versioned_empty(const Fields& fields, const char* name, Request value) {
    FieldCursor c(fields, name);
    c.skip_version();
    if (auto fault = c.finish()) return std::unexpected(*fault);
    return value;
}

std::expected<Request, std::string> contract_details(int version, const Fields& fields) {
    FieldCursor c(fields, "reqContractDetails");
    c.skip_version();
    ReqContractDetails r;
    r.reqId = c.id("reqId");
    r.contract = c.contract();
    c.flag("includeExpired");
    c.text("secIdType");
    c.text("secId");
    // From version 176 on the message has one more field. A client at 175 that sends it anyway
    // gets the left-over fault, and one at 176 that omits it gets a missing field.
    if (version >= gate::kIssuerId) c.text("issuerId");
    return done(c, std::move(r));
}

}  // namespace

// Expects the message id in fields[0]; the cursors start reading at index 1. The version must be
// the one agreed in the handshake, as it sets the expected field count.
std::expected<Request, std::string> decode_request(int version, const Fields& fields) {
    if (fields.empty()) return std::unexpected(std::string("empty message"));
    const auto msg_id = parse_integer(fields[0]);
    if (!msg_id) return std::unexpected("message id is not a number: \"" + fields[0] + "\"");
    switch (*msg_id) {
        case out::kStartApi: {
            FieldCursor c(fields, "startApi");
            c.skip_version();
            StartApi r;
            r.clientId = c.id("clientId");
            r.optionalCapabilities = c.text("optionalCapabilities");
            return done(c, std::move(r));
        }
        case out::kReqManagedAccts:
            return versioned_empty(fields, "reqManagedAccts", ReqManagedAccts{});
        case out::kReqIds: {
            FieldCursor c(fields, "reqIds");
            c.skip_version();
            ReqIds r;
            r.numIds = c.id("numIds");
            return done(c, r);
        }
        case out::kReqCurrentTime:
            return versioned_empty(fields, "reqCurrentTime", ReqCurrentTime{});
        case out::kReqPositions:
            return versioned_empty(fields, "reqPositions", ReqPositions{});
        case out::kCancelPositions:
            return versioned_empty(fields, "cancelPositions", CancelPositions{});
        case out::kReqOpenOrders:
            return versioned_empty(fields, "reqOpenOrders", ReqOpenOrders{});
        case out::kReqAllOpenOrders:
            return versioned_empty(fields, "reqAllOpenOrders", ReqAllOpenOrders{});
        case out::kReqAccountSummary: {
            FieldCursor c(fields, "reqAccountSummary");
            c.skip_version();
            ReqAccountSummary r;
            r.reqId = c.id("reqId");
            r.group = c.text("group");
            r.tags = c.text("tags");
            return done(c, std::move(r));
        }
        case out::kCancelAccountSummary: {
            FieldCursor c(fields, "cancelAccountSummary");
            c.skip_version();
            CancelAccountSummary r;
            r.reqId = c.id("reqId");
            return done(c, r);
        }
        case out::kReqPnL: {
            // Checked before any field is read, so a client at version 126 gets this text instead
            // of a fault about some field.
            if (version < gate::kPnl)
                return std::unexpected("reqPnL needs server version " + std::to_string(gate::kPnl));
            FieldCursor c(fields, "reqPnL");
            ReqPnL r;
            r.reqId = c.id("reqId");
            r.account = c.text("account");
            r.modelCode = c.text("modelCode");
            return done(c, std::move(r));
        }
        case out::kCancelPnL: {
            // The P&L messages have no message version, so reqId directly follows the id and
            // skip_version() is not called.
            FieldCursor c(fields, "cancelPnL");
            CancelPnL r;
            r.reqId = c.id("reqId");
            return done(c, r);
        }
        case out::kReqPnLSingle: {
            if (version < gate::kPnl)
                return std::unexpected("reqPnLSingle needs server version " + std::to_string(gate::kPnl));
            FieldCursor c(fields, "reqPnLSingle");
            ReqPnLSingle r;
            r.reqId = c.id("reqId");
            r.account = c.text("account");
            r.modelCode = c.text("modelCode");
            r.conId = c.id("conId");
            return done(c, std::move(r));
        }
        case out::kCancelPnLSingle: {
            FieldCursor c(fields, "cancelPnLSingle");
            CancelPnLSingle r;
            r.reqId = c.id("reqId");
            return done(c, r);
        }
        case out::kReqMarketDataType: {
            FieldCursor c(fields, "reqMarketDataType");
            c.skip_version();
            ReqMarketDataType r;
            r.marketDataType = c.id("marketDataType");
            return done(c, r);
        }
        case out::kReqMktData: {
            FieldCursor c(fields, "reqMktData");
            c.skip_version();
            ReqMktData r;
            r.reqId = c.id("tickerId");
            r.contract = c.contract();
            // A combo's legs and a delta-neutral contract are not for stocks; the flag must be 0.
            if (c.flag("deltaNeutralContract"))
                return std::unexpected(std::string("reqMktData: delta-neutral contract"));
            // If a read above has failed, flag() gives false and text() an empty string, so
            // neither special refusal in this case is taken and done() reports the first fault.
            r.genericTickList = c.text("genericTickList");
            r.snapshot = c.flag("snapshot");
            // Read only to keep the position right: from version 114 on this flag stands between
            // snapshot and mktDataOptions.
            if (version >= gate::kReqSmartComponents) c.flag("regulatorySnapshot");
            if (!c.text("mktDataOptions").empty()) {
                return std::unexpected(std::string("reqMktData: mktDataOptions are not supported"));
            }
            return done(c, std::move(r));
        }
        case out::kCancelMktData: {
            // IB's own clients send message version 1 or 2; both mean the same.
            FieldCursor c(fields, "cancelMktData");
            c.skip_version();
            CancelMktData r;
            r.reqId = c.id("tickerId");
            return done(c, r);
        }
        case out::kReqMatchingSymbols: {
            FieldCursor c(fields, "reqMatchingSymbols");
            ReqMatchingSymbols r;
            r.reqId = c.id("reqId");
            r.pattern = c.text("pattern");
            return done(c, std::move(r));
        }
        case out::kReqContractData:
            return contract_details(version, fields);
        case out::kCancelOrder: {
            FieldCursor c(fields, "cancelOrder");
            c.skip_version();
            CancelOrder r;
            r.orderId = c.id("orderId");
            // Below version 169 the message ends with orderId and manualOrderCancelTime stays
            // empty.
            if (version >= gate::kManualOrderTime) r.manualOrderCancelTime = c.text("manualOrderCancelTime");
            return done(c, std::move(r));
        }
        case out::kPlaceOrder: {
            // Decoded by its own function, whose error text is passed on unchanged.
            auto r = decode_place_order(version, fields);
            if (!r) return std::unexpected(r.error());
            return Request{std::move(*r)};
        }
        default:
            return std::unexpected("unsupported message id " + fields[0]);
    }
}

}  // namespace ambrel::twsim
