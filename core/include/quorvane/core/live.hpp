// The live session: one broker connection kept up for as long as a front end wants it.
//
// A LiveSession connects with the chosen broker's connect, starts its streamer and folds every event
// into one AppState. It subscribes live quotes for a set of symbols that the front end may change at
// any time (always including the symbols of open positions), notices a lost connection and
// reconnects on its own with a capped backoff, and hands the front end what changed as a short list
// of updates.
//
// Threads: the session runs one worker thread of its own (connect, subscriptions, health,
// reconnect). The events of a connection are folded (state, updates) on the connector's thread
// that read them, through the sink the session gives the streamer (BrokerStreamer::start(sink));
// a connector without one queues them for the worker, which folds them alike. Every public member
// function is thread-safe and returns quickly; none blocks on the network.
//
// Memory: while the front end keeps up, every change waits as an update of its own. Once more than
// kCoalesceAbove updates wait (the front end fell behind), newer values replace the waiting ones:
// the latest quote per symbol (intermediate quotes are skipped), the latest positions list and
// metrics, the latest version of each changed order. Connection changes and errors are kept in
// order. When kMaxPendingUpdates updates wait all the same (many distinct orders), the waiting
// positions, orders, metrics and quotes collapse into one Snapshot update (which carries all of
// them), so nothing is lost and nothing grows with what the peer sends.
//
// Ending: stop() asks the worker to unsubscribe, disconnect and end, and joins it when it ends
// within kStopLimit; the streamer's threads are stopped and joined by the worker before it ends.
// A worker still inside a network request then (a connect to a stalled peer) is joined by the
// destructor, which waits for that request's own time-out. No thread outlives the session.
//
// Diagnostics: while the session runs, it is the process's log sink (debug.hpp): every line goes on
// to the sink that was set before start() (standard error by default), and the lines written
// while a connect is in progress also reach the front end as Progress updates, in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/core/broker.hpp"
#include "quorvane/core/config.hpp"
#include "quorvane/core/debug.hpp"
#include "quorvane/core/error.hpp"
#include "quorvane/core/order_flow.hpp"
#include "quorvane/core/state.hpp"
#include "quorvane/core/types.hpp"

