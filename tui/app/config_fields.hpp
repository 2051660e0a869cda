#pragma once

// The configuration editor's fields as one table: what each shows, for which broker, and
// where its value lives. Keys, Tab order and drawing all read it.

#include <span>
#include <string>

#include "tui/app/app.hpp"

namespace ambrel::tui {

struct ConfigFieldRow {
    ConfigField field;
    // The label as drawn, padded so that every value starts in the same column.
    const char* label;
    // Shown for one broker only; both when absent.
    std::optional<BrokerType> only_for;
    // A text field: the editor's text it edits (null for a toggle).
    std::string ConfigEditor::*text = nullptr;
    bool digits_only = false;
    // Digits and one decimal point: a number such as a limit.
    bool decimal = false;
    // One of the `[risk]` limits, drawn in their own group.
    bool risk = false;
    // Drawn as one "*" per byte, never as typed.
    bool masked = false;
    // Drawn after the value (text fields) or the choices (toggles).
    const char* hint = "";
    // A toggle: the text of its first or second choice, whether the first is chosen, and
    // the flip between them.
    std::string (*choice)(bool first) = nullptr;
    bool (*first_chosen)(const ConfigEditor&) = nullptr;
    void (*flip)(ConfigEditor&) = nullptr;

    bool is_toggle() const { return flip != nullptr; }
    bool shown_for(BrokerType broker) const { return !only_for || *only_for == broker; }
};

// Every field, in Tab order.
std::span<const ConfigFieldRow> config_fields();
const ConfigFieldRow& config_field(ConfigField field);
// The field Tab (or Shift+Tab, `back`) moves to: the next one shown for the editor's broker.
ConfigField next_config_field(const ConfigEditor& editor, bool back);

}  // namespace ambrel::tui
