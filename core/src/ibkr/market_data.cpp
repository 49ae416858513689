// Live quotes of the Interactive Brokers connector: the handle's quote subscriptions, the tick to
// event conversion and the market-data thread.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <cmath>
#include <unordered_map>

#include "ibkr/handle.hpp"
#include "ibkr/types.hpp"
#include "quorvane/core/debug.hpp"

namespace quorvane::core::ibkr {

namespace {

// TWS tick types (real-time and delayed) that carry quote fields.
namespace tick {
constexpr int bid_size = 0, bid = 1, ask = 2, ask_size = 3, last = 4, volume = 8, last_timestamp = 45;
constexpr int delayed_bid = 66, delayed_ask = 67, delayed_last = 68, delayed_bid_size = 69,
              delayed_ask_size = 70, delayed_last_size = 71, delayed_volume = 74, delayed_last_timestamp = 88;
}  // namespace tick

// Delayed types 66 to 71 (bid, ask, last and their sizes) are contiguous, so one range check
// covers them; 74 and 88 stand apart and are tested singly. A new delayed constant outside 66 to
// 71 needs its own test here, or quote_event would not set the delayed flag for it.
bool is_delayed_tick_type(int type) {
    return (type >= tick::delayed_bid && type <= tick::delayed_last_size) || type == tick::delayed_volume ||
           type == tick::delayed_last_timestamp;
}

// Zero, negative, infinite and NaN prices all count as absent: -1 and 0 give nullopt, 0.01 is
// kept.
std::optional<double> present_price(double price) {
    if (!std::isfinite(price) || price <= 0.0) return std::nullopt;
    return price;
}

// Unlike a price, a size of 0 is a real value and is kept; only negative and non-finite sizes are
// absent.
std::optional<double> present_size(double size) {
    if (!std::isfinite(size) || size < 0.0) return std::nullopt;
    return size;
}

// "1768487400" (seconds since the epoch) as milliseconds.
std::optional<int64_t> timestamp_ms(const std::string& text) {
    int64_t seconds = 0;
    // from_chars skips no whitespace and stops at the first character that is not a digit, so the
    // end pointer is compared as well: "1768487400" passes, while "1768487400x" and an empty text
    // give nullopt.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0 ||
        seconds > std::numeric_limits<int64_t>::max() / 1000)
        return std::nullopt;
    // Cannot overflow, because anything above the int64 maximum divided by 1000 was turned away
    // above; 1768487400 becomes 1768487400000.
    return seconds * 1000;
}

// Each field of `into` that `from` brings as well, with another value: folding them would lose a
// value the gateway sent.
template <class T>
bool clashes(const std::optional<T>& into, const std::optional<T>& from) {
    // A field missing on either side, or equal on both, is no clash, so a repeated value folds
    // away silently.
    return into && from && *into != *from;
}

// The symbol is not compared because fold_quote_events only pairs updates of one symbol. A
// differing delayed flag does not count as a clash either.
bool clashes(const PriceQuote& into, const PriceQuote& from) {
    return clashes(into.bid, from.bid) || clashes(into.ask, from.ask) || clashes(into.last, from.last) ||
           clashes(into.bidSize, from.bidSize) || clashes(into.askSize, from.askSize) ||
           clashes(into.volume, from.volume) || clashes(into.time, from.time);
}

}  // namespace

// Works in two passes. The first joins updates of a symbol until a field would be overwritten: bid
// 10.0, ask 10.2, bid 10.1 gives one update with bid 10.0 and ask 10.2, then a second with bid
// 10.1. The second pass merges each update into `current` and removes those that change nothing
// there. `current` is kept by the caller between batches, so a value repeated in a later batch is
// dropped too.
std::vector<BrokerEvent> fold_quote_events(std::vector<BrokerEvent> events,
                                           std::unordered_map<std::string, PriceQuote>& current) {
    std::vector<BrokerEvent> out;
    out.reserve(events.size());
    // Holds an index rather than a pointer into `out`. After a clash the entry moves on to the
    // newer update, so later fields never join an older one and the order of values is kept.
    std::unordered_map<std::string, size_t> open;  // symbol -> its PriceUpdate in `out` still folding
    for (auto& event : events) {
        auto* update = std::get_if<events::PriceUpdate>(&event);
        if (!update) {
            // A refusal ends the symbol's data; a notice (delayed data, ...) leaves the quote as it is.
            if (auto* status = std::get_if<events::QuoteStatus>(&event); status && status->ended)
                open.erase(status->symbol);
            out.push_back(std::move(event));
            continue;
        }
        const std::string& symbol = update->quote.symbol;
        auto folding = open.find(symbol);
        if (folding != open.end()) {
            PriceQuote& into = std::get<events::PriceUpdate>(out[folding->second]).quote;
            if (!clashes(into, update->quote)) {
                merge_quote(into, update->quote);
                continue;
            }
        }
        // Must come before the push: the size is then the index the event is about to get, and
        // `symbol` refers to a string inside the event that is moved from on the next line.
        open[symbol] = out.size();
        out.push_back(std::move(event));
    }
    // An update that changes nothing the symbol's quote shows is not one.
    std::erase_if(out, [&](BrokerEvent& event) {
        auto* update = std::get_if<events::PriceUpdate>(&event);
        // merge_quote does two jobs here: it brings `current` up to date and its result decides
        // whether the update stays. Skipping the call for some updates would leave `current`
        // behind what was sent.
        return update && !merge_quote(current[update->quote.symbol], update->quote);
    });
    return out;
}

