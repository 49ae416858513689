#pragma once
// Step-by-step connection probes for diagnosis: name resolution, a TCP connection and a TLS
// handshake with certificate verification, each on its own and each with its own time-out, so
// that a caller can tell which step fails. Plain sockets and OpenSSL; no request is sent.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core::net {

// A host (an IPv6 literal without its brackets) and a port.
struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Where an http:// or https:// URL points: port 80 / 443 when the URL names none. Errors name
// what is wrong ("not an http:// or https:// URL", "no host", "bad port").
struct UrlEndpoint {
    bool tls = false;
    Endpoint endpoint;
    friend bool operator==(const UrlEndpoint&, const UrlEndpoint&) = default;
};
std::expected<UrlEndpoint, std::string> url_endpoint(std::string_view url);

// "host:port" or "[v6]:port".
std::expected<Endpoint, std::string> split_host_port(std::string_view address);

// One resolved address with its port.
struct ResolvedAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text;  // the numeric address, without port
};

// Resolves the host (numeric addresses are taken as they are) for TCP to `port`. Errors: the
// resolver's description ("Name or service not known") or "timed out after N ms". The look-up
// runs on a helper thread; one that overruns the time-out is left to finish on its own.
std::expected<std::vector<ResolvedAddress>, std::string> resolve(const std::string& host, std::uint16_t port,
                                                                 std::chrono::milliseconds timeout);

// An open TCP connection; the socket closes when the object goes.
class TcpConnection {
public:
    explicit TcpConnection(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&& other) noexcept;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    ~TcpConnection();

    int fd() const { return fd_; }
    // The numeric address that accepted the connection.
    const std::string& peer() const { return peer_; }

private:
    int fd_ = -1;
    std::string peer_;
};

// Tries the addresses in order until one accepts; the time-out is shared by all attempts.
// Errors: the last attempt's system error text ("Connection refused") or "timed out after N ms".
std::expected<TcpConnection, std::string> tcp_connect(const std::vector<ResolvedAddress>& addresses,
                                                      std::chrono::milliseconds timeout);

// A TLS handshake over the connection for `host` (sent as server name unless it is an IP
// address), verifying the certificate chain against the same trust as the HTTP and WebSocket
// clients (the system roots, or SSL_CERT_FILE / SSL_CERT_DIR when set) and the host name or IP
// address. Returns the protocol version ("TLSv1.3"). Errors: "certificate verify failed: {reason}",
// the handshake's own failure, or "timed out after N ms".
std::expected<std::string, std::string> tls_handshake(TcpConnection& connection, const std::string& host,
                                                      std::chrono::milliseconds timeout);

}  // namespace quorvane::core::net
