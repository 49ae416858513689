/*
 * Pins how a written key chord becomes a KeyEvent, how an event is written back for the help, and
 * how configured bindings become usable hotkeys. parse_chord yields an event or an error text;
 * key_name goes the other way but normalises, so Shift+C comes back as C. resolve_hotkeys returns
 * one entry per binding in the same order, holding either an event or a problem, and find_hotkey
 * looks an event up among those entries. Error texts are compared whole, so rewording one breaks a
 * test.
 */
#include <gtest/gtest.h>

#include "tui/keys.hpp"

namespace qc = quorvane::core;
using namespace quorvane::cli::tui;

namespace {

// Starts from named_key so that fields not set here match what the parser produces; the tests
// compare whole events with ==.
KeyEvent function_key(int number, bool alt = false) {
    KeyEvent event = named_key(Key::Function);
    event.function = number;
    event.alt = alt;
    return event;
}

}  // namespace

TEST(TuiKeys, ChordsReadAsTheKeyTheTerminalSends) {
    struct Case {
        const char* chord;
        KeyEvent event;
        const char* name;  // how the help writes the event back
    };
    // Shift is folded into the character and leaves no flag, so "shift+c" equals a plain C and
    // prints as C. Ctrl goes the other way: Ctrl+X becomes lower-case x. In "Shift++" the last
    // plus is the key itself, not a separator.
    const Case cases[] = {
        {"Shift+!", char_key(U'!'), "!"},
        {"Shift+@", char_key(U'@'), "@"},
        {"Shift+C", char_key(U'C'), "C"},
        {"shift+c", char_key(U'C'), "C"},
        {"SHIFT+x", char_key(U'X'), "X"},
        {"Shift++", char_key(U'+'), "+"},
        {"+", char_key(U'+'), "+"},
        {"b", char_key(U'b'), "b"},
        {"Alt+1", char_key(U'1', true), "Alt+1"},
        {"alt+2", char_key(U'2', true), "Alt+2"},
        {"Alt+Shift+c", char_key(U'C', true), "Alt+C"},
        {"Shift+Alt+c", char_key(U'C', true), "Alt+C"},
        {"Ctrl+x", ctrl_key('x'), "Ctrl+x"},
        {"Ctrl+X", ctrl_key('x'), "Ctrl+x"},
        {"F5", function_key(5), "F5"},
        {"f12", function_key(12), "F12"},
        {"Alt+F3", function_key(3, true), "Alt+F3"},
        {"\xc2\xa3", char_key(U'\u00a3'), "\xc2\xa3"},
    };
    for (const auto& c : cases) {
        auto event = parse_chord(c.chord);
        // The streamed error() runs only when the assertion fails, which is also the only time the
        // result holds an error.
        ASSERT_TRUE(event.has_value()) << c.chord << ": " << event.error();
        EXPECT_EQ(*event, c.event) << c.chord;
        EXPECT_EQ(key_name(*event), c.name) << c.chord;
    }
}

TEST(TuiKeys, ChordsThatCannotBeReadAreRefusedWithTheReason) {
    struct Case {
        const char* chord;
        const char* error;
    };
    // Function keys are bounded at both ends, so F0 and F25 fall through to "unknown key". Ctrl+M
    // is reported as Ctrl+m because the letter is lowered first. The byte \xff is not valid UTF-8
    // and counts as an unknown key, while \x01 decodes but cannot be printed.
    const Case cases[] = {
        {"", "the key is empty"},
        {"Hyper+x", "unknown modifier \"Hyper\""},
        {"Alt+Alt+1", "\"Alt\" written twice"},
        {"Alt+", "the modifiers name no key"},
        {"Shift+1", "Shift with a digit depends on the keyboard; write the character it types, e.g. \"Shift+!\""},
        {"Shift+F5", "Shift and Ctrl with a function key cannot be read"},
        {"Ctrl+i", "Ctrl+i is the same key as Tab or Enter"},
        {"Ctrl+M", "Ctrl+m is the same key as Tab or Enter"},
        {"Ctrl+1", "Ctrl works with the letters a-z only"},
        {"Ctrl+Shift+a", "Ctrl with another modifier cannot be read"},
        {"Enter", "unknown key \"Enter\""},
        {"F0", "unknown key \"F0\""},
        {"F25", "unknown key \"F25\""},
        {"ab", "unknown key \"ab\""},
        {"Shift+\xc3\xa9", "Shift with a non-ASCII character cannot be read"},
        {"\x01", "not a printable character"},
        {"\xff", "unknown key \"\xff\""},
    };
    for (const auto& c : cases) {
        auto event = parse_chord(c.chord);
        ASSERT_FALSE(event.has_value()) << c.chord << " read as " << key_name(*event);
        EXPECT_EQ(event.error(), c.error) << c.chord;
    }
}

