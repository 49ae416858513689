/*
 * Turns the session's live view and the interface's own state into a frame of styled text lines
 * for a given terminal size, and folds session updates into that state. build_frame picks one of
 * four layouts (too small, help, connecting, main); the main one shares the height among three
 * tables and the message pane. Table rows pass through table_line and LineBuilder, which clean,
 * cut and pad the texts so that a line stays within its width. apply_update keeps what later
 * frames read back: messages, the first price seen per symbol, order statuses and the starting
 * pane. Nothing here writes to the terminal or reads a clock; times are passed in.
 */
#include "tui/view_model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvane::cli::tui {
namespace {

// UTF-8 bytes of the form 10xxxxxx continue a character begun earlier. For the two bytes C3 A9
// (one accented letter) the first counts as a character and the second does not.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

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
    // Callers pass what is left of a line, which can be zero or less.
    if (width <= 0) return "";
    int count = 0;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        // The limit is tested only at the start of a character, so the continuation bytes of the
        // last kept character are copied too and a character is not split in the middle.
        if (!is_continuation(text[i])) {
            if (count == width) break;
            ++count;
        }
    }
    return std::string(text.substr(0, i));
}

// Control characters (C0, DEL, C1 in UTF-8) become '?': texts from peers must not drive the terminal.
std::string sanitize(std::string_view text) {
    // Each replaced character becomes exactly one '?', so the cell count is the same before and
    // after. Callers such as the message pane rely on that when they measure a raw text and leave
    // the cleaning to LineBuilder. A second pass changes nothing.
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out += '?';
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';
            // A C1 control takes two bytes (C2, then 80 to 9F); the second is skipped here so that
            // it does not remain as a stray byte after the '?'.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// For a positive width the result has exactly that many cells. Text that is too long loses its
// end, so figures have to go through fit_number first: a price cut here would read as a different
// price.
std::string pad(std::string_view text, int width, bool right) {
    std::string fitted = cut(text, width);
    const int missing = width - cells(fitted);
    if (missing <= 0) return fitted;
    return right ? std::string(static_cast<size_t>(missing), ' ') + fitted : fitted + std::string(static_cast<size_t>(missing), ' ');
}

// A number that does not fit its column loses its decimals, then shows as '#'s (never a cut figure).
std::string fit_number(const std::string& text, int width) {
    // With a width of 6, "12345.67" has 8 cells and its dot at index 5, so it becomes "12345"
    // (truncated, not rounded). "1234567.89" has 7 digits before the dot and becomes "######".
    if (cells(text) <= width) return text;
    if (auto dot = text.find('.'); dot != std::string::npos && static_cast<int>(dot) <= width) return text.substr(0, dot);
    return std::string(static_cast<size_t>(std::max(width, 0)), '#');
}

// Collects the spans of one line and stops accepting text once width_ cells are used. Whatever is
// added last is what gets lost, so callers add the most important parts first or reserve room for
// them beforehand.
class LineBuilder {
public:
    explicit LineBuilder(int width) : width_(width) {}
    LineBuilder& add(std::string_view text, Role role = Role::Normal) {
        // Cleaning comes before cutting, and the room is counted in cells rather than bytes. Once
        // the line is full the cut text is empty and further calls do nothing.
        std::string clean = cut(sanitize(text), width_ - used_);
        if (clean.empty()) return *this;
        used_ += cells(clean);
        // Neighbouring texts of the same role share one span, which keeps the span list short
        // without changing how the line looks.
        if (!line_.spans.empty() && line_.spans.back().role == role) line_.spans.back().text += clean;
        else line_.spans.push_back({std::move(clean), role});
        return *this;
    }
    // Fills with spaces up to the given cell; a line already at or past that cell is left as it
    // is.
    LineBuilder& pad_to(int column, Role role = Role::Normal) {
        if (column > used_) add(std::string(static_cast<size_t>(column - used_), ' '), role);
        return *this;
    }
    int used() const { return used_; }
    // Only sets the flag on the line; the '>' marker itself is added by table_line.
    LineBuilder& selected(bool on) {
        line_.selected = on;
        return *this;
    }
    // Moves the line out, so the builder must not be used afterwards.
    Line done() { return std::move(line_); }

private:
    int width_;
    // Counted in cells, not bytes.
    int used_ = 0;
    Line line_;
};

// The width is in cells. A right-aligned column is treated as numeric: its texts go through
// fit_number, while those of a left-aligned column are simply cut. A left-aligned last column
// ignores its width and takes the rest of the line.
struct Column {
    const char* title;
    int width;
    bool right;
};
// Role::Normal stands for "no colour of its own": table_line replaces it with the default role of
// the row.
struct Cell {
    std::string text;
    Role role = Role::Normal;
};

// An absent value and an exact zero stay neutral, so only a real gain or loss is coloured.
Role sign_role(std::optional<double> value) {
    if (!value || *value == 0.0) return Role::Normal;
    return *value > 0 ? Role::Positive : Role::Negative;
}

// " " + columns separated by one space; the selected row of the active pane starts with '>'.
Line table_line(int width, const std::vector<Column>& columns, const std::vector<Cell>& cells_of_row, bool selected,
                Role default_role = Role::Normal) {
    LineBuilder line(width);
    line.add(selected ? ">" : " ", default_role);
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) line.add(" ", default_role);
        // A row may have fewer cells than there are columns; the rest are drawn empty so that the
        // columns stay aligned.
        const Cell& cell = i < cells_of_row.size() ? cells_of_row[i] : Cell{};
        const bool is_last = i + 1 == columns.size();
        // On a 100-cell line the watchlist's first six columns with their separators use 58 cells,
        // so its last column gets 42 cells for the note instead of the 20 in the table.
        const int column_width = is_last && !columns[i].right ? width - line.used() : columns[i].width;
        std::string text = columns[i].right ? fit_number(cell.text, column_width) : cell.text;
        line.add(pad(sanitize(text), column_width, columns[i].right),
                 cell.role == Role::Normal ? default_role : cell.role);
    }
    return line.selected(selected).done();
}

