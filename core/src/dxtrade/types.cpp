#include "dxtrade/types.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>

#include "dxtrade/types_readers.hpp"

namespace quorvane::core::dxtrade {

// ---- Value helpers ----

std::string value_to_string(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "";
        case Json::value_t::string: return value.get_ref<const std::string&>();
        default: return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

namespace {

// Decimal floating-point text as the platform writes it: optional sign, digits with an optional
// fraction and exponent, or inf/infinity/nan in any case. No white space.
std::optional<double> parse_decimal(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') return std::nullopt;
    }
    if (digits.empty()) return std::nullopt;
    double value = 0.0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (end != digits.data() + digits.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as an infinity and underflow as zero, keeping the sign.
        std::string copy(digits);
        return std::strtod(copy.c_str(), nullptr);
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

}  // namespace

JsonResult<std::optional<double>> deserialize_nan_as_none(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return std::optional<double>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: {
            double number = value.get<double>();
            if (std::isnan(number)) return std::optional<double>();
            return std::optional<double>(number);
        }
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            if (text == "NaN" || text == "nan") return std::optional<double>();
            auto number = parse_decimal(text);
            if (!number) return std::unexpected(std::string("invalid float literal"));
            if (std::isnan(*number)) return std::optional<double>();
            return std::optional<double>(*number);
        }
        default:
            return std::unexpected(
                fmt::format("invalid type: {}, expected f64 or a numeric string", value.type_name()));
    }
}

// ---- Envelope reading ----

namespace {

// Builds the JSON value of one envelope text the way the plain parser does, and in the same pass
// finds keys that occur twice in one object: in the envelope object itself that fails the read; in
// the body it marks the body unreadable. Nesting is bounded so that later copies, dumps and
// destruction of the value stay shallow.
class EnvelopeSax {
public:
    explicit EnvelopeSax(Json& root) : root_(root) {}

