/*
 * Lets a front end follow and use a session that runs behind a socket. A reader thread turns each
 * message into a change of the shared view, a queued update or an answer; the front end is woken
 * through an event descriptor and collects the updates with take(). Requests go out on the
 * caller's thread and are matched to their answers by id, in maps guarded by one mutex. open()
 * must finish its subscribe before the reader starts, as both read the same Client. After the end,
 * by message, lost connection or stop(), waiting callers are released and new orders are refused.
 */
#include "quorvane/core/session/remote.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "live/orders.hpp"
#include "quorvane/core/outcome_text.hpp"
#include "quorvane/core/session/wire.hpp"

namespace quorvane::core::session {
namespace {

// The price steps kept (and asked for at once) at most.
constexpr size_t kMaxSteps = 4096;
// How often the reader looks whether it should end, besides being woken by the socket's shutdown.
constexpr std::chrono::milliseconds kReadSlice{250};

// Counts from the clock's own start, not from a date: only differences mean something, and setting
// the system time does not move it.
int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- the updates the client builds itself (one function per kind) ----

LiveUpdate order_sent_update(uint64_t ticket, std::optional<OrderRequest> request, std::string journal_id) {
    LiveUpdate update;
    update.kind = LiveUpdate::Kind::OrderSent;
    update.ticket = ticket;
    update.request = std::move(request);
    update.journal_id = std::move(journal_id);
    return update;
}

// The caller fills outcome or error, not both; request is empty when the ticket is not one this
// side submitted and still tracks.
LiveUpdate order_outcome_update(uint64_t ticket, std::optional<OrderRequest> request, std::optional<OrderOutcome> outcome,
                                std::optional<Error> error, std::string journal_id) {
    LiveUpdate update;
    update.kind = LiveUpdate::Kind::OrderOutcome;
    update.ticket = ticket;
    update.request = std::move(request);
    update.outcome = std::move(outcome);
    update.error = std::move(error);
    update.journal_id = std::move(journal_id);
    return update;
}

LiveUpdate ended_update(Error error) {
    LiveUpdate update;
    update.kind = LiveUpdate::Kind::Ended;
    // Taken before the move on the next line empties the error.
    update.message = error.display();
    update.error = std::move(error);
    return update;
}

LiveUpdate snapshot_update(const AppState& state) {
    LiveUpdate update;
    update.kind = LiveUpdate::Kind::Snapshot;
    // A copy of its own, so later changes to the view do not reach a snapshot that is already
    // queued.
    update.state = std::make_shared<const AppState>(state);
    return update;
}

// These kinds may be dropped from a full queue because fold_update() has already entered them in
// the view. Order events, connection changes and symbol errors are not among them and stay queued.
bool folds_into_snapshot(LiveUpdate::Kind kind) {
    using K = LiveUpdate::Kind;
    return kind == K::Snapshot || kind == K::Quote || kind == K::Positions || kind == K::Orders || kind == K::Metrics;
}

}  // namespace

// Turns a displayed text back into its kind: "login failed: bad password" becomes
// login_failed("bad password"). The prefix is cut off so that showing the error again does not
// repeat it; a text with no known prefix becomes an IO error as a whole.
Error error_from_display(std::string_view text) {
    struct Prefix {
        std::string_view words;
        Error (*make)(std::string);
    };
    static constexpr Prefix kPrefixes[] = {
        {"config error: ", &Error::config},       {"login failed: ", &Error::login_failed},
        {"HTTP error: ", &Error::http},           {"WebSocket error: ", &Error::websocket},
        {"JSON error: ", &Error::json},           {"IO error: ", &Error::io},
    };
    for (const auto& prefix : kPrefixes)
        if (text.starts_with(prefix.words)) return prefix.make(std::string(text.substr(prefix.words.size())));
    return Error::io(std::string(text));
}

// Applies one update to the view. The caller holds the lock if the view is shared; on_message()
// does this before it queues the update, so a snapshot made in push() already contains it.
void fold_update(LiveView& view, const LiveUpdate& update, std::optional<uint64_t> connection) {
    using K = LiveUpdate::Kind;
    view.last_data_ms = steady_ms();
    switch (update.kind) {
        // Quotes and symbol notices survive a snapshot without a connection number or with the one
        // already held: 3 after 3 keeps them, 4 after 3 clears them.
        case K::Snapshot:
            if (update.state) view.state = *update.state;
            // Finished orders are left out, so the view starts from those still open.
            std::erase_if(view.state.orders, [](const Order& order) { return is_final(order); });
            // A new connection starts its quotes and symbol notices afresh, as the session's do.
            if (connection && *connection != view.connection) {
                view.quotes.clear();
                view.symbol_status.clear();
                view.symbol_refused.clear();
                view.connection = *connection;
            }
            break;
        case K::Connection:
            view.link = update.link;
            view.reason = update.reason;
            view.attempt = update.attempt;
            // The number of a new connection comes with its snapshot, which follows.
            if (update.link == LinkState::Connected) view.ever_connected = true;
            break;
        case K::Quote: view.quotes[update.quote.symbol] = update.quote; break;
        // Positions and metrics arrive whole and replace the old ones, whereas orders are merged
        // one by one into the list.
        case K::Positions: view.state.positions = update.positions; break;
        case K::Orders:
            for (const auto& order : update.orders) merge_order(view.state.orders, order);
            break;
        case K::Metrics: view.state.metrics = update.metrics; break;
        case K::SymbolError:
            if (update.symbol) {
                view.symbol_status[*update.symbol] = update.message;
                view.symbol_refused.insert(*update.symbol);
            }
            break;
        case K::Ended: view.link = LinkState::Ended; break;
        // Order events leave positions and orders as they are; those change through their own
        // updates.
        case K::OrderRejected:
        case K::OrderSent:
        case K::OrderOutcome: break;
    }
}

// State used by both the reader thread and the callers. mutex guards the view, the queue and the
// id maps; send_mutex only keeps writes apart. Callers release mutex before they send, so a write
// that blocks does not stop the reader from handling messages. Reading from client is left to the
// reader thread once it runs.
struct RemoteSession::Shared {
    Client client;
    BrokerType broker = BrokerType::Dxtrade;
    std::string request_prefix;
    int wake = -1;
    std::thread reader;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    std::condition_variable answered;
    LiveView view;
    std::deque<LiveUpdate> pending;
    // Set once, by finish() or stop(), and not cleared again; waits on answered also watch it.
    bool ended = false;
    enum class End { Broker, Stopped, Closed } end = End::Broker;
    // Starting at a million keeps these ids clear of the subscribe's id, so no answer can be
    // matched to the wrong request.
    int64_t next_id = 1'000'000;  // the Client's own requests (the subscribe) count from 1
    // An answer whose id is not in this set is not stored, so late answers do not pile up.
    std::set<int64_t> waiting;                 // ids a caller waits for
    std::map<int64_t, Json> answers;           // their answers, until taken
    std::map<int64_t, OrderRequest> submitting;  // id of a submit -> its request, until answered
    std::map<uint64_t, OrderRequest> orders;     // ticket -> request, until its outcome
    std::map<std::string, double> steps;
    std::map<int64_t, std::string> step_asks;  // id of a price_step request -> its symbol
    uint64_t orders_handed = 0;

