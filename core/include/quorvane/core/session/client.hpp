// A client of the local session: connects to a profile's socket, says hello and sends requests.
//
// Threads: one object, one thread. Reads are bounded (kMaxAnswerBytes a line) and every wait has
// a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "quorvane/core/error.hpp"
#include "quorvane/core/session/protocol.hpp"
#include "quorvane/core/types.hpp"

namespace quorvane::core::session {

// The longest line the client reads from the session (a whole AppState can be large).
inline constexpr size_t kMaxAnswerBytes = 64 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kAnswerWait{5000};

class Client {
public:
    // Connects to the socket at `path` and exchanges the hellos. Absent (nothing attached) when no
    // session runs there: no socket, or a stale one (its process is gone; it is removed). Error when
    // the folder fails its checks, the session refuses us (another version) or does not answer.
    static Result<std::optional<Client>> attach(const std::filesystem::path& path,
                                                std::chrono::milliseconds wait = kAnswerWait);
    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    ~Client();

    // The session's hello: {"type":"hello","version","pid","profile","uptime_s"}.
    const Json& hello() const { return hello_; }
    int fd() const { return fd_; }

    // Sends `request` (an "id" is added) and waits for its answer; messages that arrive before it
    // (updates) are kept for next(). An "error" answer becomes an IoError with its message; a
    // "stopped" message an IoError "the session was stopped".
    Result<Json> request(Json request, std::chrono::milliseconds wait = kAnswerWait);
    // Sends one message as it is.
    Result<void> send(const Json& message);
    // The next message from the session within `wait`: absent on time-out. IoError when the
    // connection closed ("the session closed the connection") or a line is not a message.
    Result<std::optional<Json>> next(std::chrono::milliseconds wait);
    // Whether next() has a message without reading the socket (poll on fd() would not show it).
    bool has_waiting() const { return !kept_.empty() || reader_.has_line(); }

private:
    explicit Client(int fd) : fd_(fd), reader_(kMaxAnswerBytes) {}
    Result<std::optional<Json>> read_message(std::chrono::milliseconds wait);

    int fd_ = -1;
    LineReader reader_;
    Json hello_;
    int64_t next_id_ = 1;
    std::vector<Json> kept_;
};

}  // namespace quorvane::core::session
