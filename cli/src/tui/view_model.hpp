// The full-screen interface as plain data: what each pane shows for a live view and the state of the
// interface (selection, pane, prompt, messages), laid out for a terminal size, with colours as roles.
// The screen layer (screen.hpp) only draws the frame this builds; the loop only feeds it.
//
// Pure: no terminal, no clock, no I/O. Absent values show as blank, never as 0.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvane/core/config.hpp"
#include "quorvane/core/live.hpp"
#include "tui/keys.hpp"

namespace quorvane::cli::tui {

// What a piece of text means; the screen turns it into colours and attributes by theme.
enum class Role {
    Normal,
    Header,       // the header line
    PaperBadge,   // " Paper "
    LiveBadge,    // " LIVE ": must stand out
    Good,         // connected
    Bad,          // lost, errors
    Warning,      // reconnecting, delayed data, symbol notices
    Title,        // a pane's title
    TitleActive,  // the title of the pane with the selection
    ColumnHeader,
    Positive,  // a figure above 0
    Negative,  // a figure below 0
    Dim,       // hints, progress, time stamps
    Prompt,    // the prompt and confirmation line
    HelpKey,
};
inline constexpr int kRoleCount = static_cast<int>(Role::HelpKey) + 1;

struct Span {
    std::string text;
    Role role = Role::Normal;
    friend bool operator==(const Span&, const Span&) = default;
};

struct Line {
    std::vector<Span> spans;
    bool selected = false;  // the selected row: drawn reversed
    std::string text() const;
};

struct Frame {
    int width = 0;
    int height = 0;
    std::vector<Line> lines;  // at most `height`, each at most `width` cells
    std::optional<std::pair<int, int>> cursor;  // row, column: where the text cursor shows (prompts)
    // Every line's text, right-trimmed, joined by '\n' (for tests and captures).
    std::string text() const;
};

inline constexpr int kMinWidth = 80;
inline constexpr int kMinHeight = 24;

enum class Theme { Dark, Light, Mono };

struct ThemeChoice {
    Theme theme = Theme::Dark;
    std::optional<std::string> note;  // for the message line: the configured name was not known
};
// "dark" (also when absent), "light", "mono"; any other name gives dark and a note. With `no_color`
// (NO_COLOR set) the theme is mono whatever the name.
ThemeChoice choose_theme(const std::optional<std::string>& name, bool no_color);

enum class Pane { Positions, Orders, Watchlist };
enum class Mode { Normal, Help, AddSymbol, Confirm };

struct Message {
    std::string time;  // "HH:MM:SS"
    std::string text;
    bool error = false;
};
// The message pane keeps this many lines; older ones are dropped first.
inline constexpr size_t kMaxMessages = 200;
// The add-symbol prompt takes at most this many characters; more are ignored.
inline constexpr size_t kMaxSymbolInput = 32;

// An order waiting for the trader's Enter (Esc drops it): its text in full, and what sends it
// (returns the message-line text of what happened).
struct Proposal {
    std::string text;
    std::function<std::string()> send;
};

struct UiState {
    Pane pane = Pane::Positions;
    bool pane_chosen = false;  // set once the first picture arrives
    bool connected_once = false;  // a later "connected" is a reconnection
    std::array<size_t, 3> selected{};
    Mode mode = Mode::Normal;
    std::string input;                // AddSymbol: typed so far
    std::optional<Proposal> pending;  // Confirm: the order to send
    std::deque<Message> messages;
    // The first last price seen per symbol: the watchlist's change is measured from it.
    std::map<std::string, double> first_last;
    // The latest known status per order id (to tell order outcomes on the message line).
    std::map<std::string, std::string> order_status;
    std::string broker;           // "Dxtrade", "Ibkr"
    std::string connecting_line;  // "Connecting to ... (...)..."
    std::string progress;         // the connect's latest progress line
    int64_t connect_started_ms = 0;  // steady clock (Clock::steady_ms) when the connect began; 0: unknown
    std::vector<Hotkey> hotkeys;
    std::set<std::string, std::less<>> available_actions;  // trading actions that have a handler
};

// The first last price and order status maps are bounded by this many entries each; past it they
// are cleared and start again (a change then measures from the next price seen).
inline constexpr size_t kMaxTrackedEntries = 4096;

void add_message(UiState& ui, std::string time, std::string text, bool error = false);

// Folds one session update into the interface state: messages in short forms, the first last
// prices, the starting pane.
void apply_update(UiState& ui, const core::LiveUpdate& update, const std::string& time);

// ---- figures ----
// Prices: 2 decimals, up to 4 when the value needs them ("187.25", "1.0825", "0.0005").
std::string format_price(std::optional<double> value);
// Quantities: the shortest text that reads back ("100", "0.5", "-100").
std::string format_quantity(std::optional<double> value);
// Money: 2 decimals ("125430.55"); `signed_text` adds '+' to values above 0.
std::string format_money(std::optional<double> value, bool signed_text = false);
// Data age from milliseconds: "0s", "59s", "2m05s", "1h02m"; blank for a negative age.
std::string format_age(int64_t milliseconds);

// A position's symbol: its own, the symbol of its instrument in the state, else its position code.
std::string position_symbol(const core::Position& position, const core::AppState& state);
// The price the position is valued at: last, else the middle of bid and ask; absent without quote.
std::optional<double> mark_price(const core::LiveQuote* quote);
// (mark - cost basis) * quantity; absent when any figure is.
std::optional<double> unrealised_pnl(const core::Position& position, const core::LiveQuote* quote);

// ---- selection ----
size_t row_count(const core::LiveView& view, Pane pane);
// The selected row of the pane, clamped to its rows; absent when the pane is empty.
std::optional<size_t> selected_index(const UiState& ui, const core::LiveView& view, Pane pane);

struct SelectedRow {
    Pane pane = Pane::Positions;
    std::optional<std::string> symbol;
    const core::Position* position = nullptr;  // into the view given
    const core::Order* order = nullptr;        // into the view given
};
SelectedRow selected_row(const UiState& ui, const core::LiveView& view);

// ---- frames ----
struct Clock {
    std::string local_time;  // "HH:MM:SS"
    int64_t steady_ms = 0;   // the clock of LiveView::last_data_ms
};

// The whole screen for a terminal of `width` x `height` cells.
Frame build_frame(const core::LiveView& view, const UiState& ui, const Clock& clock, int width, int height);

}  // namespace quorvane::cli::tui