    std::mutex send_mutex;

    explicit Shared(Client c) : client(std::move(c)) {}
    ~Shared() {
        if (wake >= 0) ::close(wake);
    }

    // Queues an update and wakes the front end. The limit is a trigger, not a hard cap: with a
    // full queue of 10 quotes and 2 order events, the quotes go, the events stay, and a snapshot
    // and the new update follow.
    void push(LiveUpdate update) {  // mutex held
        if (pending.size() >= kMaxPendingUpdates) {
            // The front end fell behind: the pictures waiting give way to one of the whole view.
            std::erase_if(pending, [](const LiveUpdate& waiting) { return folds_into_snapshot(waiting.kind); });
            pending.push_back(snapshot_update(view.state));
        }
        pending.push_back(std::move(update));
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    // The first ending wins: a connection that closes after a "stopped" message does not change
    // the reason. ended is set before the notify, so that woken callers see it and give up.
    void finish(End why, Error error) {  // mutex held
        if (ended) return;
        ended = true;
        end = why;
        LiveUpdate update = ended_update(std::move(error));
        fold_update(view, update, std::nullopt);
        push(std::move(update));
        answered.notify_all();
    }

    // Client::send() may need several writes for one line; without this lock, lines of two threads
    // could mix.
    Result<void> send(const Json& message) {
        std::lock_guard lock(send_mutex);
        return client.send(message);
    }

    void on_message(Json message);
    void read_loop();
};

// Runs on the reader thread and holds mutex throughout, as push() and finish() require. Updates
// and order events come first because they answer no request; what remains is matched by id.
void RemoteSession::Shared::on_message(Json message) {
    const std::string type = message.value("type", "");
    std::lock_guard lock(mutex);
    if (type == "update") {
        auto update = update_from_json(message);
        if (!update) return finish(End::Closed, Error::io("the session sent an update that cannot be read: " +
                                                          update.error().display()));
        std::optional<uint64_t> connection;
        if (auto number = message.find("connection"); number != message.end() && number->is_number_unsigned())
            connection = number->get<uint64_t>();
        // Goes through finish() instead of the plain fold, so that the text becomes a typed error
        // again and waiting callers are released.
        if (update->kind == LiveUpdate::Kind::Ended) {
            return finish(End::Broker, error_from_display(update->message));
        }
        fold_update(view, *update, connection);
        return push(std::move(*update));
    }
    if (type == "order_sent" || type == "order_outcome") {
        const uint64_t ticket = message.value("ticket", uint64_t{0});
        const std::string journal_id = message.value("journal_id", std::string());
        std::optional<OrderRequest> request;
        // Copied, not moved: the entry must last from order_sent until the outcome, which erases
        // it.
        if (auto known = orders.find(ticket); known != orders.end()) request = known->second;
        if (type == "order_sent") return push(order_sent_update(ticket, std::move(request), journal_id));
        orders.erase(ticket);
        std::optional<OrderOutcome> outcome;
        std::optional<Error> error;
        if (auto given = message.find("outcome"); given != message.end()) {
            // An unreadable outcome is reported as the error of this one order and does not end
            // the session.
            auto read = order_outcome_from_json(*given);
            if (read) outcome = std::move(*read);
            else error = Error::io("the session sent an outcome that cannot be read: " + read.error().display());
        } else if (auto why = message.find("error"); why != message.end() && why->is_string()) {
            error = error_from_display(why->get<std::string>());
        }
        return push(order_outcome_update(ticket, std::move(request), std::move(outcome), std::move(error), journal_id));
    }
    if (type == "stopped") return finish(End::Stopped, Error::io(message.value("message", std::string("the session was stopped"))));

    const auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) {
        // An error without an id: the session refused us and closes the connection.
        if (type == "error")
            finish(End::Closed, Error::io(message.value("message", std::string("the session refused"))));
        return;
    }
    const int64_t number = id->get<int64_t>();
    // No caller waits for a price step, so the answer is filed here. Any other reply, such as an
    // error, just clears the ask, and a later price_step() may ask again.
    if (auto ask = step_asks.find(number); ask != step_asks.end()) {
        if (auto step = message.find("step"); type == "price_step" && step != message.end() && step->is_number()) {
            const double value = step->get<double>();
            // Zero, negative and non-finite values are not stored.
            if (std::isfinite(value) && value > 0 && steps.size() < kMaxSteps) steps[ask->second] = value;
        }
        step_asks.erase(ask);
        return;
    }
    if (auto submitted = submitting.find(number); submitted != submitting.end()) {
        // Also when the caller gave up waiting: the outcome then still finds its request.
        if (type == "submitted") {
            const uint64_t ticket = message.value("ticket", uint64_t{0});
            // A repeated submit is not entered: the outcome of the first one may already have
            // come, and then nothing would remove the entry.
            if (!message.value("repeated", false)) orders.emplace(ticket, submitted->second);
        }
        submitting.erase(submitted);
    }
    // Stored only while the caller still waits; submit() and add_symbols() take their id out of
    // the set when they give up.
    if (waiting.contains(number)) {
        answers[number] = std::move(message);
        answered.notify_all();
    }
}

// Leaves on stopping or on a read error. An empty result only means that the slice passed without
// a message, and the loop goes round again.
void RemoteSession::Shared::read_loop() {
    while (!stopping.load()) {
        auto message = client.next(kReadSlice);
        if (!message) {
            std::lock_guard lock(mutex);
            // Looked at again under mutex, where stop() sets it: a read that fails because of
            // stop()'s own shutdown is then not reported as a lost connection.
            if (!stopping.load()) finish(End::Closed, Error::io(message.error().message()));
            return;
        }
        if (*message) on_message(std::move(**message));
    }
}

// Fails without a thread to clean up, since the reader starts last; Shared then closes the socket
// and the event descriptor.
Result<std::unique_ptr<RemoteSession>> RemoteSession::open(Client client, BrokerType broker,
                                                           std::vector<std::string> symbols,
                                                           std::string request_prefix) {
    auto shared = std::make_shared<Shared>(std::move(client));
    shared->broker = broker;
    shared->request_prefix = std::move(request_prefix);
    // Non-blocking, because take() reads it even when nothing has been queued.
    shared->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared->wake < 0) return fail(Error::io(fmt::format("cannot create an event descriptor: {}", std::strerror(errno))));
    // Must come before the reader starts, or two threads would read the socket. Updates that
    // arrive ahead of the answer are set aside in the Client and reach the reader through next().
    auto subscribed = shared->client.request(Json{{"type", "subscribe"}, {"symbols", symbols}});
    if (!subscribed) return fail(subscribed.error());
    shared->view.symbols = std::move(symbols);
    // Until the snapshot says otherwise: the session keeps a connection up.
    shared->view.link = LinkState::Connected;
    shared->view.ever_connected = true;
    // The raw pointer stays valid because the destructor joins the thread through stop() before it
    // lets go of Shared.
    shared->reader = std::thread([raw = shared.get()] { raw->read_loop(); });
    return std::unique_ptr<RemoteSession>(new RemoteSession(std::move(shared)));
}

