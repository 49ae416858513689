// Broker events and the unbounded event channel that carries them from connector threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorvane/core/types.hpp"

namespace quorvane::core {

namespace events {

struct Accounts {
    std::vector<Account> accounts;
    std::optional<Account> current;
};
struct AccountSwitched {
    std::string account_id;
};
struct MetricsUpdate {
    AccountMetrics metrics;
    std::string account_id;  // may be empty
};
struct Orders {
    std::string account_id;  // may be empty
    std::vector<Order> orders;
};
struct Positions {
    std::string account_id;  // may be empty
    std::vector<Position> positions;
};
struct Instruments {
    std::vector<Instrument> instruments;
};
struct PriceUpdate {
    PriceQuote quote;
};
struct ShortLocateDestinations {
    std::vector<std::string> codes;
};
struct ShortLocateUpdate {
    ShortLocateRequest request;
};
struct OrderRejected {
    std::string code;  // the order's id or code, may be empty
    std::string symbol;
    std::string reason;
};
struct DepthLevel {
    double price = 0.0;
    int64_t size = 0;
    std::vector<std::pair<std::string, int64_t>> exchange_sizes;
    friend bool operator==(const DepthLevel&, const DepthLevel&) = default;
};
struct Depth {
    std::string symbol;
    std::vector<DepthLevel> bids;
    std::vector<DepthLevel> asks;
};
struct TimeAndSale {
    std::string symbol;
    std::string exchange;  // empty when not given
    int64_t time = 0;      // milliseconds since the epoch
    double price = 0.0;
    double size = 0.0;
};
struct DefaultRoutes {
    std::map<std::string, std::map<std::string, std::string>> routes;
};
struct UserSettings {
    std::map<std::string, std::string> settings;
};
struct Idle {};
// The state of one symbol's market-data subscription as the broker reports it: an error that ends
// or refuses the symbol's data (unknown contract, no subscription, pacing), or a notice about it.
// Only the live session uses it; the snapshot state ignores it.
struct QuoteStatus {
    std::string symbol;
    std::string message;
    bool ended = false;  // true: no more data comes for the symbol on this subscription
};

}  // namespace events

// The alternative index is the event's variant number (Accounts = 0 ... Idle = 14); QuoteStatus (15)
// comes from the live market-data subscriptions.
using BrokerEvent = std::variant<events::Accounts, events::AccountSwitched, events::MetricsUpdate, events::Orders,
                                 events::Positions, events::Instruments, events::PriceUpdate,
                                 events::ShortLocateDestinations, events::ShortLocateUpdate, events::OrderRejected,
                                 events::Depth, events::TimeAndSale, events::DefaultRoutes, events::UserSettings,
                                 events::Idle, events::QuoteStatus>;

// ---- Unbounded multi-producer, single-consumer channel ----

// Takes one batch of events (in order) on the thread that sends them and may leave `events` in any
// state; false when its consumer is gone (the sender then stops producing). Thread-safe: the
// threads of one stream may call it at the same time.
using EventSink = std::function<bool(std::vector<BrokerEvent>& events)>;

namespace detail {
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<BrokerEvent> queue;
    size_t senders = 0;
    bool receiver_alive = true;
    EventSink sink;  // set: sends go to it instead of the queue
};
}  // namespace detail

// A sending end. Copies count as further senders; the channel is disconnected for the receiver
// once every sender is gone. Sending never blocks. Thread-safe.
class EventSender {
public:
    EventSender() = default;
    explicit EventSender(std::shared_ptr<detail::ChannelCore> core);
    EventSender(const EventSender& other);
    EventSender(EventSender&& other) noexcept;
    EventSender& operator=(EventSender other) noexcept;
    ~EventSender();

    // False when the receiver has been dropped (the event is discarded); callers stop producing then.
    bool send(BrokerEvent event) const;
    // Sends the events in order as one batch: one lock and one wake-up of the receiver for all
    // of them. False (nothing sent) when the receiver has been dropped. Empties `events`.
    bool send_all(std::vector<BrokerEvent>& events) const;
    // True while the receiving end exists.
    bool receiver_alive() const;

private:
    std::shared_ptr<detail::ChannelCore> core_;
};

enum class RecvStatus { Event, Empty, Timeout, Disconnected };

struct Received {
    RecvStatus status;
    std::optional<BrokerEvent> event;  // present when status == Event
};

// The one receiving end. Dropping it makes every later send() fail. Not copyable.
class EventReceiver {
public:
    EventReceiver() = default;
    explicit EventReceiver(std::shared_ptr<detail::ChannelCore> core);
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&&) noexcept;
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;
    ~EventReceiver();

    // Event, Empty (nothing queued, senders remain) or Disconnected (nothing queued, no senders).
    Received try_recv();
    // Event, Timeout or Disconnected; waits at most `timeout`.
    Received recv_for(std::chrono::steady_clock::duration timeout);
    // Event or Disconnected; waits as long as it takes.
    Received recv();

private:
    void close();
    std::shared_ptr<detail::ChannelCore> core_;
};

struct EventChannel {
    EventSender sender;
    EventReceiver receiver;
};

EventChannel make_event_channel();
// A channel whose sends hand their events to `sink` on the sending thread (called without the
// channel's lock) instead of queuing them. Its receiver queues nothing: it tells the end
// (Disconnected once every sender is gone) and, when dropped, makes every later send fail.
EventChannel make_event_channel(EventSink sink);

}  // namespace quorvane::core
