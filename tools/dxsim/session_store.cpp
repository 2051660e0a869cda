/*
 * Keeps each session on the heap, owned by m_by_cookie and also reached through raw pointers in
 * m_by_serial, so both maps must change together. Creating a session first evicts idle ones and
 * then makes room. A lookup by cookie restarts the idle clock, or drops the session if it has
 * idled too long. Logged-in sessions that time out leave their cookie in a bounded list that
 * expired() consults.
 */
#include "tools/dxsim/session_store.hpp"

#include <algorithm>

namespace ambrel::dxsim {

namespace {

constexpr std::size_t kTrackingIdsPerSession = 8;
constexpr std::size_t kExpiredCookiesKept = 4096;

}  // namespace

SessionStore::SessionStore(std::uint64_t seed, std::size_t capacity, std::int64_t idle_timeout_ms)
    : m_rng(seed), m_capacity(std::max<std::size_t>(capacity, 1)), m_idle_timeout_ms(idle_timeout_ms) {}

// The serial is read through the iterator, so its index entry must go before the owning entry
// destroys the session.
void SessionStore::erase(std::unordered_map<std::string, std::unique_ptr<Session>>::iterator it) {
    m_by_serial.erase(it->second->serial);
    m_by_cookie.erase(it);
}

void SessionStore::remember_expired(const Session& session) {
    if (!session.username) return;
    // A cookie already in the set is not queued again, which keeps the set and the deque holding
    // the same values.
    if (!m_expired.insert(session.cookie).second) return;
    m_expired_order.push_back(session.cookie);
    if (m_expired_order.size() > kExpiredCookiesKept) {
        m_expired.erase(m_expired_order.front());
        m_expired_order.pop_front();
    }
}

std::vector<std::uint64_t> SessionStore::expire_logged_in() {
    std::vector<std::uint64_t> ended;
    for (auto it = m_by_cookie.begin(); it != m_by_cookie.end();) {
        // Taken before the erase, which invalidates only the iterator of the erased element.
        const auto next = std::next(it);
        if (it->second->username) {
            ended.push_back(it->second->serial);
            remember_expired(*it->second);
            erase(it);
        }
        it = next;
    }
    return ended;
}

bool SessionStore::expired(const HttpRequest& request) const {
    const auto values = cookie_values(request, kCookieName);
    return std::any_of(values.begin(), values.end(), [&](const auto& v) { return m_expired.contains(std::string(v)); });
}

void SessionStore::evict(std::int64_t now_ms) {
    for (auto it = m_by_cookie.begin(); it != m_by_cookie.end();) {
        const auto next = std::next(it);
        if (now_ms - it->second->last_used_ms > m_idle_timeout_ms) {
            remember_expired(*it->second);
            erase(it);
        }
        it = next;
    }
    // Stops one below capacity so that the session about to be created fits. Sessions dropped here
    // for space are not remembered as expired.
    while (m_by_cookie.size() >= m_capacity) {
        const auto oldest = std::min_element(m_by_cookie.begin(), m_by_cookie.end(), [](const auto& a, const auto& b) {
            return a.second->last_used_ms < b.second->last_used_ms;
        });
        erase(oldest);
    }
}

Session& SessionStore::create(std::int64_t now_ms) {
    evict(now_ms);
    auto s = std::make_unique<Session>();
    s->serial = m_next_serial++;
    s->cookie = m_rng.hex(16);
    s->csrf = m_rng.hex(20);
    s->last_used_ms = now_ms;
    Session& ref = *s;
    m_by_serial.emplace(ref.serial, &ref);
    m_by_cookie.emplace(s->cookie, std::move(s));
    return ref;
}

Session* SessionStore::find(const HttpRequest& request, std::int64_t now_ms) {
    for (const auto& value : cookie_values(request, kCookieName)) {
        const auto it = m_by_cookie.find(value);
        if (it == m_by_cookie.end()) continue;
        if (now_ms - it->second->last_used_ms > m_idle_timeout_ms) {
            remember_expired(*it->second);
            // A stale cookie does not end the search, as a later one may still name a live
            // session.
            erase(it);
            continue;
        }
        it->second->last_used_ms = now_ms;
        return it->second.get();
    }
    return nullptr;
}

Session* SessionStore::by_serial(std::uint64_t serial) {
    const auto it = m_by_serial.find(serial);
    return it == m_by_serial.end() ? nullptr : it->second;
}

Session* SessionStore::by_tracking_id(std::string_view tracking_id) {
    for (auto& [cookie, s] : m_by_cookie) {
        if (std::find(s->tracking_ids.begin(), s->tracking_ids.end(), tracking_id) != s->tracking_ids.end()) {
            return s.get();
        }
    }
    return nullptr;
}

// Only the map key and the cookie change. The Session stays at its address, so the caller's
// reference and the pointer in m_by_serial remain valid.
void SessionStore::renew_cookie(Session& session) {
    auto it = m_by_cookie.find(session.cookie);
    if (it == m_by_cookie.end()) return;
    auto owned = std::move(it->second);
    m_by_cookie.erase(it);
    owned->cookie = m_rng.hex(16);
    const std::string key = owned->cookie;
    m_by_cookie.emplace(key, std::move(owned));
}

std::string SessionStore::new_tracking_id(Session& session) {
    std::string id = m_rng.uuid();
    session.tracking_ids.push_back(id);
    // The ninth id pushes out the oldest together with its subscriptions, so market_data keeps no
    // entry for a dropped id.
    if (session.tracking_ids.size() > kTrackingIdsPerSession) {
        session.market_data.erase(session.tracking_ids.front());
        session.tracking_ids.erase(session.tracking_ids.begin());
    }
    return id;
}

}  // namespace ambrel::dxsim