// The titles take the same path as the data, which is what keeps them above their columns. It also
// means that a right-aligned title has to fit its width, or fit_number would show it as '#'s.
Line header_line(int width, const std::vector<Column>& columns) {
    std::vector<Cell> titles;
    for (const auto& column : columns) titles.push_back({column.title, Role::ColumnHeader});
    return table_line(width, columns, titles, false, Role::ColumnHeader);
}

Line blank_line() { return Line{}; }

// The order must match the cells built in position_rows. position_total also addresses these
// columns by number (0 for the label, 1 to 5 for the note, 6 and 7 for the figures), so moving or
// adding one means changing both.
const std::vector<Column> kPositionColumns = {
    {"Symbol", 8, false}, {"Qty", 6, true},  {"Cost Basis", 10, true}, {"Last", 9, true},
    {"Bid", 9, true},     {"Ask", 9, true},  {"Mkt Value", 10, true},  {"Unrl P&L", 10, true},
};
// The order must match the cells built in order_rows.
const std::vector<Column> kOrderColumns = {
    {"Symbol", 8, false}, {"Side", 4, false}, {"Type", 11, false},   {"Qty", 6, true},   {"Price", 9, true},
    {"Stop", 9, true},    {"Status", 12, false}, {"TIF", 4, false}, {"Order", 12, false},
};
// The order must match watch_rows. The untitled last column holds the status note and stretches to
// the end of the line.
const std::vector<Column> kWatchColumns = {
    {"Symbol", 8, false}, {"Bid", 9, true},    {"Ask", 9, true},   {"Last", 9, true},
    {"Change", 9, true},  {"Chg%", 7, true},   {"", 20, false},
};

// The pointer refers into view.quotes and is valid only as long as that map is left unchanged;
// null means there is no quote for the symbol.
const core::LiveQuote* quote_of(const core::LiveView& view, const std::string& symbol) {
    auto found = view.quotes.find(symbol);
    return found == view.quotes.end() ? nullptr : &found->second;
}

// A negative value brings its own minus from the formatting, so only the plus has to be added.
std::string percent(double value) { return fmt::format("{}{:.2f}%", value > 0 ? "+" : "", value); }

// ---- the panes' rows ----

std::vector<Line> position_rows(const core::LiveView& view, bool active, std::optional<size_t> selected, size_t first,
                                size_t count, int width) {
    std::vector<Line> out;
    const auto& positions = view.state.positions;
    // The index runs over the whole list, not over the visible window, because the selection is
    // compared with it further down. A first row beyond the end yields no rows.
    for (size_t i = first; i < positions.size() && i < first + count; ++i) {
        const auto& position = positions[i];
        const std::string symbol = position_symbol(position, view.state);
        const core::LiveQuote* quote = quote_of(view, symbol);
        const auto mark = mark_price(quote);
        std::optional<double> value;
        // The sign of the quantity carries over: -10 at a mark of 187.50 is a value of -1875.00.
        // Without a mark or a quantity the cell stays empty rather than showing zero.
        if (mark && position.quantity) value = *mark * *position.quantity;
        const auto pnl = unrealised_pnl(position, quote);
        out.push_back(table_line(width, kPositionColumns,
                                 {{symbol},
                                  {format_quantity(position.quantity)},
                                  {format_price(position.costBasis)},
                                  {format_price(quote ? quote->last : std::nullopt)},
                                  {format_price(quote ? quote->bid : std::nullopt)},
                                  {format_price(quote ? quote->ask : std::nullopt)},
                                  {format_money(value)},
                                  {format_money(pnl, true), sign_role(pnl)}},
                                 active && selected == i));
    }
    return out;
}

Line position_total(const core::LiveView& view, int width) {
    // The positions that have a quote are summed; when some have none the total says how many of
    // them it holds, so that a partial sum is never taken for the whole.
    std::optional<double> value;
    // Both sums stay absent until a position contributes, so a total of nothing shows as blank and
    // not as 0.00.
    std::optional<double> pnl;
    size_t quoted = 0;
    for (const auto& position : view.state.positions) {
        const core::LiveQuote* quote = quote_of(view, position_symbol(position, view.state));
        const auto mark = mark_price(quote);
        const auto row = unrealised_pnl(position, quote);
        if (mark && position.quantity) value = value.value_or(0.0) + *mark * *position.quantity;
        // Added apart from the value, since a position with a mark but no cost basis has a market
        // value and no P&L.
        if (row) pnl = pnl.value_or(0.0) + *row;
        if (mark) ++quoted;
    }
    const size_t count = view.state.positions.size();
    // Only a partial sum needs the note: with 2 of 3 positions quoted it reads "(2 of 3 quoted)".
    // When none is quoted there is no sum to qualify.
    const std::string note = quoted < count && quoted > 0 ? fmt::format("({} of {} quoted)", quoted, count) : "";
    // The row of the positions' columns: "Total", the note right-aligned over the five columns the
    // total leaves empty (right before the figures), market value and unrealised P&L.
    int span = -1;
    // Five columns and the four separators between them: 6+10+9+9+9 is 43, plus 4 is 47. Starting
    // from -1 cancels the separator the loop counts once too often. The label part takes 10 cells,
    // so the figures begin under their own columns.
    for (size_t i = 1; i <= 5; ++i) span += kPositionColumns[i].width + 1;
    const auto figure = [&](const std::string& text, size_t column) {
        return pad(fit_number(text, kPositionColumns[column].width), kPositionColumns[column].width, true);
    };
    LineBuilder line(width);
    line.add(" " + pad("Total", kPositionColumns[0].width, false) + " ", Role::ColumnHeader);
    line.add(pad(note, span, true), note.empty() ? Role::ColumnHeader : Role::Warning);
    line.add(" " + figure(format_money(value), 6) + " ", Role::ColumnHeader);
    // An absent or zero total keeps the colour of the rest of the row; only a gain or loss stands
    // out.
    line.add(figure(format_money(pnl, true), 7), pnl && *pnl != 0.0 ? sign_role(pnl) : Role::ColumnHeader);
    return line.done();
}

