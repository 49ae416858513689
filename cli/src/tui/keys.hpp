// Keys of the full-screen interface: our own key events (what the screen layer reads from the
// terminal), the key chords of the configuration ("Shift+!", "Alt+1", "Ctrl+x", "F5") read into
// the same events, and the bindings with what each one does.
//
// Pure: no terminal, no ncurses. Not thread-safe beyond being free of shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/core/config.hpp"

namespace quorvane::cli::tui {

enum class Key {
    None,
    Char,  // `ch`: the character as typed ('!' for Shift+1 on a US layout, 'C' for Shift+c)
    Enter,
    Escape,
    Tab,
    BackTab,
    Backspace,
    Delete,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Function,  // `function`: 1..24
};

struct KeyEvent {
    Key key = Key::None;
    char32_t ch = 0;   // Key::Char only
    int function = 0;  // Key::Function only
    bool alt = false;  // Alt held, or Esc typed right before the key
    bool ctrl = false; // Key::Char with `ch` a lower-case letter: the control character of that letter
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

KeyEvent char_key(char32_t ch, bool alt = false);
KeyEvent ctrl_key(char letter);
KeyEvent named_key(Key key);

// How the help writes a key event: "q", "Alt+1", "Ctrl+x", "F5", "Up", "Tab", "Esc", "Space".
std::string key_name(const KeyEvent& event);

// Reads a configured chord. Modifiers (case-insensitive) joined by '+': "Shift" with a printable
// character gives the character as typed ("Shift+!" is '!', "Shift+C" and "Shift+c" are 'C');
// "Alt" with any single printable character or F-key; "Ctrl" with a letter a-z (not i, j, m: those
// are Tab, line feed and Enter on a terminal). "F1".."F12" alone. A single printable character
// alone is itself. Anything else (Shift with a digit or a named key, unknown names, Ctrl+Shift, more
// than one character) fails with the reason: the interface never guesses a key it cannot read.
std::expected<KeyEvent, std::string> parse_chord(std::string_view text);

// The keys of the interface itself; a binding on one of them is refused (the built-in key wins).
bool is_builtin_key(const KeyEvent& event);

// The trading actions the configuration may name, each as the key handler that will perform it.
// "cancel_order" is bound to a built-in key (`x`), not to a configured chord.
inline constexpr std::string_view kTradingActions[] = {"limit_buy", "limit_sell", "close_half", "close_position",
                                                       "cancel_order"};
bool is_trading_action(std::string_view action);

// One configured binding, read: the key event when the chord can be read and the action is known,
// else `problem` says why it is not available ("unknown action", "cannot read the key ...",
// "key used by the interface", "same key as Shift+!").
struct Hotkey {
    core::HotkeyBinding binding;
    std::optional<KeyEvent> event;  // set when `problem` is empty
    std::string problem;
};

// Reads every binding, in the configuration's order. A later binding on the same key as an earlier
// usable one is not available (the first wins).
std::vector<Hotkey> resolve_hotkeys(const std::vector<core::HotkeyBinding>& bindings);

// The usable binding for a key event, or null.
const Hotkey* find_hotkey(const std::vector<Hotkey>& hotkeys, const KeyEvent& event);

}  // namespace quorvane::cli::tui
