/*
 * Turns DXtrade frames into lists of short strings, so that tests can compare events as plain
 * text. A frame is parsed into messages, the messages are moved one by one into broker events, and
 * a visitor turns each event into one string. Message order and the order of events within a
 * message are kept, so a comparison of the lists also checks the sequence. Nothing is shared
 * between calls.
 */
#pragma once

#include <string>
#include <vector>

#include "core/dxtrade/frame.hpp"
#include "core/util/debug_format.hpp"

namespace ambrel::test {

// A short text for an event, for comparing event lists in tables.
inline std::string describe(const BrokerEvent& e) {
    using dbg::show;
    // There is no catch-all overload: an event type added to BrokerEvent needs its own here, or
    // std::visit does not compile.
    struct V {
        std::string operator()(const event::Accounts& a) {
            std::string ids;
            // The comma goes in only once something is there: ids "A" and "B" give "A,B", and no
            // accounts give "Accounts[]".
            for (const auto& acc : a.accounts) ids += (ids.empty() ? "" : ",") + acc.id;
            return "Accounts[" + ids + "] current=" + (a.current ? a.current->id : "-");
        }
        std::string operator()(const event::AccountSwitched& a) { return "AccountSwitched(" + a.account_id + ")"; }
        std::string operator()(const event::Metrics& m) {
            return "Metrics(" + m.account_id + ") equity=" + show(m.metrics.equity);
        }
        // Only the account and the count are shown, so two lists of equal length look the same;
        // the orders' fields need checks of their own.
        std::string operator()(const event::Orders& o) {
            return "Orders(" + o.account_id + ") n=" + std::to_string(o.orders.size());
        }
        std::string operator()(const event::Positions& p) {
            return "Positions(" + p.account_id + ") n=" + std::to_string(p.positions.size());
        }
        std::string operator()(const event::PositionPnls& p) {
            return "PositionPnls(" + p.account_id + ") n=" + std::to_string(p.figures.size());
        }
        std::string operator()(const event::Instruments& i) {
            return "Instruments n=" + std::to_string(i.instruments.size());
        }
        std::string operator()(const event::PriceUpdate& p) {
            return "Price(" + p.quote.symbol + ") bid=" + show(p.quote.bid) + " ask=" + show(p.quote.ask) +
                   " last=" + show(p.quote.last) + " time=" + (p.quote.time ? std::to_string(*p.quote.time) : "None");
        }
        std::string operator()(const event::ShortLocateDestinations& d) {
            return "Destinations" + show(d.destinations);
        }
        std::string operator()(const event::ShortLocateUpdate& u) {
            return "Locate(" + u.request.id + ") " + std::string(to_string(u.request.status));
        }
        std::string operator()(const event::Notice& n) { return "Notice(" + n.text + ")"; }
        std::string operator()(const event::Heartbeat&) { return "Heartbeat"; }
    };
    return std::visit(V{}, e);
}

// Every event of every message of one frame, described.
inline std::vector<std::string> frame_events(std::string_view frame) {
    std::vector<std::string> out;
    for (auto& m : dxtrade::parse_atmosphere_frame(frame).messages) {
        // The message is given up to the conversion, which is why the loop takes it by non-const
        // reference.
        for (auto& e : dxtrade::into_broker_events(std::move(m))) out.push_back(describe(e));
    }
    return out;
}

// The events of one envelope given as JSON text.
inline std::vector<std::string> envelope_events(const std::string& envelope) { return frame_events(envelope); }

}  // namespace ambrel::test
