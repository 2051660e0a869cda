#pragma once

// The identity of an IBKR order across clients and connections. TWS numbers an API order per
// client id (client 7's order 1 and client 9's order 1 are two orders), gives orders placed in
// TWS itself order id 0, and gives every order a permanent id once it reaches TWS. The key of
// an order is its permanent id, or "client/order" while it has none (an order refused before
// TWS accepted it), and once given it stays: the permanent id that arrives later joins it.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/domain/types.hpp"

namespace ambrel::ibkr {

struct OrderTarget {
    int clientId = 0;
    int orderId = 0;
    // The account the order belongs to, once TWS named it.
    std::string account;
};

class OrderIdentities {
public:
    // The key of the order TWS reports with these ids; the first call for an order fixes it.
    std::string key_of(int client_id, int order_id, long long perm_id);
    // The ids a cancel needs for the order with this key, if the order was ever seen.
    std::optional<OrderTarget> target_of(const std::string& key) const;
    void set_account(const std::string& key, const std::string& account);

    // What this client sent for an order: the first version of the order before TWS says
    // anything of it, so that a refusal that names only the order id still has a row.
    void remember_placed(int client_id, int order_id, Order placed);
    std::optional<Order> placed(int client_id, int order_id) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<int, int>, std::string> m_by_ids;
    std::map<long long, std::string> m_by_perm;
    std::map<std::string, OrderTarget> m_targets;
    std::map<std::pair<int, int>, Order> m_placed;
};

}  // namespace ambrel::ibkr
