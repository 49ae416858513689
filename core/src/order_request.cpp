// Building and checking one account-changing request: working orders, prices on the tick,
// quantities, the place / cancel / close requests, their texts, journal form and typed command.
#include "quorvane/core/order_flow.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "order_words.hpp"
#include "quorvane/core/text.hpp"

namespace quorvane::core {

using namespace order_words;

namespace {

// More ticks than this cannot be counted exactly in a double.
constexpr double kMaxTicks = 1e15;
// A price this close to a multiple of the tick (in ticks, relative to the count) is that multiple:
// binary noise, not a price between two ticks.
constexpr double kTickSlack = 1e-9;
// The most decimals a tick can have (tick_decimals).
constexpr int kMaxTickDecimals = 10;

}  // namespace

// ---- Working orders ----

std::string order_key(const Order& order) {
    // The first non-empty id wins: chain id, then order id, then order code. An empty result means
    // the order cannot be identified, so callers must not treat two empty keys as the same order.
    if (order.orderChainId && !order.orderChainId->empty()) return *order.orderChainId;
    if (order.orderId && !order.orderId->empty()) return *order.orderId;
    return order.orderCode.value_or("");
}

// Sorts a broker's status word into a class, ignoring case. A missing status counts as pending,
// and a word that is not in the table counts as working, so an unfamiliar status keeps an order's
// quantity reserved in close_request instead of dropping it.
OrderStatusClass classify_order_status(std::string_view status) {
    struct Word {
        std::string_view word;
        OrderStatusClass kind;
    };
    static constexpr Word kWords[] = {
        {"", OrderStatusClass::Pending},           {"PENDING", OrderStatusClass::Pending},
        {"PLACING", OrderStatusClass::Pending},    {"PENDING_NEW", OrderStatusClass::Pending},
        {"NEW", OrderStatusClass::Pending},        {"PENDINGSUBMIT", OrderStatusClass::Pending},
        {"APIPENDING", OrderStatusClass::Pending}, {"FILLED", OrderStatusClass::Filled},
        {"COMPLETED", OrderStatusClass::Filled},   {"CANCELLED", OrderStatusClass::Cancelled},
        {"CANCELED", OrderStatusClass::Cancelled}, {"INACTIVE", OrderStatusClass::Inactive},
        {"APICANCELLED", OrderStatusClass::Inactive}, {"REJECTED", OrderStatusClass::Rejected},
        {"EXPIRED", OrderStatusClass::Expired},    {"DONE_FOR_DAY", OrderStatusClass::DoneForDay},
        {"CLOSED", OrderStatusClass::Closed},
    };
    const std::string word = ascii_upper(status);
    for (const auto& known : kWords)
        if (known.word == word) return known.kind;
    return OrderStatusClass::Working;
}

// The order's own final flag overrides its status word.
bool is_working_order(const Order& order) {
    if (order.finalStatus == true) return false;
    switch (classify_order_status(order.status.value_or(""))) {
        case OrderStatusClass::Filled:
        case OrderStatusClass::Cancelled:
        case OrderStatusClass::Inactive:
        case OrderStatusClass::Rejected:
        case OrderStatusClass::Expired: return false;
        default: return true;
    }
}

// Gives the shares an order can still trade, never negative. A reported remaining quantity is
// preferred, first from the order and then from its first leg; otherwise it is quantity less
// filled, so 100 ordered with 40 filled gives 60.
double open_quantity(const Order& order) {
    if (!is_working_order(order)) return 0.0;
    const OrderLeg* leg = order.legs && !order.legs->empty() ? &order.legs->front() : nullptr;
    // A NaN or infinite number is treated as not reported, so that the next source is tried and
    // the sums in working_quantity stay finite.
    auto known = [](std::optional<double> value) {
        return value && std::isfinite(*value) ? value : std::nullopt;
    };
    std::optional<double> remaining = known(order.remainingQuantity);
    if (!remaining && leg) remaining = known(leg->remainingQuantity);
    if (remaining) return std::fabs(*remaining);
    std::optional<double> quantity = leg && known(leg->quantity) ? known(leg->quantity) : known(order.quantity);
    std::optional<double> filled = leg && known(leg->filledQuantity) ? known(leg->filledQuantity) : known(order.filledQuantity);
    // With no usable quantity at all the order counts as zero, so it reserves nothing.
    if (!quantity) return 0.0;
    return std::max(0.0, std::fabs(*quantity) - std::fabs(filled.value_or(0.0)));
}

// Adds up what is still open on one side of a symbol. close_request passes the closing side, so
// orders that would add to the position are left out.
double working_quantity(const std::vector<Order>& orders, const std::string& symbol, const std::string& side) {
    double total = 0.0;
    for (const auto& order : orders) {
        if (!same_symbol(order.instrument, symbol) || ascii_upper(order.side.value_or("")) != ascii_upper(side)) continue;
        total += open_quantity(order);
    }
    return total;
}

// ---- Prices ----

int tick_decimals(double tick) {
    // An unusable tick gives two decimals. The negated comparison also catches NaN, which fails
    // every ordering test.
    if (!(tick > 0) || !std::isfinite(tick)) return 2;
    // The tick is printed with ten decimals and its trailing zeros are dropped: 0.05 becomes
    // "0.05" and gives 2, while 1 becomes "1." and gives 0. Digits past the tenth decimal are
    // lost.
    std::string text = fmt::format("{:.10f}", tick);
    while (!text.empty() && text.back() == '0') text.pop_back();
    const auto dot = text.find('.');
    if (dot == std::string::npos) return 0;
    return static_cast<int>(text.size() - dot - 1);
}

// Picks the rounding that never makes a price worse than asked: a buy limit goes down and a sell
// limit up, so neither trades beyond the given price. Stops go the other way, so a buy stop
// triggers no lower and a sell stop no higher than asked. The side must be "BUY" in capitals;
// anything else is handled as a sell.
TickRounding favourable_rounding(std::string_view side, PriceKind kind) {
    const bool buy = side == "BUY";
    if (kind == PriceKind::Limit) return buy ? TickRounding::Down : TickRounding::Up;
    return buy ? TickRounding::Up : TickRounding::Down;
}

// Moves a price onto the tick grid. At a tick of 0.01, 187.256 is 25.6 ticks past 187, so rounding
// down gives "187.25" and rounding up "187.26". A price that is not a positive finite number is an
// error, while an unusable tick is replaced by the default.
Result<TickPrice> round_to_tick(double price, double tick, TickRounding rounding) {
    if (!(tick > 0) || !std::isfinite(tick)) tick = kDefaultTick;
    if (!(price > 0) || !std::isfinite(price))
        return fail(Error::config(fmt::format("price {} is not a positive number", plain_number(price))));
    const double exact = price / tick;
    // Written as a negation so that a quotient that is not a number is refused along with one that
    // is too large or infinite.
    if (!(exact <= kMaxTicks)) return fail(Error::config(fmt::format("price {} is too large", plain_number(price))));
    double ticks = std::round(exact);
    // Division leaves noise such as 18724.999999999996 for an exact multiple, and floor would then
    // lose a whole tick. Within the slack the nearest count stands; outside it the requested
    // direction applies, and any other rounding mode keeps the nearest.
    if (std::fabs(exact - ticks) > kTickSlack * std::max(1.0, ticks)) {
        if (rounding == TickRounding::Down) ticks = std::floor(exact);
        if (rounding == TickRounding::Up) ticks = std::ceil(exact);
    }
    if (ticks > kMaxTicks) return fail(Error::config(fmt::format("price {} is too large", plain_number(price))));
    // A price under one tick, such as 0.004 at 0.01, would round down to nothing and must not
    // leave as a price of zero. Rounded up it becomes 0.01 and passes.
    if (ticks < 1)
        return fail(Error::config(
            fmt::format("price {} rounds to zero at the tick {}", plain_number(price), plain_number(tick))));
    const int decimals = tick_decimals(tick);
    TickPrice rounded;
    rounded.text = fmt::format("{:.{}f}", ticks * tick, decimals);
    double value = 0.0;
    // The value is read back from the text, so the number and the printed price are the same even
    // where the multiplication left noise.
    std::from_chars(rounded.text.data(), rounded.text.data() + rounded.text.size(), value);
    rounded.value = value;
    return rounded;
}

namespace {

// A count of units of 10^-decimals written with exactly that many decimals (18725, 2 -> "187.25").
std::string scaled_text(unsigned __int128 units, int decimals) {
    std::string digits;
    // The loop runs at least once, so zero still yields a digit.
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(units % 10)));
        units /= 10;
    } while (units > 0);
    if (decimals == 0) return digits;
    // Small counts need leading zeros to leave a digit before the point: 5 with 2 decimals becomes
    // "005" and then "0.05".
    if (digits.size() <= static_cast<std::size_t>(decimals))
        digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(decimals), ".");
    return digits;
}

