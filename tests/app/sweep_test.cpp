// Every key in every mode, with nothing else going on: each order that reaches the broker
// passed the risk gate exactly once. A new command row, hotkey action or form path that asks
// the broker for an order any other way fails here.
#include <gtest/gtest.h>
#include <keyutils.h>

#include <string>
#include <vector>

#include "tests/app/fake_handle.hpp"
#include "tests/app/settle.hpp"
#include "tests/test_util.hpp"
#include "tests/userns_guard.hpp"
#include "tui/app/app.hpp"

namespace ambrel::tui {
namespace {

using term::Key;
using term::KeyCode;
using term::KeyEvent;
using term::Modifiers;

// A connected app with something for every key to act on: a long position and a working
// order of a quoted symbol, two paper accounts, a hotkey for every action, and trading armed
// under a `[risk]` section without limits.
struct Desk {
    App app{[] {
        Config c;
        c.broker.base_url = "https://dx.test";
        c.risk = RiskConfig{};
        return c;
    }()};
    std::shared_ptr<test::FakeHandle> broker = std::make_shared<test::FakeHandle>();

    explicit Desk(InputMode mode) {
        test::attach_broker(app, broker);
        Account p1, p2;
        p1.id = "P1";
        p1.paperMoney = true;
        p2.id = "P2";
        p2.paperMoney = true;
        app.session.state.apply(event::Accounts{{p1, p2}, p1});
        Position p;
        p.symbol = "AAPL";
        p.quantity = 100;
        p.uid = "u-1";
        app.session.state.positions = {p};
        app.session.state.quotes["AAPL"] = PriceQuote{"AAPL", 190.0, 190.5, 190.25, std::nullopt};
        Order working;
        working.orderId = "O1";
        working.instrument = "AAPL";
        working.side = "BUY";
        working.status = "WORKING";
        working.quantity = 1;
        app.session.state.orders = {working};
        std::vector<HotkeyBinding> bindings;
        const char* keys[] = {"Shift+!", "Alt+1", "Shift+C", "Shift+X"};
        std::size_t k = 0;
        for (const HotkeyActionRow& row : hotkey_actions()) {
            bindings.push_back({keys[k++ % 4], std::string(row.name), 1.0, std::nullopt});
        }
        app.set_hotkeys(bindings);
        app.focus = Focus::PositionsTable;
        app.positions_view.selected = 0;
        after_events(app);
        test::settle(app);
        broker->calls.clear();
        switch (mode) {
            case InputMode::Normal:
                break;
            case InputMode::OrderEntry:
                open_order_entry(app, "BUY");
                app.order_entry.quantity = "1";
                break;
            case InputMode::AccountSwitcher:
                app.account_cursor = 1;
                break;
            case InputMode::ConfigEditor:
                app.config_editor = ConfigEditor::from_config(app.config);
                break;
            case InputMode::SymbolPrompt:
                app.symbol_prompt = "AAPL";
                break;
            case InputMode::Locates: {
                broker->locates = true;
                app.locates = LocateWindow{"AAPL", "100", 0, ""};
                app.session.state.short_locates = {test::locate("L1", ShortLocateStatus::Quoted)};
                break;
            }
        }
        app.mode = mode;
        ui::Buffer screen(ui::Rect{0, 0, 120, 40});
        render(screen, screen.area(), app);
    }

    std::size_t orders_at_broker() const {
        std::size_t n = 0;
        for (const std::string& c : broker->calls) n += c.starts_with("place") || c.starts_with("close") ? 1 : 0;
        return n;
    }
};

// Every key the program knows of: the command table's, the hotkeys', and the keys of the
// popups and fields.
std::vector<KeyEvent> every_key() {
    std::vector<KeyEvent> keys;
    for (const Command& c : commands()) {
        // Ctrl+Z stops this process, as it should stop the program.
        if (c.id == CommandId::Suspend) continue;
        for (const CommandKey& k : c.keys) {
            if (k.shown.empty()) continue;
            keys.push_back({k.code, k.mods == KeyMods::Ctrl ? Modifiers::Ctrl : Modifiers::None});
        }
    }
    for (const char* text : {"Shift+!", "Alt+1", "Shift+C", "Shift+X"}) {
        const auto bound = bound_key(text);
        if (bound) keys.push_back({bound->code, bound->mods});
    }
    for (const Key k : {Key::Enter, Key::Esc, Key::Tab, Key::Up, Key::Down, Key::Left, Key::Right, Key::Backspace}) {
        keys.push_back({KeyCode(k), Modifiers::None});
        keys.push_back({KeyCode(k), Modifiers::Shift});
    }
    for (char32_t c : std::u32string(U"abcdefghijklmnopqrstuvwxyz0123456789 .-y")) {
        keys.push_back({KeyCode::character(c), Modifiers::None});
    }
    return keys;
}

TEST(Sweep, EveryOrderThatReachesTheBrokerPassedTheGateOnce) {
    test::TempDir home;
    test::ScopedEnv env{"HOME", home.path().c_str()};
    keyctl_clear(KEY_SPEC_USER_KEYRING);
    std::size_t orders = 0;
    for (const InputMode mode : {InputMode::Normal, InputMode::OrderEntry, InputMode::AccountSwitcher,
                                 InputMode::ConfigEditor, InputMode::SymbolPrompt, InputMode::Locates}) {
        for (const KeyEvent& key : every_key()) {
            SCOPED_TRACE(testing::Message()
                         << "mode " << static_cast<int>(mode) << " key " << static_cast<int>(key.code.key) << "/"
                         << static_cast<unsigned>(key.code.ch) << " mods " << static_cast<int>(key.mods));
            Desk desk(mode);
            // The key, then Enter, then the key again: what a first key opens, the next acts in.
            PendingKeys pending{{key, KeyEvent{KeyCode(Key::Enter), Modifiers::None}, key}};
            while (!pending.keys.empty()) {
                if (handle_next(desk.app, pending)) break;
                test::settle(desk.app);
                ui::Buffer screen(ui::Rect{0, 0, 120, 40});
                render(screen, screen.area(), desk.app);
            }
            test::settle(desk.app);
            EXPECT_EQ(desk.orders_at_broker(), desk.app.risk_gate.let_through());
            orders += desk.orders_at_broker();
        }
    }
    // The sweep reached the broker: the form's Enter, x, and every hotkey action sent orders.
    EXPECT_GT(orders, 10u);
}

}  // namespace
}  // namespace ambrel::tui

int main(int argc, char** argv) { return ambrel::test::run_tests_in_private_user_namespace(argc, argv); }