namespace quorvane::core {

inline constexpr std::chrono::milliseconds kBackoffFirst{1000};
inline constexpr std::chrono::milliseconds kBackoffMax{30000};
// No data (and no keep-alive answer) for this long counts as a lost connection.
inline constexpr std::chrono::milliseconds kSilenceLimit{90000};
inline constexpr std::chrono::milliseconds kStopLimit{2000};
inline constexpr size_t kCoalesceAbove = 1024;
inline constexpr size_t kMaxPendingUpdates = 4096;
// At most this many symbols are watched at once (command line, additions and positions together).
inline constexpr size_t kMaxLiveSymbols = 500;

struct LiveOptions {
    std::chrono::milliseconds backoff_first = kBackoffFirst;
    std::chrono::milliseconds backoff_max = kBackoffMax;
    std::chrono::milliseconds silence_limit = kSilenceLimit;
    // The connect to use; empty: the connect of config.broker.type.
    std::function<Result<BrokerSession>(const Config&)> connect;
};

enum class LinkState { Connecting, Connected, Lost, Reconnecting, Ended };

// "connecting", "connected", "lost", "reconnecting", "ended".
std::string_view to_string(LinkState state);

// The latest market data of one symbol: the fields of every PriceUpdate merged by merge_quote (a
// trade that brings only a last price keeps the bid and ask). The state's quote type; in the
// session's quotes `delayed` is always present (false until the broker says otherwise).
using LiveQuote = PriceQuote;

struct LiveUpdate {
    enum class Kind {
        Snapshot,       // `state`: the whole picture (after the first connect, after each reconnect)
        Connection,     // `link`, `reason`, `attempt`
        Quote,          // `quote`
        Positions,      // `positions`: the whole current list
        Orders,         // `orders`: the orders that changed (latest version of each)
        Metrics,        // `metrics`
        SymbolError,    // `symbol` (may be absent), `message`: e.g. a symbol the broker does not know
        OrderRejected,  // `symbol`, `message` (the reason), `order_id` (may be empty)
        Ended,          // `error`: the session ended for good (first connect failed, credentials, guard)
        OrderSent,      // `ticket`, `request`, `journal_id`: the intent is journalled and the request left
        OrderOutcome,   // `ticket`, `request`, `outcome`, `journal_id`: the outcome of a submitted order
                        // (journalled); or `error` and no `outcome`: nothing was sent (the intent could
                        // not be journalled, the connection ended or the session stopped before it left)
        Progress,       // `message`: a diagnostic line of a connect in progress (no time stamp)
    };
    Kind kind = Kind::Snapshot;
    std::shared_ptr<const AppState> state;
    LinkState link = LinkState::Connected;
    std::optional<std::string> reason;
    std::optional<int> attempt;
    LiveQuote quote;
    std::vector<Position> positions;
    std::vector<Order> orders;
    std::optional<AccountMetrics> metrics;
    std::optional<std::string> symbol;
    std::string message;
    std::string order_id;
    std::optional<Error> error;
    // OrderSent, OrderOutcome: the submit() ticket of the order, its request and its outcome.
    uint64_t ticket = 0;
    std::optional<OrderRequest> request;
    std::optional<core::OrderOutcome> outcome;
    std::string journal_id;
};

// One order handed to the session (LiveSession::submit).
struct SubmitOptions {
    // The front end's own id of this hand-over (at most 128 printable ASCII characters): a second
    // submit with the same id, while the session remembers it, returns the first one's ticket
    // (repeated = true) and sends nothing.
    std::string client_request_id;
    // The connection the order was proposed on (LiveView::connection); when the session has
    // reconnected since, nothing is sent. 0: whatever connection is up.
    uint64_t connection = 0;
    // How long the flow waits for the outcome; absent: kOrderOutcomeWait.
    std::optional<std::chrono::milliseconds> wait;
};

struct SubmitTicket {
    uint64_t ticket = 0;
    bool repeated = false;  // the client request id was seen before: nothing new was sent
};

// The current picture, for a front end that draws it whole (a copy; safe to keep).
struct LiveView {
    AppState state;  // orders: the working orders (merged updates; final ones leave the list)
    std::map<std::string, LiveQuote> quotes;
    std::map<std::string, std::string> symbol_status;  // symbol -> last market-data error or notice
    std::set<std::string> symbol_refused;              // symbols whose last status ended their data
    std::vector<std::string> symbols;                  // watched symbols, in the order added
    LinkState link = LinkState::Connecting;
    std::optional<std::string> reason;
    std::optional<int> attempt;
    bool ever_connected = false;
    // Steady-clock milliseconds of the last event from the broker (0: none yet).
    int64_t last_data_ms = 0;
    // The number of the current connection: 1 after the first connect, one more after each reconnect
    // (0: none yet).
    uint64_t connection = 0;
};

// What a front end (the tui) uses of a live session, whether the session runs in this process
// (LiveSession) or in the local session process (session::RemoteSession, over its socket). The
// members mean what LiveSession's of the same names mean.
class LiveFeed {
public:
    virtual ~LiveFeed() = default;
    virtual int wake_fd() const = 0;
    virtual std::vector<LiveUpdate> take() = 0;
    virtual LiveView view() const = 0;
    virtual bool add_symbols(const std::vector<std::string>& symbols) = 0;
    virtual void remove_symbols(const std::vector<std::string>& symbols) = 0;
    virtual Result<SubmitTicket> submit(OrderRequest request, SubmitOptions options = {}) = 0;
    virtual std::optional<double> price_step(const std::string& symbol) = 0;
    virtual bool ended() const = 0;
    virtual bool stop() = 0;
    // What the broker of the current connection takes; absent while no connection is up.
    virtual std::optional<BrokerCapabilities> capabilities() const = 0;
    // The line a front end ends with after an Ended update carrying `error`: "Connection failed: "
    // and the error.
    virtual std::string ending_line(const std::optional<Error>& error) const {
        return "Connection failed: " + (error ? error->display() : std::string("the session ended"));
    }
};

class LiveSession : public LiveFeed {
public:
    // Does not connect yet; start() does. `symbols` are watched in addition to the positions'.
    LiveSession(Config config, std::vector<std::string> symbols, LiveOptions options = {});
    ~LiveSession();  // stop()
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;

