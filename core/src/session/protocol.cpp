/*
 * Holds what the two ends of the session socket share: where it lies, who may use it and how
 * messages are framed. profile_name() and socket_path() turn a configuration into one socket file,
 * and the folder and peer checks compare user ids. Received bytes pass through LineReader and then
 * parse_message(), while wire_line() makes the line to send. check_hello() expects a hello of the
 * right version as the first message.
 */
#include "quorvane/core/session/protocol.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace quorvane::core::session {

// With XDG_RUNTIME_DIR=/run/user/1000 this gives /run/user/1000/quorvane; when the variable is
// unset or empty, user 1000 gets /tmp/quorvane-1000.
std::filesystem::path socket_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') return std::filesystem::path(runtime) / "quorvane";
    return std::filesystem::path(fmt::format("/tmp/quorvane-{}", ::getuid()));
}

Result<void> check_private_folder(const std::filesystem::path& folder, uid_t owner) {
    struct stat info {};
    // lstat() looks at a link itself, so a link to a fitting folder is still refused below.
    if (::lstat(folder.c_str(), &info) != 0)
        return fail(Error::io(fmt::format("cannot inspect {}: {}", folder.string(), std::strerror(errno))));
    if (S_ISLNK(info.st_mode))
        return fail(Error::io(fmt::format("{} is a symbolic link; refusing to use it", folder.string())));
    if (!S_ISDIR(info.st_mode)) return fail(Error::io(fmt::format("{} is not a folder", folder.string())));
    if (info.st_uid != owner)
        return fail(Error::io(fmt::format("{} belongs to user id {}, not {}; refusing to use it", folder.string(),
                                          info.st_uid, owner)));
    // No group or other bit may be set: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and is
    // refused.
    if ((info.st_mode & 077) != 0)
        return fail(Error::io(fmt::format("{} is open to other users (mode {:03o}); refusing to use it",
                                          folder.string(), info.st_mode & 0777)));
    return {};
}

Result<void> ensure_private_folder(const std::filesystem::path& folder, uid_t owner) {
    // An existing folder is no failure, as the check below judges old and new ones alike.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(Error::io(fmt::format("cannot create {}: {}", folder.string(), std::strerror(errno))));
    return check_private_folder(folder, owner);
}

namespace {

uint32_t fnv1a(std::string_view text) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

// Keeps ASCII letters, digits, '-', '_' and '.', so no slash gets into the file name: "my acct/7"
// becomes "myacct7". Stops at 40 characters; if nothing is left the result is "default".
std::string name_part(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        if (keep) out += c;
        if (out.size() >= 40) break;
    }
    return out.empty() ? "default" : out;
}

}  // namespace

// The path hash tells apart configuration files that share broker and account. Symbolic links are
// resolved first, so a file reached through one gets the same name.
std::string profile_name(const Config& config, const std::filesystem::path& config_file) {
    std::error_code ignored;
    auto real = std::filesystem::weakly_canonical(std::filesystem::absolute(config_file, ignored), ignored);
    if (real.empty()) real = config_file;
    return fmt::format("{}-{}-{:08x}", file_text(config.broker.broker_type), name_part(config.account.id.value_or("")),
                       fnv1a(real.string()));
}

std::filesystem::path socket_path(const std::string& profile) { return socket_folder() / (profile + ".sock"); }

Result<uid_t> peer_uid(int fd) {
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return fail(Error::io(fmt::format("cannot read the peer's credentials: {}", std::strerror(errno))));
    return credentials.uid;
}

// Equality is the whole rule, so even user id 0 is refused by a session of another user.
Result<void> check_peer_uid(uid_t peer, uid_t self) {
    if (peer != self) return fail(Error::io(fmt::format("refused a connection of user id {}", peer)));
    return {};
}

// A line of exactly max_line_ bytes passes. One byte more spoils the reader for good: what was
// buffered is dropped and each later feed() fails.
Result<void> LineReader::feed(std::string_view bytes) {
    if (spoilt_) return fail(Error::io(fmt::format("line longer than {} bytes", max_line_)));
    // Bytes already handed out are erased only once they make up half the buffer, so that not
    // every line moves the rest.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
    // Every complete line must fit, and so must the unfinished rest.
    size_t from = start_;
    for (;;) {
        const size_t end = buffer_.find('\n', from);
        const size_t length = (end == std::string::npos ? buffer_.size() : end) - from;
        if (length > max_line_) {
            spoilt_ = true;
            buffer_.clear();
            start_ = 0;
            return fail(Error::io(fmt::format("line longer than {} bytes", max_line_)));
        }
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return {};
}

// Nothing means no complete line yet; an empty line comes back as an empty string.
std::optional<std::string> LineReader::next() {
    const size_t end = buffer_.find('\n', start_);
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(start_, end - start_);
    start_ = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

Result<Json> parse_message(std::string_view line) {
    auto parsed = parse_json_strict(line);
    if (!parsed) return fail(Error::json(parsed.error()));
    if (!parsed->is_object()) return fail(Error::json("a message must be a JSON object"));
    auto type = parsed->find("type");
    if (type == parsed->end() || !type->is_string()) return fail(Error::json("a message needs a string \"type\""));
    return std::move(*parsed);
}

Json hello_request() { return Json{{"type", "hello"}, {"version", kProtocolVersion}}; }

Result<void> check_hello(const Json& message) {
    if (message.value("type", "") != "hello") return fail(Error::json("the first message must be a hello"));
    auto version = message.find("version");
    if (version == message.end() || !version->is_number_integer())
        return fail(Error::json("the hello needs an integer \"version\""));
    if (*version != kProtocolVersion)
        return fail(Error::io(fmt::format("protocol version {} is not supported (this session speaks version {})",
                                          version->dump(), kProtocolVersion)));
    return {};
}

// A null id leaves the field out; RemoteSession takes an error without an id as the end of the
// connection.
Json error_answer(const Json& id, std::string_view message) {
    Json answer{{"type", "error"}};
    if (!id.is_null()) answer["id"] = id;
    answer["message"] = message;
    return answer;
}

// The dump escapes newlines inside strings, so the one added here is the only raw one and ends the
// message. Invalid UTF-8 is replaced instead of raising an exception.
std::string wire_line(const Json& message) {
    return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace quorvane::core::session
