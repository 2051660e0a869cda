#pragma once

// The dashboard's commands and the trading hotkeys' actions, each as one table. A command's
// row gives its keys, its help in the footer and its handler; a hotkey action's row gives
// its name in the configuration, its label in the quote line and its handler.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "tui/app/intent.hpp"
#include "tui/term/key_event.hpp"

namespace ambrel::tui {

struct App;

enum class CommandId {
    SelectUp,
    SelectDown,
    SwitchFocus,
    Connect,
    Buy,
    Sell,
    CloseOrCancel,
    FlattenAll,
    CancelAll,
    Locates,
    Accounts,
    Refresh,
    ChooseSymbol,
    Arm,
    Disconnect,
    Config,
    Quit,
    Suspend,
};

// Which modifiers a command key takes. A letter is a command only without Ctrl and Alt, so
// that Ctrl+X does not close a position like x does.
enum class KeyMods { Any, Plain, Ctrl };

struct CommandKey {
    term::KeyCode code;
    KeyMods mods = KeyMods::Any;
    // The key as the README's key table names it.
    std::string_view shown;

    bool matches(term::KeyCode pressed, term::Modifiers held) const;
};

// When a command's help shows in the footer.
enum FooterWhen : unsigned {
    kNeverInFooter = 0,
    kWhenConnected = 1,
    kWhenDisconnected = 2,
    kWhenConnecting = 4,
    // Only while the configuration has a `[risk]` section.
    kOnlyWithRisk = 8,
};

struct Command {
    CommandId id;
    // One or two keys; an unused second key has no `shown` text.
    std::array<CommandKey, 2> keys;
    // The footer's help for it, "b:buy"; shown when the connection is in a `footer` state.
    std::string_view help;
    unsigned footer;
    // Decides what the command asks for.
    Intents (*run)(const App& app, Screen& screen);
};

// Every dashboard command, in the footer's order.
std::span<const Command> commands();
// The command a key press runs on the dashboard, if any; keys of no command go to the hotkeys.
const Command* command_for(term::KeyCode code, term::Modifiers mods);
// The footer's key help for the connection's state, item by item ("b:buy"), and as one line.
std::vector<std::string> footer_help_items(const App& app);
std::string footer_help(const App& app);

enum class HotkeyAction {
    LimitBuy,
    LimitSell,
    CloseHalf,
    ClosePosition,
    CancelSymbol,
    FlattenSymbol,
    CancelAll,
    FlattenAll
};

struct HotkeyActionRow {
    HotkeyAction action;
    // The `action` text of a `[[hotkeys]]` entry.
    std::string_view name;
    // The binding's label in the quote line's legend.
    std::string (*label)(const HotkeyBinding& binding);
    // Decides what to do with the symbol of the highlighted row (empty for an action that
    // needs none).
    Intents (*run)(const App& app, Screen& screen, const HotkeyBinding& binding, const std::string& symbol);
    // Acts on the highlighted row's symbol; the account-wide ones need no row.
    bool needs_symbol = true;
};

std::span<const HotkeyActionRow> hotkey_actions();

// The key press a hotkey text ("Shift+!", "Alt+1") names.
struct BoundKey {
    term::KeyCode code;
    term::Modifiers mods = term::Modifiers::None;

    // Terminals differ in whether they report Shift with a shifted character.
    bool matches(term::KeyCode pressed, term::Modifiers held) const {
        return pressed == code && (held == mods || (held | term::Modifiers::Shift) == mods);
    }
};
// Nothing for a text that names no key.
std::optional<BoundKey> bound_key(std::string_view binding_key);

// A configured hotkey with its key and action looked up once; no key for a text that names
// none, no action for a name no row has.
struct Hotkey {
    HotkeyBinding binding;
    std::optional<BoundKey> key;
    const HotkeyActionRow* action = nullptr;

    bool fires_on(term::KeyCode pressed, term::Modifiers held) const { return key && key->matches(pressed, held); }
};

std::vector<Hotkey> parse_hotkeys(const std::vector<HotkeyBinding>& bindings);

}  // namespace ambrel::tui