RemoteSession::~RemoteSession() { stop(); }

// May be called again: after the join the thread is no longer joinable and nothing is done.
// Updates still queued can be taken afterwards.
bool RemoteSession::stop() {
    if (!shared_->reader.joinable()) return true;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping.store(true);
        // Set directly, so finish() does nothing from here on and no Ended update is queued for a
        // stop the front end asked for.
        shared_->ended = true;
        shared_->answered.notify_all();
    }
    ::shutdown(shared_->client.fd(), SHUT_RDWR);
    // Outside the lock, because the reader may need mutex to finish its last message. The shutdown
    // before it ends a poll in progress.
    shared_->reader.join();
    return true;
}

// Readable while updates wait. The session keeps ownership and take() does the reading, so a
// caller should only poll it.
int RemoteSession::wake_fd() const { return shared_->wake; }

// One read clears the whole counter: three pushes give one wake-up and three updates. Clearing and
// emptying under the same lock keeps a push from slipping in between and losing its wake-up.
std::vector<LiveUpdate> RemoteSession::take() {
    std::lock_guard lock(shared_->mutex);
    uint64_t count = 0;
    (void)!::read(shared_->wake, &count, sizeof count);
    std::vector<LiveUpdate> out(std::make_move_iterator(shared_->pending.begin()),
                                std::make_move_iterator(shared_->pending.end()));
    shared_->pending.clear();
    return out;
}