// Turns one tick into at most one event; nullopt means the tick carries nothing a quote shows.
// `delayed` belongs to the request and outlives the call: delayed data sets it, and only a
// market_data_type tick can clear it, so a single real-time tick type does not.
std::optional<BrokerEvent> quote_event(const std::string& symbol, const tws::Tick& t, bool& delayed) {
    using tws::TickKind;
    if (t.kind == TickKind::notice && t.code == kDelayedDataNotice) {
        // Not a refusal: the gateway says the data that follows is delayed.
        delayed = true;
        PriceQuote quote;
        quote.symbol = symbol;
        quote.delayed = true;
        // The quote has no prices, only the flag, so that the delayed state is passed on before
        // the first delayed value arrives.
        return events::PriceUpdate{std::move(quote)};
    }
    if (t.kind == TickKind::notice || t.kind == TickKind::error) {
        // Code 0: the request could not be sent at all (the text is the client's).
        std::string message = t.code == 0 ? t.text : fmt::format("TWS error {}: {}", t.code, t.text);
        // The last member is the `ended` flag: true for an error, false for a notice.
        // fold_quote_events closes the symbol's open update only when it is true.
        return events::QuoteStatus{symbol, std::move(message), t.kind == TickKind::error};
    }
    if (t.kind == TickKind::market_data_type) {
        delayed = t.marketDataType == 3 || t.marketDataType == 4;
    } else if (is_delayed_tick_type(t.tickType)) {
        delayed = true;
    }
    PriceQuote quote;
    quote.symbol = symbol;
    // A market_data_type tick yields an event without any field, because its news is the delayed
    // flag itself. Every other kind must set a field below to count.
    bool any = t.kind == TickKind::market_data_type;
    switch (t.kind) {
        case TickKind::price: {
            const auto price = present_price(t.value);
            // Leaves the switch with `any` still false, so a size that came along with an absent
            // price is dropped as well.
            if (!price) break;
            // An unusable size does not spoil the price: the bid or ask goes out with its size
            // left empty. For a last price the size is not used at all.
            const auto size = t.size ? present_size(*t.size) : std::nullopt;
            if (t.tickType == tick::bid || t.tickType == tick::delayed_bid) {
                quote.bid = price;
                quote.bidSize = size;
                any = true;
            } else if (t.tickType == tick::ask || t.tickType == tick::delayed_ask) {
                quote.ask = price;
                quote.askSize = size;
                any = true;
            } else if (t.tickType == tick::last || t.tickType == tick::delayed_last) {
                quote.last = price;
                any = true;
            }
            break;
        }
        case TickKind::size: {
            const auto size = present_size(t.value);
            if (!size) break;
            if (t.tickType == tick::bid_size || t.tickType == tick::delayed_bid_size) {
                quote.bidSize = size;
                any = true;
            } else if (t.tickType == tick::ask_size || t.tickType == tick::delayed_ask_size) {
                quote.askSize = size;
                // The bound keeps the rounded volume within int64_t, whose maximum is about
                // 9.22e18; beyond that the result of llround would be unspecified. A larger volume
                // is ignored.
                any = true;
            } else if ((t.tickType == tick::volume || t.tickType == tick::delayed_volume) &&
                       *size < 9.0e18) {
                quote.volume = static_cast<int64_t>(std::llround(*size));
                any = true;
            }
            break;
        }
        case TickKind::string:
            if (t.tickType == tick::last_timestamp || t.tickType == tick::delayed_last_timestamp) {
                quote.time = timestamp_ms(t.text);
                // A text that timestamp_ms rejects produces no event, rather than an update with
                // an empty time.
                any = quote.time.has_value();
            }
            break;
        default:
            break;
    }
    if (!any) return std::nullopt;
    quote.delayed = delayed;
    return events::PriceUpdate{std::move(quote)};
}

// ---- Handle ----

