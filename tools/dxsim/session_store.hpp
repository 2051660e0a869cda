#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tools/dxsim/http_types.hpp"
#include "tools/sim/rng.hpp"

namespace ambrel::dxsim {

// A browser session: created by the landing page (which hands out its cookie and CSRF token),
// authenticated by the login, which also gives it a new cookie value so that a cookie learnt
// before the login is worth nothing after it. The CSRF token stays the same for the session's life.
struct Session {
    std::uint64_t serial = 0;  // stable across cookie renewals
    std::string cookie;
    std::string csrf;
    std::optional<std::string> username;
    std::string current_account;
    std::vector<std::string> tracking_ids;  // issued to this session's push connections, oldest first
    std::map<std::string, std::set<std::string>> market_data;  // tracking id -> subscribed symbols
    std::int64_t last_used_ms = 0;
};

class SessionStore {
public:
    static constexpr const char* kCookieName = "JSESSIONID";

    SessionStore(std::uint64_t seed, std::size_t capacity, std::int64_t idle_timeout_ms);

    Session& create(std::int64_t now_ms);
    // The live session that one of the request's session cookies names (a request may carry
    // several, from several Cookie headers: the first that names a live session wins).
    Session* find(const HttpRequest& request, std::int64_t now_ms);
    Session* by_serial(std::uint64_t serial);
    Session* by_tracking_id(std::string_view tracking_id);
    void renew_cookie(Session& session);
    // Ends every logged-in session at once, as the platform does when its sessions time out:
    // their cookies are remembered as expired. Returns the serials of the sessions ended.
    std::vector<std::uint64_t> expire_logged_in();
    // Whether one of the request's session cookies names a logged-in session that expired (or
    // idled out): the platform then answers 401, not 403.
    bool expired(const HttpRequest& request) const;
    std::string new_tracking_id(Session& session);
    std::size_t size() const { return m_by_cookie.size(); }

private:
    void evict(std::int64_t now_ms);
    void erase(std::unordered_map<std::string, std::unique_ptr<Session>>::iterator it);
    void remember_expired(const Session& session);

    sim::Rng m_rng;
    std::size_t m_capacity;
    std::int64_t m_idle_timeout_ms;
    std::uint64_t m_next_serial = 1;
    std::unordered_map<std::string, std::unique_ptr<Session>> m_by_cookie;
    std::unordered_map<std::uint64_t, Session*> m_by_serial;
    // Cookies of logged-in sessions that expired, oldest first, at most a few thousand.
    std::deque<std::string> m_expired_order;
    std::unordered_set<std::string> m_expired;
};

}  // namespace ambrel::dxsim