TickPrice tick_price(std::string text) {
    TickPrice price;
    std::from_chars(text.data(), text.data() + text.size(), price.value);
    price.text = std::move(text);
    return price;
}

}  // namespace

// Checks a price typed by hand and, unlike round_to_tick, refuses one that is off the tick and
// names the neighbouring prices. It works on the digits as integers, so no binary rounding can
// turn a wrong price into a right one. Only digits and one point are allowed: a sign, an exponent,
// a second point or a lone "." is refused.
Result<TickPrice> typed_price_on_tick(std::string_view text, double tick) {
    if (!(tick > 0) || !std::isfinite(tick)) tick = kDefaultTick;
    const auto not_a_price = [&] {
        return fail(Error::config(fmt::format("price {} is not a positive number", text)));
    };
    const auto dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (whole.empty() && fraction.empty()) return not_a_price();
    for (std::string_view part : {whole, fraction})
        for (char c : part)
            if (c < '0' || c > '9') return not_a_price();
    while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    // After the zeros are stripped, nothing is left of inputs such as "0" or "0.00", so a zero
    // price ends here.
    if (whole.empty() && fraction.empty()) return not_a_price();

    const int decimals = tick_decimals(tick);
    unsigned __int128 scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    // The tick becomes a whole number of its smallest decimal unit, and rounding removes the noise
    // of the multiplication: 0.05 with 2 decimals gives 5. Zero units are refused below because
    // they would be a divisor.
    const auto tick_units = static_cast<unsigned __int128>(std::llround(tick * static_cast<double>(scale)));
    // Whole parts beyond this many digits are past kMaxTicks at any tick.
    if (whole.size() > 20 || tick_units == 0)
        return fail(Error::config(fmt::format("price {} is too large", text)));
    // A multiple of the tick has at most the tick's decimals; more (after trailing zeros) is off
    // the tick, and the prices either side come from the digits the tick can show.
    const bool too_fine = fraction.size() > static_cast<std::size_t>(decimals);
    // With at most 20 whole digits and 10 decimals the count has no more than 30 digits, which
    // fits in 128 bits. Missing decimals are filled with zeros, so "187.5" at two decimals is
    // 18750 units.
    unsigned __int128 units = 0;
    for (char c : whole) units = units * 10 + static_cast<unsigned>(c - '0');
    for (int i = 0; i < decimals; ++i)
        units = units * 10 + (static_cast<std::size_t>(i) < fraction.size() ? static_cast<unsigned>(fraction[i] - '0') : 0u);
    if (static_cast<double>(units / tick_units) > kMaxTicks)
        return fail(Error::config(fmt::format("price {} is too large", text)));
    // The too_fine test is needed as well, because the extra digits are not in units: "187.253" at
    // 0.01 gives 18725, which would divide evenly.
    if (!too_fine && units % tick_units == 0) return tick_price(scaled_text(units, decimals));

    // At a tick of 0.05, "187.27" is 18727 units of which 5 make a tick, so the message offers
    // 187.25 and 187.30. When the lower neighbour is zero only the upper one is offered, since
    // zero is not a valid price.
    const unsigned __int128 below = units / tick_units * tick_units;
    const unsigned __int128 above = below + tick_units;
    const std::string tick_text = scaled_text(tick_units, decimals);
    if (below == 0)
        return fail(Error::config(
            fmt::format("{} is not a multiple of the tick {}: use {}", text, tick_text, scaled_text(above, decimals))));
    return fail(Error::config(fmt::format("{} is not a multiple of the tick {}: use {} or {}", text, tick_text,
                                          scaled_text(below, decimals), scaled_text(above, decimals))));
}

