#pragma once

// What a key asks for, as a value. Key handlers decide and return these; the executor
// (executor.hpp) carries them out: it alone asks the risk gate, hands calls to the broker worker
// and writes the footer. A handler therefore cannot send an order that skips the gate, and a
// read of keys can be tried on a copy of the screen to count what it would send.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tui/app/risk_gate.hpp"
#include "tui/app/screen.hpp"

namespace ambrel::tui::intent {

// An order of a hotkey or the order form.
struct Place {
    OrderTicket ticket;
    std::string time_in_force = "DAY";
    // The footer's name for it: "Buy ACME ×1 @ 10.00".
    std::string what;
    // The word before an error: "Buy error: …".
    std::string error_prefix;
    // The debug log's line once it went out (a hotkey's); empty: none.
    std::string sent_log;
    // Asked for by the order form: what the gate or the broker says goes to its message line.
    bool from_form = false;
};

// A close of a whole position (x, the close hotkey).
struct Close {
    OrderTicket ticket;
    // The broker's reference for the position.
    std::string position;
    std::string sent_log;
    bool in_batch = false;
};

struct Cancel {
    std::string account;
    std::string order_key;
    // One of a batch (BeginBatch): its outcome goes to the batch's report.
    bool in_batch = false;
};

// The cancels and closes that follow, `count` of them, are one flatten or cancel-all: the footer
// reports each one's outcome under `title` until all have answered.
struct BeginBatch {
    std::string title;
    std::size_t count = 0;
};

// A short locate of `quantity` shares of `symbol` asked of the platform.
struct RequestLocate {
    std::string symbol;
    std::int64_t quantity = 0;
};

// The platform's quote for a locate taken (accept) or turned down.
struct AnswerLocate {
    std::string id;
    std::string symbol;
    bool accept = false;
};

// Positions and orders read again (where the broker has snapshots) and today's history.
struct Refresh {};

// The symbol typed after `/`, checked with the broker: one it knows becomes the active symbol.
struct ChooseSymbol {
    std::string symbol;
};

// Quotes of the symbol from now on.
struct Subscribe {
    std::string symbol;
};

struct SwitchAccount {
    std::string id;
    // Not reported as a paper account.
    bool live = false;
};

struct SetMode {
    InputMode mode;
};

// A line for the footer.
struct Status {
    std::string text;
};

// The editor opens with the saved configuration and the stored credentials.
struct OpenEditor {};
// The editor's configuration saved to the file and the credentials to the secret store. When it
// cannot be saved the editor says why, and the intents after it are not carried out.
struct SaveConfig {};

struct Connect {};
struct Disconnect {};
// Trading armed or disarmed.
struct ToggleArm {};
// The terminal back to the shell until it continues us.
struct Suspend {};
struct Quit {};

}  // namespace ambrel::tui::intent

namespace ambrel::tui {

using Intent =
    std::variant<intent::Place, intent::Close, intent::Cancel, intent::BeginBatch, intent::RequestLocate,
                 intent::AnswerLocate, intent::Refresh, intent::Subscribe, intent::ChooseSymbol, intent::SwitchAccount,
                 intent::SetMode, intent::Status, intent::OpenEditor, intent::SaveConfig, intent::Connect,
                 intent::Disconnect, intent::ToggleArm, intent::Suspend, intent::Quit>;
using Intents = std::vector<Intent>;

// An order, a close, a cancel or a locate (which costs a fee): what a paste may not send.
inline bool acts_on_orders(const Intent& intent) {
    return std::holds_alternative<intent::Place>(intent) || std::holds_alternative<intent::Close>(intent) ||
           std::holds_alternative<intent::Cancel>(intent) || std::holds_alternative<intent::RequestLocate>(intent) ||
           std::holds_alternative<intent::AnswerLocate>(intent);
}

// A key that asks for nothing but a line in the footer.
inline Intents status(std::string text) { return {intent::Status{std::move(text)}}; }

}  // namespace ambrel::tui