std::vector<Line> order_rows(const core::LiveView& view, bool active, std::optional<size_t> selected, size_t first,
                             size_t count, int width) {
    std::vector<Line> out;
    const auto& orders = view.state.orders;
    for (size_t i = first; i < orders.size() && i < first + count; ++i) {
        const auto& order = orders[i];
        // The first leg's figures, else the order's own (orders without legs).
        const core::OrderLeg* leg = order.legs && !order.legs->empty() ? &order.legs->front() : nullptr;
        // The fallback works figure by figure: a leg that has a quantity but no price shows its
        // own quantity beside the order's limit price.
        std::optional<double> quantity = leg && leg->quantity ? leg->quantity : order.quantity;
        std::optional<double> price = leg && leg->price ? leg->price : order.limitPrice;
        const std::string side = order.side.value_or("");
        out.push_back(table_line(width, kOrderColumns,
                                 {{order.instrument.value_or("")},
                                  {side, side == "BUY" ? Role::Positive : side == "SELL" ? Role::Negative : Role::Normal},
                                  {order.type.value_or("")},
                                  {format_quantity(quantity)},
                                  {format_price(price)},
                                  {format_price(order.stopPrice)},
                                  {order.status.value_or("")},
                                  {order.tif ? *order.tif : order.timeInForce.value_or("")},
                                  {order.orderId.value_or("")}},
                                 active && selected == i));
    }
    return out;
}

std::vector<Line> watch_rows(const core::LiveView& view, const UiState& ui, bool active, std::optional<size_t> selected,
                             size_t first, size_t count, int width) {
    std::vector<Line> out;
    for (size_t i = first; i < view.symbols.size() && i < first + count; ++i) {
        const std::string& symbol = view.symbols[i];
        const core::LiveQuote* quote = quote_of(view, symbol);
        std::optional<double> change;
        std::optional<double> change_percent;
        // The change is measured from the first last price apply_update recorded for the symbol,
        // not from a previous close. With 200 recorded and 203 now, the row shows +3.00 and
        // +1.50%.
        auto reference = ui.first_last.find(symbol);
        if (quote && quote->last && reference != ui.first_last.end()) {
            change = *quote->last - reference->second;
            // A reference of zero would divide by zero, so the percentage is left blank while the
            // absolute change still shows.
            if (reference->second != 0.0) change_percent = *change / reference->second * 100.0;
        }
        // A refusal of the broker is an error; delayed data is only a warning, and so is a notice.
        Cell note;
        // There is room for one note, so the order of the tests is the priority: a refusal, then
        // delayed data, then a notice. A notice is therefore hidden while the quote is delayed.
        const auto status = view.symbol_status.find(symbol);
        if (status != view.symbol_status.end() && view.symbol_refused.contains(symbol))
            note = {status->second, Role::Bad};
        else if (quote && quote->delayed.value_or(false)) note = {"delayed", Role::Warning};
        else if (status != view.symbol_status.end()) note = {status->second, Role::Warning};
        std::string change_text;
        if (change) change_text = fmt::format("{}{}", *change > 0 ? "+" : "", format_price(*change));
        out.push_back(table_line(width, kWatchColumns,
                                 {{symbol},
                                  {format_price(quote ? quote->bid : std::nullopt)},
                                  {format_price(quote ? quote->ask : std::nullopt)},
                                  {format_price(quote ? quote->last : std::nullopt)},
                                  {change_text, sign_role(change)},
                                  {change_percent ? percent(*change_percent) : "", sign_role(change_percent)},
                                  note},
                                 active && selected == i));
    }
    return out;
}

// ---- the header ----

std::string link_text(const core::LiveView& view) {
    const std::string reason = view.reason ? ": " + *view.reason : "";
    switch (view.link) {
    case core::LinkState::Connecting: return "connecting";
    case core::LinkState::Connected: return "connected";
    case core::LinkState::Lost: return "connection lost" + reason;
    case core::LinkState::Reconnecting:
        // Without an attempt number the first attempt is assumed.
        return fmt::format("reconnecting #{}{}", view.attempt.value_or(1), reason);
    case core::LinkState::Ended: return "ended" + reason;
    }
    return "";
}

Role link_role(core::LinkState link) {
    switch (link) {
    case core::LinkState::Connected: return Role::Good;
    case core::LinkState::Reconnecting:
    case core::LinkState::Connecting: return Role::Warning;
    // Lost and Ended come here: in both there is no connection and none is being made at that
    // moment.
    default: return Role::Bad;
    }
}

Line header(const core::LiveView& view, const UiState& ui, const Clock& clock, int width) {
    LineBuilder line(width);
    const std::string right = " " + clock.local_time + " ";
    // The left part is built on its own with the clock's room already taken off, so a long account
    // text or reason is cut before it reaches the clock. With 80 cells and an 8-character time the
    // clock takes 10 and the left part gets 70.
    const int left_width = std::max(0, width - cells(right));
    LineBuilder left(left_width);
    left.add(" " + ui.broker + " ", Role::Header);
    if (const auto& account = view.state.current_account) {
        left.add(account->id, Role::Header);
        if (account->accountCode) left.add(" (" + *account->accountCode + ")", Role::Header);
        left.add(" ", Role::Header);
        // Only a paperMoney of true earns the Paper badge. An account where it is anything else is
        // shown as LIVE, which is the more careful reading for the trader; the footer decides in
        // the same way.
        if (account->paperMoney == true) left.add(" Paper ", Role::PaperBadge);
        else left.add(" LIVE ", Role::LiveBadge);
        if (account->currency) left.add(" " + *account->currency, Role::Header);
        left.add("  ", Role::Header);
    }
    left.add(link_text(view), link_role(view.link));
    // A last_data_ms of zero or less shows no age at all.
    if (view.last_data_ms > 0) left.add("  data " + format_age(clock.steady_ms - view.last_data_ms), Role::Header);
    Line left_line = left.done();
    for (auto& span : left_line.spans) line.add(span.text, span.role);
    // Fills the gap in the header's role, which pushes the clock to the right edge and keeps the
    // bar in one style.
    line.pad_to(left_width, Role::Header);
    line.add(right, Role::Header);
    return line.done();
}

