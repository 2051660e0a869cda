#pragma once

#include <string>
#include <string_view>

#include "core/domain/error.hpp"
#include "core/tws/messages.hpp"

// Outgoing messages, each as one payload encoded for the negotiated server version. A request
// the server version cannot carry, or text TWS would refuse, is an error and nothing is sent.
namespace ambrel::tws::encode {

Result<std::string> start_api(int client_id, std::string_view optional_capabilities = {});
Result<std::string> req_ids();
Result<std::string> req_current_time();
Result<std::string> req_managed_accts();
Result<std::string> req_account_summary(int req_id, std::string_view group, std::string_view tags);
Result<std::string> cancel_account_summary(int req_id);
Result<std::string> req_positions();
Result<std::string> cancel_positions();
Result<std::string> req_all_open_orders();
Result<std::string> req_pnl(int server_version, int req_id, std::string_view account, std::string_view model_code);
Result<std::string> cancel_pnl(int server_version, int req_id);
Result<std::string> req_pnl_single(int server_version, int req_id, std::string_view account,
                                   std::string_view model_code, int con_id);
Result<std::string> cancel_pnl_single(int server_version, int req_id);
Result<std::string> req_matching_symbols(int server_version, int req_id, std::string_view pattern);
Result<std::string> req_contract_details(int server_version, int req_id, const Contract& contract);
// Live (1), frozen (2), delayed (3) or delayed frozen (4) data for the market-data requests that
// follow; anything else is refused.
Result<std::string> req_market_data_type(int market_data_type);
Result<std::string> req_mkt_data(int server_version, int req_id, const Contract& contract,
                                 std::string_view generic_ticks = {}, bool snapshot = false);
Result<std::string> cancel_mkt_data(int req_id);
Result<std::string> cancel_order(int server_version, int order_id, std::string_view manual_cancel_time = {});
Result<std::string> place_order(int server_version, int order_id, const Contract& contract, const Order& order);

}  // namespace ambrel::tws::encode
