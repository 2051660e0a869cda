#pragma once

// The configuration editor's fields as one table: what each shows, for which broker, and
// where its value lives. Keys, Tab order and drawing all read it. Each broker's own fields come
// from the connector table, so the editor names no broker.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tui/app/app.hpp"

namespace ambrel::tui {

struct ConfigFieldRow {
    ConfigField field;
    // The label as drawn (the editor lines the values up after it).
    std::string_view label;
    // Shown for one broker only; both when absent.
    std::optional<BrokerType> only_for;
    // A text field of the editor's own: the text it edits.
    std::string ConfigEditor::*text = nullptr;
    // A broker's setting: its text is the editor's setting of the field's key.
    bool broker_setting = false;
    bool digits_only = false;
    // Digits and one decimal point: a number such as a limit.
    bool decimal = false;
    // One of the `[risk]` limits, drawn in their own group.
    bool risk = false;
    // Drawn as one "*" per byte, never as typed.
    bool masked = false;
    // Drawn after the value (text fields) or the choices (toggles).
    std::string_view hint = {};
    // A toggle: its choices' texts, the one chosen, and the step to the next.
    std::size_t (*choices)() = nullptr;
    std::string (*choice)(std::size_t i) = nullptr;
    std::size_t (*chosen)(const ConfigEditor&) = nullptr;
    void (*flip)(ConfigEditor&) = nullptr;

    bool is_toggle() const { return flip != nullptr; }
    bool is_text() const { return text != nullptr || broker_setting; }
    bool shown_for(BrokerType broker) const { return !only_for || *only_for == broker; }
};

// Every field, in Tab order.
std::span<const ConfigFieldRow> config_fields();
const ConfigFieldRow& config_field(ConfigField field);
// The text a text field edits; null for a toggle.
std::string* field_text(ConfigEditor& editor, const ConfigFieldRow& row);
const std::string* field_text(const ConfigEditor& editor, const ConfigFieldRow& row);
// The field Tab (or Shift+Tab, `back`) moves to: the next one shown for the editor's broker.
ConfigField next_config_field(const ConfigEditor& editor, bool back);

}  // namespace ambrel::tui
