/*
 * Puts frames on the terminal through ncurses and turns what ncurses reads into key events.
 * Opening sets the locale, starts ncurses and fills a table of attributes by role, which drawing
 * looks up for each span. Text goes from UTF-8 to wide characters on the way out, with ASCII in
 * place of what the locale lacks; input goes through one mapping for key codes and another for
 * characters. The ncurses screen, the open flag and the attribute table belong to the process, not
 * to the object, so a second screen is refused while one is open.
 */
#include "tui/screen.hpp"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>

#ifndef NCURSES_WIDECHAR
// The wide-character calls below, such as wget_wch and waddnwstr, are declared only with this set
// before curses.h is included.
#define NCURSES_WIDECHAR 1
#endif
#include <ncursesw/curses.h>

namespace quorvane::cli::tui {
namespace {

SCREEN* g_screen = nullptr;
// Closing and the crash path both clear this with an exchange: whichever comes first restores the
// terminal and the other does nothing.
std::atomic<bool> g_open{false};
attr_t g_attrs[kRoleCount] = {};
// Whether the locale's character set is UTF-8 (every character of the frames can be shown).
bool g_utf8_locale = true;

// Whether the locale's character set has the character (asked only outside UTF-8 locales).
bool locale_can_show(char32_t ch) {
    if (ch < 0x80 || g_utf8_locale) return true;
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    return std::wcrtomb(bytes, static_cast<wchar_t>(ch), &state) != static_cast<size_t>(-1);
}

// The ASCII stand-in of a character the terminal cannot show.
std::wstring_view ascii_stand_in(char32_t ch) {
    switch (ch) {
    case U'\u2010': case U'\u2011': case U'\u2012': case U'\u2013': case U'\u2014': case U'\u2015': case U'\u2212':
    case U'\u2500': case U'\u2501': case U'\u2550': return L"-";
    case U'\u2502': case U'\u2503': case U'\u2551': return L"|";
    case U'\u2192': case U'\u21d2': case U'\u25b6': case U'\u25ba': return L"->";
    case U'\u2190': case U'\u21d0': case U'\u25c0': case U'\u25c4': return L"<-";
    case U'\u2191': case U'\u25b2': return L"^";
    case U'\u2193': case U'\u25bc': return L"v";
    case U'\u2026': return L"...";
    case U'\u2022': case U'\u00b7': case U'\u25cf': return L"*";
    case U'\u2018': case U'\u2019': return L"'";
    case U'\u201c': case U'\u201d': case U'\u00ab': case U'\u00bb': return L"\"";
    case U'\u00a0': return L" ";
    default: break;
    }
    // The range also covers the double lines U+2550 and U+2551; the switch has already returned
    // "-" and "|" for them, so this test must stay below it.
    if (ch >= 0x250C && ch <= 0x257F) return L"+";  // corners, tees and crossings of box lines
    return L"?";
}

// Curses reserves pair 0 for the default colours, so role 0 takes pair 1 and the last role takes
// pair kRoleCount.
short pair_of(Role role) { return static_cast<short>(static_cast<int>(role) + 1); }

struct Style {
    short fg;
    short bg;
    attr_t attrs;
};

// Colours by role: -1 is the terminal's own colour (default foreground or background).
Style colour_style(Theme theme, Role role) {
    const bool light = theme == Theme::Light;
    switch (role) {
    case Role::Normal: return {-1, -1, A_NORMAL};
    case Role::Header: return light ? Style{COLOR_BLACK, COLOR_CYAN, A_NORMAL} : Style{COLOR_WHITE, COLOR_BLUE, A_NORMAL};
    case Role::PaperBadge: return {COLOR_BLACK, COLOR_GREEN, A_BOLD};
    case Role::LiveBadge: return {COLOR_WHITE, COLOR_RED, A_BOLD};
    case Role::Good: return {COLOR_GREEN, -1, A_BOLD};
    case Role::Bad: return {COLOR_RED, -1, A_BOLD};
    case Role::Warning: return light ? Style{COLOR_MAGENTA, -1, A_BOLD} : Style{COLOR_YELLOW, -1, A_BOLD};
    case Role::Title: return light ? Style{COLOR_BLUE, -1, A_BOLD} : Style{COLOR_CYAN, -1, A_BOLD};
    case Role::TitleActive: return light ? Style{COLOR_WHITE, COLOR_BLUE, A_BOLD} : Style{COLOR_BLACK, COLOR_CYAN, A_BOLD};
    case Role::ColumnHeader: return {-1, -1, A_BOLD};
    case Role::Positive: return {COLOR_GREEN, -1, A_NORMAL};
    case Role::Negative: return {COLOR_RED, -1, A_NORMAL};
    case Role::Dim: return light ? Style{COLOR_BLUE, -1, A_NORMAL} : Style{-1, -1, A_DIM};
    case Role::Prompt: return light ? Style{COLOR_WHITE, COLOR_BLUE, A_BOLD} : Style{COLOR_BLACK, COLOR_YELLOW, A_BOLD};
    case Role::HelpKey: return light ? Style{COLOR_BLUE, -1, A_BOLD} : Style{COLOR_CYAN, -1, A_BOLD};
    }
    return {-1, -1, A_NORMAL};
}

// Attributes only, for mono, NO_COLOR and terminals without colour.
attr_t mono_attrs(Role role) {
    switch (role) {
    case Role::Header: return A_REVERSE;
    case Role::PaperBadge: return A_BOLD;
    case Role::LiveBadge: return A_REVERSE | A_BOLD | A_UNDERLINE;
    case Role::Bad:
    case Role::Warning:
    case Role::Negative: return A_BOLD;
    case Role::Title: return A_BOLD;
    case Role::TitleActive: return A_REVERSE | A_BOLD;
    case Role::ColumnHeader: return A_UNDERLINE;
    case Role::Dim: return A_DIM;
    case Role::Prompt: return A_REVERSE;
    case Role::HelpKey: return A_BOLD;
    default: return A_NORMAL;
    }
}

void set_up_colours(Theme theme) {
    // The order of the tests matters: COLORS and COLOR_PAIRS hold real values only after
    // start_color() has run. Pairs go from 1 to kRoleCount, so COLOR_PAIRS has to be greater than
    // kRoleCount. If one test fails, the roles get attributes alone.
    const bool colour = theme != Theme::Mono && has_colors() && start_color() == OK && COLORS >= 8 &&
                        COLOR_PAIRS > kRoleCount;
    if (!colour) {
        for (int i = 0; i < kRoleCount; ++i) g_attrs[i] = mono_attrs(static_cast<Role>(i));
        return;
    }
    const bool defaults = use_default_colors() == OK;
    for (int i = 0; i < kRoleCount; ++i) {
        const Role role = static_cast<Role>(i);
        Style style = colour_style(theme, role);
        // Without default colours init_pair cannot take -1, so the gaps are filled with white on
        // black: green on -1 becomes green on black.
        if (!defaults) {
            if (style.fg < 0) style.fg = COLOR_WHITE;
            if (style.bg < 0) style.bg = COLOR_BLACK;
        }
        init_pair(pair_of(role), style.fg, style.bg);
        g_attrs[i] = style.attrs | static_cast<attr_t>(COLOR_PAIR(pair_of(role)));
    }
}

std::optional<KeyEvent> named(int code) {
    switch (code) {
    case KEY_UP: return named_key(Key::Up);
    case KEY_DOWN: return named_key(Key::Down);
    case KEY_LEFT: return named_key(Key::Left);
    case KEY_RIGHT: return named_key(Key::Right);
    case KEY_HOME: return named_key(Key::Home);
    case KEY_END: return named_key(Key::End);
    case KEY_PPAGE: return named_key(Key::PageUp);
    case KEY_NPAGE: return named_key(Key::PageDown);
    case KEY_BTAB: return named_key(Key::BackTab);
    case KEY_BACKSPACE: return named_key(Key::Backspace);
    case KEY_DC: return named_key(Key::Delete);
    case KEY_ENTER: return named_key(Key::Enter);
    default: break;
    }
    if (code >= KEY_F(1) && code <= KEY_F(24)) {
        KeyEvent event = named_key(Key::Function);
        event.function = code - KEY_F(0);
        return event;
    }
    return std::nullopt;  // KEY_RESIZE (SIGWINCH is ours), mouse, unknown keys
}

// Control characters that are keys of their own are settled before the Ctrl range: 8, 9, 10 and 13
// would otherwise read as Ctrl-H, Ctrl-I, Ctrl-J and Ctrl-M. Within the range, 3 becomes Ctrl with
// 'c' ('a' + 3 - 1). Codes 0 and 28 to 31 give nothing.
std::optional<KeyEvent> from_char(wint_t ch) {
    if (ch == L'\r' || ch == L'\n') return named_key(Key::Enter);
    if (ch == L'\t') return named_key(Key::Tab);
    if (ch == 127 || ch == 8) return named_key(Key::Backspace);
    if (ch == 27) return named_key(Key::Escape);
    if (ch >= 1 && ch <= 26) return ctrl_key(static_cast<char>('a' + ch - 1));
    if (ch < 32) return std::nullopt;
    return char_key(static_cast<char32_t>(ch));
}

}  // namespace

std::wstring displayable(std::string_view utf8, const std::function<bool(char32_t)>& can_show) {
    std::wstring out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        char32_t ch = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        // The length is checked against the end first, so a sequence cut off by the end of the
        // text is not read past it.
        bool valid = length > 0 && i + length <= utf8.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            valid = (next & 0xC0) == 0x80;
            // Each continuation byte adds six bits: for E2 82 AC the value grows from 2 to 0x82 to
            // 0x20AC, the euro sign.
            ch = (ch << 6) | (next & 0x3F);
        }
        if (!valid) {
            out += L'?';
            ++i;
            continue;
        }
        i += length;
        if (can_show(ch)) out += static_cast<wchar_t>(ch);
        else out += ascii_stand_in(ch);
    }
    return out;
}