    // Starts the worker: first connect (its progress lines go to the log sink and come as Progress
    // updates), then the stream. A failed first connect is never retried: it ends the session with an Ended update
    // carrying the connect's error.
    void start();
    // Asks the worker to end and waits at most kStopLimit. True when the worker has ended (and is
    // joined); false when it is still inside a network request (the destructor joins it). Gives the
    // log sink back once the worker has ended. Safe to call more than once.
    bool stop();

    // A file descriptor that is readable while updates wait (for poll); take() makes it quiet.
    int wake_fd() const;
    // Every waiting update, in order, materialised; empty when none.
    std::vector<LiveUpdate> take();
    // Waits until updates wait or the time passes; then take().
    std::vector<LiveUpdate> take_for(std::chrono::milliseconds timeout);

    LiveView view() const;
    // The handle of the current connection (null while none is up). Requests made through it are the
    // caller's; their outcomes arrive as updates.
    std::shared_ptr<BrokerHandle> handle() const;

    // Adds or removes watched symbols (duplicates and unknown removals are ignored). Symbols of open
    // positions stay subscribed while the position is open. False when kMaxLiveSymbols would be passed.
    bool add_symbols(const std::vector<std::string>& symbols);
    void remove_symbols(const std::vector<std::string>& symbols);

    // Hands one order to the session: it journals the intent, sends the request once, watches the
    // order stream and journals the outcome, on threads of its own; returns at once. An OrderSent
    // update follows when the request has left, an OrderOutcome update when its outcome is known.
    // Error: nothing was journalled or sent (no connection, the connection was renewed since
    // `options.connection`, the request cannot be built, the session ended, too many orders in
    // flight, a malformed client request id; not_sent_text() words it). Several orders may be in
    // flight at once; each event the session folds is offered to every one of them.
    Result<SubmitTicket> submit(OrderRequest request, SubmitOptions options = {});
    // The price step of `symbol`: the state's instrument, else a step looked up before; absent while
    // unknown (a lookup is then queued on a thread of the session's). A failed lookup gives
    // kDefaultTick.
    std::optional<double> price_step(const std::string& symbol);

    // True once the session has ended for good (an Ended update was queued or stop() was called).
    bool ended() const;

    std::optional<BrokerCapabilities> capabilities() const override {
        auto current = handle();
        if (!current) return std::nullopt;
        return current->capabilities();
    }

    struct Shared;

private:
    void finish();  // joins the ended worker and gives the log sink back

    std::shared_ptr<Shared> shared_;
    bool started_ = false;
    bool stop_waited_ = false;
    std::thread worker_;
    LogSink previous_sink_;
    bool sink_set_ = false;
};

// Whether a connect failure may go away by trying again (network, gateway not reachable, push
// channel) rather than needing the trader (credentials, live-account guard, configuration).
bool is_retryable(const Error& error);

// The next wait of the capped backoff for attempt n (1-based): first * 2^(n-1), at most `max`,
// with up to 20 % random jitter taken off (never below first / 2).
std::chrono::milliseconds backoff_delay(int attempt, std::chrono::milliseconds first, std::chrono::milliseconds max,
                                        double jitter_fraction);

}  // namespace quorvane::core
