/*
 * Checks step by step whether a server can be reached: address parsing, name look-up, TCP
 * connection and TLS handshake. url_endpoint() or split_host_port() yields a host and port,
 * resolve() turns them into socket addresses, tcp_connect() tries those in order, and
 * tls_handshake() runs on the connection it returns. Each step reports failure as text in a
 * std::expected and, where it waits, has a time-out of its own. The TCP socket is non-blocking, so
 * connecting and the handshake both wait in wait_ready() against a fixed deadline.
 */
#include "net/probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace quorvane::core::net {

namespace {

using Clock = std::chrono::steady_clock;

std::string timed_out(std::chrono::milliseconds timeout) { return fmt::format("timed out after {} ms", timeout.count()); }

std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Accepts decimal digits from 1 to 65535 and nothing around them. "443x" fails because parsing
// stops before the end, "0" and "65536" fail the range test, and a number too big for `unsigned`
// fails through `error`.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::unexpected(fmt::format("bad port \"{}\"", text));
    return static_cast<std::uint16_t>(value);
}

// host[:port] or [v6][:port]; the port stays empty when not written.
std::expected<std::pair<std::string, std::string_view>, std::string> split_authority(std::string_view authority) {
    // The returned port is a view into the argument, so the caller must keep that text alive while
    // using it; the host is a copy.
    std::string host;
    std::string_view port;
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("unterminated IPv6 address");
        // For "[::1]:8080" the bracket closes at index 4, so the host is the three characters
        // "::1" and the rest is ":8080".
        host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected("bad address");
            port = after.substr(1);
            // A colon with no port is an error. Callers can therefore read an empty port as one
            // that was not written at all.
            if (port.empty()) return std::unexpected("bad port \"\"");
        }
    } else {
        // The last colon separates the port, so an IPv6 address needs its brackets. Without a
        // colon, the substr() below takes the whole text as host.
        auto colon = authority.rfind(':');
        host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return std::unexpected("bad port \"\"");
        }
    }
    // Catches "[]" and ":80" as well as empty input.
    if (host.empty()) return std::unexpected("no host");
    return std::pair{std::move(host), port};
}

// NI_NUMERICHOST formats the address without a reverse look-up, which could block. A failure gives
// "?" instead of an error because the text only describes the address.
std::string numeric_text(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
    return host;
}

// Waits until the descriptor is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    while (true) {
        // The remaining time is worked out again on each round, so a wait interrupted by signals
        // does not run past the deadline. Less than one millisecond rounds down to 0 and counts as
        // expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left));
        // Ready also covers an error or hang-up on the socket, so true does not mean success; the
        // caller has to find out the outcome itself.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Joins the queued errors of this thread and empties the queue while doing so, which means a
// second call returns an empty text.
std::string openssl_errors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