// Returns the reason a quantity cannot be ordered, or nothing. NaN needs its own test because it
// passes no comparison, and infinity is caught by the maximum before the whole-number test, which
// it would satisfy.
std::optional<std::string> quantity_problem(double quantity) {
    if (std::isnan(quantity) || quantity <= 0) return "a quantity must be a positive whole number";
    if (quantity > kMaxOrderQuantity)
        return fmt::format("more than the maximum of {} shares in one order", plain_number(kMaxOrderQuantity));
    if (quantity != std::trunc(quantity)) return "fractional shares are not supported: use a whole number";
    return std::nullopt;
}

std::string quantity_text(double quantity) { return plain_number(quantity); }

// Looks up the tick in the state already held. An instrument whose increment is missing, zero,
// negative or not finite is passed over, and the search goes on.
std::optional<double> state_tick(const AppState& state, const std::string& symbol) {
    for (const auto& instrument : state.instruments) {
        if (same_symbol(instrument.symbol, symbol) && instrument.priceIncrement && *instrument.priceIncrement > 0 &&
            std::isfinite(*instrument.priceIncrement))
            return *instrument.priceIncrement;
    }
    return std::nullopt;
}

// The state is tried first, so the broker handle is asked only when the state has no usable tick.
// If that fails too the default tick is used, so the result is always positive and finite as long
// as the default is.
double tick_for(BrokerHandle& handle, const AppState& state, const std::string& symbol) {
    if (auto known = state_tick(state, symbol)) return *known;
    auto info = handle.get_instrument_info(symbol);
    if (info && info->priceIncrement && *info->priceIncrement > 0 && std::isfinite(*info->priceIncrement))
        return *info->priceIncrement;
    return kDefaultTick;
}

