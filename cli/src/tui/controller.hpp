// What a key does in the full-screen interface: selection, panes, help, the add-symbol prompt, the
// confirmation of an order from a key, and the trading keys' dispatch table.
//
// Trading keys plug in here: an ActionTable maps an action word ("limit_buy", "limit_sell",
// "close_half", "close_position" from the configured hotkeys, and "cancel_order" for the built-in
// `x`) to a handler. A handler looks at the selected row and the live view and either refuses (the
// text says why; nothing is sent) or proposes one order: its full text and the function that sends
// it. The proposal waits on the message line until Enter sends it or Esc drops it. The handlers
// themselves live in trading.hpp (trading_actions); an action with no handler in the table is listed
// in the help as "not available yet".
//
// Pure apart from what the handlers and the proposal's send do; main thread only.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quorvane/core/broker.hpp"
#include "quorvane/core/live.hpp"
#include "tui/keys.hpp"
#include "tui/view_model.hpp"

namespace quorvane::cli::tui {

struct ActionRequest {
    const core::HotkeyBinding& binding;  // for "cancel_order": a binding with that action and the key "x"
    const core::LiveView& view;
    SelectedRow row;                             // points into `view`
    std::shared_ptr<core::BrokerHandle> handle;  // null while no connection is up
    // What the broker takes, when the front end knows it without a handle (an attached session);
    // absent: the handle's.
    std::optional<core::BrokerCapabilities> capabilities = std::nullopt;
};
// The proposed order, or the message-line text of why nothing goes out.
using ActionHandler = std::function<std::expected<Proposal, std::string>(const ActionRequest&)>;
using ActionTable = std::map<std::string, ActionHandler, std::less<>>;

// What the loop does after a key, besides the changes made to the interface state.
struct KeyOutcome {
    bool quit = false;
    std::optional<std::string> add_symbol;     // upper-cased, checked
    std::optional<std::string> remove_symbol;
    bool redraw_all = false;  // Ctrl-L: repaint every cell
};

// Applies one key to the interface state. `time` stamps the messages it adds.
KeyOutcome handle_key(UiState& ui, const core::LiveView& view, const KeyEvent& key, const ActionTable& actions,
                      const std::shared_ptr<core::BrokerHandle>& handle, const std::string& time);
// The same for a front end on a core::LiveFeed: `capabilities` are the feed's (absent while no
// connection is up).
KeyOutcome handle_key(UiState& ui, const core::LiveView& view, const KeyEvent& key, const ActionTable& actions,
                      const std::optional<core::BrokerCapabilities>& capabilities, const std::string& time);

}  // namespace quorvane::cli::tui
