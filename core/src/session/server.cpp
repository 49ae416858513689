/*
 * Serves one live session to local clients over a Unix stream socket, with a single poll loop
 * doing the work on the thread that calls serve(). Complete lines from a client go through
 * handle(), and answers are appended to that client's output buffer, which flush() drains without
 * blocking. Updates taken from the LiveSession go to subscribers, except order updates, which go
 * to the client that submitted the order. A closed client is only marked with fd -1 and leaves the
 * list at the end of a loop pass, so pointers held during the pass stay valid. Listener::bind()
 * must have claimed the path first.
 */
#include "quorvane/core/session/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <map>

#include <fmt/format.h>

#include "quorvane/core/order_flow.hpp"
#include "quorvane/core/outcome_text.hpp"
#include "quorvane/core/session/protocol.hpp"
#include "quorvane/core/session/wire.hpp"

namespace quorvane::core::session {
namespace {

// The most one recv() takes. read_client() calls recv() once per loop pass, so a client that sends
// a lot shares the loop with the others.
constexpr size_t kReadChunk = 64 * 1024;
// At most this many symbols in one subscribe request.
constexpr size_t kMaxSubscribeSymbols = 100;

// A monotonic clock, so setting the system time neither triggers nor delays the idle timeout.
// status_json() subtracts last_data_ms from it, so that field must come from the same clock.
int64_t steady_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Builds the socket address, refusing a path that does not fit with its terminating zero: if
// sun_path holds 108 bytes, 107 characters pass and 108 fail. Without the check the copy below
// would run past the array.
Result<sockaddr_un> unix_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path)
        return fail(Error::io(fmt::format("socket path too long: {}", text)));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

struct Client {
    uint64_t number = 0;  // for the tickets of its orders (the list's entries move on removal)
    int fd = -1;
    LineReader reader;
    // Bytes before sent have already gone to the socket; with 1000 bytes here and sent at 300,
    // waiting() is 700.
    std::string out;
    size_t sent = 0;
    bool hello = false;
    bool subscribed = false;
    bool closing = false;  // flush what waits, then close
    std::map<std::string, std::string> held_quotes;  // symbol -> latest quote line, while the buffer is full

    size_t waiting() const { return out.size() - sent; }
};

// Members carry no locks because they are touched only from the thread inside serve(). Listener,
// LiveSession and ServerInfo are held by reference and must outlive the server.
class Server {
public:
    Server(Listener& listener, LiveSession& live, const ServerInfo& info, int stop_fd)
        : listener_(listener), live_(live), info_(info), stop_fd_(stop_fd), started_ms_(steady_now_ms()) {}

    ServerEnd run();
    // Tells every client still attached why the connection ends, then closes them; the one that
    // asked for the stop stays open until close_all(), so that it learns when the session is gone.
    void farewell(ServerEnd end);
    void close_all() {
        for (auto& client : clients_) close_client(client);
    }

private:
    void accept_clients();
    void read_client(Client& client);
    void handle(Client& client, const std::string& line);
    void queue(Client& client, const Json& message);
    void queue_quote(Client& client, const std::string& symbol, const Json& message);
    void flush(Client& client);
    void refuse(Client& client, const Json& id, std::string_view message);
    void broadcast_updates();
    void snapshot_to(Client& client);
    Json status_json(const Client& asking) const;
    void close_client(Client& client);

