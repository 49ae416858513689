/*
 * Talks to a TWS gateway over one TCP connection. Client::connect opens the socket and reads the
 * server's hello on the calling thread, then a reader thread takes over, decoding frames and
 * handing each message to the route registered for it, while callers write from their own threads
 * and wait on channels that the routes fill. A route has to be registered before its request is
 * written, because the answer can arrive before the write returns. The routing tables and the
 * connection state share one mutex, which is released before a route is called. When the
 * connection closes, the routes still registered are ended with the reason.
 */
#include "tws/client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "tws/wire.hpp"

namespace quorvane::core::tws {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Request ids start high so that a gateway error naming an id can be told from one naming an order.
constexpr int kFirstRequestId = 1 << 30;
// Order updates kept while nobody holds the order update stream.
constexpr std::size_t kMaxBufferedOrderUpdates = 10000;
// A write that the gateway does not take within this time fails.
constexpr std::chrono::seconds kSendTimeout{10};
// Room for one recv call. A message longer than this is completed in the FrameBuffer over several
// reads.
constexpr std::size_t kReadChunk = 64 * 1024;
// How long a local close waits for the gateway to answer our end of the connection with its own.
constexpr std::chrono::milliseconds kCloseLinger{500};

// Taken from the steady clock, so a value can be compared with other readings of that clock but is
// not a time of day.
std::int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The 0 is the code field, meaning no gateway code; wait_ready() replaces it when a gateway notice
// explains the failure.
TwsError connect_error(std::string message, bool transient = false) {
  return TwsError{TwsErrorKind::connect, std::move(message), 0, transient};
}

// The host is stored without brackets. The port stays text because getaddrinfo takes it that way,
// but it has already been checked to be a number from 1 to 65535.
struct HostPort {
  std::string host;
  std::string port;
};

// Splits host:port or [address]:port. For "[::1]:4002" the closing bracket is at index 4 and the
// colon at 5, so the host is the three characters from index 1, "::1", and the port starts at
// index 6.
TwsResult<HostPort> parse_host_port(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return std::unexpected(connect_error(fmt::format("invalid gateway address \"{}\": {}", text, why)));
  };
  HostPort out;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // The size test comes before text[close + 1], so "[::1]" with nothing after the bracket is
    // rejected rather than read past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return bad("expected [address]:port");
    }
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("expected host:port");
    // The first and the last colon must be the same one. In "localhost:4002" both are at index 9;
    // in "::1:4002" they are at 0 and 3, where host and port could not be told apart.
    if (text.find(':') != colon) return bad("write an IPv6 address in brackets, as [::1]:4002");
    out.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  if (out.host.empty()) return bad("the host is empty");
  int number = 0;
  // from_chars stops at the first character that is no digit, so ptr must have reached the end:
  // "4002x" parses as 4002 but is refused. A number too large for int is reported in ec, and "-5"
  // fails the range test.
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || number < 1 || number > 65535) {
    return bad("the port must be a number from 1 to 65535");
  }
  out.port = std::string(port);
  return out;
}

std::string errno_text(int error) { return std::strerror(error); }

// A socket error that may go away by trying again: nothing listening yet, no answer in time, no
// route to the network for now.
bool is_transient_errno(int error) { return error == ECONNREFUSED || error == ETIMEDOUT || error == ENETUNREACH; }

// Opens a TCP connection to the first address of host that accepts it within the deadline.
TwsResult<int> open_socket(const HostPort& address, std::string_view display, Clock::time_point deadline) {
  addrinfo hints{};
  // Accepts IPv4 and IPv6 addresses alike; the loop below tries them in the order the resolver
  // returns them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is known to be numeric, so no service name lookup is wanted.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found); rc != 0) {
    // Saved before the formatting below, whose library calls may change errno. It has a meaning
    // here only when rc is EAI_SYSTEM.
    const int error = errno;
    return std::unexpected(connect_error(
        fmt::format("cannot resolve {}: {}", address.host, rc == EAI_SYSTEM ? errno_text(error) : gai_strerror(rc)),
        rc == EAI_SYSTEM && is_transient_errno(error)));
  }
  std::string last_error = "no address to connect to";
  int last_errno = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking for the connect alone: connect() then returns at once with EINPROGRESS and
    // poll() can bound the wait.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      last_error = errno_text(last_errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int error = rc == 0 ? 0 : errno;
    if (rc != 0 && error == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      // The deadline is shared by all addresses, so a slow one leaves less time for the next. Once
      // it has passed, the wait is clamped to 0 and poll() just looks once; a negative value would
      // make it wait without limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      rc = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      if (rc == 0) {
        error = ETIMEDOUT;
      } else if (rc < 0) {
        error = errno;
      } else {
        // poll() reports the socket as writable whether the connect succeeded or failed. SO_ERROR
        // tells which: 0 for success, otherwise the errno value of the failure.
        socklen_t len = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      }
    }
    if (error == 0) {
      ::freeaddrinfo(found);
      // Back to blocking mode, which later code relies on: the reader thread sleeps in recv(), and
      // a send() that returns EAGAIN is taken to have timed out.
      const int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      // Requests are small and mostly wait for an answer, so they should leave at once instead of
      // being held back to fill a packet.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Makes a blocked send() give up with EAGAIN after kSendTimeout, which ClientImpl::send()
      // reports as a timeout.
      timeval tv{static_cast<time_t>(kSendTimeout.count()), 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      return fd;
    }
    // Each failed address overwrites the one before, so the error returned describes the last
    // address tried.
    last_errno = error;
    last_error = errno_text(error);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return std::unexpected(
      connect_error(fmt::format("cannot connect to {}: {}", display, last_error), is_transient_errno(last_errno)));
}

// After one of these statuses the reader ends the cancel route of the order. The comparison is
// exact, including upper and lower case.
bool is_final_status(std::string_view status) {
  return status == "Cancelled" || status == "ApiCancelled" || status == "Filled" || status == "Inactive";
}

// Gateway messages about an order that do not refuse a cancel: the cancel confirmation (202), order
// warnings (399) and the informational notices.
bool is_harmless_order_notice(int code) { return code == 202 || code == 399 || is_informational_code(code); }

// Puts the code both into the text, for people, and into the code field, for callers that branch
// on it.
TwsError gateway_error(const Notice& notice) {
  return TwsError{TwsErrorKind::gateway, fmt::format("TWS error {}: {}", notice.code, notice.message), notice.code};
}

// For a stream that finishes while the connection may be fine: the order reached a final status, a
// newer cancel took over, or the consumer dropped it.
TwsError ended(std::string what) { return TwsError{TwsErrorKind::ended, std::move(what)}; }

}  // namespace

