/*
 * Converts session state, quotes, orders, order outcomes and live updates to JSON and back. A
 * compile-time field list for each record drives one generic writer and one generic reader, which
 * recurse through optionals, vectors and string-keyed maps down to plain values. The exported
 * functions either hand a whole record to that pair or tag the data with a kind or action and pick
 * the keys that belong to it. Readers build a fresh object and return it only when no field
 * failed; otherwise they return an error text that says what was expected and where.
 */
#include "quorvane/core/session/wire.hpp"

#include <cmath>
#include <concepts>
#include <type_traits>

#include <fmt/format.h>

namespace quorvane::core::session {
namespace {

// ---- The fields of each record, visited in declaration order ----

template <class T>
struct Fields {
    // Types without a field list keep this value, so the static_assert in write() and read() stops
    // the build instead of letting an unlisted type go out as an empty object.
    static constexpr bool record = false;
};

// S is deduced, so one list serves both a const record being written and a mutable one being read.
// The QF entries arrive separated by commas and become a single comma expression, which runs them
// left to right. The parameter names r and f must stay as they are because QF refers to them.
#define QUORVANE_FIELDS(Type, ...)                                 \
    template <>                                                    \
    struct Fields<Type> {                                          \
        static constexpr bool record = true;                       \
        template <class S, class F>                                \
        static void visit(S& r, F&& f) {                           \
            __VA_ARGS__;                                           \
        }                                                          \
    };
// The JSON key is the member's own name: QF(openPl) becomes f("openPl", r.openPl). Renaming a
// listed member therefore changes the wire format as well.
#define QF(name) f(#name, r.name)

// A member has to be named in these lists to travel. One that is left out is skipped by writer and
// reader alike without any error, and holds its default after a round trip.
QUORVANE_FIELDS(Account, QF(id), QF(accountCode), QF(paperMoney), QF(cashType), QF(tradeAssetTypes), QF(currency))
QUORVANE_FIELDS(AccountMetrics, QF(availableFunds), QF(openPl), QF(equity), QF(initialMargin), QF(maintenanceMargin),
                QF(netLiquidation), QF(cashWithoutLoan), QF(stockBuyingPower), QF(settledFunds), QF(dayClosedPl),
                QF(dayNetPl), QF(dayOpenPl))
QUORVANE_FIELDS(OrderLeg, QF(instrument), QF(positionEffect), QF(price), QF(legRatio), QF(quantity),
                QF(filledQuantity), QF(remainingQuantity), QF(averagePrice))
QUORVANE_FIELDS(Order, QF(account), QF(orderId), QF(orderCode), QF(version), QF(clientOrderId), QF(actionCode),
                QF(legCount), QF(type), QF(instrument), QF(status), QF(finalStatus), QF(side), QF(tif), QF(legs),
                QF(issueTime), QF(transactionTime), QF(orderChainId), QF(quantity), QF(limitPrice),
                QF(averagePrice), QF(filledQuantity), QF(remainingQuantity), QF(rejectReason), QF(timeInForce),
                QF(instruments), QF(createdTime), QF(modifiedTime), QF(lastFillTime), QF(stopPrice))
QUORVANE_FIELDS(PositionKey, QF(instrumentId), QF(positionCode))
QUORVANE_FIELDS(Position, QF(uid), QF(accountId), QF(positionKey), QF(quantity), QF(cost), QF(costBasis), QF(openCost),
                QF(marginRate), QF(time), QF(modifiedTime), QF(userLogin), QF(takeProfit), QF(stopLoss), QF(symbol))
QUORVANE_FIELDS(Instrument, QF(id), QF(symbol), QF(description), QF(type), QF(subtype), QF(currency),
                QF(currencyPrecision), QF(precision), QF(pipsSize), QF(quantityIncrement), QF(quantityPrecision),
                QF(priceIncrement), QF(lotSize), QF(multiplier), QF(open), QF(tradingHours), QF(additionalFields))
QUORVANE_FIELDS(PriceQuote, QF(bid), QF(ask), QF(last), QF(time), QF(volume), QF(symbol), QF(bidSize), QF(askSize),
                QF(delayed))
QUORVANE_FIELDS(ShortLocateQuote, QF(expiresAt), QF(availableQuantity), QF(ratePerShare), QF(totalCost))
QUORVANE_FIELDS(ShortLocateRequest, QF(id), QF(symbol), QF(destination), QF(createdAt), QF(quote),
                QF(requestedQuantity), QF(status))
QUORVANE_FIELDS(AppState, QF(metrics), QF(accounts), QF(positions), QF(orders), QF(instruments), QF(status),
                QF(short_locate_destinations), QF(short_locates), QF(current_account), QF(quotes),
                QF(metrics_by_account), QF(default_routes), QF(user_settings), QF(buffered_positions),
                QF(buffered_orders), QF(connected))

#undef QF
#undef QUORVANE_FIELDS

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
// Only maps keyed by std::string match, since their keys can serve directly as JSON object keys. A
// map with another key type would fall through to the record branch and fail to compile.
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

// ---- Writing ----

template <class T>
Json write(const T& value) {
    // The branch is picked at compile time from the exact type. A Json value passes through
    // unchanged, which lets free-form data sit inside a listed record.
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, Json>) {
        return Json(value);
    } else if constexpr (std::is_same_v<T, double>) {
        // JSON has no literal for NaN or the infinities, so they travel as strings. read() maps
        // the same three spellings back to doubles; change both places together.
        if (std::isnan(value)) return "NaN";
        if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
        return value;
    } else if constexpr (std::is_integral_v<T>) {
        return value;
    } else if constexpr (std::is_same_v<T, ShortLocateStatus>) {
        return std::string(to_string(value));
    } else if constexpr (is_optional<T>::value) {
        // An empty optional is written as null and its key stays in the object. The reader turns
        // null back into an empty optional.
        return value ? write(*value) : Json(nullptr);
    } else if constexpr (is_vector<T>::value) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(write(item));
        return out;
    } else if constexpr (is_string_map<T>::value) {
        Json out = Json::object();
        for (const auto& [key, item] : value) out[key] = write(item);
        return out;
    } else {
        static_assert(Fields<T>::record);
        Json out = Json::object();
        // The callback calls write() again for each member, so nested records, lists and maps need
        // no code of their own.
        Fields<T>::visit(value, [&](const char* name, const auto& field) { out[name] = write(field); });
        return out;
    }
}

