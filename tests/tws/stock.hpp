#pragma once

#include <string>
#include <utility>

#include "core/tws/messages.hpp"

namespace ambrel::tws::test {

// A US stock routed through SMART, as the connector asks for one.
inline Contract stock(std::string symbol) {
    Contract c;
    c.symbol = std::move(symbol);
    c.secType = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

}  // namespace ambrel::tws::test
