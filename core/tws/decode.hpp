#pragma once

#include <cstddef>
#include <string_view>

#include "core/domain/error.hpp"
#include "core/tws/messages.hpp"
#include "core/tws/wire.hpp"

namespace ambrel::tws {

// Incoming message ids (TWS to client). The outgoing table is separate: the same numbers
// mean other messages in the other direction.
namespace in_id {
inline constexpr int tick_price = 1;
inline constexpr int tick_size = 2;
inline constexpr int order_status = 3;
inline constexpr int error = 4;
inline constexpr int open_order = 5;
inline constexpr int next_valid_id = 9;
inline constexpr int contract_data = 10;
inline constexpr int exec_details = 11;
inline constexpr int managed_accounts = 15;
inline constexpr int tick_generic = 45;
inline constexpr int tick_string = 46;
inline constexpr int current_time = 49;
inline constexpr int contract_data_end = 52;
inline constexpr int market_data_type = 58;
inline constexpr int open_order_end = 53;
inline constexpr int commission_report = 59;
inline constexpr int position = 61;
inline constexpr int position_end = 62;
inline constexpr int account_summary = 63;
inline constexpr int account_summary_end = 64;
inline constexpr int symbol_samples = 79;
inline constexpr int tick_req_params = 81;
inline constexpr int pnl = 94;
inline constexpr int pnl_single = 95;
}  // namespace in_id

struct Decoded {
    Incoming message;
    // How many fields the decoder walked, against how many the message had: a newer
    // server may append fields we do not read, so more is tolerated, fewer is a fault.
    std::size_t fields_used = 0;
    std::size_t field_count = 0;
};

// One frame payload, decoded for the negotiated server version. A message that ends early
// or holds a malformed number is an error; an id we do not know is in::Unknown.
Result<Decoded> decode(std::string_view payload, int server_version);

// The contract fields that position, execDetails and openOrder share, conId to localSymbol;
// old execDetails versions leave the multiplier out.
void read_contract(FieldReader& reader, Contract& contract, bool with_multiplier = true);

// openOrder lives apart: it alone has a dozen version gates and variable-length parts.
void decode_open_order(FieldReader& reader, int server_version, OpenOrder& order);

}  // namespace ambrel::tws
