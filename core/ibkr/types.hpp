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

// The order of an openOrder record and its latest status, under `key` (see order_ids.hpp): the
// key is its orderId and orderChainId, and the id this API client gave it is its clientOrderId.
Order order_from_ibkr(const tws::OpenOrder& record, const std::optional<tws::OrderStatus>& status,
                      const std::string& key);
// Marks an order another client id placed (TWS itself is client 0): TWS lets only that client
// cancel it.
void mark_placed_by(Order& order, const tws::OpenOrder& record, int own_client_id);
// As above, keyed as a first sight of the order would be: its permanent id, else client/order.
Order order_from_ibkr(const tws::OpenOrder& record, const std::optional<tws::OrderStatus>& status);

// What an error notice for an order id means for the order.
enum class OrderNoticeKind {
    Rejected,       // the order was refused: it is not working
    CancelRefused,  // a cancel was refused (not found, not cancellable): the order lives on
    Confirmation,   // what the order's status says too (202: cancelled)
    Information,    // a warning or a message; the order lives on
};
OrderNoticeKind order_notice_kind(int code);

// The order as the trader last saw it, refused by TWS with `reason`.
Order rejected_order(Order order, const std::string& reason);

Position position_from_ibkr(const tws::Position& position);
// TWS's P&L of one position, by the contract's conId like the position's instrument id; the
// price is the value of one unit (value over position and multiplier). Figures that are no
// finite number are none.
PositionPnl position_pnl_from_ibkr(const tws::Contract& contract, const tws::PnlSingle& pnl);

// Summary values by tag (the last line of a tag wins) to metrics; nothing for an empty map.
std::optional<AccountMetrics> metrics_from_summary(const std::map<std::string, double>& values);

// The security type word of a TWS security type code: STK -> Stock, ... and Other("CODE").
std::string security_type_word(std::string_view code);

SymbolSuggest suggest_from_ibkr(const tws::ContractDescription& description);
Instrument instrument_from_ibkr(const tws::ContractDetails& details);

// A stock routed through SMART in USD: the only contract this connector trades or looks up.
tws::Contract stock_contract(const std::string& symbol);

// What one message of `symbol`'s market-data line says of its quote: a price with its size, a
// size, the last trade's time, that the data is delayed or frozen, or TWS's notice about the
// line (354 not subscribed, 10167 delayed data shown). Nothing for what says nothing of it. A
// price TWS has none of (-1, 0) or that is not finite is no price.
std::optional<PriceQuote> quote_from_tick(const std::string& symbol, const tws::MarketDataEvent& event);

}  // namespace ambrel::ibkr
