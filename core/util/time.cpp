/*
 * Turns epoch milliseconds into UTC text: the count is split into whole days and a second of the
 * day, the days become a calendar date, and the parts are formatted with a sign on years outside
 * 0..9999.
 */
#include "core/util/time.hpp"

#include <fmt/format.h>

namespace ambrel {

namespace {

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's algorithm).
CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    // Floor division, so days before the first era work: z = -1 gives era -1 and doe 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // Years here begin in March, so January and February belong to the next one: day 0 computes y
    // = 1969, m = 1 and returns 1970.
    return {y + (m <= 2 ? 1 : 0), m, d};
}

constexpr std::int64_t min_year = -262143;
constexpr std::int64_t max_year = 262142;

}  // namespace

std::string epoch_ms_to_iso(std::int64_t ms) {
    const std::int64_t secs = ms / 1000;  // truncating, as the brokers' times are whole seconds
    std::int64_t days = secs / 86400;
    std::int64_t sod = secs % 86400;
    // Remainders of negative times are negative: -1000 ms gives sod -1, which becomes 86399 on day
    // -1, 1969-12-31T23:59:59Z.
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    const CivilDate date = civil_from_days(days);
    if (date.year < min_year || date.year > max_year) return {};
    const auto h = sod / 3600, m = (sod % 3600) / 60, s = sod % 60;
    std::string year;
    if (date.year < 0) {
        year = fmt::format("-{:04}", -date.year);
    } else if (date.year > 9999) {
        year = fmt::format("+{}", date.year);
    } else {
        year = fmt::format("{:04}", date.year);
    }
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, date.month, date.day, h, m, s);
}

}  // namespace ambrel