// ---- Reading ----

using ReadError = std::string;

// Returns nothing on success, or a phrase such as "a boolean" that callers place after the word
// "expected". After a failure the target may be partly filled, so callers must discard it.
template <class T>
std::optional<ReadError> read(const Json& in, T& out) {
    // This test has to come before the integral branch, because std::is_integral_v<bool> is true
    // and bools would otherwise be read as numbers.
    if constexpr (std::is_same_v<T, bool>) {
        if (!in.is_boolean()) return "a boolean";
        out = in.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!in.is_string()) return "a string";
        out = in.get<std::string>();
    } else if constexpr (std::is_same_v<T, Json>) {
        out = in;
    } else if constexpr (std::is_same_v<T, double>) {
        if (in.is_number()) out = in.get<double>();
        else if (in == "NaN") out = std::nan("");
        else if (in == "Infinity") out = HUGE_VAL;
        else if (in == "-Infinity") out = -HUGE_VAL;
        else return "a number";
    } else if constexpr (std::is_integral_v<T>) {
        // Signed and unsigned integers both pass here, but a number stored as floating point does
        // not, so 1.0 is refused for an integer field.
        if (!in.is_number_integer()) return "an integer";
        // Checked before the conversion to int64_t below. Without it 18446744073709551615 would
        // turn into -1 there and could pass as a valid value.
        if (in.is_number_unsigned() && in.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return "an integer in range";
        const auto wide = in.is_number_unsigned() ? static_cast<int64_t>(in.get<uint64_t>()) : in.get<int64_t>();
        // Catches what is left, mainly negative values: for a 32-bit signed T, -2147483649 is
        // refused here. The upper bound is tested again because a Json built in memory can hold a
        // positive number in signed form, which skips the check above.
        if (wide < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            wide > static_cast<int64_t>(std::numeric_limits<T>::max()))
            return "an integer in range";
        out = static_cast<T>(wide);
    } else if constexpr (std::is_same_v<T, ShortLocateStatus>) {
        // Candidates are compared through to_string(), the same function the writer uses, so both
        // sides agree on the spelling. A new status must be added to this list or it will be
        // refused on reading.
        for (auto status : {ShortLocateStatus::Pending, ShortLocateStatus::Quoted, ShortLocateStatus::Accepted,
                            ShortLocateStatus::Declined, ShortLocateStatus::Expired, ShortLocateStatus::Failed}) {
            if (in.is_string() && in.get<std::string>() == to_string(status)) {
                out = status;
                // Success has to leave from inside the loop, since reaching its end means that no
                // status matched.
                return std::nullopt;
            }
        }
        return "a short locate status";
    } else if constexpr (is_optional<T>::value) {
        if (in.is_null()) {
            out.reset();
            return std::nullopt;
        }
        // Reads into a temporary so that an error leaves the optional as it was, rather than
        // engaged with a half-read value.
        typename T::value_type value{};
        if (auto error = read(in, value)) return error;
        out = std::move(value);
    } else if constexpr (is_vector<T>::value) {
        if (!in.is_array()) return "an array";
        // Old elements are dropped first, so the result holds just what the JSON array holds. The
        // first bad element ends the read and leaves the earlier ones in place.
        out.clear();
        for (const auto& item : in) {
            typename T::value_type value{};
            if (auto error = read(item, value)) return error;
            out.push_back(std::move(value));
        }
    } else if constexpr (is_string_map<T>::value) {
        if (!in.is_object()) return "an object";
        out.clear();
        for (const auto& [key, item] : in.items()) {
            typename T::mapped_type value{};
            if (auto error = read(item, value)) return error;
            out.emplace(key, std::move(value));
        }
    } else {
        static_assert(Fields<T>::record);
        if (!in.is_object()) return "an object";
        // visit() cannot be stopped midway, so the first error is kept here and the callback does
        // nothing for the remaining fields.
        std::optional<ReadError> failure;
        Fields<T>::visit(out, [&](const char* name, auto& field) {
            if (failure) return;
            // Absent and null differ: a missing key leaves the member untouched, while null is
            // passed on to read() and is refused by plain types such as bool or std::string.
            auto found = in.find(name);
            if (found == in.end()) return;  // absent: the default
            // Each level appends its own field name, so the path reads from the inside out. A text
            // value for equity inside a state's metrics gives "a number (field `equity`) (field
            // `metrics`)".
            if (auto error = read(*found, field)) failure = fmt::format("{} (field `{}`)", *error, name);
        });
        return failure;
    }
    return std::nullopt;
}