std::expected<std::unique_ptr<Screen>, std::string> Screen::open(Theme theme) {
    if (g_open.load()) return std::unexpected("the screen is already open");
    // Wide characters need the locale's character type; numbers keep the "C" format.
    std::setlocale(LC_CTYPE, "");
    // nl_langinfo answers for the current locale, so it has to come after setlocale.
    const char* codeset = nl_langinfo(CODESET);
    g_utf8_locale = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    set_escdelay(static_cast<int>(kEscDelay.count()));
    g_screen = newterm(nullptr, stdout, stdin);
    if (!g_screen) return std::unexpected("cannot use this terminal (TERM=" + std::string(getenv("TERM") ? getenv("TERM") : "") + ")");
    set_term(g_screen);
    // Set before the terminal modes change, so restore_after_crash() can undo a setup that stops
    // halfway.
    g_open.store(true);
    std::unique_ptr<Screen> screen(new Screen());
    screen->open_ = true;
    cbreak();
    noecho();
    // Enter now arrives as an untranslated carriage return; from_char takes that and a line feed
    // alike.
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    // read_keys() loops until ncurses answers ERR; without this the loop would block as soon as
    // the waiting keys ran out.
    nodelay(stdscr, TRUE);
    curs_set(0);
    set_up_colours(theme);
    return screen;
}