// ---- Requests ----

OrderRequest place_request(std::string side, std::string symbol, double quantity, std::optional<TickPrice> limit,
                           std::optional<TickPrice> stop, std::string time_in_force) {
    OrderRequest request;
    request.action = OrderRequest::Action::Place;
    request.side = std::move(side);
    request.symbol = std::move(symbol);
    request.quantity = quantity;
    // The type follows from which prices are given: both make a STOP_LIMIT, one makes a
    // STOP_MARKET or LIMIT, and none makes a MARKET order. This must be read before the prices are
    // moved from below.
    request.order_type = limit && stop ? "STOP_LIMIT" : stop ? "STOP_MARKET" : limit ? "LIMIT" : "MARKET";
    request.limit_price = std::move(limit);
    request.stop_price = std::move(stop);
    request.time_in_force = std::move(time_in_force);
    return request;
}

// A cancel needs only the id. If the order is found in the state, a copy goes along for the
// description and the outcome; if not, the request is still made, without a symbol.
OrderRequest cancel_request(std::string order_id, const AppState& state) {
    OrderRequest request;
    request.action = OrderRequest::Action::Cancel;
    request.order_id = std::move(order_id);
    for (const auto& order : state.orders) {
        if (order_has_id(order, request.order_id)) {
            request.known_order = order;
            request.symbol = order.instrument.value_or("");
            break;
        }
    }
    return request;
}

Result<OrderRequest> close_request(const AppState& state, const std::string& broker, const std::string& symbol,
                                   std::optional<double> quantity, bool half) {
    return close_request(state, capabilities_of(broker), symbol, quantity, half);
}

// Builds the order that closes all or part of a position, never for more than is still free to
// close. Shares already covered by working orders on the closing side are subtracted first, since
// closing them again could turn the position round.
Result<OrderRequest> close_request(const AppState& state, const BrokerCapabilities& capabilities,
                                   const std::string& symbol, std::optional<double> quantity, bool half) {
    const Position* found = nullptr;
    // An exact symbol match is preferred over the looser same_symbol one, so a position that
    // merely counts as the same symbol is not taken while the named one is open. Positions with no
    // quantity or a zero one do not count as open.
    for (const auto& position : state.positions) {
        if (position.symbol == symbol && position.quantity && *position.quantity != 0) {
            found = &position;
            break;
        }
    }
    if (!found) {
        for (const auto& position : state.positions) {
            if (same_symbol(position.symbol, symbol) && position.quantity && *position.quantity != 0) {
                found = &position;
                break;
            }
        }
    }
    if (!found) return fail(Error::config(fmt::format("No open position in {}", symbol)));

    const double open = std::fabs(*found->quantity);
    const std::string side = *found->quantity > 0 ? "SELL" : "BUY";
    const std::string position_symbol = found->symbol.value_or(symbol);
    const double working = working_quantity(state.orders, position_symbol, side);
    const std::string note =
        working > 0 ? fmt::format("{} {}, {} already working to close", plain_number(open),
                                  *found->quantity > 0 ? "long" : "short", plain_number(working))
                    : std::string();
    // A long position of 100 with 30 already working to sell leaves 70. When the working orders
    // cover everything, the request is refused.
    const double left = open - working;
    if (left <= 0)
        return fail(Error::config(note + ": nothing left to close (cancel a working order first to close more)"));

    double amount = left;
    if (quantity) {
        if (*quantity > left) {
            if (working > 0)
                return fail(Error::config(
                    fmt::format("{}: cannot close {}, at most {}", note, plain_number(*quantity), plain_number(left))));
            return fail(Error::config(fmt::format("The position in {} is {} shares; cannot close {}", symbol,
                                                  plain_number(open), plain_number(*quantity))));
        }
        // An explicit quantity wins over half. Only the upper bound is checked here; zero,
        // negative or fractional amounts are refused by quantity_problem before sending.
        amount = *quantity;
    } else if (half) {
        // Half is rounded down to whole shares but is at least one: 7 left gives 3, and 1 left
        // gives 1. The outer minimum keeps it from exceeding what is left.
        amount = std::min(left, std::max(1.0, std::floor(left / 2)));
    }

    OrderRequest request;
    request.action = OrderRequest::Action::Close;
    request.symbol = position_symbol;
    request.side = side;
    // A part asked for (--qty, --half) says what is left besides, so that its quantity does not read
    // as the rest.
    request.close_note = note.empty() || (!quantity && !half) ? note : fmt::format("{}, {} left", note, plain_number(left));
    request.quantity = amount;
    request.order_type = "MARKET";
    request.time_in_force = "DAY";
    const std::string code = found->positionKey && found->positionKey->positionCode ? *found->positionKey->positionCode : "";
    // This mark turns into the closing flag of the typed order in to_command and also goes into
    // the journal form.
    if (capabilities.closing_position_effect) request.position_effect = "CLOSING";
    if (capabilities.whole_position_close) {
        // The platform's close takes the whole position as it is when it arrives: only for a whole
        // close with nothing working, never for a quantity that was asked for.
        if (!quantity && !half && working == 0 && !code.empty()) {
            // From here on the request is identified by its position code: to_command builds a
            // ClosePosition without a quantity, and the submission also watches the position list
            // for the result.
            request.platform_close = true;
            request.position_code = code;
        }
    }
    return request;
}

