// The local session's server: the listening socket and the loop that serves the clients from one
// LiveSession.
//
// Threads: run() is one thread (poll over the listening socket, the clients, the session's wake_fd
// and an optional stop descriptor); nothing else touches the server while it runs.
//
// Memory: each client has a bounded output buffer. Past kQuoteHoldAbove waiting bytes its quotes
// are held back (the latest per symbol) until the buffer drains; past kMaxClientOutput (positions,
// orders and connection lines are never dropped) the client is disconnected. A line from a client
// is at most kMaxLineBytes; an over-long line, garbage, an unknown request or a request before the
// hello gets an error answer and the client is disconnected; the others go on.
//
// Requests: state, status, subscribe / unsubscribe (the updates start / end), price_step (null
// while the step is being looked up), preview (what an order would send), submit (an order handed
// over; its order_sent and order_outcome go to that client, and the order is finished and
// journalled whether or not the client stays), stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "quorvane/core/error.hpp"
#include "quorvane/core/live.hpp"

namespace quorvane::core::session {

inline constexpr size_t kQuoteHoldAbove = 256 * 1024;
inline constexpr size_t kMaxClientOutput = 8 * 1024 * 1024;
inline constexpr size_t kMaxClients = 64;

// The listening socket of a profile (mode 0600, in a checked folder). The socket file is removed by
// the destructor.
class Listener {
public:
    // Checks (and creates) the folder, then binds `path`. A socket already there that answers a
    // connect means a running session: IoError "a session already runs for this profile". One that
    // refuses (ECONNREFUSED: its process is gone) is removed and replaced.
    static Result<Listener> bind(const std::filesystem::path& path);
    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&&) = delete;
    ~Listener();
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Closes the socket and removes its file (once; the destructor does it too).
    void remove();

private:
    Listener(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

struct ServerInfo {
    std::string profile;
    std::string broker;       // "dxtrade" / "ibkr"
    std::string config_file;  // the configuration file's path
    // 0: never end for want of clients.
    std::chrono::seconds idle_timeout{900};
};

enum class ServerEnd { Stopped, Idle, SessionEnded, Signalled };

// Serves until a client asks for stop, the idle time passes, the live session ends for good, or
// `stop_fd` (when >= 0) becomes readable. Clients that are still attached get
// {"type":"stopped","message":"the session was stopped"} (or an "ended" update when the broker
// session ended) before their connection closes. Calls live.stop() before it returns.
ServerEnd serve(Listener& listener, LiveSession& live, const ServerInfo& info, int stop_fd = -1);

}  // namespace quorvane::core::session
