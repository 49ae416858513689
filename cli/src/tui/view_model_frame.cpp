/*
 * Builds each full-screen frame as plain data from the live view and the interface state, changing
 * neither. The entry function first picks a screen: a size notice, the help, the connecting
 * screen, or the main one. On the main screen, fixed rows are set aside first, then the three
 * panes share the rest of the height, and rows they leave over lengthen the message pane. The
 * screens other than the size notice pad with blank lines so that their bottom line lands on the
 * last row.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tui/view_model.hpp"
#include "tui/view_model_layout.hpp"
#include "tui/view_model_panes.hpp"

namespace quorvane::cli::tui {
namespace {

// Makes only two lines and no padding, as the height may be too small for more. The first reports
// the actual size, the second the 80x24 that is needed.
Frame too_small(int width, int height) {
    Frame frame{width, height, {}, std::nullopt};
    frame.lines.push_back(LineBuilder(width).add(fmt::format("Terminal too small ({}x{})", width, height), Role::Warning).done());
    frame.lines.push_back(LineBuilder(width).add(fmt::format("Needs {}x{}; q quits", kMinWidth, kMinHeight), Role::Dim).done());
    return frame;
}

Frame connecting(const core::LiveView& view, const UiState& ui, const Clock& clock, int width, int height) {
    Frame frame{width, height, {}, std::nullopt};
    frame.lines.push_back(header(view, ui, clock, width));
    // At height 24 this is 11, so the header and ten blank lines come first and the connecting
    // line lands on row 11, counted from 0.
    const int middle = height / 2 - 1;
    while (static_cast<int>(frame.lines.size()) < middle) frame.lines.push_back(blank_line());
    auto centred = [&](const std::string& text, Role role) {
        // The text is cleaned and cut before it is measured, so the padding matches what is really
        // drawn. At width 80, a 20-cell text starts at column 30.
        const std::string clean = cut(sanitize(text), width - 2);
        LineBuilder line(width);
        line.pad_to(std::max(0, (width - cells(clean)) / 2)).add(clean, role);
        frame.lines.push_back(line.done());
    };
    centred(ui.connecting_line, Role::Normal);
    centred(ui.progress.empty() ? std::string("waiting for the broker") : ui.progress, Role::Dim);
    // A start of 0 means unknown. Without this check the line would show the whole steady clock
    // reading as the waiting time.
    if (ui.connect_started_ms > 0) centred(format_age(clock.steady_ms - ui.connect_started_ms), Role::Dim);
    while (static_cast<int>(frame.lines.size()) < height - 1) frame.lines.push_back(blank_line());
    frame.lines.push_back(LineBuilder(width).add(" q quit", Role::Dim).done());
    return frame;
}

// Lists only the figures that are set, each led by two spaces, so a binding with none adds nothing
// after its action. A quantity rule hides a fixed quantity. For example, quantity 100 and offset
// 0.05 give "  quantity 100  offset 0.05".
std::string binding_figures(const core::HotkeyBinding& binding) {
    std::string out;
    if (binding.quantity_rule) out += "  quantity " + *binding.quantity_rule;
    else if (binding.quantity) out += "  quantity " + format_quantity(binding.quantity);
    if (binding.price_offset) out += "  offset " + format_quantity(binding.price_offset);
    if (binding.stop_offset) out += "  stop offset " + format_quantity(binding.stop_offset);
    return out;
}

// Lists the fixed keys, then the configured trading keys with the reason why a key can't be used
// now. It needs a height of at least 1, which build_frame ensures by checking the minimum size
// first.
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
        // Only these two actions are checked for a quantity here; other actions, such as
        // cancel_order, are listed without one.
        const bool needs_quantity = hotkey.binding.action == "limit_buy" || hotkey.binding.action == "limit_sell";
        const auto& quantity = hotkey.binding.quantity;
        // The first reason that applies is the one shown: the binding's own problem, then a bad
        // quantity, then a missing handler. The quantity test is written as !(x > 0) so that NaN,
        // which fails every comparison, is rejected too; isfinite then rules out infinity. A
        // quantity rule skips this test, as there is no fixed number to check.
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
    // Keeps the last row for the closing hint. The text takes 14 lines plus one per hotkey, so at
    // height 24 nine hotkeys fit in the 23 rows, and a tenth pushes out the last explanatory line.
    if (static_cast<int>(frame.lines.size()) > height - 1) frame.lines.resize(static_cast<size_t>(height - 1));
    while (static_cast<int>(frame.lines.size()) < height - 1) frame.lines.push_back(blank_line());
    frame.lines.push_back(LineBuilder(width).add(" ?, Esc or q close this help", Role::Dim).done());
    return frame;
}

}  // namespace

// The order of the checks matters. Size comes first because the other screens rely on the minimum,
// and help comes before connecting so that it also opens while the connect is running.
Frame build_frame(const core::LiveView& view, const UiState& ui, const Clock& clock, int width, int height) {
    if (width < kMinWidth || height < kMinHeight) return too_small(width, height);
    if (ui.mode == Mode::Help) return help(ui, width, height);
    // A link that ended without ever connecting goes on to the main screen, whose message pane can
    // show what was reported; the connecting screen has no such pane.
    if (!view.ever_connected && view.link != core::LinkState::Ended) return connecting(view, ui, clock, width, height);

    Frame frame{width, height, {}, std::nullopt};
    frame.lines.push_back(header(view, ui, clock, width));
    frame.lines.push_back(money_line(view, width));

    // Fixed rows: header, money, three titles and column headers, the positions' total, the
    // message pane's title and at least three messages, the footer.
    constexpr size_t kMessageRows = 3;
    // Adds up to 14, so a 24-row terminal leaves 10 rows for the three panes. Any fixed line added
    // to or taken from the main screen must be counted here too, or the footer moves off the last
    // row.
    const size_t fixed_rows = 2 + 3 * 2 + 1 + 1 + kMessageRows + 1;
    // The sizes are unsigned, so the comparison keeps a subtraction below zero from wrapping to a
    // huge row count.
    const size_t available = static_cast<size_t>(height) > fixed_rows ? static_cast<size_t>(height) - fixed_rows : 0;
    size_t left_over = 0;
    // The order must follow the values of Pane, because the loop below indexes both this array and
    // shown by the pane's enum value.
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
        // The title counts all rows of the pane, not just the visible ones, so a scrolled list
        // still tells its full length.
        frame.lines.push_back(title_line(fmt::format("{} ({})", section.title, wanted[index]), active, width,
                                         section.pane == Pane::Positions ? delayed_note(view) : ""));
        const auto& columns = section.pane == Pane::Positions ? kPositionColumns
                              : section.pane == Pane::Orders  ? kOrderColumns
                                                              : kWatchColumns;
        frame.lines.push_back(header_line(width, columns));
        // Only the active pane scrolls to keep its selection in view; the others pass no selection
        // here.
        const size_t first = first_visible(active ? selected : std::nullopt, shown[index]);
        std::vector<Line> rows;
        if (section.pane == Pane::Positions) rows = position_rows(view, active, selected, first, shown[index], width);
        else if (section.pane == Pane::Orders) rows = order_rows(view, active, selected, first, shown[index], width);
        else rows = watch_rows(view, ui, active, selected, first, shown[index], width);
        // The placeholder is added before the padding, so it takes the place of one blank row
        // instead of adding to the pane's height.
        if (wanted[index] == 0) rows.push_back(LineBuilder(width).add("  " + std::string(section.empty), Role::Dim).done());
        while (rows.size() < shown[index]) rows.push_back(blank_line());
        for (auto& row : rows) frame.lines.push_back(std::move(row));
        if (section.pane == Pane::Positions) frame.lines.push_back(position_total(view, width));
    }

    frame.lines.push_back(title_line("Messages", false, width));
    const size_t message_rows = kMessageRows + left_over;
    // Skips the oldest messages so that the newest end up at the bottom: with 10 messages and 5
    // rows, the first 5 are left out.
    const size_t skip = ui.messages.size() > message_rows ? ui.messages.size() - message_rows : 0;
    size_t written = 0;
    for (size_t i = skip; i < ui.messages.size(); ++i, ++written) {
        const auto& message = ui.messages[i];
        // A message longer than the line loses its end, marked with "...", so that a cut never reads as whole.
        const std::string stamp = " " + message.time + " ";
        // A time as "HH:MM:SS" with its two spaces takes 10 cells, leaving 70 at width 80. A
        // 75-cell message is then cut to 67 cells plus the three dots.
        const int room = width - static_cast<int>(cells(stamp));
        const std::string text =
            static_cast<int>(cells(message.text)) <= room ? message.text : cut(message.text, std::max(room - 3, 0)) + "...";
        frame.lines.push_back(LineBuilder(width)
                                  .add(stamp, Role::Dim)
                                  .add(text, message.error ? Role::Bad : Role::Normal)
                                  .done());
    }
    for (; written < message_rows; ++written) frame.lines.push_back(blank_line());

    std::optional<std::pair<int, int>> cursor;
    // The line count is read before the footer is appended, so it equals the footer's own row,
    // which a cursor position in the prompt needs.
    frame.lines.push_back(footer(view, ui, width, cursor, static_cast<int>(frame.lines.size())));
    frame.cursor = cursor;
    // Holds the frame to its promise of at most height lines, should the panes return more rows
    // than they were given.
    if (static_cast<int>(frame.lines.size()) > height) frame.lines.resize(static_cast<size_t>(height));
    return frame;
}

}  // namespace quorvane::cli::tui