TEST(TuiKeys, NamedKeysAreWrittenForTheHelp) {
    EXPECT_EQ(key_name(named_key(Key::Escape)), "Esc");
    EXPECT_EQ(key_name(named_key(Key::BackTab)), "Shift+Tab");
    // A bare blank would be invisible in the help, so the space key is written as a word.
    EXPECT_EQ(key_name(char_key(U' ')), "Space");
    EXPECT_EQ(key_name(KeyEvent{}), "");
}

TEST(TuiKeys, DefaultBindingsAreAllUsable) {
    const auto hotkeys = resolve_hotkeys(qc::default_hotkeys());
    ASSERT_EQ(hotkeys.size(), 6u);
    for (const auto& hotkey : hotkeys) {
        EXPECT_EQ(hotkey.problem, "") << hotkey.binding.key;
        EXPECT_TRUE(hotkey.event.has_value()) << hotkey.binding.key;
    }
    const Hotkey* alt_one = find_hotkey(hotkeys, char_key(U'1', true));
    // Stops the test here, because the next lines dereference the pointer.
    ASSERT_NE(alt_one, nullptr);
    EXPECT_EQ(alt_one->binding.action, "limit_sell");
    EXPECT_EQ(alt_one->binding.price_offset, 0.05);
    EXPECT_EQ(find_hotkey(hotkeys, char_key(U'1')), nullptr);  // 1 without Alt is no binding
    ASSERT_NE(find_hotkey(hotkeys, char_key(U'!')), nullptr);
    EXPECT_EQ(find_hotkey(hotkeys, char_key(U'!'))->binding.quantity, 1.0);
}

TEST(TuiKeys, BindingsThatCannotWorkSayWhy) {
    const std::vector<qc::HotkeyBinding> bindings = {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+!", "limit_sell", 2.0, std::nullopt},       // same key again: the first wins
        {"q", "close_position", std::nullopt, std::nullopt},  // the interface's own key
        {"Ctrl+c", "close_half", std::nullopt, std::nullopt},
        {"F5", "buy_everything", std::nullopt, std::nullopt},
        {"F6", "cancel_order", std::nullopt, std::nullopt},  // the built-in x cancels
        {"Shift+1", "limit_buy", 1.0, std::nullopt},
        {"F7", "close_half", std::nullopt, std::nullopt},
    };
    // Row i is the expected problem of bindings[i]; keep both lists in step. An empty string means
    // the binding is usable.
    const std::vector<std::string> problems = {
        "",
        "same key as Shift+!",
        "key used by the interface",
        "key used by the interface",
        "unknown action",
        "unknown action",
        "cannot read the key: Shift with a digit depends on the keyboard; write the character it types, e.g. \"Shift+!\"",
        "",
    };
    const auto hotkeys = resolve_hotkeys(bindings);
    // Refused bindings keep their place in the result, and the loop below needs equal sizes to
    // index it.
    ASSERT_EQ(hotkeys.size(), problems.size());
    for (size_t i = 0; i < problems.size(); ++i) {
        EXPECT_EQ(hotkeys[i].problem, problems[i]) << bindings[i].key;
        // An entry has an event exactly when it has no problem. F5 reads well as a key, but its
        // unknown action still leaves it without an event.
        EXPECT_EQ(hotkeys[i].event.has_value(), problems[i].empty()) << bindings[i].key;
    }
    EXPECT_EQ(find_hotkey(hotkeys, char_key(U'!'))->binding.action, "limit_buy");
    EXPECT_EQ(find_hotkey(hotkeys, char_key(U'q')), nullptr);
    EXPECT_EQ(find_hotkey(hotkeys, function_key(5)), nullptr);
}

TEST(TuiKeys, BuiltinKeys) {
    for (const auto& key : {char_key(U'q'), char_key(U'j'), char_key(U'k'), char_key(U'a'), char_key(U'd'),
                            char_key(U'x'), char_key(U'?'), ctrl_key('c'), ctrl_key('l'), named_key(Key::Tab),
                            named_key(Key::Up), named_key(Key::Escape), named_key(Key::Enter)})
        EXPECT_TRUE(is_builtin_key(key)) << key_name(key);
    // Matching is on the whole event: q is built in, yet Alt+q and capital Q are free, and so is
    // Ctrl+x although plain x is taken.
    for (const auto& key : {char_key(U'q', true), char_key(U'Q'), char_key(U'!'), ctrl_key('x'), function_key(5)})
        EXPECT_FALSE(is_builtin_key(key)) << key_name(key);
}