    Listener& listener_;
    LiveSession& live_;
    const ServerInfo& info_;
    int stop_fd_;
    int64_t started_ms_;
    // A list, because run() and stopper_ keep pointers to entries, and these must stay valid while
    // other entries are added or removed.
    std::list<Client> clients_;
    // Set by a stop request or by the session's Ended update. It ends the loop in run() and also
    // keeps read_client() from handling further lines in the same pass.
    std::optional<ServerEnd> end_;
    // Start of the idle period. It begins at construction, so a session that nobody joins can time
    // out too.
    int64_t last_left_ms_ = steady_now_ms();
    // The client whose stop request ended the loop; farewell() only compares its address, to leave
    // it open.
    const Client* stopper_ = nullptr;
    uint64_t next_client_ = 1;
    // Client numbers are not reused, so a late outcome cannot reach a newer client. An entry
    // outlives its client, which keeps orders_in_flight_ right when the client leaves early.
    std::map<uint64_t, uint64_t> ticket_owner_;  // submit() ticket -> client number, until the outcome
    void submit(Client& client, const Json& id, const Json& message);
    void preview(Client& client, const Json& id, const Json& message);
    void route_order_update(const LiveUpdate& update);
    uint64_t orders_sent_ = 0;
    // Tickets that still lack an outcome. While it is above 0 the idle timeout does not run, even
    // with no client attached.
    size_t orders_in_flight_ = 0;
};

// Does not erase the list entry, since callers are often iterating over the list; run() does that
// later. Calling it twice is harmless because fd is then -1.
void Server::close_client(Client& client) {
    if (client.fd >= 0) ::close(client.fd);
    client.fd = -1;
}

// Sends what the socket takes now and keeps the rest for a later POLLOUT. It may close the client,
// so callers must look at fd again before using it.
void Server::flush(Client& client) {
    while (client.fd >= 0 && client.waiting() > 0) {
        // MSG_NOSIGNAL turns a write to a vanished peer into an error return; otherwise SIGPIPE
        // would by default end the whole process.
        const ssize_t n =
            ::send(client.fd, client.out.data() + client.sent, client.waiting(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            close_client(client);  // the peer went away
            return;
        }
        client.sent += static_cast<size_t>(n);
    }
    // The sent part is cut off only once it exceeds half the buffer, so the remainder is not moved
    // after each partial send. With 100 bytes in out, sent at 60 moves 40 bytes to the front,
    // while sent at 40 moves nothing.
    if (client.sent == client.out.size()) {
        client.out.clear();
        client.sent = 0;
    } else if (client.sent > client.out.size() / 2) {
        client.out.erase(0, client.sent);
        client.sent = 0;
    }
    // waiting() shrinks only in this method, so held quotes are released before queue_quote() can
    // again append a newer quote directly. The released lines leave with the next flush().
    if (client.waiting() < kQuoteHoldAbove && !client.held_quotes.empty()) {
        for (auto& [symbol, line] : client.held_quotes) client.out += line;
        client.held_quotes.clear();
    }
    if (client.closing && client.waiting() == 0) close_client(client);
}

// Appends only; sending is left to flush(). An overflow closes the client, after which further
// calls do nothing, so a caller such as snapshot_to() can keep queueing without checking.
void Server::queue(Client& client, const Json& message) {
    if (client.fd < 0) return;
    client.out += wire_line(message);
    if (client.waiting() > kMaxClientOutput) {
        // A client that does not read: dropped rather than let its backlog grow.
        close_client(client);
        return;
    }
}

void Server::queue_quote(Client& client, const std::string& symbol, const Json& message) {
    if (client.fd < 0) return;
    if (client.waiting() >= kQuoteHoldAbove) {
        client.held_quotes[symbol] = wire_line(message);  // the latest per symbol
        return;
    }
    queue(client, message);
}

// Ends the connection after a single attempt to send the error. Use it for faults of the protocol;
// a request that merely fails is answered with queue() and error_answer().
void Server::refuse(Client& client, const Json& id, std::string_view message) {
    queue(client, error_answer(id, message));
    client.closing = true;
    // Otherwise flush() could append the held quotes behind the error, and the client would not
    // count as drained.
    client.held_quotes.clear();
    flush(client);
    if (client.fd >= 0) {
        // What the socket would not take now is not waited for: the client is going.
        ::shutdown(client.fd, SHUT_RDWR);
        close_client(client);
    }
}

// Describes the session as seen by one client, built from a single view so that its fields agree
// with each other.
Json Server::status_json(const Client& asking) const {
    const LiveView view = live_.view();
    const auto& account = view.state.current_account;
    // An account without a paperMoney value is shown as Live. A last_data_ms of 0 means no data
    // yet and gives null, and ages are whole seconds, so 1999 ms gives 1. The 0 for clients is a
    // placeholder filled in below.
    Json status{{"profile", info_.profile},
                {"broker", info_.broker},
                {"config", info_.config_file},
                {"pid", static_cast<int64_t>(::getpid())},
                {"account", account ? Json(account->id) : Json(nullptr)},
                {"type", account ? Json(account->paperMoney.value_or(false) ? "Paper" : "Live") : Json(nullptr)},
                {"uptime_s", (steady_now_ms() - started_ms_) / 1000},
                {"data_age_s", view.last_data_ms > 0 ? Json((steady_now_ms() - view.last_data_ms) / 1000) : Json(nullptr)},
                {"clients", 0},
                {"orders_sent", orders_sent_}};
    status.update(link_to_json(view));
    size_t attached = 0;
    // The client that asks is not counted: the clients of the session are the others.
    for (const auto& client : clients_) attached += client.fd >= 0 && client.hello && &client != &asking ? 1 : 0;
    status["clients"] = attached;
    return status;
}

// Brings a new subscriber up to date from one view: the state first, then the known quotes, then
// the link if it is not connected. No link message therefore means connected.
void Server::snapshot_to(Client& client) {
    const LiveView view = live_.view();
    LiveUpdate snapshot;
    snapshot.kind = LiveUpdate::Kind::Snapshot;
    snapshot.state = std::make_shared<const AppState>(view.state);
    Json message = update_to_json(snapshot);
    message["connection"] = view.connection;
    queue(client, message);
    // These go through queue() and not queue_quote(), so they are not held back and count in full
    // towards kMaxClientOutput.
    for (const auto& [symbol, quote] : view.quotes) {
        LiveUpdate update;
        update.kind = LiveUpdate::Kind::Quote;
        update.quote = quote;
        queue(client, update_to_json(update));
    }
    if (view.link != LinkState::Connected) {
        LiveUpdate update;
        update.kind = LiveUpdate::Kind::Connection;
        update.link = view.link;
        update.reason = view.reason;
        update.attempt = view.attempt;
        queue(client, update_to_json(update));
    }
}

// Dispatches one line. The first message must pass the hello check, and a second hello is refused.
// A refusal may close the client before this returns, which is why read_client() tests fd before
// taking the next line.
void Server::handle(Client& client, const std::string& line) {
    auto message = parse_message(line);
    if (!message) return refuse(client, nullptr, message.error().message());
    // A missing id is echoed as null, so each answer still carries the field.
    const Json id = message->contains("id") ? (*message)["id"] : Json(nullptr);
    const std::string type = (*message)["type"].get<std::string>();
    if (!client.hello) {
        if (auto hello = check_hello(*message); !hello) return refuse(client, id, hello.error().message());
        client.hello = true;
        queue(client, Json{{"type", "hello"},
                           {"version", kProtocolVersion},
                           {"pid", static_cast<int64_t>(::getpid())},
                           {"profile", info_.profile},
                           {"uptime_s", (steady_now_ms() - started_ms_) / 1000}});
        return;
    }
    if (type == "state") {
        const LiveView view = live_.view();
        Json quotes = Json::object();
        for (const auto& [symbol, quote] : view.quotes) quotes[symbol] = quote_to_json(quote);
        queue(client, Json{{"type", "state"},
                           {"id", id},
                           {"state", state_to_json(view.state)},
                           {"quotes", std::move(quotes)},
                           {"link", link_to_json(view)}});
    } else if (type == "status") {
        queue(client, Json{{"type", "status"}, {"id", id}, {"status", status_json(client)}});
    } else if (type == "subscribe") {
        std::vector<std::string> symbols;
        if (auto list = message->find("symbols"); list != message->end()) {
            // The whole list is checked before add_symbols() is called, so one bad entry means
            // that nothing is added. A list of 100 passes and 101 is refused; an absent or empty
            // list subscribes without adding symbols.
            if (!list->is_array() || list->size() > kMaxSubscribeSymbols)
                return refuse(client, id, fmt::format("\"symbols\" must be an array of at most {} strings",
                                                      kMaxSubscribeSymbols));
            for (const auto& symbol : *list) {
                if (!symbol.is_string() || symbol.get<std::string>().empty() || symbol.get<std::string>().size() > 64)
                    return refuse(client, id, "\"symbols\" must hold symbols (strings of 1 to 64 bytes)");
                symbols.push_back(symbol.get<std::string>());
            }
        }
        if (!symbols.empty() && !live_.add_symbols(symbols))
            return refuse(client, id, fmt::format("at most {} symbols can be watched", kMaxLiveSymbols));
        // The answer is queued ahead of the snapshot. Updates not yet taken from the session
        // follow it, because broadcast_updates() runs on this same thread in a later pass.
        queue(client, Json{{"type", "subscribed"}, {"id", id}});
        client.subscribed = true;
        snapshot_to(client);
    } else if (type == "unsubscribe") {
        client.subscribed = false;
        // Without this, flush() would still deliver quotes after the unsubscribed answer.
        client.held_quotes.clear();
        queue(client, Json{{"type", "unsubscribed"}, {"id", id}});
    } else if (type == "preview") {
        preview(client, id, *message);
    } else if (type == "submit") {
        submit(client, id, *message);
    } else if (type == "price_step") {
        // The step if known; absent while the session looks it up (the client asks again later).
        const Json symbol = message->value("symbol", Json());
        if (!symbol.is_string() || symbol.get<std::string>().empty() || symbol.get<std::string>().size() > 64)
            return queue(client, error_answer(id, "\"symbol\" must be a symbol (a string of 1 to 64 bytes)"));
        const auto step = live_.price_step(symbol.get<std::string>());
        queue(client, Json{{"type", "price_step"}, {"id", id}, {"symbol", symbol}, {"step", step ? Json(*step) : Json(nullptr)}});
    } else if (type == "stop") {
        // Flushed here because farewell() skips this client and the loop ends once end_ is set. As
        // no further lines are handled after that, the first stop request is the one that counts.
        queue(client, Json{{"type", "stopping"}, {"id", id}});
        flush(client);
        stopper_ = &client;
        end_ = ServerEnd::Stopped;
    } else if (type == "hello") {
        refuse(client, id, "hello was already received");
    } else {
        refuse(client, id, fmt::format("unknown request \"{}\"", type));
    }
}

// Accepts 1 to 128 bytes from 0x21 to 0x7E. That leaves out the space, control characters and the
// bytes of non-ASCII UTF-8 characters: "a-1" passes, "a 1" does not.
bool printable_id(const std::string& text) {
    if (text.empty() || text.size() > 128) return false;
    for (unsigned char c : text) {
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

// A refused order is an answer, not a fault of the connection: the client stays attached.
void Server::submit(Client& client, const Json& id, const Json& message) {
    // A missing field becomes null and fails the string check, so it gets the same answer as one
    // of the wrong type.
    const Json crid = message.value("client_request_id", Json());
    if (!crid.is_string() || !printable_id(crid.get<std::string>()))
        return queue(client, error_answer(id, "\"client_request_id\" must be 1 to 128 printable ASCII characters"));
    auto request = order_request_from_json(message.value("request", Json()));
    if (!request) return queue(client, error_answer(id, request.error().message()));
    SubmitOptions options;
    options.client_request_id = crid.get<std::string>();
    // Optional: when absent, options.connection keeps its default. Values such as -1, 1.5 or "3"
    // are answered with an error before anything is submitted.
    if (auto connection = message.find("connection"); connection != message.end()) {
        if (!connection->is_number_unsigned())
            return queue(client, error_answer(id, "\"connection\" must be a connection number"));
        options.connection = connection->get<uint64_t>();
    }
    auto ticket = live_.submit(std::move(*request), std::move(options));
    if (!ticket) return queue(client, error_answer(id, ticket.error().display()));
    // A repeated ticket was handed out before, so it keeps its first owner and is not counted
    // again; a second count would have no second outcome to take it back down.
    if (!ticket->repeated) {
        ticket_owner_[ticket->ticket] = client.number;
        ++orders_in_flight_;
    }
    // Queued before the order's own updates can be, since those are taken only when control
    // returns to the loop. The client thus knows the ticket before it sees order_sent.
    queue(client, Json{{"type", "submitted"}, {"id", id}, {"ticket", ticket->ticket}, {"repeated", ticket->repeated}});
}

// What the request would send (a --dry-run's preview), built by the current connection's handle;
// nothing is journalled or sent. Like a refused submit, an error answer leaves the client attached.
void Server::preview(Client& client, const Json& id, const Json& message) {
    auto request = order_request_from_json(message.value("request", Json()));
    if (!request) return queue(client, error_answer(id, request.error().message()));
    // Taken for this one call, so the preview always uses the connection that is current now;
    // without one, the request is answered with an error.
    const auto handle = live_.handle();
    if (!handle) return queue(client, error_answer(id, kNoConnectionRefusal));
    auto text = preview_request(*handle, *request);
    if (!text) return queue(client, error_answer(id, text.error().display()));
    queue(client, Json{{"type", "preview"}, {"id", id}, {"text", *text}});
}

// OrderSent and OrderOutcome go to the client that handed the order over (while it is attached);
// the session journals them whether or not it is.
void Server::route_order_update(const LiveUpdate& update) {
    auto owner = ticket_owner_.find(update.ticket);
    Json message{{"ticket", update.ticket}, {"journal_id", update.journal_id}};
    if (update.kind == LiveUpdate::Kind::OrderSent) {
        // Counted before the owner lookup, so the total in the status also includes orders whose
        // ticket has no owner here.
        ++orders_sent_;
        message["type"] = "order_sent";
    } else {
        message["type"] = "order_outcome";
        if (update.outcome) message["outcome"] = order_outcome_to_json(*update.outcome);
        // Nothing was sent: why, as the order commands word it.
        else if (update.error) message["error"] = update.error->display();
    }
    // An owner entry and a count in orders_in_flight_ are created together, so a ticket without an
    // entry has nothing to take down.
    if (owner == ticket_owner_.end()) return;
    for (auto& client : clients_) {
        if (client.number == owner->second) queue(client, message);
    }
    // Reached even if the owner has left and no client matched above. If client 2 submits ticket 7
    // and disconnects, the outcome still clears the entry and lets the idle timeout run again.
    if (update.kind == LiveUpdate::Kind::OrderOutcome) {
        ticket_owner_.erase(owner);
        if (orders_in_flight_ > 0) --orders_in_flight_;
    }
}

// Reads once, then handles each complete line received so far. A partial line stays in the reader
// for the next call.
void Server::read_client(Client& client) {
    char buffer[kReadChunk];
    const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // 0 means that the peer closed its sending side. The client is closed at once, and output
    // still waiting for it is dropped.
    if (n <= 0) {
        close_client(client);
        return;
    }
    if (auto fed = client.reader.feed(std::string_view(buffer, static_cast<size_t>(n))); !fed)
        return refuse(client, nullptr, fed.error().message());
    // handle() can close the client, mark it as closing or end the session, so all three are
    // tested before each line; lines behind a stop request are left unhandled.
    while (client.fd >= 0 && !client.closing && !end_) {
        auto line = client.reader.next();
        if (!line) break;
        handle(client, *line);
    }
}

// Accepts until accept4() fails, which relies on the listening socket being non-blocking;
// otherwise the loop would stall here once no connection is pending.
void Server::accept_clients() {
    for (;;) {
        const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        // Listed before the checks so that refuse() can work on it. A refused entry has fd -1 and
        // is removed at the end of the same pass.
        Client& client = clients_.emplace_back();
        client.fd = fd;
        client.number = next_client_++;
        auto uid = peer_uid(fd);
        if (!uid) {
            refuse(client, nullptr, uid.error().message());
            continue;
        }
        // Only processes of the same user may attach, since a client can submit orders through
        // this session.
        if (auto same = check_peer_uid(*uid, ::getuid()); !same) {
            refuse(client, nullptr, same.error().message());
            continue;
        }
        // The count includes the new client, hence the test for greater: with kMaxClients already
        // open it comes to one more, and the newcomer is refused.
        size_t open = 0;
        for (const auto& other : clients_) open += other.fd >= 0 ? 1 : 0;
        if (open > kMaxClients) refuse(client, nullptr, fmt::format("more than {} clients", kMaxClients));
    }
}

void Server::broadcast_updates() {
    for (auto& update : live_.take()) {
        if (update.kind == LiveUpdate::Kind::OrderSent || update.kind == LiveUpdate::Kind::OrderOutcome) {
            route_order_update(update);
            continue;
        }
        // The loop carries on, so subscribers still receive this update as their last line;
        // farewell() counts on that and sends them no second message.
        if (update.kind == LiveUpdate::Kind::Ended) end_ = ServerEnd::SessionEnded;
        Json message = update_to_json(update);
        // A new picture and a change of link carry the number of the connection, for the orders a
        // client proposes on it.
        if (update.kind == LiveUpdate::Kind::Snapshot || update.kind == LiveUpdate::Kind::Connection)
            message["connection"] = live_.view().connection;
        for (auto& client : clients_) {
            if (!client.subscribed || client.fd < 0) continue;
            // Only quotes may be held and replaced by a newer one; other updates are queued in
            // full, as skipping one would lose information.
            if (update.kind == LiveUpdate::Kind::Quote) queue_quote(client, update.quote.symbol, message);
            else queue(client, message);
        }
    }
}

// Each pass polls, then handles the stop descriptor, session updates, client input, output and new
// connections, and finally removes closed clients. The caller still has to run farewell() and
// close_all().
ServerEnd Server::run() {
    while (!end_) {
        // Rebuilt on each pass. Slots 0 to 2 are fixed and clients start at 3, so polled[i]
        // belongs to descriptors[3 + i]; a new fixed descriptor means changing that offset.
        std::vector<pollfd> descriptors;
        descriptors.push_back({listener_.fd(), POLLIN, 0});
        descriptors.push_back({live_.wake_fd(), POLLIN, 0});
        descriptors.push_back({stop_fd_, POLLIN, 0});  // ignored by poll when negative
        std::vector<Client*> polled;
        for (auto& client : clients_) {
            if (client.fd < 0) continue;
            // POLLOUT is requested only while output waits. An idle socket is nearly always
            // writable, so asking for it every time would make the loop spin.
            descriptors.push_back({client.fd, static_cast<short>(POLLIN | (client.waiting() > 0 ? POLLOUT : 0)), 0});
            polled.push_back(&client);
        }
        int timeout_ms = -1;
        // With a 300 s timeout and the last client gone for 100 s, left is 200000 ms, and poll
        // waits 60000 of them before this is worked out again. With a client attached or an order
        // in flight the wait has no limit.
        if (info_.idle_timeout.count() > 0 && polled.empty() && orders_in_flight_ == 0) {
            const int64_t deadline = last_left_ms_ + std::chrono::milliseconds(info_.idle_timeout).count();
            const int64_t left = deadline - steady_now_ms();
            if (left <= 0) return ServerEnd::Idle;
            timeout_ms = static_cast<int>(std::min<int64_t>(left, 60'000));
        }
        // After an interrupted poll the revents are still 0, so the pass does nothing and the loop
        // polls again. Any other failure leaves end_ empty, and the result is Stopped.
        if (::poll(descriptors.data(), descriptors.size(), timeout_ms) < 0 && errno != EINTR) break;
        if (descriptors[2].revents & (POLLIN | POLLHUP)) return ServerEnd::Signalled;
        if (descriptors[1].revents & POLLIN) broadcast_updates();
        for (size_t i = 0; i < polled.size(); ++i) {
            Client& client = *polled[i];
            const short events = descriptors[3 + i].revents;
            // broadcast_updates() may have closed this client since the poll, so fd is tested
            // again. Hang-ups and errors go through the read as well, where recv() reports them
            // and the client is closed.
            if (client.fd >= 0 && (events & (POLLIN | POLLHUP | POLLERR))) read_client(client);
            if (client.fd >= 0 && (events & POLLOUT)) flush(client);
        }
        // Sends the answers and updates queued in this pass right away, without another round
        // through poll.
        for (auto& client : clients_) {
            if (client.fd >= 0 && client.waiting() > 0) flush(client);
        }
        if (descriptors[0].revents & POLLIN) accept_clients();
        const size_t before = clients_.size();
        clients_.remove_if([](const Client& client) { return client.fd < 0; });
        // Any removal restarts the idle period, that of a refused connection included.
        if (clients_.size() < before) last_left_ms_ = steady_now_ms();
    }
    return end_.value_or(ServerEnd::Stopped);
}

void Server::farewell(ServerEnd end) {
    for (auto& client : clients_) {
        if (client.fd < 0 || &client == stopper_) continue;
        // Subscribers already have the ended update of a session that ended for good.
        if (end != ServerEnd::SessionEnded || !client.subscribed)
            queue(client, Json{{"type", "stopped"}, {"message", "the session was stopped"}});
        // From here flush() closes the client as soon as its buffer is empty.
        client.closing = true;
    }
    // A short, bounded wait for the last lines to leave; a client that does not read loses them.
    const int64_t until = steady_now_ms() + 500;
    for (;;) {
        std::vector<pollfd> descriptors;
        for (auto& client : clients_) {
            if (&client == stopper_) continue;
            if (client.fd >= 0) flush(client);
            if (client.fd >= 0 && client.waiting() > 0) descriptors.push_back({client.fd, POLLOUT, 0});
        }
        const int64_t left = until - steady_now_ms();
        if (descriptors.empty() || left <= 0) break;
        ::poll(descriptors.data(), descriptors.size(), static_cast<int>(left));
    }
    for (auto& client : clients_) {
        if (&client != stopper_) close_client(client);
    }
}

}  // namespace

// Claims the path for one session. A socket file already there is replaced only if nobody listens
// on it; the returned Listener owns both the descriptor and the file.
Result<Listener> Listener::bind(const std::filesystem::path& path) {
    if (auto folder = ensure_private_folder(path.parent_path(), ::getuid()); !folder) return fail(folder.error());
    auto address = unix_address(path);
    if (!address) return fail(address.error());

    struct stat info {};
    // lstat() does not follow symbolic links, so a link at this path counts as not a socket and is
    // left alone.
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode))
            return fail(Error::io(fmt::format("{} exists and is not a socket; refusing to replace it", path.string())));
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return fail(Error::io(fmt::format("cannot create a socket: {}", std::strerror(errno))));
        // A successful connect means that a session is listening, while ECONNREFUSED means a
        // socket file without a listener. Any other error proves neither, so the file stays.
        const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
        // Saved before close(), which may overwrite errno.
        const int error = errno;
        ::close(probe);
        if (connected == 0) return fail(Error::io("a session already runs for this profile"));
        if (error != ECONNREFUSED)
            return fail(Error::io(fmt::format("cannot check {}: {}", path.string(), std::strerror(error))));
        ::unlink(path.c_str());  // stale: its process is gone
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(Error::io(fmt::format("cannot create a socket: {}", std::strerror(errno))));
    // Creates the socket file for the owner alone from the start: 0777 without 0177 is 0600. The
    // mask applies to the whole process, so it is restored directly after bind().
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    const int error = errno;
    ::umask(previous);
    if (bound != 0) {
        ::close(fd);
        // Another process can take the path between the check above and this bind().
        if (error == EADDRINUSE) return fail(Error::io("a session already runs for this profile"));
        return fail(Error::io(fmt::format("cannot listen at {}: {}", path.string(), std::strerror(error))));
    }
    ::chmod(path.c_str(), 0600);
    // By now the file exists because of this call, so a failure here must remove it as well as
    // close the descriptor.
    if (::listen(fd, 16) != 0) {
        const int listen_error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return fail(Error::io(fmt::format("cannot listen at {}: {}", path.string(), std::strerror(listen_error))));
    }
    return Listener(fd, path);
}

// The moved-from object gets fd -1; otherwise its destructor would close the descriptor and delete
// the file that now belong to the new one.
Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

// Works once. The destructor calls it again after serve() has, and by then another session may
// have bound the same path; the early return keeps that session's file from being deleted.
void Listener::remove() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
}

Listener::~Listener() { remove(); }

// Blocks until the session ends and returns the reason. The listener is used up afterwards, as its
// socket has been closed and its file deleted.
ServerEnd serve(Listener& listener, LiveSession& live, const ServerInfo& info, int stop_fd) {
    Server server(listener, live, info, stop_fd);
    const ServerEnd end = server.run();
    // The socket goes first: a command started from now on connects on its own instead of finding a
    // session on its way out.
    listener.remove();
    server.farewell(end);
    // Must come before close_all(): the client that asked for the stop takes the closing of its
    // connection as the sign that the session is gone.
    live.stop();
    server.close_all();
    return end;
}

}  // namespace quorvane::core::session
