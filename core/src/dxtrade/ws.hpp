// The DXtrade push channel: handshake with the initial snapshot, the streamer and its push thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dxtrade/auth.hpp"
#include "dxtrade/types.hpp"
#include "net/websocket.hpp"
#include "quorvane/core/broker.hpp"
#include "quorvane/core/state.hpp"

namespace quorvane::core::dxtrade {

inline constexpr std::chrono::seconds kHandshakeReadTimeout{15};
inline constexpr std::chrono::seconds kSnapshotWait{12};
inline constexpr std::chrono::seconds kSettleWait{3};

// Intervals of the push thread; tests shorten them.
struct StreamTimings {
    std::chrono::milliseconds read_timeout{5000};        // one Idle event per expiry
    std::chrono::milliseconds keepalive_interval{15000};  // minimum time between two "X" frames
    std::chrono::milliseconds refresh_interval{120000};   // minimum time between two session refreshes
    std::chrono::milliseconds first_refresh{105000};      // the first refresh after the thread starts
    std::chrono::milliseconds refresh_timeout{10000};     // overall time-out of the refresh request
};

// The current account id shared by the handle and the refresher.
struct SharedAccount {
    std::mutex mutex;
    std::optional<std::string> id;
};

// What the push thread needs to keep the HTTP session alive.
struct SessionRefresher {
    std::string base_url;
    std::string csrf_token;
    std::string tracking_id;
    std::shared_ptr<SharedJar> jar;
    std::shared_ptr<SharedAccount> current_account;

    // GET {base}/api/users/settings with a fresh short-lived client; merges the answer's cookies
    // and logs the outcome. Never fails.
    void refresh(std::chrono::milliseconds timeout) const;
};

// An open push channel: the socket plus the frame assembler that keeps a message split across
// two frames until its second half arrives.
struct PushSocket {
    std::unique_ptr<net::WebSocket> socket;
    FrameAssembler frames;
    std::chrono::milliseconds read_timeout = kHandshakeReadTimeout;
    // The platform's Close frame was read before the push thread started (by the handshake or the
    // connection sequence's drain): the stream has ended, and the push thread says so.
    bool close_received = false;
};

struct HandshakeResult {
    AppState state;
    std::string tracking_id;
    PushSocket socket;
    // Why the push channel ended before the handshake's waits were over (a read error or the
    // platform's Close); absent when it stayed open.
    std::optional<std::string> ended;
};

// The WebSocket address and upgrade headers for a base URL and cookie header.
net::WsConnectRequest connector_request(const std::string& base_url, const std::string& cookie_header);

// Opens the push channel and folds what arrives in the first seconds into a fresh state:
// up to 12 s until the first ACCOUNTS message, then 3 s more. WebSocketError when the socket
// cannot be opened; anything after that (silence, a close, a read error) still succeeds.
Result<HandshakeResult> handshake(const std::string& base_url, const std::string& cookie_header,
                                  std::chrono::milliseconds snapshot_wait = kSnapshotWait,
                                  std::chrono::milliseconds settle_wait = kSettleWait);

// Converts a message to events and applies them in order.
void apply_message(AppState& state, DxTradeMessage message);

// Asks a push thread to end: the thread's read wakes at once, and the thread ends without a
// close handshake (the socket is dropped, as at the end of the process). Thread-safe.
class PushStop {
public:
    void request();
    bool requested() const;
    // The push thread's socket while the thread reads it (null once the thread let go of it).
    void attach(net::WebSocket* socket);

private:
    mutable std::mutex mutex_;
    bool requested_ = false;
    net::WebSocket* socket_ = nullptr;
};

class DxTradeStreamer : public BrokerStreamer {
public:
    DxTradeStreamer(PushSocket socket, std::optional<SessionRefresher> refresher, StreamTimings timings = {});
    // Launches the push thread; never fails. Releasing the returned thread stops and joins it.
    Result<StreamStart> start() && override;
    // The push thread hands each frame's events to `sink` itself.
    Result<StreamStart> start(EventSink sink) && override;

private:
    Result<StreamStart> start_on(EventChannel channel);
    PushSocket socket_;
    std::optional<SessionRefresher> refresher_;
    StreamTimings timings_;
};

// The push thread's body: reads until a Close frame, a read error, or a dropped receiver. A Close
// that an earlier reader of the socket already received ends it at once, with the Close line.
// `health`, when given, is marked for every frame read and told why the thread ended; `stop`, when
// given, ends the thread at its next read (or at once while it waits in one).
void stream(PushSocket socket, EventSender sender, std::optional<SessionRefresher> refresher, StreamTimings timings,
            std::shared_ptr<StreamHealth> health = nullptr, std::shared_ptr<PushStop> stop = nullptr);

}  // namespace quorvane::core::dxtrade
