/*
 * Reads configured key chords into the same KeyEvent values that key presses produce, so that
 * finding a binding is a plain equality test. parse_chord strips the modifiers, then tries a
 * function key, then a single character, and returns a reason for whatever it refuses.
 * resolve_hotkeys runs it on each binding and keeps refused ones with their problem and no event,
 * which find_hotkey skips. key_name goes the other way, from event to text. Nothing here keeps
 * state between calls.
 */
#include "tui/keys.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace quorvane::cli::tui {
namespace {

// Encodes by range: the lead byte takes the top bits and each further byte six more. U+00E9 gives
// 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
std::string utf8(char32_t ch) {
    std::string out;
    if (ch < 0x80) {
        out += static_cast<char>(ch);
    } else if (ch < 0x800) {
        out += static_cast<char>(0xC0 | (ch >> 6));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    } else if (ch < 0x10000) {
        out += static_cast<char>(0xE0 | (ch >> 12));
        out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (ch >> 18));
        out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    }
    return out;
}

// The single code point of `text`, when it is exactly one well-formed UTF-8 character.
std::optional<char32_t> single_code_point(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[0]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
    // character. Comparing it with the whole size refuses both cut-off and longer text, such as
    // "ab".
    size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || text.size() != length) return std::nullopt;
    char32_t ch = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        ch = (ch << 6) | (next & 0x3F);
    }
    return ch;
}

