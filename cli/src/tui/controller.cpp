/*
 * Turns one key event into changes of the interface state, plus an outcome the caller carries out:
 * quit, repaint, add or remove a symbol. The current mode decides what a key means, and only
 * normal mode reaches the trading keys. A trading key sends nothing by itself: its handler's
 * proposal is stored and the mode becomes Confirm, where Enter sends it and Esc drops it. Both
 * public overloads lead to the same function and differ in whether a broker handle or only the
 * broker's capabilities are passed on.
 */
#include "tui/controller.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quorvane::cli::tui {
namespace {

constexpr size_t kPageRows = 10;

Pane next_pane(Pane pane, int step) {
    // Adding 3 keeps the remainder from going negative: from pane 0 a step of -1 gives (0 - 1 + 3)
    // % 3 = 2.
    const int next = (static_cast<int>(pane) + step + 3) % 3;
    return static_cast<Pane>(next);
}

// Each pane keeps its own selection, which may point past the end once rows have gone. It is first
// pulled back to the last row, then moved: selected 12 of 5 rows with step -1 becomes 4, then 3.
// The sums are signed because an unsigned 0 - 1 would wrap round.
void move_selection(UiState& ui, const core::LiveView& view, long long step) {
    const size_t count = row_count(view, ui.pane);
    size_t& selected = ui.selected[static_cast<size_t>(ui.pane)];
    if (count == 0) {
        selected = 0;
        return;
    }
    const long long current = static_cast<long long>(std::min(selected, count - 1));
    const long long target = std::clamp(current + step, 0LL, static_cast<long long>(count) - 1);
    selected = static_cast<size_t>(target);
}

bool is_ctrl(const KeyEvent& key, char letter) {
    return key.key == Key::Char && key.ctrl && !key.alt && key.ch == static_cast<char32_t>(letter);
}
// Shift is not looked at, since the character arrives as typed: 'A' does not match 'a'.
bool is_plain(const KeyEvent& key, char32_t ch) {
    return key.key == Key::Char && !key.ctrl && !key.alt && key.ch == ch;
}

// A symbol as typed: printable ASCII without spaces, upper-cased.
std::optional<std::string> checked_symbol(const std::string& input) {
    std::string symbol;
    for (char c : input) {
        // Bytes outside ASCII are refused whether char is signed (they are negative) or not (they
        // are 0x80 and up).
        if (c <= 0x20 || c >= 0x7F) return std::nullopt;
        symbol += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (symbol.empty()) return std::nullopt;
    return symbol;
}

void run_action(UiState& ui, const core::LiveView& view, const core::HotkeyBinding& binding, const ActionTable& actions,
                const std::shared_ptr<core::BrokerHandle>& handle,
                const std::optional<core::BrokerCapabilities>& capabilities, const std::string& time) {
    // An action missing from the table and one with an empty handler are answered alike.
    auto found = actions.find(binding.action);
    if (found == actions.end() || !found->second) {
        add_message(ui, time, fmt::format("{}: {} is not available yet", binding.key, binding.action));
        return;
    }
    // The request refers to the binding and the view without copying them, so a handler must not
    // keep it beyond the call.
    ActionRequest request{binding, view, selected_row(ui, view), handle, capabilities};
    auto proposal = found->second(request);
    if (!proposal) {
        add_message(ui, time, fmt::format("{}: {}", binding.action, proposal.error()), true);
        return;
    }
    // The proposal and the mode are set together; a refusal above leaves both as they were.
    ui.pending = std::move(*proposal);
    ui.mode = Mode::Confirm;
}

KeyOutcome handle_key_on(UiState& ui, const core::LiveView& view, const KeyEvent& key, const ActionTable& actions,
                         const std::shared_ptr<core::BrokerHandle>& handle,
                         const std::optional<core::BrokerCapabilities>& capabilities, const std::string& time) {
    KeyOutcome outcome;
    // Checked ahead of the mode, so Ctrl-C quits from a prompt or a confirmation as well, leaving
    // a waiting order unsent.
    if (is_ctrl(key, 'c')) {
        outcome.quit = true;
        return outcome;
    }
    if (is_ctrl(key, 'l')) {
        outcome.redraw_all = true;
        return outcome;
    }
    switch (ui.mode) {
    case Mode::Help:
        // Here q only closes the help. Other keys are swallowed, so no trading key acts behind it.
        if (is_plain(key, U'?') || is_plain(key, U'q') || key.key == Key::Escape) ui.mode = Mode::Normal;
        return outcome;
    case Mode::AddSymbol:
        if (key.key == Key::Escape) {
            ui.mode = Mode::Normal;
            ui.input.clear();
        } else if (key.key == Key::Backspace) {
            if (!ui.input.empty()) ui.input.pop_back();
        } else if (key.key == Key::Enter) {
            ui.mode = Mode::Normal;
            // Enter on an empty prompt just closes it. A refused symbol closes it too, and its
            // text is discarded.
            if (!ui.input.empty()) {
                if (auto symbol = checked_symbol(ui.input)) outcome.add_symbol = *symbol;
                else add_message(ui, time, "not a symbol: letters, digits and punctuation without spaces", true);
            }
            ui.input.clear();
        } else if (key.key == Key::Char && !key.ctrl && !key.alt && key.ch > 0x20 && key.ch < 0x7F &&
                   ui.input.size() < kMaxSymbolInput) {
            ui.input += static_cast<char>(key.ch);
        }
        return outcome;
    case Mode::Confirm:
        // Esc, or a key read together with an Esc typed right before it (Alt+key), drops the order:
        // an Esc that was meant to drop it must never leave it waiting for a later Enter.
        if (key.key == Key::Escape || key.alt) {
            if (ui.pending) add_message(ui, time, "not sent: " + ui.pending->text);
            ui.pending.reset();
            ui.mode = Mode::Normal;
        } else if (key.key == Key::Enter) {
            // Moving from an optional leaves it engaged, hence the explicit reset. The state is
            // cleared before the send, so a further Enter finds no order to send again.
            auto pending = std::move(ui.pending);
            ui.pending.reset();
            ui.mode = Mode::Normal;
            if (pending && pending->send) add_message(ui, time, pending->send());
        }
        // Keys other than Enter, Esc and Alt combinations change nothing, and the order keeps
        // waiting.
        return outcome;
    case Mode::Normal: break;
    }

    if (is_plain(key, U'q')) {
        outcome.quit = true;
    } else if (is_plain(key, U'?')) {
        ui.mode = Mode::Help;
    } else if (key.key == Key::Up || is_plain(key, U'k')) {
        move_selection(ui, view, -1);
    } else if (key.key == Key::Down || is_plain(key, U'j')) {
        move_selection(ui, view, 1);
    } else if (key.key == Key::PageUp) {
        move_selection(ui, view, -static_cast<long long>(kPageRows));
    } else if (key.key == Key::PageDown) {
        move_selection(ui, view, static_cast<long long>(kPageRows));
    } else if (key.key == Key::Home) {
        ui.selected[static_cast<size_t>(ui.pane)] = 0;
    } else if (key.key == Key::End) {
        // A step of the full row count always overshoots and is clamped to the last row: from row
        // 2 of 5, 2 + 5 = 7 becomes 4.
        move_selection(ui, view, static_cast<long long>(row_count(view, ui.pane)));
    } else if (key.key == Key::Tab) {
        ui.pane = next_pane(ui.pane, 1);
    } else if (key.key == Key::BackTab) {
        ui.pane = next_pane(ui.pane, -1);
    } else if (is_plain(key, U'a')) {
        ui.mode = Mode::AddSymbol;
        ui.input.clear();
    } else if (is_plain(key, U'd')) {
        const SelectedRow row = selected_row(ui, view);
        // With the watchlist in focus but no symbol on the selected row, the key does nothing.
        if (ui.pane != Pane::Watchlist) add_message(ui, time, "d removes a watchlist symbol: Tab to the watchlist first");
        else if (row.symbol) outcome.remove_symbol = *row.symbol;
    } else if (is_plain(key, U'x')) {
        // The built-in key has no configured binding, so one is made here; it lives until
        // run_action returns, as long as the request refers to it.
        const core::HotkeyBinding cancel{"x", "cancel_order", std::nullopt, std::nullopt};
        run_action(ui, view, cancel, actions, handle, capabilities, time);
    } else if (const Hotkey* hotkey = find_hotkey(ui.hotkeys, key)) {
        // Configured keys are looked up last, so a built-in key wins over a binding on the same
        // key.
        run_action(ui, view, hotkey->binding, actions, handle, capabilities, time);
    }
    return outcome;
}

}  // namespace

KeyOutcome handle_key(UiState& ui, const core::LiveView& view, const KeyEvent& key, const ActionTable& actions,
                      const std::shared_ptr<core::BrokerHandle>& handle, const std::string& time) {
    // Without capabilities given, a handler goes by those of the handle.
    return handle_key_on(ui, view, key, actions, handle, std::nullopt, time);
}

KeyOutcome handle_key(UiState& ui, const core::LiveView& view, const KeyEvent& key, const ActionTable& actions,
                      const std::optional<core::BrokerCapabilities>& capabilities, const std::string& time) {
    // The handle is null even while the feed is connected, so a handler must not take a null
    // handle alone as a lost connection.
    return handle_key_on(ui, view, key, actions, nullptr, capabilities, time);
}

}  // namespace quorvane::cli::tui
