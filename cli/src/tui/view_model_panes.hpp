// The view model's panes (private to view_model*.cpp): the header and money lines, the rows of the
// positions, orders and watchlist tables, the pane titles and the footer, each as lines for a width.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tui/view_model.hpp"
#include "tui/view_model_layout.hpp"

namespace quorvane::cli::tui {

inline const std::vector<Column> kPositionColumns = {
    {"Symbol", 8, false}, {"Qty", 6, true},  {"Cost Basis", 10, true}, {"Last", 9, true},
    {"Bid", 9, true},     {"Ask", 9, true},  {"Mkt Value", 10, true},  {"Unrl P&L", 10, true},
};
inline const std::vector<Column> kOrderColumns = {
    {"Symbol", 8, false}, {"Side", 4, false}, {"Type", 11, false},   {"Qty", 6, true},   {"Price", 9, true},
    {"Stop", 9, true},    {"Status", 12, false}, {"TIF", 4, false}, {"Order", 12, false},
};
inline const std::vector<Column> kWatchColumns = {
    {"Symbol", 8, false}, {"Bid", 9, true},    {"Ask", 9, true},   {"Last", 9, true},
    {"Change", 9, true},  {"Chg%", 7, true},   {"", 20, false},
};

std::vector<Line> position_rows(const core::LiveView& view, bool active, std::optional<size_t> selected, size_t first,
                                size_t count, int width);
Line position_total(const core::LiveView& view, int width);
std::vector<Line> order_rows(const core::LiveView& view, bool active, std::optional<size_t> selected, size_t first,
                             size_t count, int width);
std::vector<Line> watch_rows(const core::LiveView& view, const UiState& ui, bool active, std::optional<size_t> selected,
                             size_t first, size_t count, int width);

Line header(const core::LiveView& view, const UiState& ui, const Clock& clock, int width);
Line money_line(const core::LiveView& view, int width);
// "  delayed: AAPL, TSLA" when the quotes of some positions are delayed (their rows have no room
// for a note of their own); "" otherwise.
std::string delayed_note(const core::LiveView& view);
Line title_line(const std::string& title, bool active, int width, const std::string& note = "");
Line footer(const core::LiveView& view, const UiState& ui, int width, std::optional<std::pair<int, int>>& cursor,
            int row);

}  // namespace quorvane::cli::tui
