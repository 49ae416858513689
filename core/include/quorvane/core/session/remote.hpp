// A front end's live session that is the local session process: the LiveFeed of a client attached
// to the profile's socket (session::Client). The session's snapshot and changes are folded into a
// view as LiveSession's own; orders and price steps are the session's requests.
//
// Threads: one reader thread of its own (started by open(), joined by stop()) reads the socket,
// folds and queues the updates and hands the answers to the caller waiting for them. Every public
// member is thread-safe; submit() and add_symbols() wait for the session's answer (at most
// kAnswerWait), the others return at once.
//
// Memory: the waiting updates are bounded as LiveSession's (past kMaxPendingUpdates the waiting
// pictures collapse into one Snapshot); the price steps kept and asked for are bounded too.
//
// Symbols: add_symbols() subscribes them at the session (they stay watched there while the session
// runs); remove_symbols() only takes them off this front end's list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quorvane/core/error.hpp"
#include "quorvane/core/live.hpp"
#include "quorvane/core/session/client.hpp"

namespace quorvane::core::session {

// The line a front end ends with when the session process was stopped under it.
inline constexpr std::string_view kSessionStoppedLine = "The session was stopped";
// ... and when the session's connection closed without a word.
inline constexpr std::string_view kSessionClosedLine = "The session closed the connection";

class RemoteSession : public LiveFeed {
public:
    // Subscribes `symbols` through `client` (attached: hello exchanged) and starts the reader.
    // `broker` gives the capabilities of the orders. `request_prefix` starts the client request id
    // of each order handed over ("tui": "tui-PID-N-…").
    static Result<std::unique_ptr<RemoteSession>> open(Client client, BrokerType broker,
                                                       std::vector<std::string> symbols,
                                                       std::string request_prefix = "tui");
    ~RemoteSession() override;  // stop()
    RemoteSession(const RemoteSession&) = delete;
    RemoteSession& operator=(const RemoteSession&) = delete;

    int wake_fd() const override;
    std::vector<LiveUpdate> take() override;
    LiveView view() const override;
    bool add_symbols(const std::vector<std::string>& symbols) override;
    void remove_symbols(const std::vector<std::string>& symbols) override;
    // The session's submit: its ticket, or why nothing was sent (the session's refusal). OrderSent and
    // OrderOutcome updates follow with the ticket.
    Result<SubmitTicket> submit(OrderRequest request, SubmitOptions options = {}) override;
    // Cached once known; while unknown, one request at a time per symbol is sent (absent meanwhile).
    std::optional<double> price_step(const std::string& symbol) override;
    bool ended() const override;
    // Closes the connection and joins the reader. The session process goes on. Always true.
    bool stop() override;
    std::optional<BrokerCapabilities> capabilities() const override;
    // kSessionStoppedLine, kSessionClosedLine, or "Connection failed: ..." when the broker session
    // ended for good.
    std::string ending_line(const std::optional<Error>& error) const override;

    struct Shared;

private:
    explicit RemoteSession(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// An Error whose display() is `text` (the form the session sends errors in): the kind its
// prefix names ("config error: ", "IO error: ", ...), else an IoError of the whole text.
Error error_from_display(std::string_view text);

// The view after one update (what LiveSession's view shows after the change the update reports).
// `connection`: the number of the connection a Snapshot message names, when it names one (a new
// number starts the quotes afresh).
void fold_update(LiveView& view, const LiveUpdate& update, std::optional<uint64_t> connection);

}  // namespace quorvane::core::session
