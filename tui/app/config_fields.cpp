/*
 * Builds the one list of editor rows, in Tab order: the broker toggle, then each connector's
 * settings, then the fields common to all. The list is made on first use and not changed
 * afterwards, so the spans and references handed out stay valid. Callers find a row by its field,
 * then reach the value through `field_text` or the row's toggle functions. The rows hold no values
 * of their own; those live in the `ConfigEditor` passed in.
 */
#include "tui/app/config_fields.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <vector>

#include "core/connectors.hpp"

namespace ambrel::tui {

namespace {

// The number of choices of an on/off toggle, as a function because the row's `choices` is a
// function pointer.
std::size_t two() { return 2; }

// The broker toggle steps through the connector table.
const ConfigFieldRow kBrokerRow{
    .field = ConfigField::Broker,
    .label = "Broker",
    .only_for = std::nullopt,
    .hint = "   ←→/Space:toggle",
    .choices = [] { return connectors().size(); },
    .choice = [](std::size_t i) { return fmt::format(" {} ", connectors()[i].display_name); },
    .chosen =
        [](const ConfigEditor& e) {
            const auto all = connectors();
            for (std::size_t i = 0; i < all.size(); ++i) {
                if (all[i].type == e.broker) return i;
            }
            // A broker type missing from the table is shown as the first choice.
            return std::size_t{0};
        },
    .flip =
        [](ConfigEditor& e) {
            const auto all = connectors();
            for (std::size_t i = 0; i < all.size(); ++i) {
                if (all[i].type == e.broker) {
                    // Wraps after the last: with 3 connectors, index 2 goes to (2 + 1) % 3 = 0.
                    e.broker = all[(i + 1) % all.size()].type;
                    return;
                }
            }
            // Reached only when the current type is not in the table; the toggle then settles on
            // the first connector.
            e.broker = all.front().type;
        },
};

// The fields every broker has, after the brokers' own.
const ConfigFieldRow kCommonRows[] = {
    {.field = ConfigField::Account,
     .label = "Account",
     .only_for = std::nullopt,
     .text = &ConfigEditor::account,
     .hint = "  optional"},
    // The live-trading guard: connecting to or switching to a live account needs it on.
    {.field = ConfigField::AllowLive,
     .label = "Allow live",
     .only_for = std::nullopt,
     .choices = two,
     .choice = [](std::size_t i) { return std::string(i == 0 ? " No  " : " Yes "); },
     .chosen = [](const ConfigEditor& e) { return std::size_t{e.allow_live ? 1u : 0u}; },
     .flip = [](ConfigEditor& e) { e.allow_live = !e.allow_live; }},
    {.field = ConfigField::DebugLog,
     .label = "Debug log",
     .only_for = std::nullopt,
     .text = &ConfigEditor::debug_log,
     .hint = "  empty = off"},
    // The pre-trade checks of every order; an empty limit checks nothing.
    {.field = ConfigField::MaxQuantity,
     .label = "Max qty",
     .only_for = std::nullopt,
     .text = &ConfigEditor::max_quantity,
     .decimal = true,
     .risk = true,
     .hint = "  shares"},
    {.field = ConfigField::MaxNotional,
     .label = "Max value",
     .only_for = std::nullopt,
     .text = &ConfigEditor::max_notional,
     .decimal = true,
     .risk = true,
     .hint = "  qty×price"},
    {.field = ConfigField::PriceBand,
     .label = "Band %",
     .only_for = std::nullopt,
     .text = &ConfigEditor::price_band,
     .decimal = true,
     .risk = true,
     .hint = "  from mid"},
    {.field = ConfigField::DuplicateWindow,
     .label = "Repeat ms",
     .only_for = std::nullopt,
     .text = &ConfigEditor::duplicate_window,
     .digits_only = true,
     .risk = true,
     .hint = "  press 2×"},
    {.field = ConfigField::LossLimit,
     .label = "Day loss",
     .only_for = std::nullopt,
     .text = &ConfigEditor::loss_limit,
     .decimal = true,
     .risk = true,
     .hint = "  P&L stop"},
    {.field = ConfigField::StartDisarmed,
     .label = "Start",
     .only_for = std::nullopt,
     .risk = true,
     .choices = two,
     .choice = [](std::size_t i) { return std::string(i == 0 ? " Armed " : " Disarmed "); },
     .chosen = [](const ConfigEditor& e) { return std::size_t{e.start_disarmed ? 1u : 0u}; },
     .flip = [](ConfigEditor& e) { e.start_disarmed = !e.start_disarmed; }},
};

// The order of insertion is the order Tab follows. The broker row must come first, because
// `index_of` falls back to index 0.
std::vector<ConfigFieldRow> all_rows() {
    std::vector<ConfigFieldRow> rows{kBrokerRow};
    for (const ConnectorInfo& c : connectors()) {
        for (const ConnectorSetting& s : c.settings) {
            // The setting's key becomes the field's identity, and `field_text` later uses it to
            // find the text in the editor. `only_for` hides the row while another broker is
            // chosen.
            rows.push_back({.field = ConfigField{s.key},
                            .label = s.label,
                            .only_for = c.type,
                            .broker_setting = true,
                            .digits_only = s.kind == ConnectorSetting::Kind::Digits,
                            .masked = s.kind == ConnectorSetting::Kind::Password});
        }
    }
    rows.insert(rows.end(), std::begin(kCommonRows), std::end(kCommonRows));
    return rows;
}

// A local static, so the connector table is read on the first call rather than during program
// start-up, when the order of initialisation across source files is not fixed.
const std::vector<ConfigFieldRow>& rows() {
    static const std::vector<ConfigFieldRow> kRows = all_rows();
    return kRows;
}

// An unknown field gives 0, the broker row, which always exists; the result can therefore index
// `rows()` without a check.
std::size_t index_of(ConfigField field) {
    const auto& all = rows();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].field == field) return i;
    }
    return 0;
}

}  // namespace

std::span<const ConfigFieldRow> config_fields() { return rows(); }

const ConfigFieldRow& config_field(ConfigField field) { return rows()[index_of(field)]; }

// A broker's setting is looked up by key, and this overload adds an empty entry if there is none.
// Other text rows point at a member of the editor; a toggle has neither and gives null.
std::string* field_text(ConfigEditor& editor, const ConfigFieldRow& row) {
    if (row.broker_setting) return &editor.setting(row.field.key);
    return row.text ? &(editor.*row.text) : nullptr;
}

// For reading only: a missing broker setting gives an empty text and the editor stays unchanged.
const std::string* field_text(const ConfigEditor& editor, const ConfigFieldRow& row) {
    if (row.broker_setting) return &editor.setting(row.field.key);
    return row.text ? &(editor.*row.text) : nullptr;
}

ConfigField next_config_field(const ConfigEditor& editor, bool back) {
    const auto& all = rows();
    const std::size_t n = all.size();
    // Starts from the current row even if it is hidden for this broker; only the row landed on has
    // to be shown.
    std::size_t i = index_of(editor.field);
    // The broker field is shown for every broker, so this ends within one round.
    do {
        // Adding `n` before subtracting keeps the unsigned index from going below zero: with 12
        // rows, going back from 0 gives (0 + 12 - 1) % 12 = 11.
        i = back ? (i + n - 1) % n : (i + 1) % n;
    } while (!all[i].shown_for(editor.broker));
    return all[i].field;
}

}  // namespace ambrel::tui
