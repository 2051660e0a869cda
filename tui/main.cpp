// ambrel-tui: command line and start-up.
#include <CLI/CLI.hpp>

#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/config/config.hpp"
#include "core/config/credentials.hpp"
#include "core/connectors.hpp"
#include "core/util/secret.hpp"
#include "tui/app/app.hpp"
#include "tui/debug_log.hpp"
#include "tui/journal/order_logger.hpp"
#include "tui/journal/report.hpp"
#include "tui/version.hpp"

namespace {

using ambrel::Config;
using ambrel::Error;
using ambrel::Result;

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
            return false;
        }
        i += len;
    }
    return true;
}

Result<std::string> read_file(const std::string& path) {
    auto fail = [&](const std::string& why) {
        return std::unexpected(Error::config(fmt::format("Failed to read {}: {}", path, why)));
    };
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return fail(std::strerror(errno));
    // A configuration is a few kilobytes: a larger file (or /dev/zero) is not read to the end.
    constexpr std::size_t kLargestConfig = 1024 * 1024;
    std::string text;
    char buf[65536];
    while (true) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f);
        text.append(buf, n);
        if (text.size() > kLargestConfig) {
            std::fclose(f);
            ambrel::wipe(text);
            return fail("larger than 1 MiB, which no configuration is");
        }
        if (n < sizeof buf) break;
    }
    const int err = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (err != 0) return fail(std::strerror(err));
    if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

Result<Config> load_config(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(
            Error::config(fmt::format("Config file not found: {}. Copy config.example.toml to {}", path, path)));
    }
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    auto config = Config::parse(*text);
    ambrel::wipe(*text);  // it may hold the password
    if (!config) return std::unexpected(Error::config(fmt::format("Failed to parse {}: {}", path, config.error())));
    return *config;
}

// Credentials found in the file go to the secret store, and the file is rewritten
// without them, only when both are present and non-empty. The move is all or nothing: a
// store that refuses either entry keeps what it had and the file keeps the credentials. The
// returned text says what went wrong, for standard error and the status line.
std::optional<std::string> migrate_credentials(Config& config, const std::string& path) {
    std::optional<std::string> user = std::exchange(config.broker.username, std::nullopt);
    std::optional<std::string> pass = std::exchange(config.broker.password, std::nullopt);
    std::optional<std::string> problem;
    const std::string platform = ambrel::credential_platform(config.broker.base_url);
    if (user && pass && !user->empty() && !pass->empty()) {
        if (auto saved = ambrel::save_credentials(platform, *user, *pass); !saved) {
            problem = fmt::format("Keyring error: {} — the credentials stay in {}", saved.error().text(), path);
        } else if (auto rewritten = Config::save(config, path); !rewritten) {
            problem = fmt::format("Config error: {} — the credentials are in the keyring and still in {}",
                                  rewritten.error().text(), path);
        }
    }
    // This process logs in as the user stored for its platform now, whatever another
    // instance saves for the same platform later.
    if (const auto& broker = ambrel::connector_for(config.broker.broker_type); broker.credential_platform) {
        config.broker.login_user = ambrel::stored_user(broker.credential_platform(config));
    }
    if (user) ambrel::wipe(*user);
    if (pass) ambrel::wipe(*pass);
    return problem;
}