LiveView RemoteSession::view() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->view;
}

// True when nothing was left to ask for or the session accepted; false at the limit, on a refusal,
// a failed send or no answer in time. With A and B in the view, a call with B, C, C sends only C.
bool RemoteSession::add_symbols(const std::vector<std::string>& symbols) {
    std::vector<std::string> fresh;
    int64_t id = 0;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->ended) return true;
        for (const auto& symbol : symbols)
            if (std::ranges::find(shared_->view.symbols, symbol) == shared_->view.symbols.end() &&
                std::ranges::find(fresh, symbol) == fresh.end())
                fresh.push_back(symbol);
        if (fresh.empty()) return true;
        // The whole batch is refused rather than cut to fit.
        if (shared_->view.symbols.size() + fresh.size() > kMaxLiveSymbols) return false;
        id = shared_->next_id++;
        // Entered before the send: an answer that came first would find no one waiting and be
        // dropped.
        shared_->waiting.insert(id);
    }
    // The session answers with its refusal (and closes) when its own list would pass the limit.
    auto sent = shared_->send(Json{{"type", "subscribe"}, {"id", id}, {"symbols", fresh}});
    std::unique_lock lock(shared_->mutex);
    bool ok = false;
    if (sent) {
        shared_->answered.wait_for(lock, kAnswerWait, [&] { return shared_->answers.contains(id) || shared_->ended; });
        if (auto answer = shared_->answers.find(id); answer != shared_->answers.end())
            ok = answer->second.value("type", "") == "subscribed";
    }
    shared_->waiting.erase(id);
    shared_->answers.erase(id);
    // The list grows only after the session has accepted, so a refused symbol can be asked for
    // again.
    if (ok) shared_->view.symbols.insert(shared_->view.symbols.end(), fresh.begin(), fresh.end());
    return ok;
}

// Changes only this side's list; the session is not told.
void RemoteSession::remove_symbols(const std::vector<std::string>& symbols) {
    std::lock_guard lock(shared_->mutex);
    std::erase_if(shared_->view.symbols, [&](const std::string& symbol) { return std::ranges::find(symbols, symbol) != symbols.end(); });
}