// Starts from a value-initialised T, which is where the defaults for absent keys come from. The
// `what` text opens the message, as in "state: expected an object".
template <class T>
Result<T> read_record(const Json& value, const char* what) {
    T out{};
    if (auto error = read(value, out)) return fail(Error::json(fmt::format("{}: expected {}", what, *error)));
    return out;
}

// ---- Updates: one writer and one reader per kind ----

Json connection_fields(const LiveUpdate& u) {
    return Json{{"link", std::string(to_string(u.link))}, {"reason", write(u.reason)}, {"attempt", write(u.attempt)}};
}

// Gives nothing for an unknown text or a non-string, and leaves the error message to the caller.
// Like the status list in read(), this one must grow along with the enum.
std::optional<LinkState> link_from(const Json& value) {
    for (auto link : {LinkState::Connecting, LinkState::Connected, LinkState::Lost, LinkState::Reconnecting,
                      LinkState::Ended}) {
        if (value.is_string() && value.get<std::string>() == to_string(link)) return link;
    }
    return std::nullopt;
}

}  // namespace

// The whole record travels, including the per-account metrics and the positions and orders still
// buffered for accounts that are not current.
Json state_to_json(const AppState& state) { return write(state); }
Result<AppState> state_from_json(const Json& value) { return read_record<AppState>(value, "state"); }

