/*
 * Gives each order one lasting key, whichever ids a callback carries, and maps that key back to
 * the ids and account a cancel needs. Orders sent from here are remembered separately by client
 * and order id. One mutex guards all the maps, and lookups return copies.
 */
#include "core/ibkr/order_ids.hpp"

#include <fmt/format.h>

namespace ambrel::ibkr {

std::string OrderIdentities::key_of(int client_id, int order_id, long long perm_id) {
    std::lock_guard lock(m_mutex);
    // Order id 0 is every order placed in TWS itself: only its permanent id tells them apart.
    const bool api_order = order_id != 0;
    const auto ids = std::make_pair(client_id, order_id);
    std::string key;
    // The first key given wins. Client 7's order 12 without a permanent id becomes "7/12"; when it
    // returns with permanent id 900 it is still "7/12", and 900 then leads there too.
    if (auto it = m_by_ids.find(ids); api_order && it != m_by_ids.end()) {
        key = it->second;
    } else if (auto p = m_by_perm.find(perm_id); perm_id > 0 && p != m_by_perm.end()) {
        key = p->second;
    } else {
        key = perm_id > 0 ? std::to_string(perm_id) : fmt::format("{}/{}", client_id, order_id);
    }
    if (api_order) m_by_ids.emplace(ids, key);
    if (perm_id > 0) m_by_perm.emplace(perm_id, key);
    // The ids are refreshed on each call; an account set earlier stays.
    auto& target = m_targets[key];
    target.clientId = client_id;
    target.orderId = order_id;
    return key;
}

std::optional<OrderTarget> OrderIdentities::target_of(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_targets.find(key);
    if (it == m_targets.end()) return std::nullopt;
    return it->second;
}

void OrderIdentities::set_account(const std::string& key, const std::string& account) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_targets.find(key); it != m_targets.end() && !account.empty()) it->second.account = account;
}

void OrderIdentities::remember_placed(int client_id, int order_id, Order placed) {
    std::lock_guard lock(m_mutex);
    m_placed.insert_or_assign(std::make_pair(client_id, order_id), std::move(placed));
}

std::optional<Order> OrderIdentities::placed(int client_id, int order_id) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_placed.find(std::make_pair(client_id, order_id));
    if (it == m_placed.end()) return std::nullopt;
    return it->second;
}

}  // namespace ambrel::ibkr
