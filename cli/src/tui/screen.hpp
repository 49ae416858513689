// The terminal of the full-screen interface: the only code that knows ncurses (wide-character
// build). It opens the terminal on standard input and output (alternate screen, no echo, keys one
// at a time, keypad keys, Esc told from Alt chords within kEscDelay), reads keys into our own key
// events, draws the frames of the view model, and restores the terminal on close.
//
// One Screen at a time per process; main thread only, except restore_after_crash().
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tui/keys.hpp"
#include "tui/view_model.hpp"

namespace quorvane::cli::tui {

// How long an Esc waits for a following key before it counts as Esc alone.
inline constexpr std::chrono::milliseconds kEscDelay{25};

// A text of the frames (UTF-8) as the terminal can show it: every character `can_show` refuses (the
// locale's character set lacks it, as "C" lacks all but ASCII) becomes its ASCII stand-in: "-" for
// dashes and horizontal box lines, "|" for vertical ones, "+" for corners and crossings, "->", "<-",
// "^", "v" for arrows, "..." for an ellipsis, "*" for a bullet, '"' and "'" for curly quotes, else
// "?". Bytes that are not UTF-8 become "?" too. Pure.
std::wstring displayable(std::string_view utf8, const std::function<bool(char32_t)>& can_show);

class Screen {
public:
    // Takes over the terminal. Colours are used when the terminal has them and the theme is not
    // mono. Fails with the reason (no terminal description for TERM, not a terminal).
    static std::expected<std::unique_ptr<Screen>, std::string> open(Theme theme);
    ~Screen();  // close()
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Gives the terminal back as it was: cursor, echo, line mode, main screen. Safe to call twice.
    void close();
    // The same from a crash path (std::terminate): restores the open screen's terminal, if any.
    // Not async-signal-safe: never call it from a signal handler.
    static void restore_after_crash();

    // The file descriptor keys arrive on (for poll).
    int input_fd() const;
    int width() const;
    int height() const;
    // Reads the terminal's size again after a SIGWINCH.
    void resize();
    // Every key waiting (never blocks past kEscDelay).
    std::vector<KeyEvent> read_keys();
    // Draws the frame; only changed cells reach the terminal. `repaint_all` repaints every cell.
    void draw(const Frame& frame, bool repaint_all = false);

private:
    Screen() = default;
    bool open_ = false;
};

}  // namespace quorvane::cli::tui