// LiveQuote takes the generic path, so it must be a type that write() and read() can handle;
// otherwise these lines do not compile.
Json quote_to_json(const LiveQuote& quote) { return write(quote); }
Result<LiveQuote> quote_from_json(const Json& value) { return read_record<LiveQuote>(value, "quote"); }

// Uses the same names for link, reason and attempt as a connection update does, and adds two
// values taken from the view itself.
Json link_to_json(const LiveView& view) {
    return Json{{"link", std::string(to_string(view.link))},
                {"reason", write(view.reason)},
                {"attempt", write(view.attempt)},
                {"connection", view.connection},
                {"ever_connected", view.ever_connected}};
}

Json order_request_to_json(const OrderRequest& request) {
    // Going through text turns whatever JSON type request_json() returns into the Json type used
    // here.
    Json out = Json::parse(request_json(request).dump());
    // A TickPrice holds a number and its text. The text goes under a key of its own, because the
    // reader refuses a price number that comes without it.
    if (request.limit_price) out["limitPriceText"] = request.limit_price->text;
    if (request.stop_price) out["stopPriceText"] = request.stop_price->text;
    return out;
}

Result<OrderRequest> order_request_from_json(const Json& value) {
    // Must come before value.value() below, which throws when it is called on something other than
    // an object.
    if (!value.is_object()) return fail(Error::json("order request: expected an object"));
    OrderRequest request;
    const std::string action = value.value("action", "");
    if (action == "place") request.action = OrderRequest::Action::Place;
    else if (action == "cancel") request.action = OrderRequest::Action::Cancel;
    else if (action == "close") request.action = OrderRequest::Action::Close;
    else return fail(Error::json("order request: unknown action"));
    std::optional<std::string> failure;
    // Keeps the first failure and turns later calls into no-ops, so the reads below can follow one
    // another with a single check at the end. An absent key leaves the target's default in place.
    auto take = [&](const char* name, auto& target) {
        auto found = value.find(name);
        if (failure || found == value.end()) return;
        if (auto error = read(*found, target)) failure = fmt::format("order request: expected {} (field `{}`)", *error, name);
    };
    // Joins two keys into one TickPrice. A number without text is an error ("order request:
    // limitPrice needs `limitPriceText`"), while text without a number leaves the price unset.
    auto price = [&](const char* name, const char* text_name, std::optional<TickPrice>& target) {
        std::optional<double> number;
        std::optional<std::string> text;
        take(name, number);
        take(text_name, text);
        if (failure || !number) return;
        if (!text) {
            failure = fmt::format("order request: {} needs `{}`", name, text_name);
            return;
        }
        target = TickPrice{*number, *text};
    };
    take("symbol", request.symbol);
    // A cancel is described by its symbol and order id. Other keys are ignored for it, even when
    // they are present.
    if (request.action == OrderRequest::Action::Cancel) {
        take("orderId", request.order_id);
    } else {
        take("side", request.side);
        take("quantity", request.quantity);
        take("type", request.order_type);
        price("limitPrice", "limitPriceText", request.limit_price);
        price("stopPrice", "stopPriceText", request.stop_price);
        take("timeInForce", request.time_in_force);
        take("positionEffect", request.position_effect);
        std::optional<std::string> position_code;
        take("positionCode", position_code);
        // The presence of a position code is what sets platform_close; no key of that name is
        // read. Reading through an optional makes a null code count as absent.
        if (position_code) {
            request.position_code = *position_code;
            request.platform_close = true;
        }
        if (auto risk = value.find("risk"); risk != value.end()) request.risk = *risk;
    }
    if (failure) return fail(Error::json(*failure));
    return request;
}

