/*
 * Turns the JSON body of a push message into a typed message, or into a text saying why the body
 * does not read. The public readers share one signature so that the table in into_message can pick
 * one by message type; on a failure that caller drops the text and passes the body on as
 * UnhandledMsg. Most bodies go through read_list, which calls an element reader, which pulls its
 * keys through a Fields object and must ask ok() before it returns a value. No state is kept
 * between calls, but messages without a creation time take the current clock, and kept order
 * rejections are logged.
 */
#include "legacy/legacy_reader.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <utility>

#include "quorvane/core/debug.hpp"

namespace quorvane::core::dxtrade::legacy {
namespace {

// The result converts to a JsonResult of whatever value type the calling function returns, so one
// helper serves all the readers.
std::unexpected<std::string> unreadable(std::string reason) { return std::unexpected(std::move(reason)); }

// ---- Strict typed reading of single JSON values ----

bool get(const Json& v, std::string& out) {
    // As in the other overloads, `out` is left untouched when the type does not match, so a
    // caller's default survives a failed read.
    if (!v.is_string()) return false;
    out = v.get_ref<const std::string&>();
    return true;
}
bool get(const Json& v, double& out) {
    // Integers count as numbers here, so 5 reads as 5.0. Integers beyond 2^53 may be rounded, as a
    // double cannot hold them all.
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
}
// Integers only: a number with a fraction, or one outside i64, does not read.
bool get(const Json& v, int64_t& out) {
    // The parser stores non-negative integers as unsigned, so they need their own range check:
    // 9223372036854775807 reads, while 9223372036854775808 would turn negative in the cast and is
    // refused.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        out = static_cast<int64_t>(u);
        return true;
    }
    // Only negative integers still pass here. A number written as 5.0 or 1e3 is stored as a float
    // and is refused although its value is whole.
    if (!v.is_number_integer()) return false;
    out = v.get<int64_t>();
    return true;
}
bool get(const Json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

template <typename T>
constexpr const char* expected_name() {
    // Gives the type name used in fault texts. The last branch stands for bool, the one other type
    // that get reads, so a further get overload needs its own branch here.
    if constexpr (std::is_same_v<T, std::string>) return "a string";
    else if constexpr (std::is_same_v<T, double>) return "f64";
    else if constexpr (std::is_same_v<T, int64_t>) return "i64";
    else return "a boolean";
}

// Reads the keys of one JSON object; the first fault wins and every later read is a no-op.
//  opt: missing or null -> left absent; another type -> fault.
//  req: missing, null or another type -> fault.
//  def: missing -> left at its default; null or another type -> fault.
class Fields {
public:
    // Only a pointer into `value` is kept, so the JSON must outlive this object. When the value is
    // not an object, object_ stays null and the error is set at once, which is what keeps find
    // from using the null pointer.
    Fields(const Json& value, const char* record) {
        if (value.is_object()) object_ = &value.get_ref<const Json::object_t&>();
        else error_ = fmt::format("invalid type: {}, expected struct {}", value.type_name(), record);
    }

    // An empty text means no fault, so a fault must carry a non-empty message to be noticed.
    bool ok() const { return error_.empty(); }
    std::unexpected<std::string> error() const { return unreadable(error_); }

    // The value of a key that is there, null included.
    const Json* find(std::string_view key) const {
        // Does two jobs: it stops reading after the first fault, and it guards object_, which is
        // null only when the constructor has already set an error. A null result can therefore
        // mean an earlier fault as well as a missing key.
        if (!ok()) return nullptr;
        auto it = object_->find(key);
        return it == object_->end() ? nullptr : &it->second;
    }
    // The value of a key that is there and not null.
    const Json* present(std::string_view key) const {
        const Json* v = find(key);
        return v && !v->is_null() ? v : nullptr;
    }

    template <typename T>
    void opt(std::string_view key, std::optional<T>& out) {
        // The value is read into a temporary first, so `out` becomes engaged only after a
        // successful read.
        if (const Json* v = present(key)) {
            T value{};
            if (get(*v, value)) out = std::move(value);
            else wrong_type(key, *v, expected_name<T>());
        }
    }
    template <typename T>
    void req(std::string_view key, T& out) {
        // After a fault find returns null for keys that are there too. Without this check they
        // would be reported as missing, and fault would build and drop a text for each.
        if (!ok()) return;
        const Json* v = find(key);
        if (!v) return missing(key);
        if (!get(*v, out)) wrong_type(key, *v, expected_name<T>());
    }
    template <typename T>
    void def(std::string_view key, T& out) {
        // A null value is present for find, so it reaches get and fails there; only a missing key
        // keeps the default that `out` came in with.
        if (const Json* v = find(key)) {
            if (!get(*v, out)) wrong_type(key, *v, expected_name<T>());
        }
    }

    void missing(std::string_view key) { fault(fmt::format("missing field `{}`", key)); }
    void wrong_type(std::string_view key, const Json& v, std::string_view expected) {
        fault(fmt::format("invalid type: {}, expected {} for `{}`", v.type_name(), expected, key));
    }
    void fault(std::string message) {
        // Later faults often follow from the first one, so the first text is kept and the rest are
        // dropped.
        if (error_.empty()) error_ = std::move(message);
    }

private:
    const Json::object_t* object_ = nullptr;
    std::string error_;
};

// Reads a JSON array element by element; one element that does not read fails the whole array.
template <typename T, typename ReadOne>
JsonResult<std::vector<T>> read_list(const Json& value, ReadOne read_one) {
    // Null is not a sequence either and fails here; callers that allow null must test for it
    // before calling.
    if (!value.is_array()) return unreadable(fmt::format("invalid type: {}, expected a sequence", value.type_name()));
    std::vector<T> out;
    out.reserve(value.size());
    for (const Json& element : value) {
        auto item = read_one(element);
        // Returning here discards the elements already read, so a caller gets the full list or
        // none of it.
        if (!item) return unreadable(std::move(item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

// Reads a list field that may be missing; `null_ok` says whether null also means the empty list.
template <typename T, typename ReadOne>
void list_field(Fields& f, std::string_view key, bool null_ok, std::vector<T>& out, ReadOne read_one) {
    // After an earlier fault find gives null, so the list is not read at all. With `null_ok`
    // false, a null goes on to read_list and ends as "invalid type: null, expected a sequence in
    // `marketMakerTOs`", for example.
    const Json* v = f.find(key);
    if (!v || (null_ok && v->is_null())) return;
    auto list = read_list<T>(*v, read_one);
    if (list) out = std::move(*list);
    else f.fault(fmt::format("{} in `{}`", list.error(), key));
}

// Gives the string overload of get the shape that read_list expects of an element reader.
JsonResult<std::string> read_text(const Json& v) {
    std::string out;
    if (!get(v, out)) return unreadable(fmt::format("invalid type: {}, expected a string", v.type_name()));
    return out;
}

JsonResult<std::map<std::string, std::string>> read_text_map(const Json& v) {
    // One value that is not a string fails the whole map, and the fault names its key.
    if (!v.is_object()) return unreadable(fmt::format("invalid type: {}, expected a map", v.type_name()));
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
        if (!value.is_string()) {
            return unreadable(fmt::format("invalid type: {}, expected a string for `{}`", value.type_name(), key));
        }
        // The source object is already in ascending key order, so each entry belongs at the end
        // and the hint avoids a search. In another order the result would be the same, only slower
        // to build.
        out.emplace_hint(out.end(), key, value.get_ref<const std::string&>());
    }
    return out;
}

// Stands in for a creation time that a short locate message lacks. Reading the same body twice can
// therefore give different createdAt values.
std::string now_iso() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return epoch_ms_to_iso(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// ---- Accounts ----

JsonResult<DxTradeAccount> read_account(const Json& value) {
    Fields f(value, "DxTradeAccount");
    DxTradeAccount account;
    // The id is copied as raw JSON, so a number, a string and even null are accepted; only a
    // missing key is a fault.
    if (const Json* id = f.find("id")) account.id = *id;
    else f.missing("id");
    f.opt("accountCode", account.accountCode);
    f.opt("paperMoney", account.paperMoney);
    f.opt("cashType", account.cashType);
    // Missing and null both leave the list absent, whereas an empty array gives a list that is
    // present and empty.
    if (const Json* types = f.present("tradeAssetTypes")) {
        auto list = read_list<std::string>(*types, read_text);
        if (list) account.tradeAssetTypes = std::move(*list);
        else f.fault(list.error());
    }
    f.opt("currency", account.currency);
    if (!f.ok()) return f.error();
    return account;
}

// ---- Orders ----

void complete_order(Order& order, const std::string& account_id) {
    // Fills only fields the order left absent, so values sent by the server win. An empty account
    // id means the envelope named no account, and then the field stays absent.
    if (!order.account && !account_id.empty()) order.account = account_id;
    if (!order.instrument && order.instruments && order.instruments->is_object() && !order.instruments->empty()) {
        // Object keys are kept in ascending byte order, so the first one is the smallest.
        order.instrument = order.instruments->items().begin().key();
    }
    // The sign of the quantity gives the side: -100 becomes SELL, 100 becomes BUY, and 0 also
    // becomes BUY.
    if (!order.side && order.quantity) order.side = *order.quantity < 0 ? "SELL" : "BUY";
    if (!order.tif) order.tif = order.timeInForce;
    if (!order.issueTime && order.createdTime) order.issueTime = epoch_ms_to_iso(*order.createdTime);
    // The last fill time is preferred, and the modification time is used only when there was no
    // fill. With neither, transactionTime stays absent.
    if (!order.transactionTime && (order.lastFillTime || order.modifiedTime)) {
        order.transactionTime = epoch_ms_to_iso(order.lastFillTime ? *order.lastFillTime : *order.modifiedTime);
    }
}

// ---- Market data ----

JsonResult<LadderExchangeWire> read_ladder_exchange(const Json& value) {
    Fields f(value, "LadderExchangeWire");
    LadderExchangeWire exchange;
    f.req("exchangeCode", exchange.exchangeCode);
    // A missing size is tolerated but a null one is a fault, and that fault travels up through
    // level and book until the whole ladder message fails.
    f.def("size", exchange.size);
    if (!f.ok()) return f.error();
    return exchange;
}

JsonResult<LadderLevelWire> read_ladder_level(const Json& value) {
    Fields f(value, "LadderLevelWire");
    LadderLevelWire level;
    f.req("price", level.price);
    f.req("size", level.size);
    // A missing list leaves the level without exchanges, but null is refused here, unlike for the
    // `bids` and `asks` of the book.
    list_field(f, "marketMakerTOs", false, level.marketMakerTOs, read_ladder_exchange);
    if (!f.ok()) return f.error();
    return level;
}

JsonResult<LadderBookWire> read_ladder_book(const Json& value) {
    Fields f(value, "LadderBookWire");
    LadderBookWire book;
    if (const Json* symbol = f.find("orderBookSymbol")) {
        // The nested object gets its own Fields, whose fault is then copied into the outer one
        // with the key added. If the symbol is not an object, the constructor sets that fault and
        // both reads below do nothing.
        Fields s(*symbol, "LadderSymbolWire");
        s.req("symbol", book.orderBookSymbol.symbol);
        s.req("modelFilter", book.orderBookSymbol.modelFilter);
        if (!s.ok()) f.fault(fmt::format("{} in `orderBookSymbol`", s.error().error()));
    } else {
        // Also reached when the book itself is not an object, since find then returns null; fault
        // keeps the earlier text in that case.
        f.missing("orderBookSymbol");
    }
    // Null means an empty side of the book, the same as a missing key.
    list_field(f, "bids", true, book.bids, read_ladder_level);
    list_field(f, "asks", true, book.asks, read_ladder_level);
    if (!f.ok()) return f.error();
    return book;
}

JsonResult<TimeAndSaleEntryWire> read_time_and_sale_entry(const Json& value) {
    Fields f(value, "TimeAndSaleEntryWire");
    TimeAndSaleEntryWire entry;
    // Time, price and size are required, so one entry lacking any of them fails the whole message;
    // exchange code and type may be missing or null.
    f.req("time", entry.time);
    f.opt("exchangeCode", entry.exchangeCode);
    f.req("price", entry.price);
    f.req("size", entry.size);
    f.opt("type", entry.type);
    if (!f.ok()) return f.error();
    return entry;
}

JsonResult<TimeAndSaleSymbolWire> read_time_and_sale_symbol(const Json& value) {
    Fields f(value, "TimeAndSaleSymbolWire");
    TimeAndSaleSymbolWire symbol;
    f.req("symbol", symbol.symbol);
    list_field(f, "list", false, symbol.list, read_time_and_sale_entry);
    if (!f.ok()) return f.error();
    return symbol;
}

// ---- Short locates ----

ShortLocateStatus status_of_order_state(const std::string& state) {
    // The comparison is exact and case-sensitive. Nothing here yields Declined; that status comes
    // only from status_of_update.
    if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
    if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
    if (state == "REJECTED") return ShortLocateStatus::Failed;
    if (state == "EXPIRED") return ShortLocateStatus::Expired;
    return ShortLocateStatus::Pending;  // "PRICE_INQUIRED", anything else, or empty
}

// Update messages use other words than order states, hence a second table. "REJECTED_BY_USER"
// counts as Declined, but plain "REJECTED" counts as Failed.
ShortLocateStatus status_of_update(const std::optional<std::string>& status) {
    if (!status) return ShortLocateStatus::Pending;
    const std::string& s = *status;
    if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
    if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
    if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
    if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
    if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
    return ShortLocateStatus::Pending;  // "PENDING", "SUBMITTED", "PROCESSING" and unknown words
}

JsonResult<ShortLocateRequest> read_short_locate_order(const Json& value) {
    Fields f(value, "ShortLocateOrderWire");
    // These start at zero because `def` leaves a missing key untouched, and the tests further down
    // treat zero as not given.
    int64_t orderId = 0, createdTime = 0, requestedQuantity = 0, offerQuantity = 0, filledQuantity = 0,
            expiresIn = 0;
    std::string accountId, accountCode, state, symbol, provider;
    double offerPrice = 0.0, fillPrice = 0.0, totalPrice = 0.0;
    std::optional<std::string> rejectReason;
    f.req("orderId", orderId);
    // Account id and code, filled quantity, fill price and reject reason are not carried into the
    // request. They are read for their types alone: a wrong type in one of them still fails the
    // order.
    f.def("accountId", accountId);
    f.def("accountCode", accountCode);
    f.def("createdTime", createdTime);
    f.def("state", state);
    f.def("symbol", symbol);
    f.def("requestedQuantity", requestedQuantity);
    f.def("offerQuantity", offerQuantity);
    f.def("filledQuantity", filledQuantity);
    f.def("offerPrice", offerPrice);
    f.def("fillPrice", fillPrice);
    f.def("totalPrice", totalPrice);
    f.def("provider", provider);
    f.def("expiresIn", expiresIn);
    f.opt("rejectReason", rejectReason);
    if (!f.ok()) return f.error();

    ShortLocateRequest request;
    request.id = std::to_string(orderId);
    request.symbol = std::move(symbol);
    request.destination = std::move(provider);
    // A creation time that is missing, zero or negative is replaced by the current time.
    request.createdAt = createdTime > 0 ? epoch_ms_to_iso(createdTime) : now_iso();
    // Without a positive offered quantity the request has no quote. With one, the total is copied
    // from the message and not computed, and an expiry of zero or less becomes an empty string.
    if (offerQuantity > 0) {
        request.quote = ShortLocateQuote{expiresIn > 0 ? epoch_ms_to_iso(expiresIn) : std::string(), offerQuantity,
                                         offerPrice, totalPrice};
    }
    request.requestedQuantity = requestedQuantity;
    request.status = status_of_order_state(state);
    return request;
}

}  // namespace

// ---- Account, portfolio and order messages ----

BodyResult read_accounts(const Json& body, const std::string&) {
    Fields f(body, "AccountsBody");
    AccountsMsg message;
    // Both parts may be missing or null, so the body {} reads as a message with no current account
    // and an empty list.
    if (const Json* current = f.present("currentAccount")) {
        auto account = read_account(*current);
        if (!account) return unreadable(std::move(account.error()));
        message.current = std::move(*account);
    }
    list_field(f, "availableAccounts", true, message.accounts, read_account);
    if (!f.ok()) return f.error();
    return message;
}

BodyResult read_account_switched(const Json& body, const std::string&) {
    AccountSwitchedMsg message;
    // This reader reports no fault: a body of another shape, or an accountId that is not a string,
    // gives a message whose account_id keeps its default.
    if (body.is_object()) {
        auto it = body.find("accountId");
        if (it != body.end() && it->is_string()) message.account_id = it->get<std::string>();
    }
    return message;
}

BodyResult read_account_metrics(const Json& body, const std::string& account_id) {
    Fields f(body, "AccountMetricsBody");
    if (!f.ok()) return f.error();
    // Missing and null metrics are refused alike, because a metrics message would have nothing to
    // carry.
    const Json* all = f.present("allMetrics");
    if (!all) return unreadable("no `allMetrics`");
    auto metrics = account_metrics_from_json(*all);
    if (!metrics) return unreadable(std::move(metrics.error()));
    return MetricsMsg{std::move(*metrics), account_id};
}

BodyResult read_orders(const Json& body, const std::string& account_id) {
    auto orders = read_list<Order>(body, order_from_json);
    if (!orders) return unreadable(std::move(orders.error()));
    // Runs only once the whole list has been read, with the account id from the envelope as the
    // fallback for orders that name none.
    for (auto& order : *orders) complete_order(order, account_id);
    return OrdersMsg{account_id, std::move(*orders)};
}

BodyResult read_positions(const Json& body, const std::string& account_id) {
    auto positions = read_list<Position>(body, position_from_json);
    if (!positions) return unreadable(std::move(positions.error()));
    return PositionsMsg{account_id, std::move(*positions)};
}

BodyResult read_instruments(const Json& body, const std::string&) {
    auto instruments = read_list<Instrument>(body, instrument_from_json);
    if (!instruments) return unreadable(std::move(instruments.error()));
    return InstrumentsMsg{std::move(*instruments)};
}

BodyResult read_user_settings(const Json& body, const std::string&) {
    Fields f(body, "UserSettingsBody");
    if (!f.ok()) return f.error();
    // find is used and not present, so a null value goes on to read_text_map and is refused there
    // as not being a map.
    const Json* settings = f.find("settings");
    if (!settings) return unreadable("missing field `settings`");
    auto map = read_text_map(*settings);
    if (!map) return unreadable(std::move(map.error()));
    return UserSettingsMsg{std::move(*map)};
}

BodyResult read_default_routes(const Json& body, const std::string&) {
    Fields f(body, "DefaultRoutesBody");
    if (!f.ok()) return f.error();
    const Json* routes = f.find("defaultRoutes");
    if (!routes) return unreadable("missing field `defaultRoutes`");
    if (!routes->is_object()) return unreadable(fmt::format("invalid type: {}, expected a map", routes->type_name()));
    DefaultRoutesMsg message;
    // The routes are a map of maps: an outer key names a group, whose value maps text to text. One
    // bad inner map fails the message, and the fault names its group.
    for (const auto& [group, inner] : routes->get_ref<const Json::object_t&>()) {
        auto map = read_text_map(inner);
        if (!map) return unreadable(fmt::format("{} in `{}`", map.error(), group));
        message.routes.emplace_hint(message.routes.end(), group, std::move(*map));
    }
    return message;
}

BodyResult read_order_rejections(const Json& body, const std::string&) {
    if (!body.is_array()) return unreadable("not an array");
    // The string under `key` when `object` is an object holding one there.
    auto string_at = [](const Json& object, std::string_view key) -> const std::string* {
        // The pointer returned here points into the body and is valid only as long as the body is.
        if (!object.is_object()) return nullptr;
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    auto text_at = [&](const Json& object, std::string_view key) -> std::string {
        const std::string* text = string_at(object, key);
        return text ? *text : std::string();
    };
    OrderRejectionsMsg message;
    for (const Json& element : body) {
        // Elements that are not rejections, or not even objects, are skipped and not treated as
        // faults, since one array may mix several kinds of entry.
        if (text_at(element, "messageCategory") != "TRADE_LOG") continue;
        // The element must be an object by now, because text_at gives "TRADE_LOG" for nothing
        // else. The parameters may still be of any type; text_at then returns an empty string and
        // the next test skips the element.
        auto parameters = element.find("parameters");
        if (parameters == element.end()) continue;
        if (text_at(*parameters, "orderStatus") != "REJECTED") continue;
        OrderRejection rejection;
        rejection.reason = text_at(*parameters, "rejectReason");
        rejection.symbol = text_at(*parameters, "symbol");
        const std::string* key = string_at(*parameters, "orderKey");
        // Any string under `orderKey` wins, even an empty one; `orderCode` is used only when there
        // is no such string.
        rejection.code = key ? *key : text_at(*parameters, "orderCode");
        // Tested before the log line is written, so the logged rejections and the returned ones
        // stay the same.
        if (rejection.reason.empty()) continue;
        log_plain(fmt::format("[ws] ORDER REJECTED: symbol={} reason={}", rejection.symbol, rejection.reason));
        message.rejections.push_back(std::move(rejection));
    }
    // Reporting a failure here makes into_message hand on the body as UnhandledMsg, so messages of
    // this type without a rejection are not lost.
    if (message.rejections.empty()) return unreadable("no rejected order");
    return message;
}

// ---- Market data ----

BodyResult read_quotes(const Json& body, const std::string&) {
    if (!body.is_array()) return unreadable("not an array");
    QuotesMsg message;
    for (const Json& element : body) {
        Fields f(element, "QuoteWire");
        std::optional<std::string> symbol;
        PriceQuote quote;
        f.opt("symbol", symbol);
        f.opt("bid", quote.bid);
        f.opt("ask", quote.ask);
        // The mark price is stored as the quote's last price; a trade message fills the same field
        // from `last`.
        f.opt("markPrice", quote.last);
        f.opt("date", quote.time);
        // The fault test comes before the symbol test: an element without a symbol is merely
        // skipped, but a field of the wrong type fails the whole body even in such an element.
        if (!f.ok()) return f.error();
        if (!symbol) continue;
        quote.symbol = std::move(*symbol);
        message.quotes.push_back(std::move(quote));
    }
    return message;
}

BodyResult read_trades(const Json& body, const std::string&) {
    if (!body.is_array()) return unreadable("not an array");
    TradesMsg message;
    for (const Json& element : body) {
        Fields f(element, "TradeWire");
        std::optional<std::string> symbol;
        // Quantity and direction are read only to check their types and do not reach the quote.
        std::optional<int64_t> quantity, lastDirection;
        PriceQuote quote;
        f.opt("symbol", symbol);
        f.opt("last", quote.last);
        f.opt("volume", quote.volume);
        f.opt("quantity", quantity);
        f.opt("time", quote.time);
        f.opt("lastDirection", lastDirection);
        if (!f.ok()) return f.error();
        if (!symbol) continue;
        quote.symbol = std::move(*symbol);
        message.quotes.push_back(std::move(quote));
    }
    return message;
}

BodyResult read_summaries(const Json& body, const std::string&) {
    if (!body.is_array()) return unreadable("not an array");
    // The values are checked and then dropped. The message returned is empty, so a reader of it
    // learns only that a well-formed summary arrived.
    for (const Json& element : body) {
        Fields f(element, "SummaryWire");
        std::optional<std::string> symbol;
        std::optional<int64_t> openInterest, quantity;
        f.opt("symbol", symbol);
        for (std::string_view key : {"dayHigh", "dayLow", "dayOpen", "dayClosePrice", "prevDayClose"}) {
            // find lets null through, so deserialize_nan_as_none decides about null as about other
            // values. After a fault find returns null and the remaining keys are passed over.
            if (const Json* v = f.find(key)) {
                auto price = deserialize_nan_as_none(*v);
                if (!price) f.fault(fmt::format("{} for `{}`", price.error(), key));
            }
        }
        f.opt("openInterest", openInterest);
        f.opt("quantity", quantity);
        if (!f.ok()) return f.error();
    }
    return SummariesMsg{};
}

BodyResult read_ladders(const Json& body, const std::string&) {
    auto books = read_list<LadderBookWire>(body, read_ladder_book);
    if (!books) return unreadable(std::move(books.error()));
    return LadderMsg{std::move(*books)};
}

BodyResult read_time_and_sales(const Json& body, const std::string&) {
    auto symbols = read_list<TimeAndSaleSymbolWire>(body, read_time_and_sale_symbol);
    if (!symbols) return unreadable(std::move(symbols.error()));
    return TimeAndSalesMsg{std::move(*symbols)};
}

// ---- Short locates ----

BodyResult read_short_locate_destinations(const Json& body, const std::string&) {
    Fields f(body, "ShortLocateDestinationsBody");
    ShortLocateDestinationsMsg message;
    // A missing or null list reads as no destinations, but one code that is not a string fails the
    // message.
    list_field(f, "destinationCodes", true, message.codes, read_text);
    if (!f.ok()) return f.error();
    return message;
}

BodyResult read_short_locate_orders(const Json& body, const std::string&) {
    auto requests = read_list<ShortLocateRequest>(body, read_short_locate_order);
    if (!requests) return unreadable(std::move(requests.error()));
    return ShortLocateOrdersMsg{std::move(*requests)};
}

BodyResult read_short_locate_update(const Json& body, const std::string&) {
    // Four message types share this reader and the type is not passed in, so the status comes from
    // the body's `status` field alone.
    Fields f(body, "ShortLocateUpdateBody");
    std::optional<std::string> id, requestId, symbol, destination, status, expiresAt, message;
    std::optional<int64_t> requestedQuantity, quantity, availableQuantity, expirationTime, createdTime;
    std::optional<double> rate, ratePerShare, totalCost;
    f.opt("id", id);
    f.opt("requestId", requestId);
    f.opt("symbol", symbol);
    f.opt("requestedQuantity", requestedQuantity);
    f.opt("quantity", quantity);
    f.opt("destination", destination);
    f.opt("status", status);
    f.opt("availableQuantity", availableQuantity);
    f.opt("rate", rate);
    f.opt("ratePerShare", ratePerShare);
    f.opt("totalCost", totalCost);
    f.opt("expiresAt", expiresAt);
    f.opt("expirationTime", expirationTime);
    f.opt("createdTime", createdTime);
    f.opt("message", message);
    if (!f.ok()) return f.error();
    // At least one id is needed, and the line that sets request.id relies on it: it dereferences
    // `requestId` whenever `id` is absent.
    if (!id && !requestId) return unreadable("no `id` or `requestId`");

    ShortLocateRequest request;
    request.id = id ? std::move(*id) : std::move(*requestId);
    request.symbol = symbol.value_or(std::string());
    request.destination = destination.value_or(std::string());
    // Presence decides, not the value: a requestedQuantity of 0 beside a quantity of 300 gives 0.
    request.requestedQuantity = requestedQuantity ? *requestedQuantity : quantity.value_or(0);
    request.status = status_of_update(status);
    // Any one of these three fields creates a quote; a total cost or an expiry alone does not.
    if (availableQuantity || rate || ratePerShare) {
        ShortLocateQuote quote;
        // Falls back on the requested quantity, so that field must be set before this point.
        quote.availableQuantity = availableQuantity.value_or(request.requestedQuantity);
        quote.ratePerShare = ratePerShare ? *ratePerShare : rate.value_or(0.0);
        // A total that was sent is kept as it is. Otherwise, with 200 shares requested, no
        // available quantity and a rate of 0.25, the quote gets 200 * 0.25 = 50.
        quote.totalCost = totalCost ? *totalCost
                                    : static_cast<double>(quote.availableQuantity) * quote.ratePerShare;
        // An expiry text is taken as sent and wins over the numeric time, which is converted from
        // epoch milliseconds.
        if (expiresAt) quote.expiresAt = std::move(*expiresAt);
        else if (expirationTime) quote.expiresAt = epoch_ms_to_iso(*expirationTime);
        request.quote = std::move(quote);
    }
    // Any creation time that is present is converted, zero included, whereas
    // read_short_locate_order replaces zero by the current time.
    request.createdAt = createdTime ? epoch_ms_to_iso(*createdTime) : now_iso();
    return ShortLocateUpdateMsg{std::move(request)};
}

}  // namespace quorvane::core::dxtrade::legacy