Line money_line(const core::LiveView& view, int width) {
    const auto& metrics = view.state.metrics;
    // Takes a pointer to a member, so one lambda reads each field; without metrics the figure is
    // absent and its place stays blank.
    auto figure = [&](auto member) -> std::optional<double> { return metrics ? (*metrics).*member : std::nullopt; };
    LineBuilder line(width);
    struct Item {
        const char* label;
        std::optional<double> value;
        bool signed_text;
    };
    // The broker's own figures, labelled as such: its open P&L is not the positions' total, which
    // the tool sums from live quotes. "Realised" is the day's closed P&L; the day's net P&L follows
    // where the broker sends one and the terminal has room for it.
    const Item items[] = {
        {"Equity", figure(&core::AccountMetrics::equity), false},
        {"Avail", figure(&core::AccountMetrics::availableFunds), false},
        {"Broker open P&L", figure(&core::AccountMetrics::openPl), true},
        {"Realised", figure(&core::AccountMetrics::dayClosedPl), true},
        {"Day net", figure(&core::AccountMetrics::dayNetPl), true},
    };
    // The first four items keep their labels even when their figures are blank, so the line does
    // not shift when metrics arrive.
    constexpr size_t kAlwaysShown = 4;
    constexpr int kFigureWidth = 9;
    line.add(" ");
    for (size_t i = 0; i < std::size(items); ++i) {
        const std::string text = format_money(items[i].value, items[i].signed_text);
        const std::string label = (i ? "  " : "") + std::string(items[i].label) + " ";
        // The first four items take 81 cells at full width. "Day net" needs 10 for its label and 9
        // for its figure, so it appears from 100 columns on, and only when it has a value.
        if (i >= kAlwaysShown && (text.empty() || line.used() + cells(label) + kFigureWidth > width)) break;
        line.add(label, Role::Dim);
        // At 80 columns the fourth figure has a cell less than the others.
        const int room = std::max(0, std::min(kFigureWidth, width - line.used()));
        line.add(pad(fit_number(text, room), room, true), items[i].signed_text ? sign_role(items[i].value) : Role::Normal);
    }
    return line.done();
}

// "  delayed: AAPL, TSLA" when the quotes of some positions are delayed (their rows have no room
// for a note of their own); "" otherwise.
std::string delayed_note(const core::LiveView& view) {
    std::vector<std::string> symbols;
    for (const auto& position : view.state.positions) {
        const std::string symbol = position_symbol(position, view.state);
        const core::LiveQuote* quote = quote_of(view, symbol);
        // Several positions can share a symbol; the search keeps it from being listed twice. The
        // list follows the order of the positions.
        if (quote && quote->delayed.value_or(false) && std::find(symbols.begin(), symbols.end(), symbol) == symbols.end())
            symbols.push_back(symbol);
    }
    if (symbols.empty()) return "";
    return fmt::format("  delayed: {}", fmt::join(symbols, ", "));
}

Line title_line(const std::string& title, bool active, int width, const std::string& note = "") {
    LineBuilder line(width);
    line.add(active ? "> " + title : "  " + title, active ? Role::TitleActive : Role::Title);
    // The note comes after the title, so on a narrow line it is the note that gets cut.
    line.add(note, Role::Warning);
    return line.done();
}

// Draws the bottom line for the current mode. The cursor is set only while a symbol is being typed
// and is otherwise left as the caller passed it; row is the index this line will have in the
// frame.
Line footer(const core::LiveView& view, const UiState& ui, int width, std::optional<std::pair<int, int>>& cursor,
            int row) {
    LineBuilder line(width);
    switch (ui.mode) {
    case Mode::AddSymbol: {
        const std::string prompt = " Add symbol (Enter adds, Esc cancels): ";
        line.add(prompt, Role::Prompt).add(ui.input, Role::Prompt);
        // Once the input fills the line, used() equals the width, which is one past the last cell,
        // so the cursor is held on the last column.
        cursor = std::pair{row, std::min(width - 1, line.used())};
        break;
    }
    case Mode::Confirm: {
        const auto& account = view.state.current_account;
        if (account && account->paperMoney != true) line.add(" LIVE ", Role::LiveBadge);
        else if (account) line.add(" Paper ", Role::PaperBadge);
        // The words that say what Enter and Esc do are never cut: an order too long for the line
        // loses its end instead, marked with "..." (the message pane gets it in full on either key).
        constexpr std::string_view kKeys = "  Enter sends, Esc drops";
        const std::string text = " " + sanitize(ui.pending ? ui.pending->text : std::string());
        // With 80 cells, the " LIVE " badge takes 6 and the key words 24, leaving 50. A text of 60
        // cells then keeps its first 47 and gets "..." in the last three.
        const int room = width - line.used() - cells(kKeys);
        line.add(cells(text) <= room ? text : cut(text, std::max(room - 3, 0)) + "...", Role::Prompt);
        line.add(kKeys, Role::Prompt);
        break;
    }
    default:
        line.add(" q quit  ? help  Tab pane  j/k move  a add symbol  d remove symbol", Role::Dim);
        break;
    }
    return line.done();
}

