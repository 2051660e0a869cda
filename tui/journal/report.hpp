#pragma once

// The trader's day from the order journal, without SQL: every fill of a day and what it
// realized, per symbol and in total. Reads the journal only, so it runs while the terminal
// writes to it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/error.hpp"

namespace ambrel::tui {

struct ReportOptions {
    std::string journal_path;
    // The day on the local calendar.
    std::chrono::year_month_day date;
    // Only this account's fills; every account's when absent.
    std::optional<std::string> account;
    // One line per fill as comma-separated values, for a spreadsheet.
    bool csv = false;
    // How long a journal that another program holds locked is waited for.
    std::chrono::milliseconds busy_timeout{5000};
};

// "2027-01-04" as a calendar day; nothing for anything else ("2027-02-30", "today").
std::optional<std::chrono::year_month_day> parse_report_date(std::string_view text);

// The report, or why there is none: the journal cannot be opened, is locked past the timeout,
// or is not an order journal this program wrote. A day without fills is a report that says so.
Result<std::string> journal_report(const ReportOptions& options);

}  // namespace ambrel::tui
