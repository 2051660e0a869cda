/*
 * Turns lists of field texts into message payloads and back, and supplies the server versions
 * worth testing. A layout is a list of Gated entries; at_version picks those that exist at one
 * version, and the result can be compared with what fields_of reads from a payload. payload and
 * fields_of are inverses as long as no field contains a zero byte.
 */
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/tws/versions.hpp"

// Message payloads written out field by field, the way the protocol tables list them.
namespace ambrel::tws::test {

// A field that only exists from one server version on (min) or below one (below).
struct Gated {
    std::string value;
    // Inclusive: the field is present at min itself.
    int min = 0;
    // Exclusive: with below = 145 the field is there at 144 and gone at 145. The default leaves it
    // open-ended for versions under 1000.
    int below = 1000;
};

// Keeps the layout's order, which is what gives each field its meaning on the wire.
inline std::vector<std::string> at_version(const std::vector<Gated>& layout, int version) {
    std::vector<std::string> fields;
    for (const auto& field : layout) {
        if (version >= field.min && version < field.below) fields.push_back(field.value);
    }
    return fields;
}

inline std::string payload(const std::vector<std::string>& fields) {
    std::string out;
    for (const auto& field : fields) {
        out += field;
        // Every field is terminated, the last one too, so {"a", ""} becomes three bytes and the
        // empty field survives the way back.
        out.push_back('\0');
    }
    return out;
}

inline std::vector<std::string> fields_of(std::string_view payload) {
    std::vector<std::string> fields;
    std::string current;
    for (char c : payload) {
        if (c == '\0') {
            fields.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // Bytes left after the last terminator are kept but marked: "ab", a zero byte and "cd" give
    // "ab" and "cd<unterminated>", which makes a comparison with the expected fields fail.
    if (!current.empty()) fields.push_back(current + "<unterminated>");
    return fields;
}

// Every version at which a gate changes a message, the version below each, and both ends of
// the negotiated range: a gate written one version off fails at one of them.
inline const std::vector<int> versions = [] {
    namespace v = ambrel::tws::version;
    const int gates[] = {v::fractional_positions,
                         v::pegged_to_benchmark,
                         v::models_support,
                         v::ext_operator,
                         v::soft_dollar_tier,
                         v::req_matching_symbols,
                         v::past_limit,
                         v::md_size_multiplier,
                         v::cash_qty,
                         v::req_smart_components,
                         v::agg_group,
                         v::underlying_info,
                         v::market_rules,
                         v::pnl,
                         v::unrealized_pnl,
                         v::market_cap_price,
                         v::pre_open_bid_ask,
                         v::real_expiration_date,
                         v::realized_pnl,
                         v::last_liquidity,
                         v::decision_maker,
                         v::mifid_execution,
                         v::auto_price_for_hedge,
                         v::what_if_ext_fields,
                         v::order_container,
                         v::d_peg_orders,
                         v::price_mgmt_algo,
                         v::stock_type,
                         v::encode_msg_ascii7,
                         v::duration,
                         v::post_to_ats,
                         v::auto_cancel_parent,
                         v::fractional_size_support,
                         v::size_rules,
                         v::advanced_order_reject,
                         v::manual_order_time,
                         v::peg_best_peg_mid_offsets,
                         v::bond_issuerid,
                         v::fa_profile_desupport,
                         v::pending_price_revision};
    // A set, because gates on neighbouring versions yield the same number twice; it also hands the
    // versions out in ascending order.
    std::set<int> all = {v::min_client, v::max_client};
    for (const int gate : gates) {
        for (const int at : {gate - 1, gate}) {
            // Drops versions outside the negotiated range, such as the one below a gate that
            // equals min_client.
            if (at >= v::min_client && at <= v::max_client) all.insert(at);
        }
    }
    return std::vector<int>(all.begin(), all.end());
}();

}  // namespace ambrel::tws::test
