/*
 * Looks up key presses, footer help and configured hotkeys in the tables of commands() and
 * hotkey_actions(). The row order of commands() decides both which command wins a key and how the
 * footer reads.
 */
#include "tui/app/commands.hpp"

#include <algorithm>

#include "tui/app/app.hpp"

namespace ambrel::tui {

using term::has;

bool CommandKey::matches(term::KeyCode pressed, term::Modifiers held) const {
    // An unused second key has no shown text, so it is refused before its code is compared.
    if (shown.empty() || pressed != code) return false;
    switch (mods) {
        case KeyMods::Any:
            return true;
        case KeyMods::Plain:
            // Shift is not looked at, so it never blocks a plain key.
            return !has(held, Modifiers::Ctrl) && !has(held, Modifiers::Alt);
        case KeyMods::Ctrl:
            return has(held, Modifiers::Ctrl);
    }
    return false;
}

const Command* command_for(term::KeyCode code, term::Modifiers mods) {
    for (const Command& c : commands()) {
        if (std::any_of(c.keys.begin(), c.keys.end(), [&](const CommandKey& k) { return k.matches(code, mods); })) {
            return &c;
        }
    }
    return nullptr;
}

std::vector<std::string> footer_help_items(const App& app) {
    FooterWhen when = kWhenDisconnected;
    std::vector<std::string> items;
    if (app.session.handle) {
        when = kWhenConnected;
    } else if (app.connecting) {
        when = kWhenConnecting;
        items.emplace_back("connecting…");
    }
    for (const Command& c : commands()) {
        // A footer of 9 (1 connected, 8 risk) passes 9 & 1 when connected, then still needs a risk
        // section; disconnected, 9 & 2 is 0 and hides it.
        if ((c.footer & when) == 0 || ((c.footer & kOnlyWithRisk) != 0 && !app.config.risk)) continue;
        items.emplace_back(c.help);
    }
    return items;
}

std::string footer_help(const App& app) {
    std::string help;
    for (const std::string& item : footer_help_items(app)) help += (help.empty() ? " " : "  ") + item;
    return help;
}

std::vector<Hotkey> parse_hotkeys(const std::vector<HotkeyBinding>& bindings) {
    std::vector<Hotkey> out;
    out.reserve(bindings.size());
    for (const HotkeyBinding& b : bindings) {
        const auto actions = hotkey_actions();
        const auto it =
            std::find_if(actions.begin(), actions.end(), [&](const HotkeyActionRow& a) { return a.name == b.action; });
        // An unknown action name keeps its entry with a null action, so the result matches the
        // bindings one to one.
        out.push_back(Hotkey{b, bound_key(b.key), it == actions.end() ? nullptr : &*it});
    }
    return out;
}

}  // namespace ambrel::tui