Json order_outcome_to_json(const OrderOutcome& outcome) {
    // The kind is required when reading back, while the other keys may be missing. An error object
    // is reduced to its display text, or to null when there is none.
    return Json{{"kind", std::string(to_string(outcome.kind))},
                {"status", outcome.status},
                {"reason", outcome.reason},
                {"order_id", outcome.order_id},
                {"order", write(outcome.order)},
                {"filled_quantity", write(outcome.filled_quantity)},
                {"average_price", write(outcome.average_price)},
                {"timed_out", outcome.timed_out},
                {"journal_id", outcome.journal_id},
                {"journal_error", outcome.journal_error ? Json(outcome.journal_error->display()) : Json(nullptr)}};
}

Result<OrderOutcome> order_outcome_from_json(const Json& value) {
    if (!value.is_object()) return fail(Error::json("order outcome: expected an object"));
    OrderOutcome outcome;
    const std::string kind = value.value("kind", "");
    if (kind == "accepted") outcome.kind = OrderOutcome::Kind::Accepted;
    else if (kind == "rejected") outcome.kind = OrderOutcome::Kind::Rejected;
    else if (kind == "unknown") outcome.kind = OrderOutcome::Kind::Unknown;
    else return fail(Error::json("order outcome: unknown kind"));
    std::optional<std::string> failure;
    // Follows the first-failure rule of the order request reader, with its own message prefix.
    auto take = [&](const char* name, auto& target) {
        auto found = value.find(name);
        if (failure || found == value.end()) return;
        if (auto error = read(*found, target)) failure = fmt::format("order outcome: expected {} (field `{}`)", *error, name);
    };
    take("status", outcome.status);
    take("reason", outcome.reason);
    take("order_id", outcome.order_id);
    take("order", outcome.order);
    take("filled_quantity", outcome.filled_quantity);
    take("average_price", outcome.average_price);
    take("timed_out", outcome.timed_out);
    take("journal_id", outcome.journal_id);
    // Read as an optional string because the writer sends null when there was no error. A text is
    // wrapped in an io error again.
    std::optional<std::string> journal_error;
    take("journal_error", journal_error);
    if (journal_error) outcome.journal_error = Error::io(*journal_error);
    if (failure) return fail(Error::json(*failure));
    return outcome;
}

Json update_to_json(const LiveUpdate& u) {
    using K = LiveUpdate::Kind;
    Json out{{"type", "update"}};
    // There is no default label, so the compiler can warn when a new kind is added to the enum
    // without a branch here.
    switch (u.kind) {
        case K::Snapshot:
            out["kind"] = "snapshot";
            // A missing state is sent as a default AppState, because the reader needs an object
            // under this key and would refuse null.
            out["state"] = u.state ? state_to_json(*u.state) : state_to_json(AppState{});
            break;
        case K::Connection:
            out["kind"] = "connection";
            // Merges link, reason and attempt into the top level beside type and kind, where the
            // reader looks for them.
            out.update(connection_fields(u));
            break;
        case K::Quote:
            out["kind"] = "quote";
            out["quote"] = quote_to_json(u.quote);
            break;
        case K::Positions:
            out["kind"] = "positions";
            out["positions"] = write(u.positions);
            break;
        case K::Orders:
            out["kind"] = "orders";
            out["orders"] = write(u.orders);
            break;
        case K::Metrics:
            out["kind"] = "metrics";
            out["metrics"] = write(u.metrics);
            break;
        case K::SymbolError:
            out["kind"] = "symbol_error";
            out["symbol"] = write(u.symbol);
            out["message"] = u.message;
            break;
        case K::OrderRejected:
            out["kind"] = "order_rejected";
            out["symbol"] = write(u.symbol);
            out["message"] = u.message;
            out["order_id"] = u.order_id;
            break;
        case K::Ended:
            out["kind"] = "ended";
            // The error's text wins over the plain message. On reading, either one ends up in
            // message, and no error object is rebuilt.
            out["message"] = u.error ? u.error->display() : u.message;
            break;
        // These two kinds differ only in their tag, so they share the branch that writes the
        // ticket and journal id.
        case K::OrderSent:
        case K::OrderOutcome:
            out["kind"] = u.kind == K::OrderSent ? "order_sent" : "order_outcome";
            out["ticket"] = u.ticket;
            out["journal_id"] = u.journal_id;
            break;
    }
    return out;
}

