// The account reports as JSON and CSV (-o json, -o csv). Each report builds its JSON rows once;
// the CSV form is read from the same rows, so both name and hold the same values.
#include "commands.hpp"
#include "csv.hpp"
#include "request_text.hpp"

namespace quorvane::cli {
namespace {

using core::OrderedJson;

// Turns an absent value into JSON null rather than leaving it out, so the key that the caller
// assigns stays in the object. A reader of the output can tell "not known" from a real false or
// empty text.
template <typename T>
OrderedJson or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    return *value;
}

// The write side of nan_as_none: JSON has no NaN or infinity, so those are null like absent values.
OrderedJson number_or_null(const std::optional<double>& value) { return OrderedJson(core::nan_as_none_to_json(value)); }

// For values already held as JSON, such as takeProfit and stopLoss: their inner structure is kept
// whole and only converted to the ordered type.
OrderedJson raw_or_null(const std::optional<core::Json>& value) {
    if (!value) return nullptr;
    return OrderedJson(*value);
}

// OrderedJson keeps keys in the order they are first assigned, so the order of these lines is the
// order in the output. Moving or renaming one also changes what status_columns hands to the CSV
// form.
OrderedJson metrics_to_json(const core::AccountMetrics& m) {
    OrderedJson j = OrderedJson::object();
    j["availableFunds"] = number_or_null(m.availableFunds);
    j["openPl"] = number_or_null(m.openPl);
    j["equity"] = number_or_null(m.equity);
    j["initialMargin"] = number_or_null(m.initialMargin);
    j["maintenanceMargin"] = number_or_null(m.maintenanceMargin);
    j["netLiquidation"] = number_or_null(m.netLiquidation);
    j["cashWithoutLoan"] = number_or_null(m.cashWithoutLoan);
    j["stockBuyingPower"] = number_or_null(m.stockBuyingPower);
    j["settledFunds"] = number_or_null(m.settledFunds);
    j["dayClosedPl"] = number_or_null(m.dayClosedPl);
    j["dayNetPl"] = number_or_null(m.dayNetPl);
    j["dayOpenPl"] = number_or_null(m.dayOpenPl);
    return j;
}

// Without a current account the four account fields are null, and without metrics the whole
// "metrics" entry is null; the keys themselves stay. The two counts are list sizes, so they are 0
// and not null when nothing is held.
OrderedJson status_to_json(const core::AppState& state) {
    const auto& account = state.current_account;
    OrderedJson j = OrderedJson::object();
    // Both arms are spelled as OrderedJson because the conditional needs one common type for a
    // text and a null.
    j["accountId"] = account ? OrderedJson(account->id) : OrderedJson(nullptr);
    j["accountCode"] = account ? or_null(account->accountCode) : OrderedJson(nullptr);
    j["type"] = account ? OrderedJson(account_type_word(*account)) : OrderedJson(nullptr);
    j["currency"] = account ? or_null(account->currency) : OrderedJson(nullptr);
    j["metrics"] = state.metrics ? metrics_to_json(*state.metrics) : OrderedJson(nullptr);
    j["positionCount"] = state.positions.size();
    j["orderCount"] = state.orders.size();
    return j;
}

OrderedJson position_to_json(const core::Position& p) {
    OrderedJson j = OrderedJson::object();
    j["uid"] = or_null(p.uid);
    j["accountId"] = or_null(p.accountId);
    // The key becomes a nested object only when the position has one; its two parts can still be
    // null one by one. position_columns fills in an empty key to reach this branch.
    if (p.positionKey) {
        OrderedJson key = OrderedJson::object();
        key["instrumentId"] = or_null(p.positionKey->instrumentId);
        key["positionCode"] = or_null(p.positionKey->positionCode);
        j["positionKey"] = std::move(key);
    } else {
        j["positionKey"] = nullptr;
    }
    j["quantity"] = number_or_null(p.quantity);
    j["cost"] = number_or_null(p.cost);
    j["costBasis"] = number_or_null(p.costBasis);
    j["openCost"] = number_or_null(p.openCost);
    j["marginRate"] = number_or_null(p.marginRate);
    j["time"] = or_null(p.time);
    j["modifiedTime"] = or_null(p.modifiedTime);
    j["userLogin"] = or_null(p.userLogin);
    j["takeProfit"] = raw_or_null(p.takeProfit);
    j["stopLoss"] = raw_or_null(p.stopLoss);
    j["symbol"] = or_null(p.symbol);
    return j;
}

// `current` is the id of the selected account, or empty when there is none. An absent paperMoney
// stays null here, whereas account_type_word shows it as "Live".
OrderedJson account_to_json(const core::Account& a, const std::optional<std::string>& current) {
    OrderedJson j = OrderedJson::object();
    j["id"] = a.id;
    j["accountCode"] = or_null(a.accountCode);
    j["paperMoney"] = or_null(a.paperMoney);
    j["cashType"] = or_null(a.cashType);
    j["tradeAssetTypes"] = or_null(a.tradeAssetTypes);
    j["currency"] = or_null(a.currency);
    // An empty optional never equals a text, so with no current account each row gets false.
    j["current"] = current == a.id;
    return j;
}

// The line feed is added here because print_out writes the text without adding one.
std::string json_document(const OrderedJson& value) { return pretty_json(value) + "\n"; }

// Takes the rows by value so that each can be moved into the array instead of copied. No rows give
// an empty array, not null.
std::string json_array_document(std::vector<OrderedJson> rows) {
    OrderedJson array = OrderedJson::array();
    for (auto& row : rows) array.push_back(std::move(row));
    return json_document(array);
}

// One row per position in the state's order. positions_json uses the same position_to_json, which
// keeps the two formats in step.
std::vector<OrderedJson> position_rows(const core::AppState& state) {
    std::vector<OrderedJson> rows;
    for (const auto& position : state.positions) rows.push_back(position_to_json(position));
    return rows;
}

std::vector<OrderedJson> order_rows(const core::AppState& state) {
    std::vector<OrderedJson> rows;
    for (const auto& order : state.orders) rows.push_back(core::order_to_json(order));
    return rows;
}

// The current id is fetched once before the loop and compared with each account. Both the JSON and
// the CSV form of the accounts are built from these rows.
std::vector<OrderedJson> account_rows(const core::AppState& state) {
    const auto current = state.current_account_id();
    std::vector<OrderedJson> rows;
    for (const auto& account : state.accounts) rows.push_back(account_to_json(account, current));
    return rows;
}

// The columns of each CSV form: the JSON form of a record whose nested records are present, so
// that their keys become columns of their own.
OrderedJson status_columns() {
    core::AppState sample;
    // Empty metrics are enough, as only the keys count: they make status_to_json write an object
    // with twelve keys where it would otherwise write null. The account can stay unset because its
    // fields are keyed at the top level either way.
    sample.metrics = core::AccountMetrics{};
    return status_to_json(sample);
}

OrderedJson position_columns() {
    core::Position sample;
    // Without this, "positionKey" would be a plain null in the sample and instrumentId and
    // positionCode would not show up as keys.
    sample.positionKey = core::PositionKey{};
    return position_to_json(sample);
}

// Taken from a blank order, not from the first real one, so the columns do not depend on which
// orders the state holds, or on there being any.
OrderedJson order_columns() { return core::order_to_json(core::Order{}); }

OrderedJson account_columns() { return account_to_json(core::Account{}, std::nullopt); }

}  // namespace

