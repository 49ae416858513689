// The application state: the tool's picture of the broker account, built by folding events.
// Owned by one thread; no locks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/core/events.hpp"
#include "quorvane/core/types.hpp"

namespace quorvane::core {

struct AppState {
    std::optional<AccountMetrics> metrics;
    std::vector<Account> accounts;
    std::vector<Position> positions;
    std::vector<Order> orders;
    std::vector<Instrument> instruments;
    std::string status = "Disconnected";
    std::vector<std::string> short_locate_destinations;
    std::vector<ShortLocateRequest> short_locates;
    std::optional<Account> current_account;
    std::map<std::string, PriceQuote> quotes;
    std::map<std::string, AccountMetrics> metrics_by_account;
    std::map<std::string, std::map<std::string, std::string>> default_routes;
    std::map<std::string, std::string> user_settings;
    std::map<std::string, std::vector<Position>> buffered_positions;
    std::map<std::string, std::vector<Order>> buffered_orders;
    bool connected = false;

    // Folds one event in, in arrival order; never fails. Writes "[state] " lines when debug is on.
    void apply(BrokerEvent event);

    std::optional<std::string> current_account_id() const;
    // No current account: true for any id; otherwise false for "" and id equality else.
    bool is_current_account(const std::string& account_id) const;
    // Whether user_settings holds "DEFAULT_ORDER_ROUTE_{current id} STOCK".
    bool has_user_route() const;
};

}  // namespace quorvane::core
