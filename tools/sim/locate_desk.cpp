/*
 * Keeps short locate requests in issue order and moves each through its life by comparing the
 * caller's time with stored deadlines. issue() appends a pending request, advance() later turns it
 * into a quote or a failure, and accept(), decline() or a lapse ends the quote. Shares of
 * hard-to-borrow symbols come from one inventory shared by the accounts; issue() seeds it,
 * advance() reads it and accept() draws it down. Quotes therefore change only when advance() is
 * called, although accept() also checks the deadline itself.
 */
#include "tools/sim/locate_desk.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ambrel::sim {

LocateDesk::LocateDesk(LocateSettings settings) : m_settings(std::move(settings)) {
    // issue() takes the front of this list, so it must never be empty.
    if (m_settings.destinations.empty()) m_settings.destinations.emplace_back("LOCATE");
}

// Tells whether the account may add one more request, erasing one finished request if it is at its
// limit. Erasing from a deque can invalidate pointers to other elements, so a pointer from find()
// must not be kept across issue().
bool LocateDesk::make_room(const std::string& account) {
    std::size_t count = 0;
    for (const auto& l : m_locates) count += l.account == account ? 1 : 0;
    if (count < m_settings.max_per_account) return true;
    // Forget the oldest finished request of the account; open ones are never dropped.
    const auto it = std::find_if(m_locates.begin(), m_locates.end(), [&](const Locate& l) {
        return l.account == account && l.status != LocateStatus::Pending && l.status != LocateStatus::Quoted;
    });
    // Each of the account's requests is still pending or quoted, so nothing can be dropped.
    if (it == m_locates.end()) return false;
    m_locates.erase(it);
    return true;
}

Outcome<Locate> LocateDesk::issue(const std::string& account, const InstrumentSpec& instrument, double quantity,
                                  std::int64_t now_ms) {
    // isfinite() comes first because NaN would pass both of the other comparisons that matter
    // here: it is neither below zero nor caught by an order test. The floor test turns away
    // fractions such as 10.5.
    if (!std::isfinite(quantity) || quantity <= 0.0 || quantity != std::floor(quantity)) {
        return request_error(RequestErrorCode::Invalid, "quantity must be a positive whole number");
    }
    if (!make_room(account)) return request_error(RequestErrorCode::LimitReached, "too many open locate requests");
    // Seeded only on the first request for the symbol; later requests must find what earlier
    // acceptances left, not a refilled figure.
    if (instrument.borrow == Borrow::Hard && !m_inventory.contains(instrument.symbol)) {
        m_inventory[instrument.symbol] = instrument.borrow_available;
    }
    Locate l;
    l.id = "L" + std::to_string(m_next_id++);
    l.account = account;
    l.symbol = instrument.symbol;
    l.destination = m_settings.destinations.front();
    l.requested_quantity = quantity;
    l.created_ms = now_ms;
    l.modified_ms = now_ms;
    l.quote_due_ms = now_ms + m_settings.quote_delay_ms;
    m_locates.push_back(l);
    return l;
}

std::vector<Locate> LocateDesk::advance(std::int64_t now_ms, const std::vector<InstrumentSpec>& instruments) {
    std::vector<Locate> changed;
    // Each request makes at most one move per call, so a request quoted here cannot also expire
    // here, however late the call comes.
    for (auto& l : m_locates) {
        if (l.status == LocateStatus::Pending && now_ms >= l.quote_due_ms) {
            const auto definition = std::find_if(instruments.begin(), instruments.end(),
                                                 [&](const InstrumentSpec& i) { return i.symbol == l.symbol; });
            double offer = 0.0;
            if (definition != instruments.end()) {
                if (definition->borrow == Borrow::Easy) offer = l.requested_quantity;
                // With 800 requested and 500 left, the offer is 500. Quoting reserves nothing; the
                // inventory drops on acceptance.
                if (definition->borrow == Borrow::Hard) offer = std::min(l.requested_quantity, m_inventory[l.symbol]);
            }
            l.modified_ms = now_ms;
            if (offer <= 0.0) {
                l.status = LocateStatus::Failed;
                l.message = "No shares available to borrow";
            } else {
                l.status = LocateStatus::Quoted;
                l.available_quantity = offer;
                l.rate_per_share = definition->borrow_rate;
                // The lifetime runs from the actual quoting time, not from the due time: due at
                // 2000 but advanced at 2500 with a 30000 ms lifetime, the quote lapses at 32500.
                l.expires_ms = now_ms + m_settings.quote_ttl_ms;
            }
            changed.push_back(l);
        } else if (l.status == LocateStatus::Quoted && now_ms >= l.expires_ms) {
            l.status = LocateStatus::Expired;
            l.modified_ms = now_ms;
            l.message = "Quote expired";
            changed.push_back(l);
        }
    }
    return changed;
}

