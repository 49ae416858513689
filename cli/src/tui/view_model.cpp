#include "tui/view_model.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tui/view_model_layout.hpp"

namespace quorvane::cli::tui {

ThemeChoice choose_theme(const std::optional<std::string>& name, bool no_color) {
    ThemeChoice choice;
    if (name && *name == "light") choice.theme = Theme::Light;
    else if (name && *name == "mono") choice.theme = Theme::Mono;
    else if (name && *name != "dark")
        choice.note = fmt::format("unknown theme \"{}\" (dark, light, mono): using dark", sanitize(*name));
    if (no_color) choice.theme = Theme::Mono;
    return choice;
}

void add_message(UiState& ui, std::string time, std::string text, bool error) {
    ui.messages.push_back({std::move(time), std::move(text), error});
    while (ui.messages.size() > kMaxMessages) ui.messages.pop_front();
}

void apply_update(UiState& ui, const core::LiveUpdate& update, const std::string& time) {
    using Kind = core::LiveUpdate::Kind;
    auto remember_orders = [&](const std::vector<core::Order>& orders, bool tell) {
        for (const auto& order : orders) {
            if (!order.orderId) continue;
            const std::string status = order.status.value_or("");
            auto known = ui.order_status.find(*order.orderId);
            if (tell && (known == ui.order_status.end() || known->second != status)) {
                std::string text = fmt::format("order {} {} {} {}", *order.orderId, order.instrument.value_or("?"),
                                               order.side.value_or(""), format_quantity(order.quantity));
                if (order.type) text += " " + *order.type;
                text += ": " + (status.empty() ? std::string("updated") : status);
                if (order.rejectReason) text += " (" + *order.rejectReason + ")";
                add_message(ui, time, text, status == "REJECTED" || status == "Rejected");
            }
            if (ui.order_status.size() >= kMaxTrackedEntries && known == ui.order_status.end()) ui.order_status.clear();
            ui.order_status[*order.orderId] = status;
        }
    };
    switch (update.kind) {
    case Kind::Snapshot:
        if (update.state) {
            if (!ui.connected_once) add_message(ui, time, "connected");
            ui.connected_once = true;
            remember_orders(update.state->orders, false);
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
            if (ui.first_last.size() >= kMaxTrackedEntries && !ui.first_last.contains(update.quote.symbol))
                ui.first_last.clear();
            ui.first_last.try_emplace(update.quote.symbol, *update.quote.last);
        }
        break;
    case Kind::Positions:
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
    return std::min(ui.selected[static_cast<size_t>(pane)], count - 1);
}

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

}  // namespace quorvane::cli::tui