// Leaves out space, DEL and the control codes, including 0x80 to 0x9F.
bool printable(char32_t ch) { return (ch > 0x20 && ch < 0x7F) || ch >= 0xA0; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "F1".."F24" -> 1..24.
std::optional<int> function_number(std::string_view text) {
    // At most two digits can follow the F, so number stays below 100 and cannot overflow. A lone
    // "F" fails here and is later read as a character.
    if (text.size() < 2 || text.size() > 3 || (text[0] != 'F' && text[0] != 'f')) return std::nullopt;
    int number = 0;
    for (char c : text.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    // A leading zero is refused: "F05" is not another spelling of "F5".
    if (number < 1 || number > 24 || text[1] == '0') return std::nullopt;
    return number;
}

}  // namespace

KeyEvent char_key(char32_t ch, bool alt) { return KeyEvent{.key = Key::Char, .ch = ch, .alt = alt}; }
KeyEvent ctrl_key(char letter) { return KeyEvent{.key = Key::Char, .ch = static_cast<char32_t>(letter), .ctrl = true}; }
KeyEvent named_key(Key key) { return KeyEvent{.key = key}; }

std::string key_name(const KeyEvent& event) {
    std::string prefix = event.alt ? "Alt+" : "";
    switch (event.key) {
    case Key::None: return "";
    case Key::Char:
        if (event.ctrl) return prefix + "Ctrl+" + utf8(event.ch);
        if (event.ch == U' ') return prefix + "Space";
        // The event carries no Shift flag, so a key configured as "Shift+c" is shown as "C".
        return prefix + utf8(event.ch);
    case Key::Enter: return prefix + "Enter";
    case Key::Escape: return prefix + "Esc";
    case Key::Tab: return prefix + "Tab";
    case Key::BackTab: return prefix + "Shift+Tab";
    case Key::Backspace: return prefix + "Backspace";
    case Key::Delete: return prefix + "Delete";
    case Key::Up: return prefix + "Up";
    case Key::Down: return prefix + "Down";
    case Key::Left: return prefix + "Left";
    case Key::Right: return prefix + "Right";
    case Key::Home: return prefix + "Home";
    case Key::End: return prefix + "End";
    case Key::PageUp: return prefix + "PgUp";
    case Key::PageDown: return prefix + "PgDn";
    case Key::Function: return prefix + fmt::format("F{}", event.function);
    }
    return "";
}

std::expected<KeyEvent, std::string> parse_chord(std::string_view text) {
    if (text.empty()) return std::unexpected("the key is empty");
    bool shift = false;
    bool alt = false;
    bool ctrl = false;
    std::string_view rest = text;
    // Modifiers are the parts before a '+' that is not the last character ("Shift++" is Shift with '+').
    for (;;) {
        // Starting at 1 keeps a leading '+' as the key itself: "Shift++" splits at index 5 and
        // leaves "+", where the next search finds nothing.
        const size_t plus = rest.find('+', 1);
        if (plus == std::string_view::npos) break;
        const std::string modifier = lower(rest.substr(0, plus));
        bool* flag = modifier == "shift" ? &shift : modifier == "alt" ? &alt : modifier == "ctrl" ? &ctrl : nullptr;
        if (!flag) return std::unexpected(fmt::format("unknown modifier \"{}\"", rest.substr(0, plus)));
        if (*flag) return std::unexpected(fmt::format("\"{}\" written twice", rest.substr(0, plus)));
        *flag = true;
        rest = rest.substr(plus + 1);
    }
    if (rest.empty()) return std::unexpected("the modifiers name no key");

    // Tried before the single character, since "F5" is two characters and would be refused there
    // as unknown.
    if (auto number = function_number(rest)) {
        if (shift || ctrl) return std::unexpected("Shift and Ctrl with a function key cannot be read");
        KeyEvent event = named_key(Key::Function);
        event.function = *number;
        event.alt = alt;
        return event;
    }
    const auto ch = single_code_point(rest);
    if (!ch) return std::unexpected(fmt::format("unknown key \"{}\"", rest));
    if (!printable(*ch)) return std::unexpected("not a printable character");

    if (ctrl) {
        if (shift || alt) return std::unexpected("Ctrl with another modifier cannot be read");
        // Ctrl events hold a lower-case letter, so "Ctrl+X" and "Ctrl+x" give equal events.
        char32_t letter = *ch >= U'A' && *ch <= U'Z' ? *ch - U'A' + U'a' : *ch;
        if (letter < U'a' || letter > U'z') return std::unexpected("Ctrl works with the letters a-z only");
        if (letter == U'i' || letter == U'j' || letter == U'm')
            return std::unexpected(fmt::format("Ctrl+{} is the same key as Tab or Enter", utf8(letter)));
        return ctrl_key(static_cast<char>(letter));
    }
    char32_t typed = *ch;
    if (shift) {
        // Shift itself is not stored: "Shift+c" becomes plain 'C', and "Shift+!" is equal to "!"
        // because punctuation passes unchanged.
        if (typed >= U'a' && typed <= U'z') typed = typed - U'a' + U'A';
        else if (typed >= U'0' && typed <= U'9')
            return std::unexpected("Shift with a digit depends on the keyboard; write the character it types, e.g. \"Shift+!\"");
        else if (typed >= 0x80) return std::unexpected("Shift with a non-ASCII character cannot be read");
    }
    return char_key(typed, alt);
}

bool is_builtin_key(const KeyEvent& event) {
    // handle_key matches its letters without Alt, so "Alt+q" stays free for a binding while "q"
    // does not.
    if (event.alt) return false;
    switch (event.key) {
    case Key::Char:
        if (event.ctrl) return event.ch == U'c' || event.ch == U'l';
        return event.ch == U'q' || event.ch == U'j' || event.ch == U'k' || event.ch == U'a' || event.ch == U'd' ||
               event.ch == U'x' || event.ch == U'?';
    case Key::Enter:
    case Key::Escape:
    case Key::Tab:
    case Key::BackTab:
    case Key::Up:
    case Key::Down:
    case Key::Backspace: return true;
    default: return false;
    }
}

bool is_trading_action(std::string_view action) {
    return std::ranges::find(kTradingActions, action) != std::end(kTradingActions);
}

std::vector<Hotkey> resolve_hotkeys(const std::vector<core::HotkeyBinding>& bindings) {
    std::vector<Hotkey> out;
    for (const auto& binding : bindings) {
        Hotkey hotkey{binding, std::nullopt, ""};
        auto event = parse_chord(binding.key);
        if (!event) {
            hotkey.problem = fmt::format("cannot read the key: {}", event.error());
        } else if (!is_trading_action(binding.action) || binding.action == "cancel_order") {
            hotkey.problem = "unknown action";
        } else if (is_builtin_key(*event)) {
            hotkey.problem = "key used by the interface";
        } else if (const Hotkey* earlier = find_hotkey(out, *event)) {
            // Only bindings already accepted hold an event, so a refused one does not block its
            // key for a later one. The pointer into out is used before push_back can move the
            // elements.
            hotkey.problem = fmt::format("same key as {}", earlier->binding.key);
        } else {
            hotkey.event = *event;
        }
        // Refused bindings are kept too, so the result has one entry per binding in the same
        // order.
        out.push_back(std::move(hotkey));
    }
    return out;
}

// Compares whole events, so "Alt+1" does not match "1". The returned pointer leads into the
// caller's vector and holds only while that vector is unchanged.
const Hotkey* find_hotkey(const std::vector<Hotkey>& hotkeys, const KeyEvent& event) {
    for (const auto& hotkey : hotkeys)
        if (hotkey.event && *hotkey.event == event) return &hotkey;
    return nullptr;
}

}  // namespace quorvane::cli::tui
