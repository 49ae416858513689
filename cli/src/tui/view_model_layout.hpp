// The view model's text layout (private to view_model*.cpp): text measured in terminal cells, cut and
// padded to a width, peers' control characters made harmless, table rows of fixed columns, and the
// share of the screen's rows each table gets.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/view_model.hpp"

namespace quorvane::cli::tui {

// Cells of a text: one per code point (the interface's own texts are ASCII; peers' symbols and
// reasons are taken as one cell per character).
int cells(std::string_view text);
// The first `width` cells of the text.
std::string cut(std::string_view text, int width);
// Control characters (C0, DEL, C1 in UTF-8) become '?': texts from peers must not drive the terminal.
std::string sanitize(std::string_view text);
std::string pad(std::string_view text, int width, bool right);
// A number that does not fit its column loses its decimals, then shows as '#'s (never a cut figure).
std::string fit_number(const std::string& text, int width);

class LineBuilder {
public:
    explicit LineBuilder(int width) : width_(width) {}
    LineBuilder& add(std::string_view text, Role role = Role::Normal) {
        std::string clean = cut(sanitize(text), width_ - used_);
        if (clean.empty()) return *this;
        used_ += cells(clean);
        if (!line_.spans.empty() && line_.spans.back().role == role) line_.spans.back().text += clean;
        else line_.spans.push_back({std::move(clean), role});
        return *this;
    }
    LineBuilder& pad_to(int column, Role role = Role::Normal) {
        if (column > used_) add(std::string(static_cast<size_t>(column - used_), ' '), role);
        return *this;
    }
    int used() const { return used_; }
    LineBuilder& selected(bool on) {
        line_.selected = on;
        return *this;
    }
    Line done() { return std::move(line_); }

private:
    int width_;
    int used_ = 0;
    Line line_;
};

struct Column {
    const char* title;
    int width;
    bool right;
};
struct Cell {
    std::string text;
    Role role = Role::Normal;
};

Role sign_role(std::optional<double> value);

// " " + columns separated by one space; the selected row of the active pane starts with '>'.
Line table_line(int width, const std::vector<Column>& columns, const std::vector<Cell>& cells_of_row, bool selected,
                Role default_role = Role::Normal);
Line header_line(int width, const std::vector<Column>& columns);
Line blank_line();

// How many rows each of the three tables shows: one at least, the rest shared out one by one to the
// tables that have more rows; what nobody needs goes to the message pane.
std::array<size_t, 3> share_rows(size_t available, const std::array<size_t, 3>& wanted, size_t& left_over);
// The first row shown so that the selected one is visible.
size_t first_visible(std::optional<size_t> selected, size_t shown);

}  // namespace quorvane::cli::tui