Result<void> IbkrHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
    // Fails only when there is no client. A symbol the gateway or the client refuses does not fail
    // the call; it is reported later as a QuoteStatus event.
    auto client = this->client();
    if (!client) return fail(client.error());
    bool send_type = false;
    {
        std::lock_guard lock(quotes_mutex_);
        // The flag is tested and set in one step under the lock, so of several threads arriving
        // together only one sends the request. The sending itself is done after the lock is
        // released.
        send_type = !std::exchange(market_data_type_sent_, true);
    }
    if (send_type) {
        if (auto sent = (*client)->request_market_data_type(kQuoteMarketDataType); !sent)
            log_debug(fmt::format("[ibkr] failed to request the market-data type: {}", sent.error().message));
    }
    for (const auto& symbol : symbols) {
        if (symbol.empty()) continue;
        int req_id = 0;
        {
            std::lock_guard lock(quotes_mutex_);
            // Also catches a symbol listed twice in `symbols`, and one that another thread is
            // subscribing at this moment, since the entry is made before the request is sent.
            if (quotes_.contains(symbol)) continue;
            req_id = (*client)->reserve_request_id();
            // The two maps mirror each other, symbol to request and request to symbol, and change
            // under the same lock. The empty `ticks` marks a request whose subscription is not in
            // hand yet.
            quotes_[symbol] = QuoteSubscription{req_id, std::nullopt};
            quote_symbol_[req_id] = symbol;
        }
        // Sent outside the lock; the request id is known first, so that no tick finds it missing.
        auto subscription = (*client)->market_data(stock_contract(symbol), tws::MarketDataOptions{quote_ticks_, req_id});
        if (!subscription) {
            // The market-data thread reports it like a refusal of the gateway, which also forgets it.
            tws::Tick refusal;
            refusal.reqId = req_id;
            // The kind makes quote_event produce an ended status, after which run_market_data
            // calls forget_quote for this id. Until then the symbol still counts as subscribed.
            refusal.kind = tws::TickKind::error;
            refusal.text = subscription.error().message;
            quote_ticks_->push(std::move(refusal));
            continue;
        }
        std::optional<tws::Subscription<tws::Tick>> unwanted;
        {
            std::lock_guard lock(quotes_mutex_);
            auto it = quotes_.find(symbol);
            // The symbol alone is not enough: while the request was being sent it may have been
            // unsubscribed and subscribed again. If this call used id 7 and the entry now holds 8,
            // the subscription for 7 must not replace the newer one.
            if (it != quotes_.end() && it->second.reqId == req_id) {
                it->second.ticks = std::move(*subscription);
            } else {
                unwanted = std::move(*subscription);  // unsubscribed meanwhile
            }
        }
        // `unwanted` goes here, outside the lock: its cancel is a write to the gateway.
    }
    return {};
}

Result<void> IbkrHandle::unsubscribe_quotes(const std::vector<std::string>& symbols) {
    std::vector<tws::Subscription<tws::Tick>> cancelled;
    {
        std::lock_guard lock(quotes_mutex_);
        for (const auto& symbol : symbols) {
            auto it = quotes_.find(symbol);
            if (it == quotes_.end()) continue;
            // Ticks of this request still in the queue no longer find a symbol, and
            // run_market_data skips them. It has to precede the erase of `it`, which holds the id.
            quote_symbol_.erase(it->second.reqId);
            // Without `ticks` the subscribing thread is still waiting for its subscription; it
            // will find the entry gone and cancel it itself.
            if (it->second.ticks) cancelled.push_back(std::move(*it->second.ticks));
            quotes_.erase(it);
        }
    }
    // Dropped here, outside the lock: each sends its cancelMktData.
    cancelled.clear();
    return {};
}

// The result runs parallel to `ticks`: one symbol for each, at the same index. An empty string
// stands for a request no longer known; it cannot be mistaken for a subscription, as
// subscribe_quotes skips empty symbols.
std::vector<std::string> IbkrHandle::quote_symbols(const std::vector<tws::Tick>& ticks) const {
    std::vector<std::string> out;
    out.reserve(ticks.size());
    std::lock_guard lock(quotes_mutex_);
    for (const auto& t : ticks) {
        auto it = quote_symbol_.find(t.reqId);
        out.push_back(it == quote_symbol_.end() ? std::string() : it->second);
    }
    return out;
}

void IbkrHandle::forget_quote(int req_id) {
    // Declared outside the locked block so that the subscription is destroyed only after the mutex
    // is released, as in unsubscribe_quotes.
    std::optional<tws::Subscription<tws::Tick>> ended;
    {
        std::lock_guard lock(quotes_mutex_);
        auto it = quote_symbol_.find(req_id);
        if (it == quote_symbol_.end()) return;
        auto entry = quotes_.find(it->second);
        // If the symbol was subscribed again under another id, its newer entry stays and only the
        // old id is removed.
        if (entry != quotes_.end() && entry->second.reqId == req_id) {
            ended = std::move(entry->second.ticks);
            quotes_.erase(entry);
        }
        quote_symbol_.erase(it);
    }
}

