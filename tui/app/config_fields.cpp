/*
 * Describes every row of the configuration editor as data and answers two questions about them:
 * which row belongs to a field, and which field Tab reaches next. A text row points at the
 * ConfigEditor string it edits, while a toggle carries three captureless lambdas that name its
 * choices, read the current one and flip it. Both lookups use the ConfigField value as the row's
 * index, so the order of the table is part of its meaning and is checked while compiling.
 */
#include "tui/app/config_fields.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>

#include "core/connectors.hpp"

namespace ambrel::tui {

namespace {

// The surrounding spaces belong to the drawn choice. The connector lookup runs when a lambda in
// the table is called; the constexpr table itself holds only function pointers.
std::string broker_choice(BrokerType type) { return fmt::format(" {} ", connector_for(type).display_name); }

// The explicit size works together with the check below: a row left out would be value-initialised
// with field 0 at the end of the array, which fails to match its index. Designated initialisers
// must follow the member order of ConfigFieldRow.
constexpr std::array<ConfigFieldRow, 15> kFields{{
    {.field = ConfigField::Broker,
     .label = "  Broker    ",
     .only_for = std::nullopt,
     .hint = "   ←→/Space:toggle",
     .choice = [](bool first) { return broker_choice(first ? BrokerType::DxTrade : BrokerType::Ibkr); },
     .first_chosen = [](const ConfigEditor& e) { return e.broker == BrokerType::DxTrade; },
     .flip =
         [](ConfigEditor& e) { e.broker = e.broker == BrokerType::DxTrade ? BrokerType::Ibkr : BrokerType::DxTrade; }},
    {.field = ConfigField::Url, .label = "  URL       ", .only_for = BrokerType::DxTrade, .text = &ConfigEditor::url},
    {.field = ConfigField::Username,
     .label = "  Username  ",
     .only_for = BrokerType::DxTrade,
     .text = &ConfigEditor::username},
    {.field = ConfigField::Password,
     .label = "  Password  ",
     .only_for = BrokerType::DxTrade,
     .text = &ConfigEditor::password,
     .masked = true},
    {.field = ConfigField::Gateway,
     .label = "  Gateway   ",
     .only_for = BrokerType::Ibkr,
     .text = &ConfigEditor::gateway},
    {.field = ConfigField::ClientId,
     .label = "  Client ID ",
     .only_for = BrokerType::Ibkr,
     .text = &ConfigEditor::client_id,
     .digits_only = true},
    {.field = ConfigField::Account,
     .label = "  Account   ",
     .only_for = std::nullopt,
     .text = &ConfigEditor::account,
     .hint = "  optional"},
    // The live-trading guard: connecting to or switching to a live account needs it on.
    {.field = ConfigField::AllowLive,
     .label = "  Allow live",
     .only_for = std::nullopt,
     .choice = [](bool first) { return std::string(first ? " No  " : " Yes "); },
     .first_chosen = [](const ConfigEditor& e) { return !e.allow_live; },
     .flip = [](ConfigEditor& e) { e.allow_live = !e.allow_live; }},
    {.field = ConfigField::DebugLog,
     .label = "  Debug log ",
     .only_for = std::nullopt,
     .text = &ConfigEditor::debug_log,
     .hint = "  empty = off"},
    // The pre-trade checks of every order; an empty limit checks nothing.
    {.field = ConfigField::MaxQuantity,
     .label = "  Max qty   ",
     .only_for = std::nullopt,
     .text = &ConfigEditor::max_quantity,
     .decimal = true,
     .risk = true,
     .hint = "  shares"},
    {.field = ConfigField::MaxNotional,
     .label = "  Max value ",
     .only_for = std::nullopt,
     .text = &ConfigEditor::max_notional,
     .decimal = true,
     .risk = true,
     .hint = "  qty×price"},
    {.field = ConfigField::PriceBand,
     .label = "  Band %    ",
     .only_for = std::nullopt,
     .text = &ConfigEditor::price_band,
     .decimal = true,
     .risk = true,
     .hint = "  from mid"},
    {.field = ConfigField::DuplicateWindow,
     .label = "  Repeat ms ",
     .only_for = std::nullopt,
     .text = &ConfigEditor::duplicate_window,
     .digits_only = true,
     .risk = true,
     .hint = "  press 2×"},
    {.field = ConfigField::LossLimit,
     .label = "  Day loss  ",
     .only_for = std::nullopt,
     .text = &ConfigEditor::loss_limit,
     .decimal = true,
     .risk = true,
     .hint = "  P&L stop"},
    {.field = ConfigField::StartDisarmed,
     .label = "  Start     ",
     .only_for = std::nullopt,
     .risk = true,
     .choice = [](bool first) { return std::string(first ? " Armed " : " Disarmed "); },
     .first_chosen = [](const ConfigEditor& e) { return !e.start_disarmed; },
     .flip = [](ConfigEditor& e) { e.start_disarmed = !e.start_disarmed; }},
}};

// Walks the rows, not the enumerators, so an enumerator added at the end of ConfigField needs its
// row here as well.
constexpr bool in_enum_order() {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (static_cast<std::size_t>(kFields[i].field) != i) return false;
    }
    return true;
}
static_assert(in_enum_order(), "the table is indexed by ConfigField");

}  // namespace

std::span<const ConfigFieldRow> config_fields() { return kFields; }

// Plain indexing without a range check: the caller must pass an enumerator that has a row.
const ConfigFieldRow& config_field(ConfigField field) { return kFields[static_cast<std::size_t>(field)]; }

ConfigField next_config_field(const ConfigEditor& editor, bool back) {
    const std::size_t n = kFields.size();
    std::size_t i = static_cast<std::size_t>(editor.field);
    // The broker field is shown for both, so this ends within one round.
    do {
        // Adding n before subtracting keeps the unsigned index from wrapping below zero: going
        // back from Broker gives (0 + 15 - 1) % 15 = 14, StartDisarmed. Going forward from
        // Password (3) with DxTrade chosen passes over the Ibkr rows 4 and 5 and stops at Account
        // (6).
        i = back ? (i + n - 1) % n : (i + 1) % n;
    } while (!kFields[i].shown_for(editor.broker));
    return kFields[i].field;
}

}  // namespace ambrel::tui