// How many rows each of the three tables shows: one at least, the rest shared out one by one to the
// tables that have more rows; what nobody needs goes to the message pane.
std::array<size_t, 3> share_rows(size_t available, const std::array<size_t, 3>& wanted, size_t& left_over) {
    std::array<size_t, 3> given{};
    // The first row is given even to an empty table, because build_frame uses it for the "no ..."
    // text.
    for (size_t i = 0; i < 3 && available > 0; ++i) {
        given[i] = 1;
        --available;
    }
    // A full round that hands out nothing ends the loop, otherwise spare rows would keep it
    // running for ever. With 10 rows and wants of 5, 2 and 20 the tables get 4, 2 and 4, and
    // nothing is left over.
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
    // Puts the selected row at the bottom of the window: with row 7 selected and 5 rows shown, the
    // first is 3 and rows 3 to 7 are visible.
    return *selected + 1 - shown;
}

Frame too_small(int width, int height) {
    Frame frame{width, height, {}, std::nullopt};
    frame.lines.push_back(LineBuilder(width).add(fmt::format("Terminal too small ({}x{})", width, height), Role::Warning).done());
    frame.lines.push_back(LineBuilder(width).add(fmt::format("Needs {}x{}; q quits", kMinWidth, kMinHeight), Role::Dim).done());
    return frame;
}

Frame connecting(const core::LiveView& view, const UiState& ui, const Clock& clock, int width, int height) {
    Frame frame{width, height, {}, std::nullopt};
    frame.lines.push_back(header(view, ui, clock, width));
    // Header and blank lines fill up to here, so the texts sit near the middle: at a height of 24
    // they start at line index 11.
    const int middle = height / 2 - 1;
    while (static_cast<int>(frame.lines.size()) < middle) frame.lines.push_back(blank_line());
    auto centred = [&](const std::string& text, Role role) {
        // Cut before centring, leaving at least one free cell on either side; the left margin is
        // then half of what remains.
        const std::string clean = cut(sanitize(text), width - 2);
        LineBuilder line(width);
        line.pad_to(std::max(0, (width - cells(clean)) / 2)).add(clean, role);
        frame.lines.push_back(line.done());
    };
    centred(ui.connecting_line, Role::Normal);
    centred(ui.progress.empty() ? std::string("waiting for the broker") : ui.progress, Role::Dim);
    if (ui.connect_started_ms > 0) centred(format_age(clock.steady_ms - ui.connect_started_ms), Role::Dim);
    while (static_cast<int>(frame.lines.size()) < height - 1) frame.lines.push_back(blank_line());
    frame.lines.push_back(LineBuilder(width).add(" q quit", Role::Dim).done());
    return frame;
}

std::string binding_figures(const core::HotkeyBinding& binding) {
    std::string out;
    // A quantity rule takes precedence over a fixed quantity; only one of them is shown.
    if (binding.quantity_rule) out += "  quantity " + *binding.quantity_rule;
    else if (binding.quantity) out += "  quantity " + format_quantity(binding.quantity);
    // Offsets use the quantity format because it gives the shortest exact form: 0.05 shows as
    // "0.05" and 5 as "5", without padded decimals.
    if (binding.price_offset) out += "  offset " + format_quantity(binding.price_offset);
    if (binding.stop_offset) out += "  stop offset " + format_quantity(binding.stop_offset);
    return out;
}

Frame help(const UiState& ui, int width, int height) {
    Frame frame{width, height, {}, std::nullopt};
    auto key_line = [&](const std::string& keys, const std::string& what, Role role = Role::Normal) {
        frame.lines.push_back(LineBuilder(width).add("  " + pad(keys, 16, false), Role::HelpKey).add(what, role).done());
    };
    frame.lines.push_back(LineBuilder(width).add(" Keys", Role::TitleActive).done());
    key_line("q, Ctrl-C", "quit (q closes this help first)");
    key_line("Up/Down, j/k", "move the selection (PgUp/PgDn, Home/End)");
    key_line("Tab, Shift+Tab", "next / previous pane: positions, orders, watchlist");
    key_line("a", "add a symbol to the watchlist (Esc cancels)");
    key_line("d", "remove the selected watchlist symbol");
    // The key is described as ready only when a handler for the action is registered; otherwise
    // its line is dimmed.
    const bool cancel_ready = ui.available_actions.contains("cancel_order");
    key_line("x", std::string("cancel the selected working order") + (cancel_ready ? "" : "  (not available yet)"),
             cancel_ready ? Role::Normal : Role::Dim);
    key_line("Ctrl-L", "draw the screen again");
    key_line("?, Esc", "close this help");
    frame.lines.push_back(blank_line());
    frame.lines.push_back(LineBuilder(width).add(" Trading keys (configuration [[hotkeys]])", Role::TitleActive).done());
    if (ui.hotkeys.empty()) key_line("", "none configured", Role::Dim);
    for (const auto& hotkey : ui.hotkeys) {
        std::string what = hotkey.binding.action + binding_figures(hotkey.binding);
        Role role = Role::Normal;
        // Only these two actions are checked for a quantity here; the others are listed without
        // one.
        const bool needs_quantity = hotkey.binding.action == "limit_buy" || hotkey.binding.action == "limit_sell";
        const auto& quantity = hotkey.binding.quantity;
        // The tests go from the most specific reason to the most general, and only the first that
        // applies is shown: a problem with the binding itself, then a missing quantity, then an
        // action without a handler.
        if (!hotkey.problem.empty()) {
            what += "  (not available: " + hotkey.problem + ")";
            role = Role::Dim;
        } else if (needs_quantity && !hotkey.binding.quantity_rule &&
                   (!quantity || !(*quantity > 0) || !std::isfinite(*quantity))) {
            what += "  (not available: no positive quantity)";
            role = Role::Dim;
        } else if (!ui.available_actions.contains(hotkey.binding.action)) {
            what += "  (not available yet)";
            role = Role::Dim;
        }
        key_line(hotkey.binding.key, what, role);
    }
    frame.lines.push_back(blank_line());
    frame.lines.push_back(LineBuilder(width).add(" Trading keys act on the selected row (position, order or watchlist symbol).", Role::Dim).done());
    frame.lines.push_back(LineBuilder(width).add(" Each order shows in full with Paper/LIVE; Enter sends it, Esc drops it.", Role::Dim).done());
    // A long list of hotkeys loses its end here, so that the last line stays free for the words on
    // how to close the help.
    if (static_cast<int>(frame.lines.size()) > height - 1) frame.lines.resize(static_cast<size_t>(height - 1));
    while (static_cast<int>(frame.lines.size()) < height - 1) frame.lines.push_back(blank_line());
    frame.lines.push_back(LineBuilder(width).add(" ?, Esc or q close this help", Role::Dim).done());
    return frame;
}

}  // namespace