// Sends an order and waits for its ticket, not for its outcome, which comes later as an update. An
// error does not in every case mean that the order was not placed: after a time-out it may still
// go through.
Result<SubmitTicket> RemoteSession::submit(OrderRequest request, SubmitOptions options) {
    int64_t id = 0;
    std::string client_request_id = options.client_request_id;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->ended) return fail(Error::config(std::string(kSessionEndedRefusal)));
        id = shared_->next_id++;
        // Built from prefix, process id, a running count and the clock, for example
        // "p-4242-1-98765", so that ids of different processes and calls differ. An id given by
        // the caller is used unchanged.
        if (client_request_id.empty())
            client_request_id = fmt::format("{}-{}-{}-{}", shared_->request_prefix, ::getpid(), ++shared_->orders_handed,
                                            steady_ms());
        shared_->waiting.insert(id);
        // Kept before the send so that the reader can tie the ticket to its request, even if the
        // order's events follow the answer at once.
        shared_->submitting.emplace(id, request);
    }
    Json message{{"type", "submit"},
                 {"id", id},
                 {"client_request_id", client_request_id},
                 {"request", order_request_to_json(request)},
                 {"connection", options.connection}};
    auto sent = shared_->send(message);
    std::unique_lock lock(shared_->mutex);
    std::optional<Json> answer;
    if (sent) {
        shared_->answered.wait_for(lock, kAnswerWait, [&] { return shared_->answers.contains(id) || shared_->ended; });
        if (auto found = shared_->answers.find(id); found != shared_->answers.end()) answer = std::move(found->second);
    }
    shared_->waiting.erase(id);
    shared_->answers.erase(id);
    // With a failed send no answer is expected, so the request is forgotten. After a time-out, by
    // contrast, it stays in submitting for a late answer.
    if (!sent) {
        shared_->submitting.erase(id);
        return fail(sent.error());
    }
    if (!answer) {
        if (shared_->ended) {
            shared_->submitting.erase(id);
            return fail(Error::config(std::string(kSessionEndedRefusal)));
        }
        // The session may still have it: its outcome shows when it comes.
        return fail(Error::io("the session did not answer the order in time; `orders` shows whether it went out"));
    }
    // The error text is turned back into its kind, so the caller sees the session's own refusal.
    if (answer->value("type", "") == "error")
        return fail(error_from_display(answer->value("message", std::string("the session refused the order"))));
    return SubmitTicket{answer->value("ticket", uint64_t{0}), answer->value("repeated", false)};
}

// Never waits for the answer: the first call for a symbol sends the question and returns nothing,
// and a later call finds the step once the reader has stored it.
std::optional<double> RemoteSession::price_step(const std::string& symbol) {
    int64_t id = 0;
    {
        std::lock_guard lock(shared_->mutex);
        if (auto known = shared_->steps.find(symbol); known != shared_->steps.end()) return known->second;
        if (shared_->ended || shared_->step_asks.size() >= kMaxSteps) return std::nullopt;
        // One open question per symbol is enough; repeated calls, as from a redraw, send nothing
        // more.
        for (const auto& [asked, name] : shared_->step_asks)
            if (name == symbol) return std::nullopt;
        id = shared_->next_id++;
        shared_->step_asks.emplace(id, symbol);
    }
    if (!shared_->send(Json{{"type", "price_step"}, {"id", id}, {"symbol", symbol}})) {
        std::lock_guard lock(shared_->mutex);
        // Otherwise the symbol would count as asked for and never be asked again.
        shared_->step_asks.erase(id);
    }
    return std::nullopt;
}

bool RemoteSession::ended() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ended;
}

std::optional<BrokerCapabilities> RemoteSession::capabilities() const {
    std::lock_guard lock(shared_->mutex);
    if (shared_->view.link != LinkState::Connected) return std::nullopt;
    return capabilities_of(shared_->broker);
}

// The given error matters only for an ending by the broker, which is also the value before any
// end; the other two have fixed lines.
std::string RemoteSession::ending_line(const std::optional<Error>& error) const {
    std::lock_guard lock(shared_->mutex);
    switch (shared_->end) {
        case Shared::End::Stopped: return std::string(kSessionStoppedLine);
        case Shared::End::Closed: return std::string(kSessionClosedLine);
        case Shared::End::Broker: break;
    }
    return LiveFeed::ending_line(error);
}

}  // namespace quorvane::core::session
