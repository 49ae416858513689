/*
 * Reads loosely typed JSON values and turns typed platform messages into the broker events the
 * rest of the program consumes. into_broker_events takes one message, and std::visit picks the
 * EventBuilder overload for its type, which appends zero or more events to a single output vector.
 * Strings and lists are mostly moved out of the message, so it is spent afterwards. The value
 * helpers serve the readers of optional numbers and the account conversion, where an id may arrive
 * as a number or a string. Nothing is shared between calls.
 */
#include "dxtrade/types.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>


namespace quorvane::core::dxtrade {

// ---- Value helpers ----

std::string value_to_string(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "";
        // Returned bare, because dump() would put quotes around it.
        case Json::value_t::string: return value.get_ref<const std::string&>();
        // The replace handler substitutes malformed UTF-8 inside arrays and objects; the default
        // handler would throw.
        default: return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

namespace {

// Decimal floating-point text as the platform writes it: optional sign, digits with an optional
// fraction and exponent, or inf/infinity/nan in any case. No white space.
std::optional<double> parse_decimal(std::string_view text) {
    std::string_view digits = text;
    // std::from_chars accepts a leading "-" but not "+", so the plus is removed by hand. Without
    // the check for a following minus, "+-5" would read as -5.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') return std::nullopt;
    }
    if (digits.empty()) return std::nullopt;
    double value = 0.0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be consumed, so "1.5x" fails. An out-of-range number such as "1e999"
    // still passes, because from_chars reports the end of the matched text for it too.
    if (end != digits.data() + digits.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as an infinity and underflow as zero, keeping the sign.
        std::string copy(digits);
        // strtod needs a terminated string, hence the copy. "-1e999" gives minus infinity and
        // "1e-999" gives zero or a value next to it.
        return std::strtod(copy.c_str(), nullptr);
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

}  // namespace

JsonResult<std::optional<double>> detail::read_decimal_text(std::string_view text) {
    if (text == "NaN" || text == "nan") return std::optional<double>();
    auto number = parse_decimal(text);
    if (!number) return std::unexpected(std::string("invalid float literal"));
    // Catches the spellings the first test misses, such as "NAN" or "-nan". Infinities are kept as
    // numbers.
    if (std::isnan(*number)) return std::optional<double>();
    return std::optional<double>(*number);
}

JsonResult<std::optional<double>> deserialize_nan_as_none(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return std::optional<double>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: {
            // Integers become doubles as well, so magnitudes above 2^53 may be rounded.
            double number = value.get<double>();
            if (std::isnan(number)) return std::optional<double>();
            return std::optional<double>(number);
        }
        case Json::value_t::string: return detail::read_decimal_text(value.get_ref<const std::string&>());
        default:
            return std::unexpected(
                fmt::format("invalid type: {}, expected f64 or a numeric string", value.type_name()));
    }
}

// ---- Conversion ----

Account DxTradeAccount::into_normalized() && {
    // value_to_string makes the id text uniform: the number 123 and the string "123" both give
    // "123", and null gives an empty id.
    return Account{value_to_string(id), std::move(accountCode), paperMoney, std::move(cashType),
                   std::move(tradeAssetTypes), std::move(currency)};
}

namespace {

// Keeps levels and their exchange entries in the order received; nothing is sorted or merged. The
// exchange codes are moved out, so the source levels must not be read again.
std::vector<events::DepthLevel> depth_levels(std::vector<LadderLevelWire>&& levels) {
    std::vector<events::DepthLevel> out;
    out.reserve(levels.size());
    for (auto& level : levels) {
        events::DepthLevel converted{level.price, level.size, {}};
        converted.exchange_sizes.reserve(level.marketMakerTOs.size());
        for (auto& exchange : level.marketMakerTOs) {
            converted.exchange_sizes.emplace_back(std::move(exchange.exchangeCode), exchange.size);
        }
        out.push_back(std::move(converted));
    }
    return out;
}

// The overloads take non-const references so that they can move from the message. Each appends to
// `out` and leaves earlier events alone. A new alternative in DxTradeMessage needs an overload
// here, or std::visit does not compile.
struct EventBuilder {
    std::vector<BrokerEvent>& out;

    void operator()(AccountsMsg& m) {
        events::Accounts event;
        event.accounts.reserve(m.accounts.size());
        for (auto& account : m.accounts) event.accounts.push_back(std::move(account).into_normalized());
        if (m.current) event.current = std::move(*m.current).into_normalized();
        out.emplace_back(std::move(event));
    }
    void operator()(AccountSwitchedMsg& m) { out.emplace_back(events::AccountSwitched{std::move(m.account_id)}); }
    void operator()(MetricsMsg& m) {
        out.emplace_back(events::MetricsUpdate{std::move(m.metrics), std::move(m.account_id)});
    }
    void operator()(OrdersMsg& m) { out.emplace_back(events::Orders{std::move(m.account_id), std::move(m.orders)}); }
    void operator()(PositionsMsg& m) {
        out.emplace_back(events::Positions{std::move(m.account_id), std::move(m.positions)});
    }
    void operator()(InstrumentsMsg& m) { out.emplace_back(events::Instruments{std::move(m.instruments)}); }
    void prices(std::vector<PriceQuote>& quotes) {
        out.reserve(out.size() + quotes.size());
        // One event per quote, so a message with three quotes gives three events and an empty one
        // gives none.
        for (auto& quote : quotes) out.emplace_back(events::PriceUpdate{std::move(quote)});
    }
    void operator()(QuotesMsg& m) { prices(m.quotes); }
    void operator()(TradesMsg& m) { prices(m.quotes); }
    void operator()(SummariesMsg& m) { prices(m.quotes); }
    void operator()(ShortLocateDestinationsMsg& m) {
        out.emplace_back(events::ShortLocateDestinations{std::move(m.codes)});
    }
    void operator()(ShortLocateUpdateMsg& m) { out.emplace_back(events::ShortLocateUpdate{std::move(m.request)}); }
    void operator()(ShortLocateOrdersMsg& m) {
        out.reserve(out.size() + m.requests.size());
        // Uses the same event type as a single update, so consumers need no separate case for a
        // list.
        for (auto& request : m.requests) out.emplace_back(events::ShortLocateUpdate{std::move(request)});
    }
    void operator()(DefaultRoutesMsg& m) { out.emplace_back(events::DefaultRoutes{std::move(m.routes)}); }
    void operator()(UserSettingsMsg& m) { out.emplace_back(events::UserSettings{std::move(m.settings)}); }
    void operator()(LadderMsg& m) {
        out.reserve(out.size() + m.books.size());
        for (auto& book : m.books) {
            // Books with another filter are skipped, so fewer events than reserved may result.
            if (book.orderBookSymbol.modelFilter != "ORDER") continue;
            out.emplace_back(events::Depth{std::move(book.orderBookSymbol.symbol), depth_levels(std::move(book.bids)),
                                           depth_levels(std::move(book.asks))});
        }
    }
    void operator()(TimeAndSalesMsg& m) {
        std::size_t count = out.size();
        // Adds up the entries of all symbols first, so the vector grows at most once: lists of 2
        // and 3 entries reserve room for 5 more events.
        for (const auto& symbol : m.symbols) count += symbol.list.size();
        out.reserve(count);
        for (auto& symbol : m.symbols) {
            for (auto& entry : symbol.list) {
                // The symbol is copied, not moved, because every entry in its list needs it. A
                // missing exchange code becomes an empty string, and the entry's `type` is not
                // carried over.
                out.emplace_back(events::TimeAndSale{symbol.symbol, entry.exchangeCode.value_or(std::string()),
                                                     entry.time, entry.price, entry.size});
            }
        }
    }
    void operator()(OrderRejectionsMsg& m) {
        out.reserve(out.size() + m.rejections.size());
        for (auto& rejection : m.rejections) {
            out.emplace_back(events::OrderRejected{std::move(rejection.code), std::move(rejection.symbol),
                                                   std::move(rejection.reason)});
        }
    }
    // Gives no event, so an unknown or unreadable message leaves the result empty.
    void operator()(UnhandledMsg&) {}
};

}  // namespace

std::vector<BrokerEvent> into_broker_events(DxTradeMessage message) {
    std::vector<BrokerEvent> out;
    // `message` is passed as an lvalue of this function's own parameter, which lets the overloads
    // bind to it and move its contents out.
    std::visit(EventBuilder{out}, message);
    return out;
}

}  // namespace quorvane::core::dxtrade