// Prices appear as their tick text, so the user sees the digits that were checked. A STOP_LIMIT
// shows both, for example "STOP_LIMIT 187.25 stop 187.00".
std::string order_type_text(const OrderRequest& request) {
    std::string text = request.order_type;
    if (request.limit_price && (request.order_type == "LIMIT" || request.order_type == "STOP_LIMIT"))
        text += " " + request.limit_price->text;
    if (request.stop_price && (request.order_type == "STOP_MARKET" || request.order_type == "STOP_LIMIT"))
        text += " stop " + request.stop_price->text;
    return text;
}

// Gives one line describing the request. A cancel describes the order it targets, with "?" for
// details the broker did not report, and is empty when that order is not known.
std::string describe_request(const OrderRequest& request) {
    if (request.action == OrderRequest::Action::Cancel) {
        if (!request.known_order) return "";
        const Order& order = *request.known_order;
        std::string text = fmt::format("{} {} {} {}", order.side.value_or("?"),
                                       order.quantity ? plain_number(*order.quantity) : "?",
                                       order.instrument.value_or("?"), order.type.value_or("?"));
        if (order.limitPrice) text += " " + plain_number(*order.limitPrice);
        if (order.tif) text += " " + *order.tif;
        return text;
    }
    return fmt::format("{} {} {} {} {}", request.side, plain_number(request.quantity), request.symbol,
                       order_type_text(request), request.time_in_force);
}

// This form is what the journal stores for both the intent and the outcome. A cancel carries only
// its id and, where known, its symbol.
nlohmann::json request_json(const OrderRequest& request) {
    nlohmann::json json = nlohmann::json::object();
    switch (request.action) {
        case OrderRequest::Action::Place: json["action"] = "place"; break;
        case OrderRequest::Action::Cancel: json["action"] = "cancel"; break;
        case OrderRequest::Action::Close: json["action"] = "close"; break;
    }
    if (request.action == OrderRequest::Action::Cancel) {
        json["orderId"] = request.order_id;
        if (!request.symbol.empty()) json["symbol"] = request.symbol;
        return json;
    }
    json["symbol"] = request.symbol;
    json["side"] = request.side;
    // A whole quantity as an integer, as the request writes it ("100", not "100.0").
    if (!quantity_problem(request.quantity))
        json["quantity"] = static_cast<std::int64_t>(request.quantity);
    else
        json["quantity"] = request.quantity;
    json["type"] = request.order_type;
    if (request.limit_price) json["limitPrice"] = request.limit_price->value;
    if (request.stop_price) json["stopPrice"] = request.stop_price->value;
    json["timeInForce"] = request.time_in_force;
    if (request.position_effect) json["positionEffect"] = *request.position_effect;
    if (request.platform_close) json["positionCode"] = request.position_code;
    if (!request.risk.is_null()) json["risk"] = request.risk;
    return json;
}

