// The local session's socket and wire: where the socket lives and who may use it, the framing of
// its JSON lines and the hello that opens every connection.
//
// Folder: $XDG_RUNTIME_DIR/quorvane/ (or /tmp/quorvane-UID/ without XDG_RUNTIME_DIR), created 0700
// and refused unless it is a real folder (no symlink) owned by the user and closed to group and
// others. One socket per profile (broker, account, configuration file), mode 0600.
//
// Wire: each message is one JSON object on one line ending in "\n", at most kMaxLineBytes long.
// The client's first message is {"type":"hello","version":N}; the session answers
// {"type":"hello","version":N,"pid":P,...} or an error answer naming both versions and closes.
// Requests carry an "id" that their answer repeats. All functions here are thread-compatible
// (no shared state).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/core/config.hpp"
#include "quorvane/core/error.hpp"
#include "quorvane/core/types.hpp"

namespace quorvane::core::session {

inline constexpr int kProtocolVersion = 1;
// The longest line either side accepts (its "\n" not counted).
inline constexpr size_t kMaxLineBytes = 1024 * 1024;

// The folder of the sockets: XDG_RUNTIME_DIR/quorvane when that variable is set and not empty,
// else /tmp/quorvane-UID. Not created; see ensure_private_folder.
std::filesystem::path socket_folder();

// Creates `folder` (mode 0700) when missing, then check_private_folder.
Result<void> ensure_private_folder(const std::filesystem::path& folder, uid_t owner);
// IoError unless `folder` (lstat: a symlink is refused) is a folder owned by `owner` with no
// permission bits for group or others.
Result<void> check_private_folder(const std::filesystem::path& folder, uid_t owner);

// "dxtrade-D1001-1a2b3c4d": the broker, the account (or "default"; only letters, digits, '-', '_'
// and '.' kept) and eight hex digits of a hash of the configuration file's real path.
std::string profile_name(const Config& config, const std::filesystem::path& config_file);
// socket_folder() / (profile + ".sock").
std::filesystem::path socket_path(const std::string& profile);

// The user id of the peer of a connected UNIX socket (SO_PEERCRED).
Result<uid_t> peer_uid(int fd);
// IoError "refused a connection of user id {peer}" unless peer == self.
Result<void> check_peer_uid(uid_t peer, uid_t self);

// Cuts a byte stream into lines; holds at most kMaxLineBytes (or the given bound) of an
// unfinished line.
class LineReader {
public:
    explicit LineReader(size_t max_line = kMaxLineBytes) : max_line_(max_line) {}
    // Appends bytes. IoError "line longer than N bytes" once a line passes the bound (the reader is
    // then spoilt: the connection should end).
    Result<void> feed(std::string_view bytes);
    // The next complete line without its "\n" (a "\r" before it is dropped too), if any.
    std::optional<std::string> next();
    size_t buffered() const { return buffer_.size() - start_; }
    // Whether next() has a line to give.
    bool has_line() const { return buffer_.find('\n', start_) != std::string::npos; }

private:
    size_t max_line_;
    std::string buffer_;
    size_t start_ = 0;
    bool spoilt_ = false;
};

// Reads one message line: a JSON object with a string "type". JsonError otherwise.
Result<Json> parse_message(std::string_view line);

// {"type":"hello","version":kProtocolVersion}
Json hello_request();
// Checks a client's hello: ok for this version; IoError naming both versions for another one;
// JsonError when the message is not a hello.
Result<void> check_hello(const Json& message);

// {"type":"error","id":id,"message":text} (id left out when null).
Json error_answer(const Json& id, std::string_view message);

// One message as it goes on the wire: compact JSON and "\n" (invalid UTF-8 replaced).
std::string wire_line(const Json& message);

}  // namespace quorvane::core::session
