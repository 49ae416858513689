/*
 * Turns a live view, the interface's own state and a terminal width into coloured lines: table
 * rows, a totals row, the header, the money line, pane titles and the footer. A position's symbol
 * finds its quote, the quote gives a mark price, and the mark gives market value and profit. The
 * format functions turn optional numbers into text, an empty string standing for a missing one,
 * and the layout helpers fit that text to its column. Nothing is kept between calls, so the same
 * arguments give the same lines; the footer alone also writes to an argument, the cursor position.
 */
#include "tui/view_model_panes.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvane::cli::tui {
namespace {

// Null means that the symbol has no quote, which mark_price and the row builders accept. The
// pointer leads into view.quotes, so it must not outlive the view or a change to that map.
const core::LiveQuote* quote_of(const core::LiveView& view, const std::string& symbol) {
    auto found = view.quotes.find(symbol);
    return found == view.quotes.end() ? nullptr : &found->second;
}

// The formatter writes a minus by itself but no plus, hence the explicit sign: 1.234 gives
// "+1.23%", -1.234 gives "-1.23%".
std::string percent(double value) { return fmt::format("{}{:.2f}%", value > 0 ? "+" : "", value); }

// The reason is appended only to the states that report trouble, so a reason still set while
// connecting or connected is not shown. A third attempt with the reason "timeout" reads
// "reconnecting #3: timeout"; without a number the attempt counts as the first.
std::string link_text(const core::LiveView& view) {
    const std::string reason = view.reason ? ": " + *view.reason : "";
    switch (view.link) {
    case core::LinkState::Connecting: return "connecting";
    case core::LinkState::Connected: return "connected";
    case core::LinkState::Lost: return "connection lost" + reason;
    case core::LinkState::Reconnecting:
        return fmt::format("reconnecting #{}{}", view.attempt.value_or(1), reason);
    case core::LinkState::Ended: return "ended" + reason;
    }
    // Reached only by a value outside the states listed above, since each of them returns.
    return "";
}

Role link_role(core::LinkState link) {
    switch (link) {
    case core::LinkState::Connected: return Role::Good;
    case core::LinkState::Reconnecting:
    case core::LinkState::Connecting: return Role::Warning;
    // Lost and Ended land here, as would a state added later without a case of its own: unknown
    // states look bad rather than good.
    default: return Role::Bad;
    }
}

}  // namespace

// ---- the panes' rows ----

