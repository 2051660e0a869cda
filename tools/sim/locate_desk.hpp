#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/sim/events.hpp"
#include "tools/sim/types.hpp"

namespace ambrel::sim {

struct LocateSettings {
    std::vector<std::string> destinations{"LOCATE"};
    std::int64_t quote_delay_ms = 2000;  // pending -> quoted
    std::int64_t quote_ttl_ms = 30000;   // quoted -> expired unless accepted or declined
    std::size_t max_per_account = 1000;
};

// Short locate requests: issued as PENDING, quoted (or failed when nothing can be borrowed)
// once the quote delay has passed, then accepted, declined or left to expire.
class LocateDesk {
public:
    explicit LocateDesk(LocateSettings settings);

    // The instrument's borrow terms decide what the quote will offer.
    Outcome<Locate> issue(const std::string& account, const InstrumentSpec& instrument, double quantity,
                          std::int64_t now_ms);
    // Moves due requests on; returns the ones that changed.
    std::vector<Locate> advance(std::int64_t now_ms, const std::vector<InstrumentSpec>& instruments);
    Outcome<Locate> accept(std::string_view account, std::string_view id, std::int64_t now_ms);
    Outcome<Locate> decline(std::string_view account, std::string_view id, std::int64_t now_ms);

    const Locate* find(std::string_view id) const;
    std::vector<Locate> of_account(std::string_view account) const;
    const std::vector<std::string>& destinations() const { return m_settings.destinations; }
    // The earliest time at which advance() has something to do, if any.
    std::int64_t next_due_ms() const;

private:
    Locate* find_mutable(std::string_view account, std::string_view id);
    bool make_room(const std::string& account);

    LocateSettings m_settings;
    std::deque<Locate> m_locates;                         // in issue order
    std::unordered_map<std::string, double> m_inventory;  // symbol -> shares still lendable (Hard only)
    std::int64_t m_next_id = 1;
};

}  // namespace ambrel::sim
