#pragma once
// Loopback peers for the network tests that the simulator cannot play: a server that writes its
// answers byte by byte (endless bodies, compression bombs, lying lengths, endless headers), and a
// proxy that cuts a client's connection after a request has passed through it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvane::test {

// A listening TCP socket on 127.0.0.1 with a port the system picked.
inline int listen_on_loopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

inline int connect_to_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Writes all bytes; false once the peer is gone.
inline bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Closes with an RST instead of a FIN.
inline void reset_connection(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

// Length of the first complete HTTP/1.1 request in `buffer` (head plus a Content-Length body), or 0
// while it is incomplete.
inline std::size_t complete_request_length(const std::string& buffer) {
    auto head_end = buffer.find("\r\n\r\n");
    if (head_end == std::string::npos) return 0;
    std::size_t body = 0;
    std::string head = buffer.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) body = std::stoul(head.substr(at + 17));
    std::size_t total = head_end + 4 + body;
    return buffer.size() >= total ? total : 0;
}

// The peak resident set size of this process so far, in bytes.
inline std::size_t peak_rss_bytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// An HTTP server on 127.0.0.1 that reads one request per connection and hands the connection to a
// handler, which writes whatever bytes it likes. Each connection runs on a thread of its own; the
// destructor ends them all (a handler sees its writes fail and should return).
class RawHttpServer {
public:
    // `fd`: the client connection, closed after the handler returns; `request`: the whole request.
    using Handler = std::function<void(int fd, const std::string& request)>;

    explicit RawHttpServer(Handler handler) : handler_(std::move(handler)) {
        listen_fd_ = listen_on_loopback(port_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~RawHttpServer() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : connections_) t.join();
        ::close(listen_fd_);
    }
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }

private:
    void accept_loop() {
        while (!stopping_) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        std::string buffer;
        char chunk[4096];
        std::size_t length = 0;
        while ((length = complete_request_length(buffer)) == 0) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        if (length > 0) {
            ++requests_;
            handler_(fd, buffer.substr(0, length));
        }
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
        ::close(fd);
    }

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> connections_;
};

// Reads the output of a shell command piece by piece (a compressor writing an endless stream).
// The command is ended when the object goes.
class CommandOutput {
public:
    explicit CommandOutput(const std::string& command) : pipe_(::popen(command.c_str(), "r")) {
        if (pipe_ == nullptr) throw std::runtime_error("cannot run: " + command);
    }
    ~CommandOutput() { ::pclose(pipe_); }
    CommandOutput(const CommandOutput&) = delete;
    CommandOutput& operator=(const CommandOutput&) = delete;

    // The next piece; empty at the end of the output.
    std::string next() {
        char buffer[64 * 1024];
        std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe_);
        return std::string(buffer, n);
    }

private:
    FILE* pipe_;
};

// A proxy on 127.0.0.1 in front of an HTTP server. It passes requests and answers through, and
// counts each connection's requests; when `cut` says so for a request, it passes that request on,
// waits until the server's answer starts, and then ends the client's connection without handing
// the answer on: the request reached the server, its answer never reached the client.
class CuttingProxy {
public:
    enum class Ending { Close, Reset };
    // `index`: 1 for the first request on a client connection, 2 for the next, ...
    using Cut = std::function<bool(int index, const std::string& request)>;

    CuttingProxy(int upstream_port, Cut cut, Ending ending = Ending::Close)
        : upstream_port_(upstream_port), cut_(std::move(cut)), ending_(ending) {
        listen_fd_ = listen_on_loopback(port_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~CuttingProxy() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : connections_) t.join();
        ::close(listen_fd_);
    }
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return accepted_; }
    int cuts() const { return cuts_; }

private:
    void accept_loop() {
        while (!stopping_) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            ++accepted_;
            connections_.emplace_back([this, fd] { relay(fd); });
        }
    }

    void relay(int client) {
        int server = connect_to_loopback(upstream_port_);
        if (server < 0) {
            ::close(client);
            return;
        }
        std::string pending;
        int index = 0;
        bool cutting = false;
        char buffer[16 * 1024];
        for (;;) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            int ready = ::poll(fds, 2, 100);
            if (stopping_) break;
            if (ready <= 0) continue;
            if (fds[1].revents != 0) {
                ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
                if (cutting) {
                    ++cuts_;
                    if (ending_ == Ending::Reset) reset_connection(client);
                    else ::close(client);
                    client = -1;
                    break;
                }
                if (n <= 0 || !send_all(client, std::string_view(buffer, static_cast<std::size_t>(n)))) break;
            }
            if (fds[0].revents != 0 && !cutting) {
                ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                pending.append(buffer, static_cast<std::size_t>(n));
                while (std::size_t length = complete_request_length(pending)) {
                    std::string request = pending.substr(0, length);
                    pending.erase(0, length);
                    cutting = cut_(++index, request);
                    if (!send_all(server, request)) break;
                    if (cutting) break;  // whatever else the client sends is dropped
                }
            }
        }
        if (client >= 0) ::close(client);
        ::close(server);
    }

    int upstream_port_;
    Cut cut_;
    Ending ending_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> cuts_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

}  // namespace quorvane::test
