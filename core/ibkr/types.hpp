#pragma once

// Conversions of TWS API records into the broker-neutral records. Pure functions, shared by the
// one-shot fetches, the streamer threads and the contract lookups.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/types.hpp"
#include "core/tws/messages.hpp"

namespace ambrel::ibkr {

// A managed account id as an Account: Interactive Brokers paper accounts begin with "DU".
Account account_from_ibkr(const std::string& account_id);

// TWS status words to the system's: PreSubmitted -> PENDING, Submitted -> WORKING, ...;
// an unknown word comes back in upper case.
std::string normalize_order_status(std::string_view status);

Order order_from_ibkr(const tws::OpenOrder& record, const std::optional<tws::OrderStatus>& status);

Position position_from_ibkr(const tws::Position& position);

// Summary values by tag (the last line of a tag wins) to metrics; nothing for an empty map.
std::optional<AccountMetrics> metrics_from_summary(const std::map<std::string, double>& values);

// The security type word of a TWS security type code: STK -> Stock, ... and Other("CODE").
std::string security_type_word(std::string_view code);

SymbolSuggest suggest_from_ibkr(const tws::ContractDescription& description);
Instrument instrument_from_ibkr(const tws::ContractDetails& details);

// A stock routed through SMART in USD: the only contract this connector trades or looks up.
tws::Contract stock_contract(const std::string& symbol);

}  // namespace ambrel::ibkr