core::OrderedJson status_json(const core::AppState& state) { return status_to_json(state); }
// Absent metrics give JSON null, the same as the "metrics" entry in status_to_json.
core::OrderedJson metrics_json(const std::optional<core::AccountMetrics>& metrics) {
    return metrics ? metrics_to_json(*metrics) : OrderedJson(nullptr);
}
// Takes the bare list, so it also serves callers that have positions but no AppState. An empty
// list gives an empty array.
core::OrderedJson positions_json(const std::vector<core::Position>& positions) {
    OrderedJson array = OrderedJson::array();
    for (const auto& position : positions) array.push_back(position_to_json(position));
    return array;
}
core::OrderedJson orders_json(const std::vector<core::Order>& orders) {
    OrderedJson array = OrderedJson::array();
    for (const auto& order : orders) array.push_back(core::order_to_json(order));
    return array;
}

std::string render_status_json(const core::AppState& state) { return json_document(status_to_json(state)); }
// The status is a single record, so the CSV form gets exactly one row, even when no account is
// selected.
std::string render_status_csv(const core::AppState& state) {
    return csv_document(status_columns(), {status_to_json(state)});
}

std::string render_positions_json(const core::AppState& state) { return json_document(positions_json(state.positions)); }
std::string render_positions_csv(const core::AppState& state) {
    return csv_document(position_columns(), position_rows(state));
}

std::string render_orders_json(const core::AppState& state) { return json_document(orders_json(state.orders)); }
std::string render_orders_csv(const core::AppState& state) { return csv_document(order_columns(), order_rows(state)); }

std::string render_accounts_json(const core::AppState& state) { return json_array_document(account_rows(state)); }
std::string render_accounts_csv(const core::AppState& state) {
    return csv_document(account_columns(), account_rows(state));
}

namespace {

using Renderer = std::string (*)(const core::AppState&);

// Picks one of three renderers by an exact, case-sensitive match. Any other word, the empty one
// included, falls through to the table, so a wrong format name has to be refused before this
// point.
std::string render_as(const core::AppState& state, std::string_view output, Renderer table, Renderer csv,
                      Renderer json) {
    if (output == "json") return json(state);
    if (output == "csv") return csv(state);
    return table(state);
}

}  // namespace

// The name render_status is overloaded. The Renderer parameter type selects the version that takes
// only the state, which builds the table, so this does not call itself. The three functions below
// rely on the same rule.
std::string render_status(const core::AppState& state, std::string_view output) {
    return render_as(state, output, render_status, render_status_csv, render_status_json);
}
std::string render_positions(const core::AppState& state, std::string_view output) {
    return render_as(state, output, render_positions, render_positions_csv, render_positions_json);
}
std::string render_orders(const core::AppState& state, std::string_view output) {
    return render_as(state, output, render_orders, render_orders_csv, render_orders_json);
}
std::string render_accounts(const core::AppState& state, std::string_view output) {
    return render_as(state, output, render_accounts, render_accounts_csv, render_accounts_json);
}

}  // namespace quorvane::cli