// Blocks SIGPIPE in this thread while OpenSSL writes to a socket the peer may have closed, and
// discards one that arrived meanwhile, so that a dropped connection is an error, not the end of
// the process.
class SigpipeBlock {
public:
    // The signal mask belongs to a thread, so the object must be created and destroyed on the same
    // one.
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeBlock() {
        sigset_t pending;
        // If the caller had SIGPIPE blocked already, a pending one is left for the caller.
        // Otherwise it has to be consumed before the old mask returns, or it would be delivered at
        // that moment.
        if (!sigismember(&old_, SIGPIPE) && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            // A time of zero makes the call below collect the signal without waiting.
            timespec now{};
            ::sigtimedwait(&pipe_, nullptr, &now);
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
};

struct SslCtxFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

std::expected<UrlEndpoint, std::string> url_endpoint(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::unexpected("not an http:// or https:// URL");
    std::string scheme = lower(url.substr(0, scheme_end));
    UrlEndpoint result;
    if (scheme == "https") result.tls = true;
    else if (scheme != "http") return std::unexpected("not an http:// or https:// URL");
    auto rest = url.substr(scheme_end + 3);
    // The authority is cut off first, so that an "@" or ":" in the path or query is not taken for
    // part of it. Without a delimiter it runs to the end of the URL.
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // Drops user information up to the last "@", so a colon in it is not mistaken for the port
    // separator.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    auto parts = split_authority(authority);
    if (!parts) return std::unexpected(parts.error());
    result.endpoint.host = std::move(parts->first);
    if (parts->second.empty()) {
        result.endpoint.port = result.tls ? 443 : 80;
    } else {
        auto port = parse_port(parts->second);
        if (!port) return std::unexpected(port.error());
        result.endpoint.port = *port;
    }
    return result;
}

// Unlike url_endpoint(), this has no scheme to take a default from, so the port is required.
std::expected<Endpoint, std::string> split_host_port(std::string_view address) {
    auto parts = split_authority(address);
    if (!parts) return std::unexpected(parts.error());
    if (parts->second.empty()) return std::unexpected("no port");
    auto port = parse_port(parts->second);
    if (!port) return std::unexpected(port.error());
    return Endpoint{std::move(parts->first), *port};
}

// getaddrinfo() has no time-out and cannot be cancelled, so it runs on a detached thread while the
// caller waits on a future. After a time-out the thread carries on until the look-up ends, and its
// result is dropped.
std::expected<std::vector<ResolvedAddress>, std::string> resolve(const std::string& host, std::uint16_t port,
                                                                 std::chrono::milliseconds timeout) {
    using Outcome = std::expected<std::vector<ResolvedAddress>, std::string>;
    // The helper thread owns its copy of everything it uses, so an abandoned look-up touches
    // nothing of the caller's.
    auto promise = std::make_shared<std::promise<Outcome>>();
    // A future obtained from a promise does not block when destroyed, unlike one from std::async,
    // so giving up returns at once.
    auto future = promise->get_future();
    std::thread([promise, host, port] {
        addrinfo hints{};
        // Asks for IPv4 and IPv6 alike; fixing the socket type below avoids getting the same
        // address once per type.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        // EAI_SYSTEM means that the real cause is in errno, so it is read right here, on the
        // thread that made the call. On failure there is no list to free.
        if (status != 0) {
            promise->set_value(std::unexpected(status == EAI_SYSTEM ? std::string(std::strerror(errno))
                                                                    : std::string(::gai_strerror(status))));
            return;
        }
        std::vector<ResolvedAddress> addresses;
        for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            // Skips an address that would not fit, which keeps the copy below within its buffer.
            // If no address is left, the result is an error and not an empty list.
            if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
            ResolvedAddress address;
            std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
            address.length = entry->ai_addrlen;
            address.text = numeric_text(entry->ai_addr, entry->ai_addrlen);
            addresses.push_back(std::move(address));
        }
        ::freeaddrinfo(found);
        if (addresses.empty()) promise->set_value(std::unexpected("no address"));
        else promise->set_value(std::move(addresses));
    }).detach();
    if (future.wait_for(timeout) != std::future_status::ready) return std::unexpected(timed_out(timeout));
    return future.get();
}

// A descriptor of -1 means that nothing is owned. Swapping it into the source leaves one object to
// close the socket.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), peer_(std::move(other.peer_)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    // Without this test, assigning an object to itself would close its own socket.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        peer_ = std::move(other.peer_);
    }
    return *this;
}

