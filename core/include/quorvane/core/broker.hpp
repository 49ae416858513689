// The seam between the broker-neutral tool and the connectors: handle, streamer, session.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/core/config.hpp"
#include "quorvane/core/error.hpp"
#include "quorvane/core/events.hpp"
#include "quorvane/core/order_command.hpp"
#include "quorvane/core/state.hpp"
#include "quorvane/core/types.hpp"

namespace quorvane::core {

// What a broker can be asked to do. One object per connection, shared by reference counting and
// safe to call from several threads at once, also while the connector's threads run.
class BrokerHandle {
public:
    virtual ~BrokerHandle() = default;

    // ---- Order commands ----

    // Sends the command once (never replayed) and reads the broker's answer: accepted (with the
    // order id when the answer names one), refused with the broker's reason, unknown (the request
    // may or may not have arrived), or settled. An error: the outcome is unknown at once, for the
    // error's reason. Default: the command through place_order / cancel_order / close_position,
    // their answer texts read as those calls write them.
    virtual Result<OrderAnswer> submit(const OrderCommand& command);
    // What submit would send, without sending anything (what --dry-run shows). Default: the
    // command in words.
    virtual Result<std::string> preview(const OrderCommand& command);
    // What this broker takes. Default: the capabilities of the connector named broker_name(), else
    // every order type and time in force and nothing more.
    virtual BrokerCapabilities capabilities() const;
    // A fresh client request id for a new command (place or whole close), chosen before its intent
    // is journalled, so that the journal records it before anything leaves; "" when the broker has
    // none (a cancel never has one). Default: "".
    virtual std::string client_request_id(const OrderCommand& command) const;

    // ---- The connector's own operations ----

    virtual Result<std::string> place_order(const std::string& symbol, const std::string& side, double quantity,
                                            const std::string& order_type, std::optional<double> limit_price,
                                            std::optional<double> stop_price, const std::string& time_in_force,
                                            std::optional<std::string> position_effect,
                                            std::optional<std::string> instrument_id) = 0;
    virtual Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) = 0;
    virtual Result<std::string> close_position(const std::string& position_code, const std::string& symbol) = 0;
    virtual Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) = 0;
    virtual Result<Instrument> get_instrument_info(const std::string& symbol) = 0;
    virtual Result<void> switch_account(const std::string& account_id) = 0;
    // Adds the symbols to the live quote subscription; quotes arrive as PriceUpdate events on the
    // streamer's channel (and QuoteStatus events for a symbol the broker refuses).
    virtual Result<void> subscribe_quotes(const std::vector<std::string>& symbols);
    // Removes the symbols from the live quote subscription. Default: nothing to do, success.
    virtual Result<void> unsubscribe_quotes(const std::vector<std::string>& symbols);
    virtual Result<void> subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove);
    virtual Result<void> subscribe_timeandsale(const std::vector<std::string>& add,
                                               const std::vector<std::string>& remove);
    virtual Result<std::vector<Position>> get_positions();
    virtual Result<std::vector<Order>> get_orders();
    virtual std::string broker_name() const = 0;
    // from/to: milliseconds since the epoch.
    virtual Result<void> request_order_history(int64_t from, int64_t to);
    virtual Result<void> request_short_locate(const std::string& symbol, int64_t quantity,
                                              const std::string& destination);
    virtual Result<void> accept_short_locate(const std::string& request_id);
    virtual Result<void> decline_short_locate(const std::string& request_id);
    virtual void disconnect();
    // Asks the broker for an answer that proves the connection alive (a keep-alive), for a line
    // that has been quiet for a while. Default: nothing to do (the connector keeps its own).
    virtual void keep_alive();
    // Why the connection to the broker has gone, once it has (socket closed by the peer, read
    // error); std::nullopt while it is up or when the connector cannot tell. Cheap; any thread.
    virtual std::optional<std::string> connection_lost() const;
};

// The order capabilities of each connector, known before connecting.
BrokerCapabilities capabilities_of(BrokerType type);
// The same by the broker's name ("dxtrade", "ibkr", as broker_name() and the configuration file
// write it); a name of no connector gets every order type and time in force and nothing more.
BrokerCapabilities capabilities_of(std::string_view broker_name);

// The background thread of a started streamer, owned: releasing it (destruction, assignment) asks
// the thread to end with the connector's stop function and joins it. The stop function makes every
// wait of the thread return at once (a wake-up of its reads and sleeps), so the join lasts at most
// as long as a request the thread has in flight (bounded by that request's own time-out).
// join() alone waits for the thread to end by itself (tests, a receiver already dropped).
class StreamThread {
public:
    StreamThread() = default;
    explicit StreamThread(std::thread thread, std::function<void()> stop = {})
        : thread_(std::move(thread)), stop_(std::move(stop)) {}
    StreamThread(StreamThread&&) noexcept = default;
    StreamThread& operator=(StreamThread&& other) noexcept {
        if (this != &other) {
            release();
            thread_ = std::move(other.thread_);
            stop_ = std::move(other.stop_);
        }
        return *this;
    }
    ~StreamThread() { release(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Asks the thread to end (without waiting). Safe to call more than once and after the end.
    void request_stop() {
        if (stop_) stop_();
    }

private:
    void release() {
        if (!thread_.joinable()) return;
        request_stop();
        thread_.join();
    }
    std::thread thread_;
    std::function<void()> stop_;
};

// What a running stream tells about its own health, shared by the stream's thread and the reader.
// Thread-safe.
class StreamHealth {
public:
    StreamHealth() = default;
    // With a source of its own: last_data_ms() is also the source's latest time (steady-clock
    // milliseconds), for a connector whose reader sees every message (the TWS API client).
    explicit StreamHealth(std::function<int64_t()> source) : source_(std::move(source)) {}
    // Called by the stream's thread for everything it receives from the peer (data, heartbeats).
    void mark_data();
    // Milliseconds on the steady clock of the last mark_data() (or of creation).
    int64_t last_data_ms() const;
    // Called once by the stream's thread when it ends; the first reason is kept.
    void set_end_reason(std::string reason);
    std::optional<std::string> end_reason() const;

private:
    std::atomic<int64_t> last_data_ms_{now_ms()};
    mutable std::mutex mutex_;
    std::optional<std::string> end_reason_;
    std::function<int64_t()> source_;
    static int64_t now_ms();
};

struct StreamStart {
    EventReceiver receiver;
    StreamThread thread;
    // Present when the connector reports its stream's health (DXtrade's push thread).
    std::shared_ptr<StreamHealth> health;
};

// One-shot: start() consumes the streamer and runs the connector's background reading.
class BrokerStreamer {
public:
    virtual ~BrokerStreamer() = default;
    // The events queue on the returned receiver.
    virtual Result<StreamStart> start() && = 0;
    // The events go to `sink` on the thread that read them (make_event_channel(sink)); the returned
    // receiver only tells the end. Default, for a connector that cannot: start(), whose events
    // queue on the receiver as usual.
    virtual Result<StreamStart> start(EventSink sink) && {
        (void)sink;
        return std::move(*this).start();
    }
};

// What a connector's connect returns.
struct BrokerSession {
    AppState state;
    std::shared_ptr<BrokerHandle> handle;
    std::unique_ptr<BrokerStreamer> streamer;
};

}  // namespace quorvane::core