// Where replies of one request go. Called on the reader thread, never under a lock of the client.
struct Route {
  // The message is lent, not given. Several waiters can receive the same one, and handlers such as
  // on(OpenOrder&) read it again after this call, so a route may move out of it only where nobody
  // uses it afterwards, as with ticks.
  std::function<void(InMessage&)> deliver;
  // Says that no more will be delivered, and why. set_cancel_route() also calls it, on the thread
  // of the caller whose new cancel replaces an older one.
  std::function<void(const TwsError&)> end;
  // When set, takes every gateway message naming the request (also informational ones) and tells
  // whether it ends the request; when empty, informational messages go to the order update stream
  // and any other ends the request.
  std::function<bool(const Notice&)> notice = nullptr;
};

// none stands for a connection still open. malformed covers a bad frame as well as a body that
// cannot be decoded; io is any read error other than a reset.
enum class CloseCause { none, local, eof, reset, io, malformed };

// Shared state behind a Client. lifecycle_mutex_ lets one shutdown run at a time, write_mutex_
// keeps messages whole on the wire, and state_mutex_ guards the tables and flags. send() may take
// state_mutex_ while it holds write_mutex_, so taking them the other way round could deadlock.
class ClientImpl {
 public:
  // Takes over the connected descriptor; from here on shutdown() is what closes it.
  ClientImpl(int fd, int client_id, ClientOptions options, ServerHello hello)
      : client_id_(client_id), options_(options), hello_(std::move(hello)), fd_(fd),
        update_channel_(std::make_shared<Channel<OrderUpdate>>(kMaxBufferedOrderUpdates)) {}

  // The last reference may be one that a subscription's drop handler locked for a moment, so this
  // can run on a consumer's thread. It finds nothing left to do when the Client has already shut
  // the connection down.
  ~ClientImpl() { shutdown(); }

  // The buffer is passed on because it may already hold bytes that arrived together with the
  // server's hello; with a fresh one the first messages would be lost.
  void start_reader(FrameBuffer buffer) {
    reader_ = std::thread([this, buffer = std::move(buffer)]() mutable { read_loop(std::move(buffer)); });
  }

  // Waits for nextValidId; on failure the text tells how the handshake ended.
  TwsResult<void> wait_ready(Clock::time_point deadline) {
    std::unique_lock lock(state_mutex_);
    // Also wakes when the connection ends, so a refused handshake is reported at once and not
    // after the full timeout.
    ready_cv_.wait_until(lock, deadline, [&] { return got_next_valid_id_ || !connected_; });
    // Tested before the connection state: if the id arrived and the connection then closed, the
    // handshake still counts as done, and the next request reports the loss.
    if (got_next_valid_id_) return {};
    std::string suffix;
    if (startup_notice_) suffix = fmt::format(" (TWS error {}: {})", startup_notice_->code, startup_notice_->message);
    // The failure carries the code of the gateway's notice, if one came.
    const auto with_notice = [&](TwsError error) {
      if (startup_notice_) error.code = startup_notice_->code;
      return std::unexpected(std::move(error));
    };
    if (connected_) {
      return with_notice(connect_error("timed out waiting for nextValidId from the gateway" + suffix, true));
    }
    // Reached only when disconnected. close() sets the cause and the reason under the same lock
    // that clears connected_, so close_reason_ holds a value here.
    switch (close_cause_) {
      case CloseCause::eof:
        return with_notice(connect_error(
            "failed to fill whole buffer: the gateway closed the connection during the handshake" + suffix));
      case CloseCause::reset:
        return with_notice(
            connect_error("connection reset by the gateway during the handshake" + suffix));
      default:
        return with_notice(connect_error(close_reason_->message + suffix, close_reason_->transient));
    }
  }

  // Ends the connection, joins the reader and closes the descriptor. A second caller waits on
  // lifecycle_mutex_ until the first is done and then returns. It must not run on the reader
  // thread, which would be joining itself.
  void shutdown() {
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    bool open = false;
    {
      std::lock_guard lock(state_mutex_);
      // Tells the read loop that the end it is about to see was asked for, so it reports a local
      // close and not an end by the gateway. If the connection had already closed, the first cause
      // stands.
      if (close_cause_ == CloseCause::none) closing_locally_ = true;
      // Without a running reader nobody would clear connected_, and the wait below would last the
      // whole linger time for nothing.
      open = connected_ && reader_.joinable();
    }
    if (open) {
      // An orderly end: our FIN follows everything written (a cancel sent just before included),
      // and the gateway's own end is awaited briefly while the reader drains what it still sends.
      // Closing with unread data would reset the connection, and a reset may discard what the
      // gateway has not read yet.
      ::shutdown(fd_, SHUT_WR);
      std::unique_lock lock(state_mutex_);
      ready_cv_.wait_for(lock, kCloseLinger, [&] { return !connected_; });
    }
    ::shutdown(fd_, SHUT_RDWR);
    // The full shutdown above makes a recv() that is still blocked return, so the join cannot hang
    // on a silent gateway.
    if (reader_.joinable()) reader_.join();
    // Usually the reader has closed already and this does nothing. It matters when the reader was
    // never started, as after a failed startApi.
    close(CloseCause::local, TwsError{TwsErrorKind::connection, "the connection was closed by the client"});
    // Waits for a send in progress. If the descriptor were closed under it, the rest of the
    // message could go to another file that was given the same number.
    std::lock_guard write(write_mutex_);
    ::close(fd_);
    // The mark that send() looks for after it has taken write_mutex_.
    fd_ = -1;
  }

