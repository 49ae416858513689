#include "tui/view_model_layout.hpp"

#include <algorithm>

namespace quorvane::cli::tui {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Cells of a text: one per code point (the interface's own texts are ASCII; peers' symbols and
// reasons are taken as one cell per character).
int cells(std::string_view text) {
    int count = 0;
    for (char c : text)
        if (!is_continuation(c)) ++count;
    return count;
}

// The first `width` cells of the text.
std::string cut(std::string_view text, int width) {
    if (width <= 0) return "";
    int count = 0;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        if (!is_continuation(text[i])) {
            if (count == width) break;
            ++count;
        }
    }
    return std::string(text.substr(0, i));
}

// Control characters (C0, DEL, C1 in UTF-8) become '?': texts from peers must not drive the terminal.
std::string sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out += '?';
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string pad(std::string_view text, int width, bool right) {
    std::string fitted = cut(text, width);
    const int missing = width - cells(fitted);
    if (missing <= 0) return fitted;
    return right ? std::string(static_cast<size_t>(missing), ' ') + fitted : fitted + std::string(static_cast<size_t>(missing), ' ');
}

// A number that does not fit its column loses its decimals, then shows as '#'s (never a cut figure).
std::string fit_number(const std::string& text, int width) {
    if (cells(text) <= width) return text;
    if (auto dot = text.find('.'); dot != std::string::npos && static_cast<int>(dot) <= width) return text.substr(0, dot);
    return std::string(static_cast<size_t>(std::max(width, 0)), '#');
}

Role sign_role(std::optional<double> value) {
    if (!value || *value == 0.0) return Role::Normal;
    return *value > 0 ? Role::Positive : Role::Negative;
}

// " " + columns separated by one space; the selected row of the active pane starts with '>'.
Line table_line(int width, const std::vector<Column>& columns, const std::vector<Cell>& cells_of_row, bool selected,
                Role default_role) {
    LineBuilder line(width);
    line.add(selected ? ">" : " ", default_role);
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) line.add(" ", default_role);
        const Cell& cell = i < cells_of_row.size() ? cells_of_row[i] : Cell{};
        const bool is_last = i + 1 == columns.size();
        const int column_width = is_last && !columns[i].right ? width - line.used() : columns[i].width;
        std::string text = columns[i].right ? fit_number(cell.text, column_width) : cell.text;
        line.add(pad(sanitize(text), column_width, columns[i].right),
                 cell.role == Role::Normal ? default_role : cell.role);
    }
    return line.selected(selected).done();
}

Line header_line(int width, const std::vector<Column>& columns) {
    std::vector<Cell> titles;
    for (const auto& column : columns) titles.push_back({column.title, Role::ColumnHeader});
    return table_line(width, columns, titles, false, Role::ColumnHeader);
}

Line blank_line() { return Line{}; }

// How many rows each of the three tables shows: one at least, the rest shared out one by one to the
// tables that have more rows; what nobody needs goes to the message pane.
std::array<size_t, 3> share_rows(size_t available, const std::array<size_t, 3>& wanted, size_t& left_over) {
    std::array<size_t, 3> given{};
    for (size_t i = 0; i < 3 && available > 0; ++i) {
        given[i] = 1;
        --available;
    }
    bool any = true;
    while (available > 0 && any) {
        any = false;
        for (size_t i = 0; i < 3 && available > 0; ++i) {
            if (given[i] < wanted[i]) {
                ++given[i];
                --available;
                any = true;
            }
        }
    }
    left_over = available;
    return given;
}

// The first row shown so that the selected one is visible.
size_t first_visible(std::optional<size_t> selected, size_t shown) {
    if (!selected || shown == 0 || *selected < shown) return 0;
    return *selected + 1 - shown;
}

std::string Line::text() const {
    std::string out;
    for (const auto& span : spans) out += span.text;
    return out;
}

std::string Frame::text() const {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i].text();
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (i) out += '\n';
        out += line;
    }
    return out;
}

}  // namespace quorvane::cli::tui