Locate* LocateDesk::find_mutable(std::string_view account, std::string_view id) {
    for (auto& l : m_locates) {
        if (l.id == id && l.account == account) return &l;
    }
    return nullptr;
}

Outcome<Locate> LocateDesk::accept(std::string_view account, std::string_view id, std::int64_t now_ms) {
    Locate* l = find_mutable(account, id);
    if (l == nullptr) return request_error(RequestErrorCode::NotFound, "unknown locate id");
    // The quote may have lapsed since advance() last ran. The test uses the same boundary as
    // advance(), so a quote is already dead at exactly expires_ms.
    if (l->status == LocateStatus::Quoted && now_ms >= l->expires_ms) {
        l->status = LocateStatus::Expired;
        l->modified_ms = now_ms;
        l->message = "Quote expired";
        return request_error(RequestErrorCode::Conflict, "locate quote has expired");
    }
    if (l->status != LocateStatus::Quoted) {
        return request_error(RequestErrorCode::Conflict,
                             "locate is " + std::string(to_string(l->status)) + ", not QUOTED");
    }
    const auto inv = m_inventory.find(l->symbol);
    // Symbols without an inventory entry are not counted. The clamp keeps the figure from going
    // negative when several open quotes were offered out of the same shares.
    if (inv != m_inventory.end()) inv->second = std::max(inv->second - l->available_quantity, 0.0);
    l->status = LocateStatus::Accepted;
    l->modified_ms = now_ms;
    l->message.clear();
    return *l;
}

// Works on pending requests as well as quoted ones, and leaves the inventory alone because only
// acceptance takes shares from it.
Outcome<Locate> LocateDesk::decline(std::string_view account, std::string_view id, std::int64_t now_ms) {
    Locate* l = find_mutable(account, id);
    if (l == nullptr) return request_error(RequestErrorCode::NotFound, "unknown locate id");
    if (l->status != LocateStatus::Pending && l->status != LocateStatus::Quoted) {
        return request_error(RequestErrorCode::Conflict,
                             "locate is " + std::string(to_string(l->status)) + ", not open");
    }
    l->status = LocateStatus::Declined;
    l->modified_ms = now_ms;
    return *l;
}

const Locate* LocateDesk::find(std::string_view id) const {
    for (const auto& l : m_locates) {
        if (l.id == id) return &l;
    }
    return nullptr;
}

std::vector<Locate> LocateDesk::of_account(std::string_view account) const {
    std::vector<Locate> out;
    for (const auto& l : m_locates) {
        if (l.account == account) out.push_back(l);
    }
    return out;
}

// Scans the open requests only; with none open the result is the largest int64 value. The time
// returned may already have passed if advance() has not been called since.
std::int64_t LocateDesk::next_due_ms() const {
    std::int64_t due = std::numeric_limits<std::int64_t>::max();
    for (const auto& l : m_locates) {
        if (l.status == LocateStatus::Pending) due = std::min(due, l.quote_due_ms);
        if (l.status == LocateStatus::Quoted) due = std::min(due, l.expires_ms);
    }
    return due;
}

}  // namespace ambrel::sim
