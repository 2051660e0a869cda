/*
 * Builds the report of one day's fills from the SQLite journal and returns it as text or CSV.
 * Control runs from a read-only open through one query, which yields time-ordered fills, to a pass
 * that books them per account and symbol, and then to formatting. Booking writes each closing
 * fill's realized amount back into the fill list, so it has to run before the fills are printed.
 * Failures to open, prepare or step come back as I/O errors, and no partial report is returned.
 */
#include "tui/journal/report.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "tui/journal/sqlite_handles.hpp"

namespace ambrel::tui {

namespace {

// Each order's latest version that filled some of its quantity on the day, oldest first. The
// day is the local date of the fill (an order without a transaction time, as TWS reports them,
// by when the journal wrote it). DXtrade journals sells with negative quantities: the side
// says which way a fill went.
constexpr const char* kFillsSql =
    "SELECT coalesce(account_id, ''), coalesce(instrument, ''), coalesce(side, ''), abs(filled_quantity), "
    "average_price, time(coalesce(transaction_time, logged_at), 'localtime') "
    "FROM orders o "
    "WHERE id = (SELECT max(id) FROM orders i WHERE i.order_id IS o.order_id AND i.account_id IS o.account_id) "
    "AND abs(coalesce(filled_quantity, 0)) > 0 AND average_price IS NOT NULL "
    "AND date(coalesce(transaction_time, logged_at), 'localtime') = ?1 "
    "AND (?2 IS NULL OR account_id = ?2) "
    "ORDER BY datetime(coalesce(transaction_time, logged_at)), id";

// One order's filled total, not a single execution: an order journaled with 3 filled and later 10
// gives one entry of 10. The quantity carries no sign, so the side alone gives the direction.
struct Fill {
    std::string account;
    std::string symbol;
    std::string side;
    double quantity = 0;
    double price = 0;
    std::string time;
    // What it realized against the day's position, at average cost; none when it opened or
    // added to it.
    std::optional<double> realized;
};

// Running state of one account and symbol. The position is signed, negative when short, and
// average is the entry price of what is open, 0 when flat. Bought and sold both grow as positive
// totals.
struct Book {
    double position = 0;
    double average = 0;
    double bought = 0;
    double sold = 0;
    double realized = 0;
    std::size_t fills = 0;
};

// A text column as a terminal may show it: the journal's writer keeps control characters out,
// but a file is only what it holds, so none reaches the terminal from here either.
std::string text_column(sqlite3_stmt* s, int column) {
    // SQL NULL arrives as a null pointer and becomes an empty string.
    const auto* text = sqlite3_column_text(s, column);
    std::string out = text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
    for (char& c : out) {
        // The cast keeps bytes from 0x80 up out of this test; where char is signed they would
        // compare as negative, and UTF-8 text would turn into question marks.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

std::string signed_money(double v) { return v >= 0 ? fmt::format("+{:.2f}", v) : fmt::format("{:.2f}", v); }

std::string quantity(double v) { return fmt::format("{}", v); }

// A CSV field: quoted when it holds a comma, a quote or a line break; a leading = + - @ is
// kept from being read as a formula by a spreadsheet.
std::string csv_field(const std::string& text) {
    std::string t = text;
    // The apostrophe goes in before the quoting, so it ends up inside the quotes: =A,B becomes
    // "'=A,B".
    if (!t.empty() && (t[0] == '=' || t[0] == '+' || t[0] == '-' || t[0] == '@')) t.insert(t.begin(), '\'');
    if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
    std::string out = "\"";
    for (char c : t) {
        // A quote inside a quoted field is doubled, so a"b,c is written as "a""b,c".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Books every fill of an account and symbol at average cost, taking the day to start flat.
std::map<std::pair<std::string, std::string>, Book> book_fills(std::vector<Fill>& fills) {
    // Keyed by account and then symbol, which is also the row order of the summary table.
    std::map<std::pair<std::string, std::string>, Book> books;
    for (Fill& f : fills) {
        Book& b = books[{f.account, f.symbol}];
        ++b.fills;
        const bool buy = f.side == "BUY";
        // Any side other than exactly BUY is booked as a sell.
        const double q = buy ? f.quantity : -f.quantity;
        (buy ? b.bought : b.sold) += f.quantity;
        // Opens from flat or adds in the same direction, so nothing is realized. Buying 10 at 100
        // and 10 at 110 gives (1000 + 1100) / 20 = 105. The query drops zero quantities, so the
        // divisor is above zero.
        if (b.position == 0 || (b.position > 0) == (q > 0)) {
            b.average =
                (b.average * std::fabs(b.position) + f.price * f.quantity) / (std::fabs(b.position) + f.quantity);
            b.position += q;
            continue;
        }
        // Only the part that offsets the open position realizes anything. Long 20 at 105, a sell
        // of 25 at 108 closes 20 and realizes 3 * 20 = 60; for a short the last factor flips the
        // sign, so buying back lower is a gain.
        const double closing = std::min(f.quantity, std::fabs(b.position));
        f.realized = (f.price - b.average) * closing * (b.position > 0 ? 1 : -1);
        b.realized += *f.realized;
        b.position += q;
        // Fractional quantities leave rounding residue: 0.1 + 0.2 - 0.3 is not exactly 0. Without
        // the snap to zero the next fill would be matched against that residue instead of opening
        // afresh.
        if (std::fabs(b.position) <= 1e-6) {
            b.position = 0;
            b.average = 0;
        } else if ((b.position > 0) == (q > 0)) {
            // The fill went through zero, so the remainder is a new position entered at this
            // fill's price: in the example above, short 5 at 108. A partial close reaches neither
            // branch and keeps its average.
            b.average = f.price;
        }
    }
    return books;
}

}  // namespace

std::optional<std::chrono::year_month_day> parse_report_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int y = 0;
    unsigned m = 0, d = 0;
    const auto number = [&](std::string_view part, auto& out) {
        const auto r = std::from_chars(part.data(), part.data() + part.size(), out);
        // Requiring the whole part to be consumed rejects text such as "1x", where parsing stops
        // early without an error.
        return r.ec == std::errc() && r.ptr == part.data() + part.size();
    };
    if (!number(text.substr(0, 4), y) || !number(text.substr(5, 2), m) || !number(text.substr(8, 2), d)) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
    // Catches well-formed dates that do not exist, such as 2023-02-30.
    if (!date.ok()) return std::nullopt;
    return date;
}

Result<std::string> journal_report(const ReportOptions& options) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(options.journal_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // Takes ownership before the result is checked, because SQLite usually hands back a connection
    // even when opening fails, and it must still be closed.
    sqlite::Db db(raw);
    if (rc != SQLITE_OK) {
        return std::unexpected(Error::io(fmt::format("cannot open the journal {}: {}", options.journal_path,
                                                     raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc))));
    }
    sqlite3_busy_timeout(db.get(), static_cast<int>(options.busy_timeout.count()));
    sqlite3_stmt* stmt_raw = nullptr;
    // Preparing reads the schema, so a lock can already surface here, as can a missing table or
    // column; the two get different messages.
    if (sqlite3_prepare_v2(db.get(), kFillsSql, -1, &stmt_raw, nullptr) != SQLITE_OK) {
        const std::string why = sqlite3_errmsg(db.get());
        if (sqlite3_errcode(db.get()) == SQLITE_BUSY) {
            return std::unexpected(Error::io(fmt::format("the journal {} is locked: {}", options.journal_path, why)));
        }
        return std::unexpected(
            Error::io(fmt::format("{} is not an order journal this version can read ({})", options.journal_path, why)));
    }
    // Declared after db and so destroyed before it: the statement is gone before its connection
    // closes.
    sqlite::Stmt stmt(stmt_raw);
    // Zero-padded because the query compares it as text with SQLite's date(), which yields the
    // form 2024-03-05.
    const std::string day =
        fmt::format("{:04}-{:02}-{:02}", static_cast<int>(options.date.year()),
                    static_cast<unsigned>(options.date.month()), static_cast<unsigned>(options.date.day()));
    sqlite3_bind_text(stmt.get(), 1, day.c_str(), -1, SQLITE_TRANSIENT);
    if (options.account) {
        sqlite3_bind_text(stmt.get(), 2, options.account->c_str(), -1, SQLITE_TRANSIENT);
    } else {
        // A null second parameter switches the account filter off.
        sqlite3_bind_null(stmt.get(), 2);
    }
    std::vector<Fill> fills;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        fills.push_back(Fill{text_column(stmt.get(), 0), text_column(stmt.get(), 1), text_column(stmt.get(), 2),
                             sqlite3_column_double(stmt.get(), 3), sqlite3_column_double(stmt.get(), 4),
                             text_column(stmt.get(), 5), std::nullopt});
    }
    // The loop also ends on an error, so rows already read are discarded rather than reported as a
    // full day.
    if (step != SQLITE_DONE) {
        const std::string why = sqlite3_errmsg(db.get());
        if (step == SQLITE_BUSY) {
            return std::unexpected(Error::io(fmt::format("the journal {} is locked: {}", options.journal_path, why)));
        }
        return std::unexpected(Error::io(fmt::format("cannot read the journal {}: {}", options.journal_path, why)));
    }

    const std::string whose = options.account ? fmt::format(" in {}", *options.account) : std::string();
    // CSV output skips this shortcut, so a day without fills still yields the header line.
    if (fills.empty() && !options.csv) return fmt::format("No fills on {}{}.\n", day, whose);
    const auto books = book_fills(fills);

    std::string out;
    if (options.csv) {
        out += "date,time,account,symbol,side,quantity,price,realized_pnl\n";
        for (const Fill& f : fills) {
            out += fmt::format("{},{},{},{},{},{},{:.2f},{}\n", day, f.time, csv_field(f.account), csv_field(f.symbol),
                               csv_field(f.side), quantity(f.quantity), f.price,
                               f.realized ? fmt::format("{:.2f}", *f.realized) : std::string());
        }
        return out;
    }
    out += fmt::format("Fills on {}{}\n\n", day, whose);
    out += fmt::format("{:<10}{:<16}{:<10}{:<6}{:>10}{:>12}{:>12}\n", "Time", "Account", "Symbol", "Side", "Qty",
                       "Price", "Realized");
    for (const Fill& f : fills) {
        out += fmt::format("{:<10}{:<16}{:<10}{:<6}{:>10}{:>12.2f}{:>12}\n", f.time, f.account, f.symbol, f.side,
                           quantity(f.quantity), f.price, f.realized ? signed_money(*f.realized) : std::string());
    }
    out += "\nRealized P&L per symbol (average cost; each symbol taken as flat when the day began)\n\n";
    out += fmt::format("{:<16}{:<10}{:>6}{:>10}{:>10}{:>10}{:>12}\n", "Account", "Symbol", "Fills", "Bought", "Sold",
                       "Open", "Realized");
    double total = 0;
    for (const auto& [key, b] : books) {
        out += fmt::format("{:<16}{:<10}{:>6}{:>10}{:>10}{:>10}{:>12}\n", key.first, key.second, b.fills,
                           quantity(b.bought), quantity(b.sold), quantity(b.position), signed_money(b.realized));
        // Sums unrounded amounts, so the total can differ from the printed rows: two of 0.004 each
        // show +0.00 but total +0.01.
        total += b.realized;
    }
    out += fmt::format("\nTotal realized: {}\n", signed_money(total));
    return out;
}

}  // namespace ambrel::tui