Result<LiveUpdate> update_from_json(const Json& value) {
    using K = LiveUpdate::Kind;
    if (!value.is_object()) return fail(Error::json("update: expected an object"));
    const std::string kind = value.value("kind", "");
    LiveUpdate u;
    // Returns a reference, so an absent key needs an object that outlives the call, hence the
    // static null. Absent thus reads as null, which is stricter than for records: an ended update
    // without a message fails with "update ended: expected a string (field `message`)", while a
    // missing optional simply reads as empty.
    auto field = [&](const char* name) -> const Json& {
        static const Json null;
        auto found = value.find(name);
        return found == value.end() ? null : *found;
    };
    auto take = [&](const char* name, auto& target) -> Result<void> {
        if (auto error = read(field(name), target))
            return fail(Error::json(fmt::format("update {}: expected {} (field `{}`)", kind, *error, name)));
        return {};
    };
    Result<void> ok;
    if (kind == "snapshot") {
        u.kind = K::Snapshot;
        auto state = state_from_json(field("state"));
        if (!state) return fail(state.error());
        // The state is moved into a shared pointer to const, so copies of the update can refer to
        // one unchanging state instead of duplicating it.
        u.state = std::make_shared<const AppState>(std::move(*state));
    } else if (kind == "connection") {
        u.kind = K::Connection;
        auto link = link_from(field("link"));
        if (!link) return fail(Error::json("update connection: unknown link"));
        u.link = *link;
        // The second field is read only if the first succeeded; otherwise its result would
        // overwrite the first error in ok.
        if (ok = take("reason", u.reason); ok) ok = take("attempt", u.attempt);
    } else if (kind == "quote") {
        u.kind = K::Quote;
        auto quote = quote_from_json(field("quote"));
        if (!quote) return fail(quote.error());
        u.quote = std::move(*quote);
    } else if (kind == "positions") {
        u.kind = K::Positions;
        ok = take("positions", u.positions);
    } else if (kind == "orders") {
        u.kind = K::Orders;
        ok = take("orders", u.orders);
    } else if (kind == "metrics") {
        u.kind = K::Metrics;
        ok = take("metrics", u.metrics);
    } else if (kind == "symbol_error" || kind == "order_rejected") {
        // Both kinds carry a symbol and a message. Only a rejection has an order id, which is why
        // it is read under an extra condition.
        u.kind = kind == "symbol_error" ? K::SymbolError : K::OrderRejected;
        if (ok = take("symbol", u.symbol); ok) ok = take("message", u.message);
        if (ok && u.kind == K::OrderRejected) ok = take("order_id", u.order_id);
    } else if (kind == "ended") {
        u.kind = K::Ended;
        ok = take("message", u.message);
    } else {
        return fail(Error::json(fmt::format("update: unknown kind \"{}\"", kind)));
    }
    // Covers the branches that leave their result in ok. The snapshot and quote branches have
    // already returned their own errors by this point.
    if (!ok) return fail(ok.error());
    return u;
}

}  // namespace quorvane::core::session