// Turns the textual request into the typed command. The account id is used only by a cancel, so
// preview_request can leave it out. An unknown side, type or time in force is an error rather than
// a default, since a guess here would change what is traded.
Result<OrderCommand> to_command(const OrderRequest& request, std::string account_id) {
    if (request.action == OrderRequest::Action::Cancel) return CancelOrder{std::move(account_id), request.order_id};
    if (request.action == OrderRequest::Action::Close && request.platform_close)
        return ClosePosition{request.position_code, request.symbol, ""};
    const auto side = parse_side(request.side);
    if (!side) return fail(Error::config(fmt::format("unknown side: {}", request.side)));
    const auto type = parse_order_type(request.order_type);
    if (!type) return fail(Error::config(fmt::format("unknown order type: {}", request.order_type)));
    const auto time_in_force = parse_time_in_force(request.time_in_force);
    if (!time_in_force) return fail(Error::config(fmt::format("unknown time in force: {}", request.time_in_force)));
    // The last field is the client request id, left empty here and filled in by OrderSubmission
    // when the broker uses one.
    return PlaceOrder{request.symbol,      *side,          request.quantity,
                      *type,               request.limit_price,
                      request.stop_price,  *time_in_force, request.position_effect == "CLOSING",
                      ""};
}

// Returns an error if this broker cannot take the request. For a cancel only the id format is
// checked, and only where the broker has a check for it.
std::optional<Error> unsupported_by_broker(const BrokerCapabilities& capabilities, const OrderRequest& request) {
    if (request.action == OrderRequest::Action::Cancel) {
        if (capabilities.order_id_valid && !capabilities.order_id_valid(request.order_id))
            return Error::config(fmt::format("Invalid order ID: {}", request.order_id));
        return std::nullopt;
    }
    // A platform close is not sent as an order, so its order type does not matter.
    if (request.platform_close) return std::nullopt;
    const auto type = parse_order_type(request.order_type);
    if (!type || !capabilities.takes(*type))
        return Error::config(fmt::format("Unsupported order type: {}", request.order_type));
    return std::nullopt;
}

std::optional<Error> unsupported_by_broker(const std::string& broker, const OrderRequest& request) {
    return unsupported_by_broker(capabilities_of(broker), request);
}

// Runs the same conversion as a real send but hands the command to the broker's preview, which is
// how build_problem finds out whether it can be built.
Result<std::string> preview_request(BrokerHandle& handle, const OrderRequest& request) {
    auto command = to_command(request);
    if (!command) return fail(command.error());
    return handle.preview(*command);
}

// Orders statuses by progress: 0 for pending, 1 for working and 2 for final. A word that is
// neither pending nor final, including an unknown one, ranks as working.
int order_status_rank(std::string_view status) {
    if (classify_order_status(status) == OrderStatusClass::Pending) return 0;
    return is_final_status(status) ? 2 : 1;
}

// The order's own figure comes before that of its first leg, and the sign is dropped. An empty
// result means that no fill was reported, which differs from a reported fill of zero.
std::optional<double> filled_quantity_of(const Order& order) {
    if (order.filledQuantity && std::isfinite(*order.filledQuantity)) return std::fabs(*order.filledQuantity);
    if (order.legs && !order.legs->empty()) {
        const auto& leg = order.legs->front();
        if (leg.filledQuantity && std::isfinite(*leg.filledQuantity)) return std::fabs(*leg.filledQuantity);
    }
    return std::nullopt;
}

// A zero or negative average is treated as not reported, so an unfilled order does not show a
// price of 0, and the first leg is tried next.
std::optional<double> average_price_of(const Order& order) {
    if (order.averagePrice && std::isfinite(*order.averagePrice) && *order.averagePrice > 0) return order.averagePrice;
    if (order.legs && !order.legs->empty()) {
        const auto& leg = order.legs->front();
        if (leg.averagePrice && std::isfinite(*leg.averagePrice) && *leg.averagePrice > 0) return leg.averagePrice;
    }
    return std::nullopt;
}

std::string_view to_string(OrderOutcome::Kind kind) {
    switch (kind) {
        case OrderOutcome::Kind::Accepted: return "accepted";
        case OrderOutcome::Kind::Rejected: return "rejected";
        case OrderOutcome::Kind::Unknown: return "unknown";
    }
    // Reached only by a value outside the enumeration; the journal line then still gets a valid
    // word.
    return "unknown";
}

}  // namespace quorvane::core