std::vector<Line> position_rows(const core::LiveView& view, bool active, std::optional<size_t> selected, size_t first,
                                size_t count, int width) {
    // The window is [first, first + count) over the whole list, cut short where the positions end;
    // a first beyond the end gives no rows. The selected index counts from the start of the list,
    // not of the window.
    std::vector<Line> out;
    const auto& positions = view.state.positions;
    for (size_t i = first; i < positions.size() && i < first + count; ++i) {
        const auto& position = positions[i];
        // The resolved symbol is both the text shown and the key of the quote, so a position
        // without a symbol of its own can still be priced through its instrument.
        const std::string symbol = position_symbol(position, view.state);
        const core::LiveQuote* quote = quote_of(view, symbol);
        const auto mark = mark_price(quote);
        std::optional<double> value;
        // Without a mark or a quantity the value stays absent and its cell blank; a zero would
        // read as a real figure.
        if (mark && position.quantity) value = *mark * *position.quantity;
        const auto pnl = unrealised_pnl(position, quote);
        // The cells must keep the order of kPositionColumns, because table_line pairs the two by
        // index. The row is marked only when the pane is active as well as the index selected.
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
    // Both sums start absent, not at zero, so that a total with nothing to add shows blank instead
    // of "0.00".
    std::optional<double> pnl;
    size_t quoted = 0;
    for (const auto& position : view.state.positions) {
        const core::LiveQuote* quote = quote_of(view, position_symbol(position, view.state));
        const auto mark = mark_price(quote);
        // Profit needs a cost basis and market value does not, so a position without one adds to
        // the value but not to the profit.
        const auto row = unrealised_pnl(position, quote);
        if (mark && position.quantity) value = value.value_or(0.0) + *mark * *position.quantity;
        if (row) pnl = pnl.value_or(0.0) + *row;
        if (mark) ++quoted;
    }
    const size_t count = view.state.positions.size();
    // With two of three positions quoted the note is "(2 of 3 quoted)". With none quoted it is
    // left out, as the figures are blank then anyway.
    const std::string note = quoted < count && quoted > 0 ? fmt::format("({} of {} quoted)", quoted, count) : "";
    // The row of the positions' columns: "Total", the note right-aligned over the five columns the
    // total leaves empty (right before the figures), market value and unrealised P&L.
    int span = -1;
    // Each column brings its width and one separating space; starting at -1 takes off the space
    // too many. The widths 6, 10, 9, 9 and 9 make 43, plus 5 spaces, less 1: 47 cells.
    for (size_t i = 1; i <= 5; ++i) span += kPositionColumns[i].width + 1;
    // The number is fitted before it is padded, because pad alone would cut off digits and leave a
    // wrong figure. In 10 cells "12345678.90" becomes "12345678".
    const auto figure = [&](const std::string& text, size_t column) {
        return pad(fit_number(text, kPositionColumns[column].width), kPositionColumns[column].width, true);
    };
    LineBuilder line(width);
    line.add(" " + pad("Total", kPositionColumns[0].width, false) + " ", Role::ColumnHeader);
    line.add(pad(note, span, true), note.empty() ? Role::ColumnHeader : Role::Warning);
    line.add(" " + figure(format_money(value), 6) + " ", Role::ColumnHeader);
    // A zero or missing profit keeps the heading's colour, where sign_role would give the normal
    // one and break the look of the row.
    line.add(figure(format_money(pnl, true), 7), pnl && *pnl != 0.0 ? sign_role(pnl) : Role::ColumnHeader);
    return line.done();
}

std::vector<Line> order_rows(const core::LiveView& view, bool active, std::optional<size_t> selected, size_t first,
                             size_t count, int width) {
    // Same window and selection rules as position_rows.
    std::vector<Line> out;
    const auto& orders = view.state.orders;
    for (size_t i = first; i < orders.size() && i < first + count; ++i) {
        const auto& order = orders[i];
        // The first leg's figures, else the order's own (orders without legs).
        const core::OrderLeg* leg = order.legs && !order.legs->empty() ? &order.legs->front() : nullptr;
        // Each figure falls back on its own: a leg with a quantity but no price shows its quantity
        // beside the order's limit price. Only the first leg is looked at, so further legs do not
        // show in the row.
        std::optional<double> quantity = leg && leg->quantity ? leg->quantity : order.quantity;
        std::optional<double> price = leg && leg->price ? leg->price : order.limitPrice;
        // The colour below depends on an exact match with "BUY" or "SELL"; any other text, or
        // none, is shown in the normal role.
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
    // Rows follow view.symbols, not the quotes, so a symbol still waiting for its first quote
    // already has a row with blank prices.
    std::vector<Line> out;
    for (size_t i = first; i < view.symbols.size() && i < first + count; ++i) {
        const std::string& symbol = view.symbols[i];
        const core::LiveQuote* quote = quote_of(view, symbol);
        std::optional<double> change;
        std::optional<double> change_percent;
        // The change is measured from the price kept for the symbol in ui.first_last, not from a
        // field of the quote. With 200 kept and a last price of 203 it is +3.00 and +1.50%.
        auto reference = ui.first_last.find(symbol);
        if (quote && quote->last && reference != ui.first_last.end()) {
            change = *quote->last - reference->second;
            // A reference of zero has no percentage: the change is shown and the percent cell
            // stays blank instead of dividing by zero.
            if (reference->second != 0.0) change_percent = *change / reference->second * 100.0;
        }
        // A refusal of the broker is an error; delayed data is only a warning, and so is a notice.
        Cell note;
        // The order of the tests is the precedence: a refusal hides the delayed mark, and the
        // delayed mark hides a mere notice, as the column holds one note.
        const auto status = view.symbol_status.find(symbol);
        if (status != view.symbol_status.end() && view.symbol_refused.contains(symbol))
            note = {status->second, Role::Bad};
        else if (quote && quote->delayed.value_or(false)) note = {"delayed", Role::Warning};
        else if (status != view.symbol_status.end()) note = {status->second, Role::Warning};
        std::string change_text;
        // format_price gives no plus sign, so it is put in front here; an unchanged price reads
        // "0.00" without one.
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

Line header(const core::LiveView& view, const UiState& ui, const Clock& clock, int width) {
    LineBuilder line(width);
    const std::string right = " " + clock.local_time + " ";
    // The clock's width is set aside first and the left part is built in a line of its own of the
    // remaining width. A long account or reason is therefore cut before the clock instead of
    // pushing it off. With a clock of 8 characters at 80 columns the left part has 70 cells.
    const int left_width = std::max(0, width - cells(right));
    LineBuilder left(left_width);
    left.add(" " + ui.broker + " ", Role::Header);
    if (const auto& account = view.state.current_account) {
        left.add(account->id, Role::Header);
        if (account->accountCode) left.add(" (" + *account->accountCode + ")", Role::Header);
        left.add(" ", Role::Header);
        // Only paperMoney equal to true earns the paper badge; any other state shows LIVE, so an
        // account of unclear kind is not taken for play money. The footer follows the same rule.
        if (account->paperMoney == true) left.add(" Paper ", Role::PaperBadge);
        else left.add(" LIVE ", Role::LiveBadge);
        if (account->currency) left.add(" " + *account->currency, Role::Header);
        left.add("  ", Role::Header);
    }
    left.add(link_text(view), link_role(view.link));
    // Zero stands for no data yet, and then no age is shown. The age is a plain difference, so
    // both times must be readings of the same clock.
    if (view.last_data_ms > 0) left.add("  data " + format_age(clock.steady_ms - view.last_data_ms), Role::Header);
    Line left_line = left.done();
    for (auto& span : left_line.spans) line.add(span.text, span.role);
    // The filler reaches exactly left_width, which puts the clock at the right edge and carries
    // the header's colour across the gap.
    line.pad_to(left_width, Role::Header);
    line.add(right, Role::Header);
    return line.done();
}

Line money_line(const core::LiveView& view, int width) {
    const auto& metrics = view.state.metrics;
    // Takes a pointer to a member of the metrics, so that one null test serves all the figures;
    // without metrics each is absent.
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
    // The first four labels stay even when their figures are missing, which keeps the line from
    // shifting as values come and go.
    constexpr size_t kAlwaysShown = 4;
    constexpr int kFigureWidth = 9;
    line.add(" ");
    for (size_t i = 0; i < std::size(items); ++i) {
        const std::string text = format_money(items[i].value, items[i].signed_text);
        const std::string label = (i ? "  " : "") + std::string(items[i].label) + " ";
        // An extra item needs a value and room for its label and a full figure. Four items use 1 +
        // 16 + 17 + 27 + 20 = 81 cells, and "Day net" takes 10 + 9 more, so it appears from 100
        // columns on.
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
    // A vector with a search keeps the order of the positions while naming a symbol held in
    // several positions once.
    std::vector<std::string> symbols;
    for (const auto& position : view.state.positions) {
        const std::string symbol = position_symbol(position, view.state);
        const core::LiveQuote* quote = quote_of(view, symbol);
        if (quote && quote->delayed.value_or(false) && std::find(symbols.begin(), symbols.end(), symbol) == symbols.end())
            symbols.push_back(symbol);
    }
    if (symbols.empty()) return "";
    return fmt::format("  delayed: {}", fmt::join(symbols, ", "));
}

Line title_line(const std::string& title, bool active, int width, const std::string& note) {
    LineBuilder line(width);
    // Both prefixes are two cells wide, so the title does not move when the pane gains or loses
    // the focus.
    line.add(active ? "> " + title : "  " + title, active ? Role::TitleActive : Role::Title);
    line.add(note, Role::Warning);
    return line.done();
}

Line footer(const core::LiveView& view, const UiState& ui, int width, std::optional<std::pair<int, int>>& cursor,
            int row) {
    LineBuilder line(width);
    switch (ui.mode) {
    case Mode::AddSymbol: {
        const std::string prompt = " Add symbol (Enter adds, Esc cancels): ";
        line.add(prompt, Role::Prompt).add(ui.input, Role::Prompt);
        // The line builder stops at the width, so a full line would put the cursor one column past
        // the edge; the minimum holds it on the last one. The prompt takes 39 cells, so after
        // "AAPL" the cursor is at column 43, counted from 0. The other modes leave the cursor
        // argument as it was.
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
        // Sanitized before it is measured, so that the cells counted are those of the text that is
        // finally added.
        const std::string text = " " + sanitize(ui.pending ? ui.pending->text : std::string());
        // The badge is already in used(). At 80 columns with the LIVE badge, 80 - 6 - 24 leaves 50
        // cells; a longer order keeps its first 47 and gets the three dots.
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

// ---- figures ----

std::string format_price(std::optional<double> value) {
    // Infinities and NaN are treated like a missing value, so the digit handling below sees
    // ordinary decimals only.
    if (!value || !std::isfinite(*value)) return "";
    // Four decimals at most, two at least: 12.5 becomes "12.5000" and then "12.50", while 1.23456
    // becomes "1.2346".
    std::string text = fmt::format("{:.4f}", *value);
    // Trailing zeros beyond the second decimal go.
    const size_t dot = text.find('.');
    while (text.size() > dot + 3 && text.back() == '0') text.pop_back();
    // A tiny negative such as -0.00001 rounds to zero but keeps its sign, which is dropped here.
    if (text == "-0.00") text = "0.00";
    return text;
}

std::string format_quantity(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return "";
    // Also catches negative zero, which the conversion below would write as "-0".
    if (*value == 0.0) return "0";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *value);
    if (ec != std::errc()) return "";
    std::string text(buffer, end);
    // Shortest form, but never with an exponent.
    if (text.find('e') != std::string::npos) {
        // The shortest form of 100000 is "1e+05"; ten fixed decimals give "100000.0000000000",
        // trimmed to "100000". The trimming stops at the point, so zeros of the whole part are
        // kept, and a bare point is removed after it.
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
    // The sign is decided on the rounded text, not on the value: 0.004 shows as "0.00" and not as
    // "+0.00".
    if (signed_text && text != "0.00" && text[0] != '-') text = "+" + text;
    return text;
}

// Fractions of a unit are dropped, not rounded: 59999 ms is "59s", 75000 ms is "1m15s" and 3725000
// ms is "1h02m". Hours run on past 24, and a negative age gives an empty string.
std::string format_age(int64_t milliseconds) {
    if (milliseconds < 0) return "";
    const int64_t seconds = milliseconds / 1000;
    if (seconds < 60) return fmt::format("{}s", seconds);
    if (seconds < 3600) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
    return fmt::format("{}h{:02}m", seconds / 3600, (seconds % 3600) / 60);
}

// Tries the position's own symbol, then the instrument with the same id, then the position code,
// and gives "?" last. An instrument that matches but has no symbol does not end the search.
std::string position_symbol(const core::Position& position, const core::AppState& state) {
    if (position.symbol) return *position.symbol;
    if (position.positionKey && position.positionKey->instrumentId) {
        for (const auto& instrument : state.instruments)
            if (instrument.id == position.positionKey->instrumentId && instrument.symbol) return *instrument.symbol;
    }
    if (position.positionKey && position.positionKey->positionCode) return *position.positionKey->positionCode;
    return "?";
}

// The last trade wins; without one, the middle of bid and ask serves, so 10.00 and 10.10 give
// 10.05. One side alone gives no mark.
std::optional<double> mark_price(const core::LiveQuote* quote) {
    if (!quote) return std::nullopt;
    if (quote->last) return quote->last;
    if (quote->bid && quote->ask) return (*quote->bid + *quote->ask) / 2.0;
    return std::nullopt;
}

// The cost basis is taken per unit and the quantity with its sign, so a short position gains when
// the price falls: -100 at a cost of 50 with a mark of 45 gives (45 - 50) * -100 = 500.
std::optional<double> unrealised_pnl(const core::Position& position, const core::LiveQuote* quote) {
    const auto mark = mark_price(quote);
    if (!mark || !position.quantity || !position.costBasis) return std::nullopt;
    return (*mark - *position.costBasis) * *position.quantity;
}

}  // namespace quorvane::cli::tui