// The plain text of the line, without its roles or the selection flag.
std::string Line::text() const {
    std::string out;
    for (const auto& span : spans) out += span.text;
    return out;
}

// The whole frame as plain text. Trailing spaces are dropped from each line, so padding does not
// show up in the result, and there is no line break after the last line.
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

// An absent name and an unknown one both leave the theme that ThemeChoice starts with; the unknown
// one also leaves a note for the user. The name is cleaned before it is quoted, since it comes
// from outside.
ThemeChoice choose_theme(const std::optional<std::string>& name, bool no_color) {
    ThemeChoice choice;
    if (name && *name == "light") choice.theme = Theme::Light;
    else if (name && *name == "mono") choice.theme = Theme::Mono;
    else if (name && *name != "dark")
        choice.note = fmt::format("unknown theme \"{}\" (dark, light, mono): using dark", sanitize(*name));
    // Applied last so that it overrides the configured name; a note about an unknown name is kept.
    if (no_color) choice.theme = Theme::Mono;
    return choice;
}

// Appends to the message list and drops the oldest entries beyond kMaxMessages, which bounds the
// memory of a long session.
void add_message(UiState& ui, std::string time, std::string text, bool error) {
    ui.messages.push_back({std::move(time), std::move(text), error});
    while (ui.messages.size() > kMaxMessages) ui.messages.pop_front();
}

// Folds one session update into the interface's state. The tables themselves are drawn from the
// live view, so only what that view does not remember is kept here, along with the message lines.
void apply_update(UiState& ui, const core::LiveUpdate& update, const std::string& time) {
    using Kind = core::LiveUpdate::Kind;
    // With tell off the statuses are only recorded. The snapshot uses that: orders which already
    // exist at the start are not announced, and later updates are compared with them.
    auto remember_orders = [&](const std::vector<core::Order>& orders, bool tell) {
        for (const auto& order : orders) {
            // Without an id there is nothing to recognise the order by next time, so it is neither
            // tracked nor announced.
            if (!order.orderId) continue;
            const std::string status = order.status.value_or("");
            auto known = ui.order_status.find(*order.orderId);
            // Told when the order is new or its status text differs from the stored one. An order
            // reported as WORKING twice gives one message, and a change of quantity alone gives
            // none. The comparison has to come before the new status is stored.
            if (tell && (known == ui.order_status.end() || known->second != status)) {
                std::string text = fmt::format("order {} {} {} {}", *order.orderId, order.instrument.value_or("?"),
                                               order.side.value_or(""), format_quantity(order.quantity));
                if (order.type) text += " " + *order.type;
                text += ": " + (status.empty() ? std::string("updated") : status);
                if (order.rejectReason) text += " (" + *order.rejectReason + ")";
                add_message(ui, time, text, status == "REJECTED" || status == "Rejected");
            }
            // Bounds the map by starting again when it is full and a new id arrives; a known id
            // only overwrites its entry. The iterator is invalid after the clear and is not used
            // again.
            if (ui.order_status.size() >= kMaxTrackedEntries && known == ui.order_status.end()) ui.order_status.clear();
            ui.order_status[*order.orderId] = status;
        }
    };
    switch (update.kind) {
    case Kind::Snapshot:
        if (update.state) {
            // The flag is shared with the Connected case below: whichever update comes first says
            // "connected", and later snapshots say nothing.
            if (!ui.connected_once) add_message(ui, time, "connected");
            ui.connected_once = true;
            remember_orders(update.state->orders, false);
            // The starting pane is chosen once: positions when there are some, else the watchlist.
            // Afterwards updates no longer move the pane under the user.
            if (!ui.pane_chosen) {
                ui.pane = update.state->positions.empty() ? Pane::Watchlist : Pane::Positions;
                ui.pane_chosen = true;
            }
        }
        break;
    case Kind::Connection:
        switch (update.link) {
        case core::LinkState::Connected:
            if (!ui.connected_once) add_message(ui, time, "connected");
            else add_message(ui, time, update.attempt ? fmt::format("reconnected (attempt {})", *update.attempt) : "reconnected");
            ui.connected_once = true;
            break;
        case core::LinkState::Lost:
            add_message(ui, time, "connection lost" + (update.reason ? ": " + *update.reason : std::string()), true);
            break;
        case core::LinkState::Reconnecting:
            add_message(ui, time,
                        fmt::format("reconnecting #{}{}", update.attempt.value_or(1),
                                    update.reason ? ": " + *update.reason : std::string()));
            break;
        case core::LinkState::Connecting: break;
        case core::LinkState::Ended:
            add_message(ui, time, "session ended" + (update.reason ? ": " + *update.reason : std::string()), true);
            break;
        }
        break;
    case Kind::Quote:
        if (update.quote.last) {
            // Bounded like the order statuses. After a clear, the change of each symbol counts
            // from the next last price that arrives for it.
            if (ui.first_last.size() >= kMaxTrackedEntries && !ui.first_last.contains(update.quote.symbol))
                ui.first_last.clear();
            // try_emplace leaves an existing entry alone, so the first last price remains the
            // reference for the watchlist's change columns.
            ui.first_last.try_emplace(update.quote.symbol, *update.quote.last);
        }
        break;
    case Kind::Positions:
        // Positions that arrive before a snapshot has settled the choice select their pane. An
        // empty list leaves the choice open.
        if (!ui.pane_chosen && !update.positions.empty()) {
            ui.pane = Pane::Positions;
            ui.pane_chosen = true;
        }
        break;
    case Kind::Orders: remember_orders(update.orders, true); break;
    case Kind::Metrics: break;
    case Kind::SymbolError:
        add_message(ui, time, update.symbol ? *update.symbol + ": " + update.message : update.message, true);
        break;
    case Kind::OrderRejected: {
        std::string text = "order";
        if (!update.order_id.empty()) text += " " + update.order_id;
        if (update.symbol) text += " " + *update.symbol;
        add_message(ui, time, text + " rejected: " + update.message, true);
        break;
    }
    case Kind::Ended:
        add_message(ui, time, "session ended" + (update.error ? ": " + update.error->display() : std::string()), true);
        break;
    }
}

