/*
 * Keeps an in-memory picture of accounts, positions, orders, metrics, quotes and related settings,
 * and updates it one broker event at a time. apply() picks a branch by event type, and that branch
 * replaces, merges or buffers the data. The current account decides what is shown: metrics are
 * cached for each named account, while positions and orders are held back only until an account is
 * known and are dropped afterwards if they belong to another one. Symbols missing from positions
 * are filled from the instruments received so far, so the order of events matters.
 */
#include "quorvane/core/state.hpp"

#include <fmt/format.h>

#include "quorvane/core/debug.hpp"
#include "quorvane/core/text.hpp"

namespace quorvane::core {
namespace {

const char* bool_text(bool value) { return value ? "true" : "false"; }

// Looks up each position's instrument by id and takes the first match. A symbol that is already
// set is kept, and a position without a key, an id or a matching instrument stays without one.
void fill_missing_symbols(std::vector<Position>& positions, const std::vector<Instrument>& instruments) {
    for (auto& position : positions) {
        if (position.symbol || !position.positionKey || !position.positionKey->instrumentId) continue;
        for (const auto& instrument : instruments) {
            if (instrument.id == position.positionKey->instrumentId) {
                position.symbol = instrument.symbol;
                break;
            }
        }
    }
}

}  // namespace

std::optional<std::string> AppState::current_account_id() const {
    if (!current_account) return std::nullopt;
    return current_account->id;
}

// While no account is current everything matches, so early events can be shown at once. Once one
// is set, an event without an account id matches nothing.
bool AppState::is_current_account(const std::string& account_id) const {
    if (!current_account) return true;
    if (account_id.empty()) return false;
    return account_id == current_account->id;
}

// Tests only that the key exists, whatever its value. For account id "A1" the key is
// "DEFAULT_ORDER_ROUTE_A1 STOCK", with a space before the last word.
bool AppState::has_user_route() const {
    if (!current_account) return false;
    return user_settings.contains("DEFAULT_ORDER_ROUTE_" + current_account->id + " STOCK");
}

// The event is taken by value so that the branches can move its lists into the state instead of
// copying them.
void AppState::apply(BrokerEvent event) {
    // Read once, so all log lines of one event agree and the message strings are built only when
    // they are wanted.
    const bool debug = debug_enabled();
    std::visit(
        [&](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, events::Accounts>) {
                // Copied before current_account is overwritten further down, since comparing the
                // old and new ids decides whether account data is dropped.
                auto old_id = current_account_id();
                std::optional<std::string> new_id;
                if (e.current) new_id = e.current->id;
                if (debug)
                    log_plain(fmt::format("[state] ACCOUNTS: old_current={} new_current={} available={}",
                                          debug_optional(old_id), debug_optional(new_id), e.accounts.size()));
                // A repeated account list with the same current account must not wipe what is on
                // display. On a real change the metrics come back from the cache if present, while
                // positions and orders start empty because they have no such cache.
                if (old_id != new_id) {
                    metrics.reset();
                    if (new_id) {
                        if (auto it = metrics_by_account.find(*new_id); it != metrics_by_account.end())
                            metrics = it->second;
                    }
                    positions.clear();
                    orders.clear();
                    if (debug)
                        log_plain(fmt::format("[state] Account changed \u2014 metrics_cached={}",
                                              bool_text(metrics.has_value())));
                }
                current_account = std::move(e.current);
                accounts = std::move(e.accounts);
                if (current_account) {
                    const std::string id = current_account->id;
                    // Data that arrived before its account was known is applied once. The list is
                    // moved out first, because erase() destroys the map entry that owns it.
                    if (auto it = buffered_positions.find(id); it != buffered_positions.end()) {
                        auto list = std::move(it->second);
                        buffered_positions.erase(it);
                        // Has to happen here, because positions go into the buffer without this
                        // step. Instruments received in the meantime are therefore used too.
                        fill_missing_symbols(list, instruments);
                        if (debug)
                            log_plain(fmt::format("[state] Applying {} buffered positions for account {}",
                                                  list.size(), id));
                        positions = std::move(list);
                    }
                    if (auto it = buffered_orders.find(id); it != buffered_orders.end()) {
                        auto list = std::move(it->second);
                        buffered_orders.erase(it);
                        if (debug)
                            log_plain(fmt::format("[state] Applying {} buffered orders for account {}",
                                                  list.size(), id));
                        orders = std::move(list);
                    }
                }
            } else if constexpr (std::is_same_v<E, events::AccountSwitched>) {
                auto old_id = current_account_id();
                if (debug)
                    log_plain(fmt::format("[state] ACCOUNT_SWITCHED: old={} new={}", debug_optional(old_id),
                                          e.account_id));
                // Points into accounts, which stays unchanged until the entry has been copied into
                // current_account.
                const Account* found = nullptr;
                for (const auto& account : accounts) {
                    if (account.id == e.account_id) {
                        found = &account;
                        break;
                    }
                }
                if (!found) {
                    if (debug)
                        log_plain(fmt::format("[state] ACCOUNT_SWITCHED: account {} not found in accounts list",
                                              e.account_id));
                    // Leaves the visitor, so an unknown id changes nothing and the previous
                    // account stays current.
                    return;
                }
                const bool same = old_id == e.account_id;
                current_account = *found;
                metrics.reset();
                if (auto it = metrics_by_account.find(e.account_id); it != metrics_by_account.end())
                    metrics = it->second;
                // Switching to the account that is already current refreshes its record and takes
                // its metrics from the cache, but keeps its positions and orders.
                if (!same) {
                    positions.clear();
                    orders.clear();
                }
                if (debug)
                    log_plain(fmt::format("[state] Switched to account {}, same={}, metrics_cached={}", e.account_id,
                                          bool_text(same), bool_text(metrics.has_value())));
            } else if constexpr (std::is_same_v<E, events::MetricsUpdate>) {
                const bool matches = is_current_account(e.account_id);
                if (debug)
                    log_plain(fmt::format("[state] ACCOUNT_METRICS accountId={} current={} matches={}",
                                          debug_text(e.account_id), debug_optional(current_account_id()),
                                          bool_text(matches)));
                // Stored for any named account, current or not, so that a later switch can show
                // its figures straight away. This copy must come before the move below, which may
                // leave e.metrics emptied.
                if (!e.account_id.empty()) metrics_by_account[e.account_id] = e.metrics;
                if (matches) {
                    if (debug)
                        log_plain(fmt::format("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
                                              debug_optional(e.metrics.equity),
                                              debug_optional(e.metrics.stockBuyingPower),
                                              debug_optional(e.metrics.openPl), debug_optional(e.metrics.dayClosedPl)));
                    metrics = std::move(e.metrics);
                }
            } else if constexpr (std::is_same_v<E, events::Orders>) {
                // Tested ahead of is_current_account(), which would accept any account at this
                // stage. Named lists wait under their id, a newer one replacing the older, while a
                // list without an id goes straight to the live orders. Once an account is set,
                // lists for others are dropped.
                if (!current_account && !e.account_id.empty()) {
                    buffered_orders[e.account_id] = std::move(e.orders);
                } else if (is_current_account(e.account_id)) {
                    orders = std::move(e.orders);
                }
            } else if constexpr (std::is_same_v<E, events::Positions>) {
                // Same routing as for orders, except that symbols are filled only for a list that
                // goes live now. Buffered lists get theirs when the account arrives.
                if (!current_account && !e.account_id.empty()) {
                    buffered_positions[e.account_id] = std::move(e.positions);
                } else if (is_current_account(e.account_id)) {
                    fill_missing_symbols(e.positions, instruments);
                    positions = std::move(e.positions);
                }
            } else if constexpr (std::is_same_v<E, events::Instruments>) {
                for (auto& instrument : e.instruments) {
                    if (debug) {
                        std::string fields =
                            instrument.additionalFields ? "Some(" + debug_map(*instrument.additionalFields) + ")"
                                                        : "None";
                        log_plain(fmt::format("[state] INSTRUMENT sym={} additionalFields={}",
                                              debug_optional(instrument.symbol), fields));
                    }
                    // Instruments are matched by symbol: a known one is overwritten in its place,
                    // a new one goes to the end, so the existing order is kept.
                    bool replaced = false;
                    for (auto& known : instruments) {
                        if (known.symbol == instrument.symbol) {
                            known = instrument;
                            replaced = true;
                            break;
                        }
                    }
                    if (!replaced) instruments.push_back(std::move(instrument));
                }
            } else if constexpr (std::is_same_v<E, events::PriceUpdate>) {
                const auto& q = e.quote;
                if (debug)
                    log_plain(fmt::format("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", q.symbol,
                                          debug_optional(q.bid), debug_optional(q.ask), debug_optional(q.last)));
                // operator[] creates a default quote the first time a symbol is seen, so first and
                // later updates go through the same merge.
                merge_quote(quotes[q.symbol], q);
            } else if constexpr (std::is_same_v<E, events::ShortLocateDestinations>) {
                if (debug) log_plain(fmt::format("[state] SHORT_LOCATE_DESTINATIONS: {}", debug_list(e.codes)));
                short_locate_destinations = std::move(e.codes);
            } else if constexpr (std::is_same_v<E, events::ShortLocateUpdate>) {
                const auto& r = e.request;
                if (debug)
                    log_plain(fmt::format("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", r.id, r.symbol,
                                          to_string(r.status)));
                // A request with a known id is replaced where it stands. The return leaves the
                // visitor, so the moved-from request is not appended as well.
                for (auto& known : short_locates) {
                    if (known.id == r.id) {
                        known = std::move(e.request);
                        return;
                    }
                }
                short_locates.push_back(std::move(e.request));
            } else if constexpr (std::is_same_v<E, events::OrderRejected>) {
                if (debug)
                    log_plain(fmt::format("[state] ORDER_REJECTION: code={} symbol={} reason={}", e.code, e.symbol,
                                          e.reason));
                for (auto& order : orders) {
                    // The checks for empty text stop an event without a code or symbol from
                    // matching orders that have none either. With code "77", an order whose
                    // orderId is "77" gets the reason whatever its status.
                    const bool by_code = !e.code.empty() && (order.orderCode == e.code || order.orderId == e.code);
                    // The symbol alone is a weak match, so the order must already be REJECTED;
                    // otherwise a working order in the same symbol would be marked too. There is
                    // no break, so each matching order receives the reason.
                    const bool by_symbol =
                        !e.symbol.empty() && order.instrument == e.symbol && order.status == "REJECTED";
                    if (by_code || by_symbol) order.rejectReason = e.reason;
                }
            } else if constexpr (std::is_same_v<E, events::DefaultRoutes>) {
                if (debug) log_plain(fmt::format("[state] DEFAULT_ROUTES: {}", debug_map(e.routes)));
                default_routes = std::move(e.routes);
            } else if constexpr (std::is_same_v<E, events::UserSettings>) {
                if (debug) log_plain(fmt::format("[state] USER_SETTINGS: {} keys", e.settings.size()));
                // Replaces the whole map, so a route key absent from the new settings also changes
                // the answer of has_user_route().
                user_settings = std::move(e.settings);
            } else {
                // Depth, TimeAndSale and Idle are not kept.
            }
        },
        event);
}

}  // namespace quorvane::core
