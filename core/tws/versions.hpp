/*
 * Plain integer thresholds that decoders compare with the session's server version; in
 * decode_open_order a wrong value shifts every field read after the gate.
 */
#pragma once

// Negotiated server versions at which a message gains or loses fields, named after what
// they bring. Every gate inside the range this client negotiates is here.
namespace ambrel::tws::version {

// At 100 an openOrder has none of the gated additions, yet still carries the message version and
// faProfile, which are dropped only later.
inline constexpr int min_client = 100;
inline constexpr int max_client = 178;

inline constexpr int fractional_positions = 101;
// Gates a whole block of openOrder: the PEG BENCH extras, the conditions and the adjusted-order
// fields.
inline constexpr int pegged_to_benchmark = 102;
inline constexpr int models_support = 103;
inline constexpr int ext_operator = 105;
inline constexpr int soft_dollar_tier = 106;
inline constexpr int req_matching_symbols = 108;
inline constexpr int past_limit = 109;
inline constexpr int md_size_multiplier = 110;
inline constexpr int cash_qty = 111;
inline constexpr int req_smart_components = 114;
inline constexpr int agg_group = 121;
inline constexpr int underlying_info = 122;
inline constexpr int market_rules = 126;
inline constexpr int pnl = 127;
// A server at 130 therefore fills unrealizedPnL but leaves realizedPnL unset until 135.
inline constexpr int unrealized_pnl = 129;
inline constexpr int market_cap_price = 131;
inline constexpr int pre_open_bid_ask = 132;
inline constexpr int real_expiration_date = 134;
inline constexpr int realized_pnl = 135;
inline constexpr int last_liquidity = 136;
inline constexpr int decision_maker = 138;
inline constexpr int mifid_execution = 139;
inline constexpr int auto_price_for_hedge = 141;
inline constexpr int what_if_ext_fields = 142;
// Works both ways in openOrder: 144 still sends the leading message version, 145 drops it and adds
// a field near the end.
inline constexpr int order_container = 145;
inline constexpr int d_peg_orders = 148;
inline constexpr int price_mgmt_algo = 151;
inline constexpr int stock_type = 152;
inline constexpr int encode_msg_ascii7 = 153;
inline constexpr int duration = 158;
inline constexpr int post_to_ats = 160;
inline constexpr int auto_cancel_parent = 162;
inline constexpr int fractional_size_support = 163;
inline constexpr int size_rules = 164;
inline constexpr int advanced_order_reject = 166;
inline constexpr int manual_order_time = 169;
inline constexpr int peg_best_peg_mid_offsets = 170;
inline constexpr int bond_issuerid = 176;
// A removal, so the test is `sv <`: 176 still has faProfile to skip, 177 does not.
inline constexpr int fa_profile_desupport = 177;
inline constexpr int pending_price_revision = 178;

}  // namespace ambrel::tws::version