std::string format_price(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return "";
    // Four decimals, then zeros are removed down to two: 187.21 goes from "187.2100" to "187.21",
    // and 0.125 from "0.1250" to "0.125".
    std::string text = fmt::format("{:.4f}", *value);
    // Trailing zeros beyond the second decimal go.
    const size_t dot = text.find('.');
    while (text.size() > dot + 3 && text.back() == '0') text.pop_back();
    // A tiny negative such as -0.00001 rounds to zero but keeps its minus, which would read as a
    // loss.
    if (text == "-0.00") text = "0.00";
    return text;
}

std::string format_quantity(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return "";
    // Handled first because a negative zero would otherwise print as "-0".
    if (*value == 0.0) return "0";
    char buffer[64];
    // Gives the shortest text that reads back as the same number, which can be in exponent form:
    // 100000 becomes "1e+05".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *value);
    if (ec != std::errc()) return "";
    std::string text(buffer, end);
    // Shortest form, but never with an exponent.
    if (text.find('e') != std::string::npos) {
        // For 100000 this gives "100000.0000000000"; the zeros are removed as far as the dot and
        // then the dot itself, leaving "100000". The dot is what protects the zeros of the whole
        // part.
        text = fmt::format("{:.10f}", *value);
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

std::string format_money(std::optional<double> value, bool signed_text) {
    if (!value || !std::isfinite(*value)) return "";
    std::string text = fmt::format("{:.2f}", *value);
    if (text == "-0.00") text = "0.00";
    // The sign is decided on the rounded text, not on the value: 0.004 shows as "0.00" without a
    // plus, and 12.5 as "+12.50".
    if (signed_text && text != "0.00" && text[0] != '-') text = "+" + text;
    return text;
}

// Rounds down to whole units: 59999 ms is "59s", 75000 ms is "1m15s" and 3725000 ms is "1h02m". A
// negative age, from a start later than the clock passed in, gives an empty text.
std::string format_age(int64_t milliseconds) {
    if (milliseconds < 0) return "";
    const int64_t seconds = milliseconds / 1000;
    if (seconds < 60) return fmt::format("{}s", seconds);
    if (seconds < 3600) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
    return fmt::format("{}h{:02}m", seconds / 3600, (seconds % 3600) / 60);
}

// Tries the position's own symbol, then the instrument with the same id, then the position code.
// The result is also the key under which the quote is looked up, so the rows, the total and the
// delayed note must use this function to agree with each other.
std::string position_symbol(const core::Position& position, const core::AppState& state) {
    if (position.symbol) return *position.symbol;
    if (position.positionKey && position.positionKey->instrumentId) {
        for (const auto& instrument : state.instruments)
            if (instrument.id == position.positionKey->instrumentId && instrument.symbol) return *instrument.symbol;
    }
    if (position.positionKey && position.positionKey->positionCode) return *position.positionKey->positionCode;
    return "?";
}

// The last price if there is one, else the middle of bid and ask: 187.20 and 187.24 give 187.22.
// One side alone is not enough for a mark.
std::optional<double> mark_price(const core::LiveQuote* quote) {
    if (!quote) return std::nullopt;
    if (quote->last) return quote->last;
    if (quote->bid && quote->ask) return (*quote->bid + *quote->ask) / 2.0;
    return std::nullopt;
}

std::optional<double> unrealised_pnl(const core::Position& position, const core::LiveQuote* quote) {
    const auto mark = mark_price(quote);
    if (!mark || !position.quantity || !position.costBasis) return std::nullopt;
    // The cost basis is taken per unit. Bought 10 at 180 with a mark of 187.50 gives 75; a
    // quantity of -10 gives -75, so a short position loses when the price rises.
    return (*mark - *position.costBasis) * *position.quantity;
}

size_t row_count(const core::LiveView& view, Pane pane) {
    switch (pane) {
    case Pane::Positions: return view.state.positions.size();
    case Pane::Orders: return view.state.orders.size();
    case Pane::Watchlist: return view.symbols.size();
    }
    return 0;
}

std::optional<size_t> selected_index(const UiState& ui, const core::LiveView& view, Pane pane) {
    const size_t count = row_count(view, pane);
    if (count == 0) return std::nullopt;
    // Lists shrink while a row is selected: a stored index of 7 with 5 rows gives 4. The stored
    // value is not changed here, so callers should use this result and not index with ui.selected
    // directly.
    return std::min(ui.selected[static_cast<size_t>(pane)], count - 1);
}

// The pointers in the result refer into the view and are good only while it is unchanged. For an
// empty pane only the pane is filled in, so callers must check for a missing position, order or
// symbol.
SelectedRow selected_row(const UiState& ui, const core::LiveView& view) {
    SelectedRow row;
    row.pane = ui.pane;
    const auto index = selected_index(ui, view, ui.pane);
    if (!index) return row;
    switch (ui.pane) {
    case Pane::Positions:
        row.position = &view.state.positions[*index];
        row.symbol = position_symbol(*row.position, view.state);
        break;
    case Pane::Orders:
        row.order = &view.state.orders[*index];
        row.symbol = row.order->instrument;
        break;
    case Pane::Watchlist: row.symbol = view.symbols[*index]; break;
    }
    return row;
}

Frame build_frame(const core::LiveView& view, const UiState& ui, const Clock& clock, int width, int height) {
    // The order of these three tests matters. The size comes first because the other layouts count
    // on the minimum; help comes before the connecting screen so that it opens while still
    // connecting. A session that ended without ever connecting gets the main layout, where the
    // header and messages give the reason.
    if (width < kMinWidth || height < kMinHeight) return too_small(width, height);
    if (ui.mode == Mode::Help) return help(ui, width, height);
    if (!view.ever_connected && view.link != core::LinkState::Ended) return connecting(view, ui, clock, width, height);

    Frame frame{width, height, {}, std::nullopt};
    frame.lines.push_back(header(view, ui, clock, width));
    frame.lines.push_back(money_line(view, width));

    // Fixed rows: header, money, three titles and column headers, the positions' total, the
    // message pane's title and at least three messages, the footer.
    constexpr size_t kMessageRows = 3;
    // Comes to 14 rows, so a height of 24 leaves 10 for the tables to share. The count must follow
    // any line added to or removed from the layout below.
    const size_t fixed_rows = 2 + 3 * 2 + 1 + 1 + kMessageRows + 1;
    const size_t available = static_cast<size_t>(height) > fixed_rows ? static_cast<size_t>(height) - fixed_rows : 0;
    size_t left_over = 0;
    // Indexed by the value of Pane further down, so the order here must be that of the
    // enumeration.
    const std::array<size_t, 3> wanted = {row_count(view, Pane::Positions), row_count(view, Pane::Orders),
                                          row_count(view, Pane::Watchlist)};
    const auto shown = share_rows(available, wanted, left_over);

    struct Section {
        Pane pane;
        const char* title;
        const char* empty;
    };
    const Section sections[] = {{Pane::Positions, "Positions", "no open positions"},
                                {Pane::Orders, "Working orders", "no working orders"},
                                {Pane::Watchlist, "Watchlist", "no symbols: a adds one"}};
    for (const auto& section : sections) {
        const size_t index = static_cast<size_t>(section.pane);
        const bool active = ui.pane == section.pane;
        const auto selected = selected_index(ui, view, section.pane);
        // The number in the title counts the whole list, not just the rows shown, so it tells the
        // user when more are out of sight.
        frame.lines.push_back(title_line(fmt::format("{} ({})", section.title, wanted[index]), active, width,
                                         section.pane == Pane::Positions ? delayed_note(view) : ""));
        const auto& columns = section.pane == Pane::Positions ? kPositionColumns
                              : section.pane == Pane::Orders  ? kOrderColumns
                                                              : kWatchColumns;
        frame.lines.push_back(header_line(width, columns));
        // Only the active pane scrolls to its selection; the other two show their lists from the
        // top.
        const size_t first = first_visible(active ? selected : std::nullopt, shown[index]);
        std::vector<Line> rows;
        if (section.pane == Pane::Positions) rows = position_rows(view, active, selected, first, shown[index], width);
        else if (section.pane == Pane::Orders) rows = order_rows(view, active, selected, first, shown[index], width);
        else rows = watch_rows(view, ui, active, selected, first, shown[index], width);
        if (wanted[index] == 0) rows.push_back(LineBuilder(width).add("  " + std::string(section.empty), Role::Dim).done());
        while (rows.size() < shown[index]) rows.push_back(blank_line());
        for (auto& row : rows) frame.lines.push_back(std::move(row));
        // Drawn even without positions, because its row is part of the fixed count.
        if (section.pane == Pane::Positions) frame.lines.push_back(position_total(view, width));
    }

    frame.lines.push_back(title_line("Messages", false, width));
    const size_t message_rows = kMessageRows + left_over;
    // Skips the oldest messages, so the newest ones are shown, with the latest at the bottom.
    const size_t skip = ui.messages.size() > message_rows ? ui.messages.size() - message_rows : 0;
    size_t written = 0;
    for (size_t i = skip; i < ui.messages.size(); ++i, ++written) {
        const auto& message = ui.messages[i];
        // A message longer than the line loses its end, marked with "...", so that a cut never reads as whole.
        const std::string stamp = " " + message.time + " ";
        const int room = width - static_cast<int>(cells(stamp));
        const std::string text =
            static_cast<int>(cells(message.text)) <= room ? message.text : cut(message.text, std::max(room - 3, 0)) + "...";
        frame.lines.push_back(LineBuilder(width)
                                  .add(stamp, Role::Dim)
                                  .add(text, message.error ? Role::Bad : Role::Normal)
                                  .done());
    }
    // Blank lines hold the footer at the bottom of the screen when there are few messages.
    for (; written < message_rows; ++written) frame.lines.push_back(blank_line());

    std::optional<std::pair<int, int>> cursor;
    // The number of lines so far is read before the footer is appended, so it is the footer's own
    // row, which the cursor needs.
    frame.lines.push_back(footer(view, ui, width, cursor, static_cast<int>(frame.lines.size())));
    frame.cursor = cursor;
    if (static_cast<int>(frame.lines.size()) > height) frame.lines.resize(static_cast<size_t>(height));
    return frame;
}

}  // namespace quorvane::cli::tui
