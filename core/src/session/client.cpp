/*
 * Speaks to a running session over a Unix stream socket, with one JSON message to a line. attach()
 * finds the socket, connects and exchanges hellos; a caller gets a Client, which owns the
 * descriptor, only when that worked. Incoming bytes go from the socket through reader_ to
 * parse_message(). request() waits for the answer with its own id and sets other messages aside in
 * kept_, which next() hands out before it reads the socket again.
 */
#include "quorvane/core/session/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quorvane::core::session {

// Three results: a Client after a good hello, an empty optional when no session is there to join,
// and an error when something is there but cannot be used.
Result<std::optional<Client>> Client::attach(const std::filesystem::path& path, std::chrono::milliseconds wait) {
    struct stat folder {};
    if (::lstat(path.parent_path().c_str(), &folder) != 0) return std::optional<Client>();  // none was ever made
    // Comes before the connect: in a folder of this user with no group or other bits, other
    // ordinary users cannot place a socket.
    if (auto checked = check_private_folder(path.parent_path(), ::getuid()); !checked) return fail(checked.error());
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::optional<Client>();
    if (!S_ISSOCK(info.st_mode)) return fail(Error::io(fmt::format("{} is not a socket", path.string())));

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // sun_path must also hold the closing NUL copied below: with 108 bytes, a path of 107 fits and
    // one of 108 is refused.
    if (text.size() >= sizeof address.sun_path) return fail(Error::io(fmt::format("socket path too long: {}", text)));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Error::io(fmt::format("cannot create a socket: {}", std::strerror(errno))));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved at once, since close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        // The file exists but nobody listens on it. Left in place, it would make a later bind() to
        // this path fail.
        if (error == ECONNREFUSED) {
            ::unlink(path.c_str());  // stale: the session's process is gone
            return std::optional<Client>();
        }
        if (error == ENOENT) return std::optional<Client>();
        return fail(Error::io(fmt::format("cannot connect to {}: {}", text, std::strerror(error))));
    }
    // From here the Client owns fd, so each early return below closes it.
    Client client(fd);
    if (auto sent = client.send(hello_request()); !sent) return fail(sent.error());
    // Read directly, not through request(), because the hello carries no id to match.
    auto answer = client.read_message(wait);
    if (!answer) return fail(answer.error());
    if (!*answer) return fail(Error::io("the session did not answer the hello"));
    if ((**answer).value("type", "") != "hello")
        return fail(Error::io((**answer).value("message", std::string("the session refused the hello"))));
    client.hello_ = std::move(**answer);
    return std::optional<Client>(std::move(client));
}

Client::Client(Client&& other) noexcept
    : fd_(other.fd_), reader_(std::move(other.reader_)), hello_(std::move(other.hello_)), next_id_(other.next_id_),
      kept_(std::move(other.kept_)) {
    // Without this both destructors would close the same descriptor.
    other.fd_ = -1;
}

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
        reader_ = std::move(other.reader_);
        hello_ = std::move(other.hello_);
        next_id_ = other.next_id_;
        kept_ = std::move(other.kept_);
    }
    return *this;
}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> Client::send(const Json& message) {
    const std::string line = wire_line(message);
    size_t sent = 0;
    while (sent < line.size()) {
        // The kernel may take only part of the line, so the loop goes on from the first byte not
        // taken. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that
        // would end the process.
        const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::io(fmt::format("cannot write to the session: {}", std::strerror(errno))));
        }
        sent += static_cast<size_t>(n);
    }
    return {};
}

// Gives one message, an empty optional when the wait runs out, or an error. Part of a line stays
// in reader_ at a time-out, so a later call goes on from there.
Result<std::optional<Json>> Client::read_message(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (auto line = reader_.next()) {
            auto message = parse_message(*line);
            if (!message) return fail(Error::io("the session sent a line that is not a message"));
            return std::optional<Json>(std::move(*message));
        }
        // A zero wait still takes what the socket holds already.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd descriptor{fd_, POLLIN, 0};
        // A negative time-out would make poll() wait without end, hence the floor of 0.
        const int ready = ::poll(&descriptor, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::optional<Json>();
        char buffer[64 * 1024];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(Error::io("the session closed the connection"));
        if (auto fed = reader_.feed(std::string_view(buffer, static_cast<size_t>(n))); !fed) return fail(fed.error());
    }
}

Result<std::optional<Json>> Client::next(std::chrono::milliseconds wait) {
    if (!kept_.empty()) {
        Json message = std::move(kept_.front());
        kept_.erase(kept_.begin());
        return std::optional<Json>(std::move(message));
    }
    return read_message(wait);
}

// An id already in the request is overwritten. The loop uses read_message() rather than next(),
// which would hand back the very messages set aside here.
Result<Json> Client::request(Json request, std::chrono::milliseconds wait) {
    const int64_t id = next_id_++;
    request["id"] = id;
    if (auto sent = send(request); !sent) return fail(sent.error());
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        auto message = read_message(std::max(left, std::chrono::milliseconds(0)));
        if (!message) return fail(message.error());
        if (!*message) return fail(Error::io("the session did not answer in time"));
        Json& m = **message;
        const std::string type = m.value("type", "");
        if (type == "stopped") return fail(Error::io(m.value("message", std::string("the session was stopped"))));
        if (m.contains("id") && m["id"] == id) {
            if (type == "error") return fail(Error::io(m.value("message", std::string("the session refused"))));
            return std::move(m);
        }
        if (type == "error") return fail(Error::io(m.value("message", std::string("the session refused"))));
        // Beyond 100000 messages further ones are dropped, which bounds the memory held.
        if (kept_.size() < 100000) kept_.push_back(std::move(m));
    }
}

}  // namespace quorvane::core::session