// A core file or another process of the user attaching could read the password; the
// environment variable AMBREL_DUMPABLE (any value) keeps the process dumpable for debugging.
void forbid_dumps() {
    if (std::getenv("AMBREL_DUMPABLE") != nullptr) return;
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// The journal threads write what was queued before quitting, bounded by the busy timeout
// and a margin; what could not be written is said, never lost in silence.
constexpr std::chrono::seconds journal_finish_limit{10};

void finish_journals() {
    for (const std::string& m : ambrel::tui::finish_order_journals(journal_finish_limit)) {
        std::fprintf(stderr, "Journal error: %s\n", m.c_str());
    }
}

// `ambrel-tui report`: the journal's day on standard output. 2 for a date that is none, 1 for a
// journal that cannot be read.
int run_report(const std::optional<std::string>& date_text, const std::optional<std::string>& account,
               const std::optional<std::string>& journal, bool csv) {
    ambrel::tui::ReportOptions options;
    options.journal_path = journal ? *journal : ambrel::tui::default_journal_path();
    options.account = account;
    options.csv = csv;
    if (date_text) {
        const auto date = ambrel::tui::parse_report_date(*date_text);
        if (!date) {
            std::fprintf(stderr, "report: --date must be a day as YYYY-MM-DD, not \"%s\"\n",
                         ambrel::tui::printable_line(*date_text).c_str());
            return 2;
        }
        options.date = *date;
    } else {
        options.date = std::chrono::year_month_day{ambrel::tui::local_date()};
    }
    auto text = ambrel::tui::journal_report(options);
    if (!text) {
        std::fprintf(stderr, "Journal error: %s\n", text.error().message().c_str());
        return 1;
    }
    std::fputs(text->c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    forbid_dumps();
    CLI::App app{"Ambrel Trader TUI", "ambrel-tui"};
    std::optional<std::string> config_opt;
    std::optional<std::string> debug_log_opt;
    app.add_option("-c,--config", config_opt, "Path to config file")->option_text("CONFIG");
    app.add_option("--debug-log", debug_log_opt, "Write debug logs to this file (overrides config tui.debug_log)")
        ->option_text("DEBUG_LOG");
    app.set_version_flag("-V,--version", std::string("ambrel-tui ") + ambrel::tui::version_text);
    CLI::App* report = app.add_subcommand("report", "Print a day's fills and realized P&L from the order journal");
    std::optional<std::string> report_date;
    std::optional<std::string> report_account;
    std::optional<std::string> report_journal;
    bool report_csv = false;
    report->add_option("--date", report_date, "The day, as YYYY-MM-DD (default: today)")->option_text("DATE");
    report->add_option("--account", report_account, "Only this account's fills")->option_text("ACCOUNT");
    report->add_option("--journal", report_journal, "The journal file (default: ~/.local/share/ambrel/orders.db)")
        ->option_text("FILE");
    report->add_flag("--csv", report_csv, "One line per fill, as comma-separated values");
    CLI11_PARSE(app, argc, argv);
    if (report->parsed()) return run_report(report_date, report_account, report_journal, report_csv);

    std::string path;
    if (config_opt) {
        path = *config_opt;
    } else {
        auto def = ambrel::default_config_path();
        if (!def) {
            std::fprintf(stderr, "Config error: %s\n", def.error().text().c_str());
            return 1;
        }
        path = *def;
    }

    auto config = load_config(path);
    if (!config) {
        std::fprintf(stderr, "Config error: %s\n", config.error().text().c_str());
        return 1;
    }
    const std::optional<std::string> migration_problem = migrate_credentials(*config, path);
    if (migration_problem) std::fprintf(stderr, "%s\n", migration_problem->c_str());

    if (debug_log_opt) {
        if (!debug_log_opt->empty()) ambrel::tui::init_debug_log(*debug_log_opt);
    } else if (config->tui.debug_log && !config->tui.debug_log->empty()) {
        ambrel::tui::init_debug_log(*config->tui.debug_log);
    }
    if (migration_problem) ambrel::tui::debug_write(*migration_problem);

    // Checked here, after the credential move, so that a start with a redirected output
    // still moves them; the dashboard itself would draw nothing while its keys stay live.
    if (::isatty(1) == 0) {
        std::fprintf(stderr, "TUI error: standard output is not a terminal\n");
        return 1;
    }
    auto r = ambrel::tui::run_tui(std::move(*config), path, migration_problem.value_or(""));
    finish_journals();
    if (!r) {
        std::fprintf(stderr, "TUI error: %s\n", r.error().text().c_str());
        return 1;
    }
    return 0;
}