std::vector<int> IbkrHandle::quote_request_ids() const {
    std::lock_guard lock(quotes_mutex_);
    std::vector<int> out;
    for (const auto& [id, symbol] : quote_symbol_) out.push_back(id);
    return out;
}

std::vector<std::string> IbkrHandle::quote_subscriptions() const {
    std::lock_guard lock(quotes_mutex_);
    std::vector<std::string> out;
    for (const auto& [symbol, entry] : quotes_) out.push_back(symbol);
    return out;
}

// nullopt means the connection is up; a string is the reason it is not. The shared pointer is
// copied under the lock, which keeps the client alive while it is queried without the lock.
std::optional<std::string> IbkrHandle::connection_lost() const {
    std::shared_ptr<tws::Client> client;
    {
        std::lock_guard lock(client_mutex_);
        client = client_slot_;
    }
    if (!client) return std::string("IBKR client disconnected");
    if (client->is_connected()) return std::nullopt;
    auto reason = client->close_reason();
    return reason ? reason->message : std::string("the connection to the gateway closed");
}

// ---- Thread ----

void run_market_data(const std::shared_ptr<IbkrHandle>& handle, const EventSender& sender,
                     const ShutdownFlag& shutdown, std::chrono::milliseconds wait) {
    const auto ticks = handle->quote_ticks();
    // These maps belong to this thread alone and need no lock. `delayed` goes by request and the
    // other two by symbol, so that a renewed subscription starts with its own flag.
    std::unordered_map<int, bool> delayed;  // request id -> delayed data seen
    std::unordered_map<std::string, PriceQuote> current;  // symbol -> every field sent so far
    std::unordered_map<std::string, int> current_request;  // symbol -> the request `current` is of
    std::vector<tws::Tick> batch;
    std::vector<BrokerEvent> events;
    for (;;) {
        if (shutdown->load() || !sender.receiver_alive()) return;
        // The result has two layers: an empty outer value is the end of the queue, an empty inner
        // one means that no tick came within `wait`. The time-out also bounds how long a shutdown
        // goes unnoticed on a quiet market.
        auto first = ticks->pop(std::chrono::steady_clock::now() + wait);
        if (!first) return;  // the queue ended: disconnect
        if (!*first) {
            if (!handle->client()) return;
            continue;
        }
        batch.clear();
        batch.push_back(std::move(**first));
        // One less than the limit, since the first tick is already in the batch.
        ticks->take_ready(batch, kQuoteBatchLimit - 1);
        const auto symbols = handle->quote_symbols(batch);
        for (size_t i = 0; i < batch.size(); ++i) {
            if (symbols[i].empty()) {  // unsubscribed meanwhile
                delayed.erase(batch[i].reqId);
                continue;
            }
            const tws::Tick& t = batch[i];
            // A symbol seen for the first time gets 0 here, and the erase that follows then finds
            // nothing. Without the reset, the first values of a renewed subscription could equal
            // the old ones and be filtered out as no change.
            if (auto& request = current_request[symbols[i]]; request != t.reqId) {
                request = t.reqId;  // a new subscription of the symbol starts from nothing
                current.erase(symbols[i]);
            }
            if (auto event = quote_event(symbols[i], t, delayed[t.reqId])) events.push_back(std::move(*event));
            // The event is made before the request is forgotten, so the refusal still reaches the
            // receiver under its symbol.
            if (t.kind == tws::TickKind::error) {
                delayed.erase(t.reqId);
                handle->forget_quote(t.reqId);
            }
        }
        // The ticks of one gateway update come in one read: one quote event for them.
        events = fold_quote_events(std::move(events), current);
        if (!events.empty() && !sender.send_all(events)) return;
        events.clear();
        if (delayed.size() > kMaxTrackedQuoteRequests) {
            // Keep the flags of the requests still subscribed; the others are over.
            std::unordered_map<int, bool> kept;
            for (int id : handle->quote_request_ids()) {
                if (auto it = delayed.find(id); it != delayed.end()) kept.emplace(id, it->second);
            }
            delayed = std::move(kept);
        }
        if (current.size() > kMaxTrackedQuoteRequests) {
            const auto subscribed = handle->quote_subscriptions();
            // Works for both maps because both are keyed by symbol. binary_search needs
            // `subscribed` in ascending order, so this relies on the order in which
            // quote_subscriptions lists the symbols.
            const auto gone = [&](const auto& entry) {
                return !std::binary_search(subscribed.begin(), subscribed.end(), entry.first);
            };
            std::erase_if(current, gone);
            std::erase_if(current_request, gone);
        }
    }
}

}  // namespace quorvane::core::ibkr