    bool null() { return value(nullptr) != nullptr; }
    bool boolean(bool v) { return value(v) != nullptr; }
    bool number_integer(Json::number_integer_t v) { return value(v) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t v) { return value(v) != nullptr; }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return value(v) != nullptr; }
    bool string(Json::string_t& v) { return value(std::move(v)) != nullptr; }
    bool binary(Json::binary_t&) { return fault("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    bool key(Json::string_t& key) {
        auto& object = stack_.back()->get_ref<Json::object_t&>();
        const bool envelope_level = stack_.size() == 1;
        if (envelope_level) top_key_ = key;
        auto [it, inserted] = object.try_emplace(std::move(key), nullptr);
        if (!inserted) {
            if (envelope_level) return fault(fmt::format("duplicate field `{}`", it->first));
            if (top_key_ == "body" && !body_fault_) body_fault_ = fmt::format("duplicate field `{}`", it->first);
            it->second = nullptr;  // the last of the repeated values is kept
        }
        slot_ = &it->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return fault(e.what());
    }

    const std::string& error() const { return error_; }
    std::optional<std::string>& body_fault() { return body_fault_; }

private:
    template <typename V>
    Json* value(V&& v) {
        if (stack_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            auto& array = top.get_ref<Json::array_t&>();
            array.emplace_back(std::forward<V>(v));
            return &array.back();
        }
        *slot_ = Json(std::forward<V>(v));
        return slot_;
    }

    bool open(Json::value_t type) {
        if (stack_.size() >= kMaxJsonDepth) return fault("recursion limit exceeded");
        stack_.push_back(value(type));
        return true;
    }

    bool fault(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    Json& root_;
    std::vector<Json*> stack_;
    Json* slot_ = nullptr;
    std::string top_key_;
    std::optional<std::string> body_fault_;
    std::string error_;
};

}  // namespace

JsonResult<WsEnvelope> parse_envelope(std::string_view text) {
    try {
        Json root;
        EnvelopeSax sax(root);
        if (!Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true)) {
            return std::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
        }
        if (!root.is_object()) {
            return std::unexpected(fmt::format("invalid type: {}, expected struct WsEnvelope", root.type_name()));
        }
        auto& object = root.get_ref<Json::object_t&>();
        auto type = object.find("type");
        if (type == object.end()) return std::unexpected(std::string("missing field `type`"));
        if (!type->second.is_string()) {
            return std::unexpected(
                fmt::format("invalid type: {}, expected a string for `type`", type->second.type_name()));
        }
        WsEnvelope envelope;
        envelope.type = std::move(type->second.get_ref<std::string&>());
        if (auto it = object.find("accountId"); it != object.end()) envelope.accountId = std::move(it->second);
        if (auto it = object.find("body"); it != object.end()) envelope.body = std::move(it->second);
        envelope.body_fault = std::move(sax.body_fault());
        return envelope;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// ---- Typing ----

DxTradeMessage WsEnvelope::into_message() && {
    using Reader = JsonResult<DxTradeMessage> (*)(const Json& body, const std::string& account_id);
    static constexpr std::pair<std::string_view, Reader> kReaders[] = {
        {"ACCOUNTS", &read_accounts},
        {"ACCOUNT_SWITCHED", &read_account_switched},
        {"ACCOUNT_METRICS", &read_account_metrics},
        {"ORDERS", &read_orders},
        {"POSITIONS", &read_positions},
        {"QUOTE", &read_quotes},
        {"TRADE", &read_trades},
        {"SUMMARY", &read_summaries},
        {"SHORT_LOCATE_DESTINATIONS", &read_short_locate_destinations},
        {"SHORT_LOCATE_ORDER", &read_short_locate_orders},
        {"SHORT_LOCATE_UPDATE", &read_short_locate_update},
        {"SHORT_LOCATE_QUOTE", &read_short_locate_update},
        {"SHORT_LOCATE_STATUS", &read_short_locate_update},
        {"SHORT_LOCATE_REQUEST", &read_short_locate_update},
        {"INSTRUMENTS", &read_instruments},
        {"CMEG_DEFAULT_BROKERAGE_ROUTING", &read_default_routes},
        {"USER_SETTINGS", &read_user_settings},
        {"LADDER", &read_ladders},
        {"TIME_AND_SALE", &read_time_and_sales},
        {"MESSAGE", &read_order_rejections},
    };
    if (!body_fault) {
        for (const auto& [name, reader] : kReaders) {
            if (name != type) continue;
            const std::string account_id = value_to_string(accountId);
            try {
                if (auto message = reader(body, account_id)) return std::move(*message);
            } catch (const std::exception&) {
                // A reader that meets something it cannot handle rejects the body like any other fault.
            }
            break;
        }
    }
    return UnhandledMsg{std::move(type), std::move(body)};
}

// ---- Conversion ----

Account DxTradeAccount::into_normalized() && {
    return Account{value_to_string(id), std::move(accountCode), paperMoney, std::move(cashType),
                   std::move(tradeAssetTypes), std::move(currency)};
}

namespace {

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
        for (auto& request : m.requests) out.emplace_back(events::ShortLocateUpdate{std::move(request)});
    }
    void operator()(DefaultRoutesMsg& m) { out.emplace_back(events::DefaultRoutes{std::move(m.routes)}); }
    void operator()(UserSettingsMsg& m) { out.emplace_back(events::UserSettings{std::move(m.settings)}); }
    void operator()(LadderMsg& m) {
        for (auto& book : m.books) {
            if (book.orderBookSymbol.modelFilter != "ORDER") continue;
            out.emplace_back(events::Depth{std::move(book.orderBookSymbol.symbol), depth_levels(std::move(book.bids)),
                                           depth_levels(std::move(book.asks))});
        }
    }
    void operator()(TimeAndSalesMsg& m) {
        for (auto& symbol : m.symbols) {
            for (auto& entry : symbol.list) {
                out.emplace_back(events::TimeAndSale{symbol.symbol, entry.exchangeCode.value_or(std::string()),
                                                     entry.time, entry.price, entry.size});
            }
        }
    }
    void operator()(OrderRejectionsMsg& m) {
        for (auto& rejection : m.rejections) {
            out.emplace_back(events::OrderRejected{std::move(rejection.code), std::move(rejection.symbol),
                                                   std::move(rejection.reason)});
        }
    }
    void operator()(UnhandledMsg&) {}
};

}  // namespace

std::vector<BrokerEvent> into_broker_events(DxTradeMessage message) {
    std::vector<BrokerEvent> out;
    std::visit(EventBuilder{out}, message);
    return out;
}

}  // namespace quorvane::core::dxtrade