Screen::~Screen() { close(); }

void Screen::close() {
    if (!open_) return;
    open_ = false;
    // False here means the crash path has already given the terminal back, so ncurses is not ended
    // a second time.
    if (!g_open.exchange(false)) return;
    curs_set(1);
    endwin();
    std::fflush(stdout);
    delscreen(g_screen);
    g_screen = nullptr;
}

// Works from the process-wide flag alone, as no Screen object is at hand; a later close() finds
// the flag cleared and returns early.
void Screen::restore_after_crash() {
    if (!g_open.exchange(false)) return;
    curs_set(1);
    endwin();
    std::fflush(stdout);
}

int Screen::input_fd() const { return STDIN_FILENO; }
int Screen::width() const { return COLS; }
int Screen::height() const { return LINES; }

void Screen::resize() {
    winsize size{};
    // A failed call or a zero size keeps the old size. resize_term, unlike resizeterm, puts no
    // KEY_RESIZE into the input; it updates LINES and COLS, which width(), height() and draw()
    // read.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        resize_term(size.ws_row, size.ws_col);
}

std::vector<KeyEvent> Screen::read_keys() {
    std::vector<KeyEvent> keys;
    for (;;) {
        wint_t ch = 0;
        const int kind = wget_wch(stdscr, &ch);
        if (kind == ERR) break;
        if (kind == KEY_CODE_YES) {
            if (auto key = named(static_cast<int>(ch))) keys.push_back(*key);
            continue;
        }
        if (ch == 27) {
            // Esc followed at once by a key is Alt with that key (ncurses waited ESCDELAY for it).
            wint_t next = 0;
            const int next_kind = wget_wch(stdscr, &next);
            if (next_kind == ERR) {
                keys.push_back(named_key(Key::Escape));
                continue;
            }
            // The companion goes through the same two mappings as a plain key: Esc then 'x'
            // becomes x with alt set.
            std::optional<KeyEvent> key = next_kind == KEY_CODE_YES ? named(static_cast<int>(next)) : from_char(next);
            if (key) {
                key->alt = true;
                keys.push_back(*key);
            } else {
                keys.push_back(named_key(Key::Escape));  // the Esc counts even when its companion does not
            }
            continue;
        }
        if (auto key = from_char(ch)) keys.push_back(*key);
    }
    return keys;
}

void Screen::draw(const Frame& frame, bool repaint_all) {
    // Makes doupdate() below clear the terminal and send the whole screen again, which is needed
    // when its real contents no longer match what ncurses remembers.
    if (repaint_all) clearok(curscr, TRUE);
    werase(stdscr);
    for (size_t row = 0; row < frame.lines.size() && static_cast<int>(row) < LINES; ++row) {
        const Line& line = frame.lines[row];
        wmove(stdscr, static_cast<int>(row), 0);
        int column = 0;
        for (const auto& span : line.spans) {
            attr_t attrs = g_attrs[static_cast<int>(span.role)];
            if (line.selected) attrs |= A_REVERSE;
            wattrset(stdscr, static_cast<int>(attrs));
            // A stand-in can be wider than its character: the row is cut at the terminal's edge.
            const std::wstring shown = displayable(span.text, locale_can_show);
            const int count = std::min(static_cast<int>(shown.size()), COLS - column);
            if (count <= 0) break;
            waddnwstr(stdscr, shown.c_str(), count);
            column += count;
        }
        if (line.selected) {
            // The selection bar runs to the end of the row.
            wattrset(stdscr, static_cast<int>(A_REVERSE));
            for (; column < COLS - 1; ++column) waddch(stdscr, ' ');
        }
    }
    wattrset(stdscr, A_NORMAL);
    // Writing text moves the cursor, so it is placed after the rows are drawn and before the
    // refresh.
    if (frame.cursor) {
        curs_set(1);
        wmove(stdscr, frame.cursor->first, frame.cursor->second);
    } else {
        curs_set(0);
    }
    wnoutrefresh(stdscr);
    doupdate();
}

}  // namespace quorvane::cli::tui
