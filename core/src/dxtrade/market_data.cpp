// Market-data subscriptions: PUT requests whose answers are discarded; the data itself arrives on
// the push channel. Failures are not reported, so every operation succeeds.
#include <fmt/format.h>

#include "dxtrade/handle.hpp"

namespace quorvane::core::dxtrade {

namespace {

OrderedJson symbol_list(const std::vector<std::string>& symbols) {
    OrderedJson list = OrderedJson::array();
    for (const auto& symbol : symbols) list.push_back(symbol);
    return list;
}

// Two books per symbol: the order book (turned into depth events) and the composite regional one.
OrderedJson book_entries(const std::vector<std::string>& symbols) {
    OrderedJson list = OrderedJson::array();
    for (const auto& symbol : symbols) {
        for (const char* model : {"ORDER", "COMPOSITE_REGIONAL"}) {
            OrderedJson entry = OrderedJson::object();
            entry["modelFilter"] = model;
            entry["symbol"] = symbol;
            list.push_back(std::move(entry));
        }
    }
    return list;
}

OrderedJson add_remove(OrderedJson add, OrderedJson remove) {
    OrderedJson body = OrderedJson::object();
    body["symbolsToAdd"] = std::move(add);
    body["symbolsToRemove"] = std::move(remove);
    return body;
}

// Sends one subscription; the answer and any failure are dropped. A body that cannot be written
// (a symbol that is not valid UTF-8) sends nothing.
void put_subscription(const DxTradeHandle& handle, const std::string& path, const OrderedJson& body) {
    std::string text;
    try {
        text = body.dump();
    } catch (const OrderedJson::exception&) {
        return;
    }
    (void)handle.client().send({net::HttpMethod::Put, handle.base_url() + path, handle.auth_headers(), text});
}

}  // namespace

Result<void> DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
    OrderedJson instruments = OrderedJson::object();
    instruments["instruments"] = symbol_list(symbols);
    put_subscription(*this, "/api/instruments/subscribeInstrumentSymbols", instruments);
    put_subscription(*this, "/api/marketdata", add_remove(symbol_list(symbols), OrderedJson::array()));
    return {};
}

Result<void> DxTradeHandle::unsubscribe_quotes(const std::vector<std::string>& symbols) {
    put_subscription(*this, "/api/marketdata", add_remove(OrderedJson::array(), symbol_list(symbols)));
    return {};
}

Result<void> DxTradeHandle::subscribe_depth(const std::vector<std::string>& add,
                                            const std::vector<std::string>& remove) {
    put_subscription(*this, "/api/marketdepth", add_remove(book_entries(add), book_entries(remove)));
    return {};
}

Result<void> DxTradeHandle::subscribe_timeandsale(const std::vector<std::string>& add,
                                                  const std::vector<std::string>& remove) {
    put_subscription(*this, "/api/timeandsale", add_remove(symbol_list(add), symbol_list(remove)));
    return {};
}

}  // namespace quorvane::core::dxtrade
