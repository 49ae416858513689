#pragma once
// WebSocket client over Boost.Beast (plain and TLS). This is the only place that knows Beast;
// the rest of the code sees WsConnectRequest, WsMessage and WsFailure.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::core::net {

struct WsConnectRequest {
    // ws://host[:port]/path?query or wss://… (port 80 / 443 when not named).
    std::string url;
    // The upgrade request carries exactly these headers in this order. Headers the handshake
    // itself needs (Host, Upgrade, Connection, Sec-WebSocket-Version, Sec-WebSocket-Key) are
    // appended when missing. The value of Sec-WebSocket-Key is always replaced by the key
    // generated here (16 random bytes in Base64), because the server's Sec-WebSocket-Accept
    // is checked against it; its position in the list is kept.
    std::vector<std::pair<std::string, std::string>> headers;
};

enum class WsMessageKind { Text, Binary, Ping, Pong, Close };

struct WsMessage {
    WsMessageKind kind = WsMessageKind::Text;
    // Text or binary payload, or the ping/pong payload.
    std::string data;
    // Close only: the status code when the server sent one, and the reason text.
    std::optional<std::uint16_t> close_code;
    std::string close_reason;
};

struct WsFailure {
    enum class Kind {
        // read(): nothing arrived within the time-out. The connection is intact; a later
        // read() goes on where this one stopped.
        TimedOut,
        // Anything else: connection, TLS, upgrade, protocol or I/O failure, or use of a
        // connection that is already closed. `message` is the library's description.
        Error,
    };
    Kind kind = Kind::Error;
    std::string message;
};

inline constexpr std::chrono::seconds kDefaultWsConnectTimeout{30};
inline constexpr std::chrono::seconds kWsWriteTimeout{30};
inline constexpr int kMaxWsRedirects = 3;

// An open WebSocket connection.
//
// Threads: one reader thread calls read(); any thread may send (send_text, send_ping,
// send_pong, close) at the same time as the reader, because sends are serialised by an
// internal mutex. All library work runs on one internal I/O thread per connection.
//
// Pings from the server are answered with a pong automatically (by the library, at once)
// and are also reported by read() as Ping messages; a caller need not answer them.
// From the first read() on, the I/O thread reads ahead of the caller (at most 256 messages or
// 4 MiB of payload are kept); read() hands them out in the order they arrived.
// Destroying the object drops the connection without a close frame.
class WebSocket {
public:
    // Resolves the host, opens TCP with Nagle's algorithm off, wraps TLS for wss (server name
    // sent; certificate verified against the system roots, or SSL_CERT_FILE / SSL_CERT_DIR
    // when set; host name checked; there is no way to turn this off), performs the upgrade
    // and follows at most 3 redirects. The time-out covers all of it.
    static std::expected<std::unique_ptr<WebSocket>, WsFailure> connect(
        const WsConnectRequest& request, std::chrono::milliseconds timeout = kDefaultWsConnectTimeout);

    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // The next message, or TimedOut after `timeout` without one. A server close frame is
    // returned as a Close message (the close is answered), also when the server ends the TCP
    // connection right after it and answering or the teardown fails; reads after it fail with
    // Error.
    std::expected<WsMessage, WsFailure> read(std::chrono::milliseconds timeout);
    // Makes the read() waiting now (or the next one, when none waits) return TimedOut at once,
    // without touching the connection. Any thread; for a reader asked to end.
    void wake_reader();

    std::expected<void, WsFailure> send_text(std::string_view text);
    // Payloads of at most 125 bytes.
    std::expected<void, WsFailure> send_ping(std::string_view payload);
    std::expected<void, WsFailure> send_pong(std::string_view payload);
    // Sends a close frame (without status code when `code` is absent) and waits for the
    // server's close frame.
    std::expected<void, WsFailure> close(std::optional<std::uint16_t> code = std::nullopt,
                                         std::string_view reason = {});

    struct Impl;

private:
    explicit WebSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::core::net