  // Takes an encoder's result directly, so an encoding error goes back to the caller before
  // anything is written. The lock is held for the whole message, since parts of two messages must
  // not mix on the wire.
  TwsResult<void> send(const TwsResult<std::string>& message) {
    if (!message) return std::unexpected(message.error());
    if (!is_connected()) return std::unexpected(not_connected());
    std::lock_guard lock(write_mutex_);
    // The check above ran without write_mutex_, and shutdown() may have closed the descriptor in
    // between.
    if (fd_ < 0) return std::unexpected(not_connected());
    std::string_view rest = *message;
    while (!rest.empty()) {
      // A send may take just part of the message; the loop drops what was written and continues
      // with the rest. MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a
      // SIGPIPE that would end the process.
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        // The socket is blocking, so EAGAIN here means the send timeout ran out, not that the call
        // should simply be repeated.
        const bool timed_out = error == EAGAIN || error == EWOULDBLOCK;
        const std::string why = timed_out ? std::string("timed out") : errno_text(error);
        return std::unexpected(TwsError{TwsErrorKind::connection, "writing to the gateway failed: " + why, 0,
                                        timed_out || is_transient_errno(error)});
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // A snapshot that may be out of date once it is returned. It saves needless work; the result of
  // the actual send or registration is what counts.
  bool is_connected() const {
    std::lock_guard lock(state_mutex_);
    return connected_;
  }

  std::optional<TwsError> close_reason() const {
    std::lock_guard lock(state_mutex_);
    return close_reason_;
  }

  // Locks state_mutex_ itself, so it must not be called with that mutex held. It keeps the
  // transient flag of the original close, which lets callers decide whether reconnecting is worth
  // a try.
  TwsError not_connected() const {
    std::lock_guard lock(state_mutex_);
    return TwsError{TwsErrorKind::connection,
                    "not connected: " + (close_reason_ ? close_reason_->message : std::string("connection closed")), 0,
                    close_reason_ && close_reason_->transient};
  }

  int server_version() const { return hello_.server_version; }

  int next_request_id() { return next_request_id_.fetch_add(1); }

  // ---- Routes ----

  // Registers a route; false when the connection is already closed.
  bool add_route(int req_id, std::shared_ptr<Route> route) {
    // The connection is tested under the lock that close() uses to collect the routes. So a route
    // is either refused here or ended there, and no caller is left waiting on one that nobody will
    // end. The other registration methods follow the same pattern.
    std::lock_guard lock(state_mutex_);
    if (!connected_) return false;
    // Ids must be unique among open requests, since an entry under the same id is replaced.
    routes_[req_id] = std::move(route);
    return true;
  }
  void remove_route(int req_id) {
    std::lock_guard lock(state_mutex_);
    routes_.erase(req_id);
  }

  bool set_positions_route(std::shared_ptr<Route> route) {
    std::lock_guard lock(state_mutex_);
    // Passing null clears the slot, which is allowed after the connection has closed too, so
    // callers can clean up without checking.
    if (!connected_ && route) return false;
    positions_route_ = std::move(route);
    return true;
  }
  bool set_open_orders_route(std::shared_ptr<Route> route) {
    std::lock_guard lock(state_mutex_);
    if (!connected_ && route) return false;
    open_orders_route_ = std::move(route);
    return true;
  }
  // The list is managed_waiters or id_waiters. Both are public members, yet they may be touched
  // only under state_mutex_, which is why they are passed in here.
  bool add_waiter(std::vector<std::shared_ptr<Route>>& list, std::shared_ptr<Route> route) {
    std::lock_guard lock(state_mutex_);
    if (!connected_) return false;
    list.push_back(std::move(route));
    return true;
  }
  void remove_waiter(std::vector<std::shared_ptr<Route>>& list, const std::shared_ptr<Route>& route) {
    std::lock_guard lock(state_mutex_);
    // Compares pointers and does nothing if the route has gone, as it has once an answer or a
    // close emptied the list.
    std::erase(list, route);
  }
  bool set_cancel_route(int order_id, std::shared_ptr<Route> route) {
    std::shared_ptr<Route> previous;
    {
      std::lock_guard lock(state_mutex_);
      if (!connected_) return false;
      // A first cancel for the order creates an empty slot, so previous is null and nothing is
      // ended below.
      auto& slot = cancel_routes_[order_id];
      previous = std::exchange(slot, std::move(route));
    }
    // Called after the lock is released, so that no route runs while state_mutex_ is held.
    if (previous) previous->end(ended("superseded by a newer cancel request for the same order"));
    return true;
  }
  void remove_cancel_route(int order_id, const Route* route) {
    std::lock_guard lock(state_mutex_);
    auto it = cancel_routes_.find(order_id);
    // Removes the entry only if it is still the given route. When a newer cancel has taken the
    // slot, dropping the older subscription must leave the newer route in place.
    if (it != cancel_routes_.end() && it->second.get() == route) cancel_routes_.erase(it);
  }

  TwsResult<std::shared_ptr<Channel<OrderUpdate>>> open_update_stream() {
    std::lock_guard lock(state_mutex_);
    if (update_stream_open_) {
      return std::unexpected(TwsError{TwsErrorKind::invalid, "the order update stream of this client is already open"});
    }
    // One holder at a time. The channel returned may already hold updates that were queued while
    // nobody listened.
    update_stream_open_ = true;
    return update_channel_;
  }
  void close_update_stream() {
    std::shared_ptr<Channel<OrderUpdate>> old;
    {
      std::lock_guard lock(state_mutex_);
      update_stream_open_ = false;
      // The next holder starts with a fresh channel, which again collects updates from this moment
      // on.
      old = std::exchange(update_channel_, std::make_shared<Channel<OrderUpdate>>(kMaxBufferedOrderUpdates));
      // close() ended just the channel that was current then. One created afterwards must be ended
      // here, or its consumer would wait for updates that cannot come.
      if (!connected_ && close_reason_) update_channel_->end(*close_reason_);
    }
    old->end(ended("the order update stream was dropped"));
  }

  // Market-data items are staged per read and made visible together at the reader's idle point, so
  // that a consumer sees the ticks of one gateway update at once. Reader thread only.
  void note_staged(const std::shared_ptr<Channel<Tick>>& sink) {
    // Lists each sink once however many ticks were staged into it, so it is committed once per
    // read.
    if (std::find(staged_sinks_.begin(), staged_sinks_.end(), sink) == staged_sinks_.end()) staged_sinks_.push_back(sink);
  }
  void commit_staged() {
    for (auto& sink : staged_sinks_) sink->commit();
    staged_sinks_.clear();
  }

  // Next id to hand out for an order; on(NextValidIdMsg&) raises it and does not lower it.
  // last_valid_id below is simply what the gateway sent last.
  std::atomic<int> next_order_id{0};
  std::atomic<int> last_valid_id{0};
  // Starts at the time of construction, so an age computed from it makes sense before the first
  // read.
  std::atomic<std::int64_t> last_received_ms{steady_now_ms()};
  std::vector<std::shared_ptr<Route>> managed_waiters;
  std::vector<std::shared_ptr<Route>> id_waiters;
  // The answers to positions() and all_open_orders() go to one slot each, not to a request id, so
  // calls of the same kind have to take turns.
  std::mutex positions_call_mutex;
  std::mutex open_orders_call_mutex;
  const int client_id_;
  const ClientOptions options_;
  const ServerHello hello_;

 private:
  // Runs on the reader thread until the connection ends. The inner loop handles the complete
  // messages in the buffer, then the outer one blocks for more bytes, and each way out goes
  // through close().
  void read_loop(FrameBuffer buffer) {
    std::string chunk(kReadChunk, '\0');
    for (;;) {
      for (;;) {
        auto body = buffer.next();
        // Three outcomes: an error, an empty result when more bytes are needed, or a message body.
        // After an error the start of the next message is unknown, so the connection is given up.
        if (!body) return close(CloseCause::malformed, body.error());
        if (!*body) break;
        auto message = decode_message(**body, hello_.server_version);
        if (!message) return close(CloseCause::malformed, message.error());
        dispatch(*message);
      }
      // An idle point: every complete message of this read is dispatched.
      commit_staged();
      const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n > 0) {
        // Acknowledge at once: a gateway that batches small writes (Nagle) holds its next
        // answer until our ACK, which Linux would otherwise delay by up to 40 ms. The kernel
        // drops back to delayed ACKs on its own, so this is renewed after every read.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        // Any bytes count as a sign of life, even part of a message or one that is later ignored.
        last_received_ms.store(steady_now_ms());
        buffer.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      bool local = false;
      {
        std::lock_guard lock(state_mutex_);
        local = closing_locally_;
      }
      // Tested before the result of recv(), because a local shutdown can show up here as an
      // ordinary end or as an error.
      if (local) return close(CloseCause::local, TwsError{TwsErrorKind::connection, "the connection was closed by the client"});
      if (n == 0) return close(CloseCause::eof, TwsError{TwsErrorKind::connection, "the gateway closed the connection"});
      const int error = errno;
      if (error == ECONNRESET) {
        return close(CloseCause::reset, TwsError{TwsErrorKind::connection, "connection reset by the gateway"});
      }
      return close(CloseCause::io, TwsError{TwsErrorKind::connection,
                                            "reading from the gateway failed: " + errno_text(error), 0,
                                            is_transient_errno(error)});
    }
  }

  // The one place that ends a connection, called by the reader or by shutdown() after the join.
  // The first call decides cause and reason; later ones return early.
  void close(CloseCause cause, TwsError reason) {
    // Ticks staged before the end have to become visible first, or a consumer would see the stream
    // finish without its last items.
    commit_staged();
    std::vector<std::shared_ptr<Route>> routes;
    std::shared_ptr<Channel<OrderUpdate>> updates;
    {
      std::lock_guard lock(state_mutex_);
      if (!connected_) return;
      connected_ = false;
      close_cause_ = cause;
      close_reason_ = reason;
      for (auto& [id, route] : routes_) routes.push_back(route);
      for (auto& [id, route] : cancel_routes_) routes.push_back(route);
      if (positions_route_) routes.push_back(positions_route_);
      if (open_orders_route_) routes.push_back(open_orders_route_);
      routes.insert(routes.end(), managed_waiters.begin(), managed_waiters.end());
      routes.insert(routes.end(), id_waiters.begin(), id_waiters.end());
      routes_.clear();
      cancel_routes_.clear();
      positions_route_.reset();
      open_orders_route_.reset();
      managed_waiters.clear();
      id_waiters.clear();
      // update_channel_ itself stays in place, so a stream opened after the close still gets the
      // queued updates, followed by the reason.
      updates = update_channel_;
    }
    // Let the gateway see the end too; the descriptor itself stays open until shutdown().
    if (cause != CloseCause::local) ::shutdown(fd_, SHUT_RDWR);
    // Wakes wait_ready() during the handshake, or a shutdown() that is waiting for the gateway's
    // end.
    ready_cv_.notify_all();
    for (auto& route : routes) route->end(reason);
    updates->end(reason);
  }

  void push_update(OrderUpdate update) {
    std::shared_ptr<Channel<OrderUpdate>> channel;
    {
      // The pointer is copied out, so the channel stays alive even if close_update_stream() swaps
      // it before the push.
      std::lock_guard lock(state_mutex_);
      channel = update_channel_;
    }
    channel->push(std::move(update));
  }

  // Returns a shared pointer, so the route survives being removed by another thread while it is in
  // use. This also means a route may be called once more just after remove_route() has returned.
  std::shared_ptr<Route> find_route(int req_id) {
    std::lock_guard lock(state_mutex_);
    auto it = routes_.find(req_id);
    return it == routes_.end() ? nullptr : it->second;
  }

  std::shared_ptr<Route> find_cancel_route(int order_id) {
    std::lock_guard lock(state_mutex_);
    auto it = cancel_routes_.find(order_id);
    return it == cancel_routes_.end() ? nullptr : it->second;
  }

  void dispatch(InMessage& message) {
    // The type of the message picks the overload of on(). Handlers get the typed part to choose a
    // route and the whole message to pass on; a message type without an overload does not compile.
    std::visit([&](auto& m) { on(m, message); }, message);
  }

  void deliver_to(const std::shared_ptr<Route>& route, InMessage& message) {
    // Having no route is normal: answers can still arrive after a request has finished or been
    // dropped.
    if (route) route->deliver(message);
  }

  // Sends a gateway message to whoever it concerns. The id is looked up first as a request and
  // then as an order with a pending cancel. What no request claims also goes to the order update
  // stream.
  void on(Notice& notice, InMessage& message) {
    if (notice.id >= 0) {
      if (auto route = find_route(notice.id)) {
        if (route->notice) {
          if (route->notice(notice)) {
            // Removed before it is ended, so close() cannot find the route and end it a second
            // time.
            remove_route(notice.id);
            route->end(gateway_error(notice));
          }
          return;
        }
        if (is_informational_code(notice.code)) {
          push_update(notice);
        } else {
          remove_route(notice.id);
          route->end(gateway_error(notice));
        }
        return;
      }
      if (auto route = find_cancel_route(notice.id)) {
        // The notice is delivered before it may end the route, so the consumer sees the message
        // itself. Code 202, for example, is delivered and leaves the route open for the status
        // that follows.
        route->deliver(message);
        if (!is_harmless_order_notice(notice.code)) {
          remove_cancel_route(notice.id, route.get());
          route->end(gateway_error(notice));
        }
      }
    } else if (!is_informational_code(notice.code)) {
      // A general error during the handshake often explains why the gateway then closes, so it is
      // copied for wait_ready(). A later one replaces an earlier one.
      std::lock_guard lock(state_mutex_);
      if (!got_next_valid_id_) startup_notice_ = notice;
    }
    push_update(std::move(notice));
  }

  void on(ManagedAccountsMsg&, InMessage& message) {
    std::vector<std::shared_ptr<Route>> waiters;
    {
      std::lock_guard lock(state_mutex_);
      // Taking the whole list lets one message answer all callers waiting at that moment. With no
      // waiters the message is dropped.
      waiters.swap(managed_waiters);
    }
    for (auto& route : waiters) route->deliver(message);
  }

  void on(NextValidIdMsg& msg, InMessage& message) {
    last_valid_id.store(msg.orderId);
    int current = next_order_id.load();
    // Raises the counter to the gateway's id but not below ids already handed out. With the
    // counter at 57, an id of 50 changes nothing and 60 makes it 60. A failed exchange reloads
    // current, so an id taken meanwhile by another thread is seen.
    while (current < msg.orderId && !next_order_id.compare_exchange_weak(current, msg.orderId)) {
    }
    std::vector<std::shared_ptr<Route>> waiters;
    {
      std::lock_guard lock(state_mutex_);
      got_next_valid_id_ = true;
      waiters.swap(id_waiters);
    }
    ready_cv_.notify_all();
    // Delivered after the counter was raised, because request_next_valid_id() returns the counter
    // and not the message.
    for (auto& route : waiters) route->deliver(message);
  }

  void on(AccountSummaryMsg& msg, InMessage& message) { deliver_to(find_route(msg.reqId), message); }
  void on(AccountSummaryEndMsg& msg, InMessage& message) { deliver_to(find_route(msg.reqId), message); }
  void on(PnlMsg& msg, InMessage& message) { deliver_to(find_route(msg.reqId), message); }
  void on(SymbolSamplesMsg& msg, InMessage& message) { deliver_to(find_route(msg.reqId), message); }
  void on(ContractDataMsg& msg, InMessage& message) { deliver_to(find_route(msg.reqId), message); }
  void on(ContractDataEndMsg& msg, InMessage& message) { deliver_to(find_route(msg.reqId), message); }

  void on(Position&, InMessage& message) { deliver_to(positions_slot(), message); }
  void on(PositionEndMsg&, InMessage& message) { deliver_to(positions_slot(), message); }
  void on(OpenOrderEndMsg&, InMessage& message) { deliver_to(open_orders_slot(), message); }

  void on(OpenOrder& order, InMessage& message) {
    auto all = open_orders_slot();
    deliver_to(all, message);
    // While all_open_orders() runs, the answer can include orders of other clients, and those are
    // kept out of the update stream. With client id 3, an order of client 5 then goes to the
    // caller alone; when no such call is running, every order is passed on.
    if (!all || order.order.clientId == client_id_) push_update(order);
  }

  void on(OrderStatus& status, InMessage& message) {
    auto all = open_orders_slot();
    deliver_to(all, message);
    if (auto route = find_cancel_route(status.orderId)) {
      route->deliver(message);
      // The final status has been delivered by now, so the consumer reads it first and then the
      // end of the stream.
      if (is_final_status(status.status)) {
        remove_cancel_route(status.orderId, route.get());
        route->end(ended(fmt::format("order {} reached status {}", status.orderId, status.status)));
      }
    }
    if (!all || status.clientId == client_id_) push_update(status);
  }

  void on(ExecutionReport& report, InMessage&) {
    // Reports with a request id of 0 or more are answers to a query, not live events, and are left
    // out of the stream.
    if (report.reqId < 0) push_update(std::move(report));
  }
  void on(CommissionReport& report, InMessage&) { push_update(std::move(report)); }
  void on(Tick& tick, InMessage& message) { deliver_to(find_route(tick.reqId), message); }
  void on(ExecutionEndMsg&, InMessage&) {}
  // Unlike a malformed message, one of an unknown type is skipped and the connection goes on.
  void on(UnknownMsg&, InMessage&) {}

  std::shared_ptr<Route> positions_slot() {
    std::lock_guard lock(state_mutex_);
    return positions_route_;
  }
  std::shared_ptr<Route> open_orders_slot() {
    std::lock_guard lock(state_mutex_);
    return open_orders_route_;
  }

  // send() and the closing step use it under write_mutex_. The reader uses it without a lock,
  // which works because shutdown() joins the reader before changing it.
  int fd_;
  std::thread reader_;
  std::atomic<int> next_request_id_{kFirstRequestId};

  std::mutex lifecycle_mutex_;
  bool shut_down_ = false;
  std::mutex write_mutex_;

  // Guards the members below it down to update_stream_open_, and the two public waiter lists. It
  // is mutable so that const queries can lock it.
  mutable std::mutex state_mutex_;
  std::condition_variable ready_cv_;
  // True from the start, since the object is built around a connected socket. close() clears it,
  // and nothing sets it again.
  bool connected_ = true;
  bool closing_locally_ = false;
  bool got_next_valid_id_ = false;
  CloseCause close_cause_ = CloseCause::none;
  std::optional<TwsError> close_reason_;
  std::optional<Notice> startup_notice_;
  // Keyed by request id, while cancel_routes_ is keyed by order id. The two are kept apart because
  // a gateway notice has a single id field for both.
  std::unordered_map<int, std::shared_ptr<Route>> routes_;
  std::map<int, std::shared_ptr<Route>> cancel_routes_;
  std::shared_ptr<Route> positions_route_;
  std::shared_ptr<Route> open_orders_route_;
  std::shared_ptr<Channel<OrderUpdate>> update_channel_;
  bool update_stream_open_ = false;
  std::vector<std::shared_ptr<Channel<Tick>>> staged_sinks_;  // reader thread (and close after the join)
};

namespace {

// A route that queues every message for a caller that collects the answer.
std::shared_ptr<Route> collecting_route(const std::shared_ptr<Channel<InMessage>>& channel) {
  // Passes the message on without moving it, so handlers can go on using it. With no notice
  // handler set, any gateway message about the request that is not informational ends it.
  return std::make_shared<Route>(Route{[channel](InMessage& m) { channel->push(m); },
                                       [channel](const TwsError& e) { channel->end(e); }});
}

// The deadline is one fixed point for the whole answer, not a limit per message, so a slow trickle
// of rows cannot stretch a request. It is also why callers pass no limit to pop().
std::shared_ptr<Channel<InMessage>> answer_channel(const ClientOptions& options, std::string what) {
  auto channel = std::make_shared<Channel<InMessage>>();
  channel->set_deadline(Clock::now() + options.request_timeout, std::move(what));
  return channel;
}

// Sends a request whose answer ends with an end marker and hands every answer to `take` until it
// reports the marker. Returns why the answer is incomplete, or nothing.
template <class Take>
std::optional<TwsError> collect(ClientImpl& impl, const TwsResult<std::string>& request, Channel<InMessage>& channel,
                                Take take) {
  if (auto sent = impl.send(request); !sent) return sent.error();
  for (;;) {
    auto item = channel.pop(std::nullopt);
    // Comes here when the deadline passes, when the gateway refuses the request, or when the
    // connection closes; what was collected so far is then discarded by the callers.
    if (!item) return item.error();
    if (take(**item)) return std::nullopt;
  }
}

}  // namespace

// ---- Client ----

Client::Client(std::shared_ptr<ClientImpl> impl) : impl_(std::move(impl)) {}

// Subscriptions hold just a weak pointer to the shared state, so they may outlive the Client and
// find their streams ended.
Client::~Client() { impl_->shutdown(); }

// Runs the handshake in order: open the socket, send the hello, read the server version, send
// startApi, start the reader, wait for the first order id. One deadline, set at the start, covers
// the waits for the socket, the hello and the id.
TwsResult<std::shared_ptr<Client>> Client::connect(std::string_view host_port, int client_id, ClientOptions options) {
  const auto deadline = Clock::now() + options.connect_timeout;
  auto address = parse_host_port(host_port);
  if (!address) return std::unexpected(address.error());
  auto fd = open_socket(*address, host_port, deadline);
  if (!fd) return std::unexpected(fd.error());

  // For failures while this function still owns the descriptor, which ends when ClientImpl is
  // constructed below.
  const auto fail = [&](TwsError error) -> TwsResult<std::shared_ptr<Client>> {
    ::close(*fd);
    return std::unexpected(std::move(error));
  };

  const std::string handshake = encode_handshake();
  std::string_view rest = handshake;
  while (!rest.empty()) {
    const ssize_t n = ::send(*fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == ECONNRESET || errno == EPIPE) {
        return fail(connect_error("connection reset by the gateway during the handshake"));
      }
      const int error = errno;
      return fail(connect_error("sending the handshake failed: " + errno_text(error), is_transient_errno(error)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }

  // The server version message, read here before the reader thread exists.
  FrameBuffer buffer;
  std::optional<std::string> hello_body;
  std::string chunk(kReadChunk, '\0');
  while (!hello_body) {
    auto body = buffer.next();
    if (!body) return fail(connect_error(body.error().message));
    if (*body) {
      // Bytes after the hello stay in the buffer, which is later moved to the reader.
      hello_body = std::move(**body);
      break;
    }
    // Clamped to 0 after the deadline, because poll() takes a negative timeout as no limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{*fd, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (rc == 0) return fail(connect_error("timed out waiting for the gateway's answer to the handshake", true));
    if (rc < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      return fail(connect_error("waiting for the handshake failed: " + errno_text(error), is_transient_errno(error)));
    }
    const ssize_t n = ::recv(*fd, chunk.data(), chunk.size(), 0);
    if (n > 0) {
      buffer.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    } else if (n == 0) {
      return fail(connect_error("failed to fill whole buffer: the gateway closed the connection during the handshake"));
    } else if (errno == ECONNRESET) {
      return fail(connect_error("connection reset by the gateway during the handshake"));
    } else if (errno != EINTR) {
      const int error = errno;
      return fail(connect_error("reading the handshake failed: " + errno_text(error), is_transient_errno(error)));
    }
  }
  auto hello = decode_server_hello(*hello_body);
  if (!hello) return fail(hello.error());
  if (hello->server_version < server_version::oldest_supported || hello->server_version > kMaxClientVersion) {
    return fail(connect_error(fmt::format("the gateway answered with server version {}, outside the versions {}..{} "
                                          "this client speaks",
                                          hello->server_version, server_version::oldest_supported, kMaxClientVersion)));
  }

  // From here on the descriptor belongs to impl, so failures go through impl->shutdown(); calling
  // fail() as well would close it twice.
  auto impl = std::make_shared<ClientImpl>(*fd, client_id, options, *hello);
  if (auto sent = impl->send(encode_start_api(hello->server_version, client_id)); !sent) {
    impl->shutdown();
    // An argument that the encoder rejected is returned unchanged, since connecting again would
    // not help. Other errors are reworded as connect errors.
    if (sent.error().kind == TwsErrorKind::invalid) return std::unexpected(sent.error());
    return std::unexpected(connect_error("sending startApi failed: " + sent.error().message, sent.error().transient));
  }
  impl->start_reader(std::move(buffer));
  if (auto ready = impl->wait_ready(deadline); !ready) {
    impl->shutdown();
    return std::unexpected(ready.error());
  }
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

int Client::server_version() const { return impl_->hello_.server_version; }
std::string Client::connection_time() const { return impl_->hello_.connection_time; }
int Client::client_id() const { return impl_->client_id_; }
bool Client::is_connected() const { return impl_->is_connected(); }
std::int64_t Client::last_received_ms() const { return impl_->last_received_ms.load(); }
// No route waits for the reply. Whatever bytes come back move last_received_ms() forward, so this
// can be used to probe a quiet connection.
TwsResult<void> Client::request_current_time() {
  return impl_->send(encode_req_current_time(impl_->server_version()));
}
std::optional<TwsError> Client::close_reason() const { return impl_->close_reason(); }
void Client::disconnect() { impl_->shutdown(); }

int Client::next_valid_id() const { return impl_->last_valid_id.load(); }
// Atomic, so threads that call it at the same time get different ids: with the counter at 60 they
// receive 60 and 61.
int Client::next_order_id() { return impl_->next_order_id.fetch_add(1); }

TwsResult<std::vector<std::string>> Client::managed_accounts() {
  auto channel = answer_channel(impl_->options_, "the managed accounts");
  auto route = collecting_route(channel);
  if (!impl_->add_waiter(impl_->managed_waiters, route)) return std::unexpected(impl_->not_connected());
  if (auto sent = impl_->send(encode_req_managed_accounts(impl_->server_version())); !sent) {
    impl_->remove_waiter(impl_->managed_waiters, route);
    return std::unexpected(sent.error());
  }
  auto answer = channel->pop(std::nullopt);
  // After a timeout the route is still in the list and has to go; after an answer this does
  // nothing.
  impl_->remove_waiter(impl_->managed_waiters, route);
  if (!answer) return std::unexpected(answer.error());
  // Only on(ManagedAccountsMsg&) delivers to these waiters, so the variant holds that type.
  return std::get<ManagedAccountsMsg>(**answer).accounts;
}

TwsResult<int> Client::request_next_valid_id() {
  auto channel = answer_channel(impl_->options_, "nextValidId");
  auto route = collecting_route(channel);
  if (!impl_->add_waiter(impl_->id_waiters, route)) return std::unexpected(impl_->not_connected());
  if (auto sent = impl_->send(encode_req_ids(impl_->server_version())); !sent) {
    impl_->remove_waiter(impl_->id_waiters, route);
    return std::unexpected(sent.error());
  }
  auto answer = channel->pop(std::nullopt);
  impl_->remove_waiter(impl_->id_waiters, route);
  if (!answer) return std::unexpected(answer.error());
  // Returns the local counter, which can be ahead of the gateway: if it sent 50 while ids up to 56
  // are taken, the result is 57. The id is not reserved; next_order_id() does that.
  return impl_->next_order_id.load();
}

TwsResult<std::vector<AccountSummaryRow>> Client::account_summary(std::string_view group, std::string_view tags) {
  const int sv = impl_->server_version();
  const int req_id = impl_->next_request_id();
  auto request = encode_req_account_summary(sv, req_id, group, tags);
  // Arguments the encoder refuses are reported before a route exists, so there is nothing to undo.
  if (!request) return std::unexpected(request.error());
  auto channel = answer_channel(impl_->options_, "the account summary");
  if (!impl_->add_route(req_id, collecting_route(channel))) return std::unexpected(impl_->not_connected());
  std::vector<AccountSummaryRow> rows;
  const auto failure = collect(*impl_, request, *channel, [&](InMessage& m) {
    if (auto* row = std::get_if<AccountSummaryMsg>(&m)) rows.push_back(std::move(row->row));
    // Still valid after the move above, which empties the row but leaves the type held by the
    // variant as it was.
    return std::holds_alternative<AccountSummaryEndMsg>(m);
  });
  impl_->remove_route(req_id);
  // Sent after a failure too, because the gateway otherwise keeps the summary subscription
  // running. The result is ignored, as the rows or the failure are already decided.
  if (impl_->is_connected()) (void)impl_->send(encode_cancel_account_summary(sv, req_id));
  if (failure) return std::unexpected(*failure);
  return rows;
}

TwsResult<std::vector<Position>> Client::positions() {
  const int sv = impl_->server_version();
  auto request = encode_req_positions(sv);
  if (!request) return std::unexpected(request.error());
  // Taken before the channel is made, so time spent waiting for another call does not count
  // against this request's deadline.
  std::lock_guard serial(impl_->positions_call_mutex);
  auto channel = answer_channel(impl_->options_, "the positions");
  if (!impl_->set_positions_route(collecting_route(channel))) return std::unexpected(impl_->not_connected());
  std::vector<Position> rows;
  const auto failure = collect(*impl_, request, *channel, [&](InMessage& m) {
    if (auto* position = std::get_if<Position>(&m)) rows.push_back(std::move(*position));
    return std::holds_alternative<PositionEndMsg>(m);
  });
  impl_->set_positions_route(nullptr);
  // Sent while the mutex is still held, so it cannot cancel the request of the next call.
  if (impl_->is_connected()) (void)impl_->send(encode_cancel_positions(sv));
  if (failure) return std::unexpected(*failure);
  return rows;
}

TwsResult<Subscription<Pnl>> Client::pnl(std::string_view account, std::string_view model_code) {
  const int sv = impl_->server_version();
  const int req_id = impl_->next_request_id();
  auto request = encode_req_pnl(sv, req_id, account, model_code);
  if (!request) return std::unexpected(request.error());
  // An open-ended stream, so unlike the collected answers it gets no deadline.
  auto channel = std::make_shared<Channel<Pnl>>();
  auto route = std::make_shared<Route>(Route{
      [channel](InMessage& m) {
        if (auto* msg = std::get_if<PnlMsg>(&m)) channel->push(msg->pnl);
      },
      [channel](const TwsError& e) { channel->end(e); }});
  if (!impl_->add_route(req_id, route)) return std::unexpected(impl_->not_connected());
  if (auto sent = impl_->send(request); !sent) {
    impl_->remove_route(req_id);
    return std::unexpected(sent.error());
  }
  std::weak_ptr<ClientImpl> weak = impl_;
  return Subscription<Pnl>(channel, [weak, req_id, sv, channel] {
    // Ended first, so the consumer's side is finished even if the client no longer exists.
    channel->end(ended("the P&L subscription was dropped"));
    if (auto impl = weak.lock()) {
      impl->remove_route(req_id);
      if (impl->is_connected()) (void)impl->send(encode_cancel_pnl(sv, req_id));
    }
  });
}

TwsResult<std::vector<OpenOrderReport>> Client::all_open_orders() {
  auto request = encode_req_all_open_orders(impl_->server_version());
  if (!request) return std::unexpected(request.error());
  std::lock_guard serial(impl_->open_orders_call_mutex);
  auto channel = answer_channel(impl_->options_, "the open orders");
  // While this slot is set, the reader withholds other clients' orders and statuses from the
  // update stream.
  if (!impl_->set_open_orders_route(collecting_route(channel))) return std::unexpected(impl_->not_connected());
  std::vector<OpenOrderReport> reports;
  const auto failure = collect(*impl_, request, *channel, [&](InMessage& m) {
    if (auto* order = std::get_if<OpenOrder>(&m)) reports.emplace_back(std::move(*order));
    if (auto* status = std::get_if<OrderStatus>(&m)) reports.emplace_back(std::move(*status));
    return std::holds_alternative<OpenOrderEndMsg>(m);
  });
  impl_->set_open_orders_route(nullptr);
  if (failure) return std::unexpected(*failure);
  return reports;
}

TwsResult<Subscription<OrderUpdate>> Client::order_update_stream() {
  auto channel = impl_->open_update_stream();
  if (!channel) return std::unexpected(channel.error());
  std::weak_ptr<ClientImpl> weak = impl_;
  // With a living client the channel is replaced as well as ended, so a new stream can be opened;
  // otherwise just this channel is left to end.
  return Subscription<OrderUpdate>(*channel, [weak, channel = *channel] {
    if (auto impl = weak.lock()) {
      impl->close_update_stream();
    } else {
      channel->end(ended("the order update stream was dropped"));
    }
  });
}

// Success means the message was written, not that the order was accepted. Acceptance, status
// changes and refusals arrive through the order update stream.
TwsResult<void> Client::place_order(int order_id, const Contract& contract, const Order& order) {
  return impl_->send(encode_place_order(impl_->server_version(), order_id, contract, order));
}

// Returns once the cancel is written; the replies come through the subscription until the order
// reaches a final status, the cancel is refused, a newer cancel takes over or the deadline passes.
TwsResult<Subscription<CancelReply>> Client::cancel_order(int order_id, std::string_view manual_order_cancel_time) {
  auto request = encode_cancel_order(impl_->server_version(), order_id, manual_order_cancel_time);
  if (!request) return std::unexpected(request.error());
  auto channel = std::make_shared<Channel<CancelReply>>();
  channel->set_deadline(Clock::now() + impl_->options_.request_timeout,
                        fmt::format("the replies to the cancel of order {}", order_id));
  auto route = std::make_shared<Route>(Route{
      [channel](InMessage& m) {
        if (auto* status = std::get_if<OrderStatus>(&m)) channel->push(*status);
        if (auto* notice = std::get_if<Notice>(&m)) channel->push(*notice);
      },
      [channel](const TwsError& e) { channel->end(e); }});
  if (!impl_->set_cancel_route(order_id, route)) return std::unexpected(impl_->not_connected());
  if (auto sent = impl_->send(request); !sent) {
    impl_->remove_cancel_route(order_id, route.get());
    return std::unexpected(sent.error());
  }
  std::weak_ptr<ClientImpl> weak = impl_;
  // Holding the route keeps its address from being reused, which the pointer comparison in
  // remove_cancel_route() depends on. Dropping the subscription stops the replies but does not
  // take back the cancel.
  return Subscription<CancelReply>(channel, [weak, order_id, route] {
    if (auto impl = weak.lock()) impl->remove_cancel_route(order_id, route.get());
  });
}

TwsResult<std::vector<ContractDescription>> Client::matching_symbols(std::string_view pattern) {
  const int req_id = impl_->next_request_id();
  auto request = encode_req_matching_symbols(impl_->server_version(), req_id, pattern);
  if (!request) return std::unexpected(request.error());
  auto channel = answer_channel(impl_->options_, "the matching symbols");
  if (!impl_->add_route(req_id, collecting_route(channel))) return std::unexpected(impl_->not_connected());
  std::vector<ContractDescription> descriptions;
  const auto failure = collect(*impl_, request, *channel, [&](InMessage& m) {
    if (auto* samples = std::get_if<SymbolSamplesMsg>(&m)) descriptions = std::move(samples->descriptions);
    // The whole answer is one message, so the first one completes the request.
    return true;
  });
  impl_->remove_route(req_id);
  if (failure) return std::unexpected(*failure);
  return descriptions;
}

// Lets a caller know the id before it subscribes, by passing it to market_data() as options.reqId;
// useful when several subscriptions share one sink.
int Client::reserve_request_id() { return impl_->next_request_id(); }

TwsResult<void> Client::request_market_data_type(int market_data_type) {
  return impl_->send(encode_req_market_data_type(impl_->server_version(), market_data_type));
}

// Ticks go to sink, while own belongs to this subscription and carries its end. With a sink from
// the options, several subscriptions can feed one channel, and ending one of them leaves the
// shared channel open for the rest.
TwsResult<Subscription<Tick>> Client::market_data(const Contract& contract, MarketDataOptions options) {
  const int sv = impl_->server_version();
  // A reqId of 0 in the options means that the caller leaves the choice to the client.
  const int req_id = options.reqId != 0 ? options.reqId : impl_->next_request_id();
  auto request = encode_req_mkt_data(sv, req_id, contract, "", false, false);
  if (!request) return std::unexpected(request.error());
  auto own = std::make_shared<Channel<Tick>>(kMaxQueuedTicks);
  std::shared_ptr<Channel<Tick>> sink = options.sink ? options.sink : own;
  // Set once the gateway has ended the request: dropping it then sends no cancel.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  // The route lives in the client's table and is called on its reader thread only: the raw pointer
  // to the client's state cannot outlive it.
  ClientImpl* reader = impl_.get();
  auto route = std::make_shared<Route>(Route{
      [sink, reader](InMessage& m) {
        if (auto* tick = std::get_if<Tick>(&m)) {
          sink->stage(std::move(*tick));
          reader->note_staged(sink);
        }
      },
      [own](const TwsError& e) { own->end(e); },
      [sink, req_id, refused, reader](const Notice& notice) {
        // Notices that do not stop the data are passed on as items of kind notice. Any other code
        // becomes an error item, and returning true makes on(Notice&) remove the route and end
        // own.
        const bool ends = !is_market_data_notice(notice.code);
        Tick item;
        item.reqId = req_id;
        item.kind = ends ? TickKind::error : TickKind::notice;
        item.code = notice.code;
        item.text = notice.message;
        // Before the push: a consumer that drops the subscription on seeing the item sends no cancel.
        if (ends) refused->store(true);
        // Staged like a tick, so the consumer sees the notice in its right place among the prices.
        sink->stage(std::move(item));
        reader->note_staged(sink);
        return ends;
      }});
  if (!impl_->add_route(req_id, route)) return std::unexpected(impl_->not_connected());
  if (auto sent = impl_->send(request); !sent) {
    impl_->remove_route(req_id);
    return std::unexpected(sent.error());
  }
  std::weak_ptr<ClientImpl> weak = impl_;
  return Subscription<Tick>(own, [weak, req_id, sv, own, refused] {
    own->end(ended("the market-data subscription was dropped"));
    if (auto impl = weak.lock()) {
      impl->remove_route(req_id);
      // No cancel is sent for a request the gateway has already ended, as it no longer knows the
      // id.
      if (!refused->load() && impl->is_connected()) (void)impl->send(encode_cancel_mkt_data(sv, req_id));
    }
  });
}

TwsResult<std::vector<ContractDetails>> Client::contract_details(const Contract& contract) {
  const int req_id = impl_->next_request_id();
  auto request = encode_req_contract_details(impl_->server_version(), req_id, contract);
  if (!request) return std::unexpected(request.error());
  auto channel = answer_channel(impl_->options_, "the contract details");
  if (!impl_->add_route(req_id, collecting_route(channel))) return std::unexpected(impl_->not_connected());
  std::vector<ContractDetails> details;
  const auto failure = collect(*impl_, request, *channel, [&](InMessage& m) {
    if (auto* data = std::get_if<ContractDataMsg>(&m)) details.push_back(std::move(data->details));
    // A contract can match several entries, each in its own message, so the end marker decides
    // when the list is complete. If it comes first, the result is an empty list and not an error.
    return std::holds_alternative<ContractDataEndMsg>(m);
  });
  impl_->remove_route(req_id);
  if (failure) return std::unexpected(*failure);
  return details;
}

}  // namespace quorvane::core::tws