TcpConnection::~TcpConnection() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<TcpConnection, std::string> tcp_connect(const std::vector<ResolvedAddress>& addresses,
                                                      std::chrono::milliseconds timeout) {
    // One deadline covers all addresses, so a slow one uses up the time of those after it.
    const auto deadline = Clock::now() + timeout;
    std::string last_error = "no address";
    for (const auto& address : addresses) {
        // Non-blocking mode lets the wait for the connection be limited; close-on-exec keeps the
        // socket from leaking into programs started by this process.
        int fd = ::socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last_error = std::strerror(errno);
            continue;
        }
        // Takes ownership at once, so each later `continue` or `return` closes the socket unless
        // the connection itself is returned.
        TcpConnection connection(fd, address.text);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0)
            return connection;
        if (errno != EINPROGRESS) {
            last_error = std::strerror(errno);
            continue;
        }
        // A time-out ends the whole attempt, because no time is left for further addresses. Other
        // errors move on to the next one.
        if (!wait_ready(fd, POLLOUT, deadline)) return std::unexpected(timed_out(timeout));
        int error = 0;
        socklen_t length = sizeof error;
        // Being writable only shows that the attempt has finished. SO_ERROR holds its result: 0
        // when connected, otherwise the error, such as a refused connection.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error == 0) return connection;
        last_error = std::strerror(error);
    }
    // Only the error of the last address tried is reported; an empty list gives "no address".
    return std::unexpected(last_error);
}

// Performs a verified handshake and returns the protocol version. It needs a non-blocking socket,
// as tcp_connect() provides, because a blocking one would ignore the deadline. The socket remains
// the caller's and stays open.
std::expected<std::string, std::string> tls_handshake(TcpConnection& connection, const std::string& host,
                                                      std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Declared before the TLS objects so that it is destroyed after them and also covers the
    // closing write.
    SigpipeBlock no_sigpipe;
    // SSL_get_error() looks at this thread's error queue, so entries left by earlier work could
    // make a harmless result look like a failure.
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslCtxFree> context(SSL_CTX_new(TLS_client_method()));
    if (!context) return std::unexpected("cannot create a TLS context: " + openssl_errors());
    // OpenSSL's default verify paths honour SSL_CERT_FILE and SSL_CERT_DIR.
    if (SSL_CTX_set_default_verify_paths(context.get()) != 1)
        return std::unexpected("cannot load the trusted roots: " + openssl_errors());
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);

    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
    // SSL_set_fd() only borrows the descriptor; freeing `ssl` does not close it.
    if (!ssl || SSL_set_fd(ssl.get(), connection.fd()) != 1)
        return std::unexpected("cannot start TLS: " + openssl_errors());
    in6_addr ignored{};
    // Only whether the text parses matters, not the parsed value. An address is matched against
    // the IP entries of the certificate, a name against its DNS names.
    const bool ip_address =
        ::inet_pton(AF_INET, host.c_str(), &ignored) == 1 || ::inet_pton(AF_INET6, host.c_str(), &ignored) == 1;
    if (ip_address) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
    } else {
        // The server name extension is for host names, not addresses. It lets a server that hosts
        // several sites choose the right certificate.
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
        // Peer verification alone checks the chain up to a trusted root; this adds the check that
        // the certificate is for this host.
        SSL_set1_host(ssl.get(), host.c_str());
    }

    while (true) {
        int result = SSL_connect(ssl.get());
        if (result == 1) break;
        int error = SSL_get_error(ssl.get(), result);
        // Not a failure: the socket has no data yet or cannot take more. The loop waits for that
        // direction and calls SSL_connect() again, which resumes where it stopped.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!wait_ready(connection.fd(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                return std::unexpected(timed_out(timeout));
            continue;
        }
        // Looked at before the general error queue, because a rejected certificate also makes
        // SSL_connect() fail and this names the cause more clearly.
        long verify = SSL_get_verify_result(ssl.get());
        if (verify != X509_V_OK)
            return std::unexpected(fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify)));
        std::string reason = openssl_errors();
        if (reason.empty()) {
            // With nothing in OpenSSL's queue, errno explains a failed system call; if that is 0
            // as well, the peer closed the connection.
            reason = error == SSL_ERROR_SYSCALL && errno != 0 ? std::string(std::strerror(errno))
                                                               : "the server closed the connection during the handshake";
        }
        return std::unexpected("TLS handshake failed: " + reason);
    }
    std::string version = SSL_get_version(ssl.get());
    // One call sends the closing notice without waiting for the peer's. The result is not needed,
    // since the handshake has already succeeded.
    SSL_shutdown(ssl.get());
    return version;
}

}  // namespace quorvane::core::net
