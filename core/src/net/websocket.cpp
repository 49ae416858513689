/*
 * Runs a WebSocket client connection on a private I/O thread and presents it as blocking calls.
 * connect() creates an Impl, whose thread runs the io_context, and spawns the open() coroutine
 * there; that resolves, connects, upgrades, follows redirects and reports through a promise. Sends
 * are posted to the I/O thread one at a time and waited for, while received messages pass through
 * a mutex-guarded inbox that read() empties. The stream is handled on the I/O thread, so other
 * threads reach it by posting. Teardown closes the TCP layer first, so that pending operations can
 * end before the thread is joined.
 */
#include "net/websocket.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

namespace quorvane::core::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// How long close() waits for the server's close frame, and the destructor for the I/O thread.
constexpr std::chrono::seconds kCloseHandshakeTimeout{10};
constexpr std::chrono::seconds kShutdownWait{2};
// How far the I/O thread reads ahead of the reader: messages kept, and their payload bytes.
constexpr std::size_t kMaxInboxMessages = 256;
// 4u << 20 is 4 × 1,048,576 = 4,194,304 bytes. on_read() tests both limits after storing a
// message, so one large message can carry the total past them and is still delivered.
constexpr std::size_t kMaxInboxBytes = 4u << 20;

// Ignores case, as URL schemes and header names require. The sizes are compared first because
// std::equal is given no end for b. The casts matter: tolower() is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

WsFailure error(std::string message) { return WsFailure{WsFailure::Kind::Error, std::move(message)}; }

struct Url {
    bool tls = false;
    std::string host;       // without brackets for IPv6
    std::string port;
    std::string authority;  // host[:port] as written
    std::string target;     // path and query, at least "/"
};

std::expected<Url, std::string> parse_url(std::string_view text) {
    Url url;
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return std::unexpected("no scheme");
    auto scheme = text.substr(0, scheme_end);
    if (iequals(scheme, "ws") || iequals(scheme, "http")) url.tls = false;
    else if (iequals(scheme, "wss") || iequals(scheme, "https")) url.tls = true;
    else return std::unexpected(fmt::format("unsupported scheme \"{}\"", scheme));
    auto rest = text.substr(scheme_end + 3);
    auto authority_end = rest.find_first_of("/?#");
    // The authority stops at the first of / ? #, so a colon or @ further on is not taken for a
    // port or user information. Without any of them, npos makes substr() take the whole rest.
    url.authority = std::string(rest.substr(0, authority_end));
    std::string target = authority_end == std::string_view::npos ? "" : std::string(rest.substr(authority_end));
    // A fragment has meaning only to the client and is not part of an HTTP request target.
    if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
    url.target = target.empty() ? "/" : target.front() == '?' ? "/" + target : target;
    std::string_view authority = url.authority;
    if (authority.find('@') != std::string_view::npos) return std::unexpected("user information is not supported");
    std::string_view port;
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("unterminated IPv6 address");
        // In "[::1]" the closing bracket is at index 4, so the host is the three characters from
        // index 1.
        url.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected("invalid authority");
            port = after.substr(1);
        }
    } else {
        // With no colon, npos makes substr() return the whole authority, and the empty port
        // selects the default below. A bare trailing colon, as in "host:", ends the same way.
        auto colon = authority.rfind(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (url.host.empty()) return std::unexpected("no host");
    if (!port.empty()) {
        // The length and digit tests run first, so stoi() sees at most 99999 and cannot throw.
        // "65536" passes both and fails the range test.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(port)) > 65535)
            return std::unexpected(fmt::format("invalid port \"{}\"", port));
        url.port = std::string(port);
    } else {
        url.port = url.tls ? "443" : "80";
    }
    return url;
}

// A redirect target relative to the address that was redirected.
std::string resolve_location(const Url& from, std::string_view location) {
    if (location.find("://") != std::string_view::npos) return std::string(location);
    // The scheme and port of the redirected address carry over, so a relative redirect from a TLS
    // address stays on TLS.
    std::string base = std::string(from.tls ? "wss://" : "ws://") + from.authority;
    if (location.starts_with("/")) return base + std::string(location);
    // Finds the last slash before the query. For target "/a/b?p=/x" and location "c" the search
    // runs back from the '?' to index 2 and the result ends in "/a/c". Without a query the search
    // covers the whole target.
    auto slash = from.target.rfind('/', from.target.find('?'));
    return base + from.target.substr(0, slash + 1) + std::string(location);
}

// Replaces the fields Beast put into the upgrade request by the caller's, in the caller's
// order and spelling. Beast's own key is kept: it checks the answer against it.
struct UpgradeDecorator {
    Headers headers;
    std::string host;

    void operator()(websocket::request_type& request) const {
        // Copied into its own string, because the lookup returns a view into the fields that
        // clear() destroys.
        std::string key(request[http::field::sec_websocket_key]);
        request.clear();
        bool has_host = false, has_upgrade = false, has_connection = false, has_version = false, has_key = false;
        for (const auto& [name, value] : headers) {
            if (iequals(name, "Sec-WebSocket-Key")) {
                request.insert(name, key);
                has_key = true;
                continue;
            }
            // insert() adds a field even when the name is already there, so repeated caller
            // headers survive; set() would replace the earlier one.
            request.insert(name, value);
            has_host = has_host || iequals(name, "Host");
            has_upgrade = has_upgrade || iequals(name, "Upgrade");
            has_connection = has_connection || iequals(name, "Connection");
            has_version = has_version || iequals(name, "Sec-WebSocket-Version");
        }
        if (!has_host) request.insert("Host", host);
        if (!has_upgrade) request.insert("Upgrade", "websocket");
        if (!has_connection) request.insert("Connection", "Upgrade");
        if (!has_version) request.insert("Sec-WebSocket-Version", "13");
        if (!has_key) request.insert("Sec-WebSocket-Key", key);
    }
};

}  // namespace

// Members are destroyed in reverse order, so the stream goes before the TLS context and the
// io_context it was built on. The thread is started in the constructor body, when all members it
// may touch exist.
struct WebSocket::Impl {
    using AnyStream = std::variant<std::monostate, std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>>;

    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::thread thread;
    std::future<void> thread_done;
    ssl::context tls_context{ssl::context::tls_client};
    bool trust_loaded = false;  // I/O thread only

    // Touched only on the I/O thread.
    AnyStream stream;
    beast::flat_buffer buffer;
    // Interrupts whichever connect step is pending. It refers to objects owned by the connect
    // coroutines, so it has to be emptied before another handler could call it after their end.
    std::function<void()> abort_connect;
    bool close_arrived = false;  // the server's Close frame was read

    // Reader state, shared with the I/O thread under `mutex`. Once the first read() asks for a
    // message, the I/O thread keeps reading ahead into `inbox` (data and control frames in the
    // order they arrived, then the Close or failure that ends the stream) until the inbox is full;
    // read() takes from it and wakes the I/O thread again when it has drained to half. So a busy
    // stream costs no thread hand-off per message, and the reader is only woken when it waits.
    struct Arrival {
        beast::error_code error;
        WsMessage message;
    };
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Arrival> inbox;
    std::size_t inbox_bytes = 0;
    bool reading = false;         // the I/O thread has a read in flight or posted
    bool reading_ended = false;   // the read loop got a Close or a failure; no more reads
    bool reader_waiting = false;  // a read() waits on `ready`
    bool reader_woken = false;    // wake_reader() was called; the next wait ends at once
    bool closed = false;

    std::mutex write_mutex;

    Impl() {
        std::promise<void> done;
        thread_done = done.get_future();
        thread = std::thread([this, done = std::move(done)]() mutable {
            for (;;) {
                // An exception from a handler leaves run() without stopping the context, so run()
                // can simply be called again. Leaving the loop instead would strand callers that
                // wait for a result from this thread.
                try {
                    ioc.run();
                    break;
                } catch (...) {
                    // A handler threw; keep serving the others.
                }
            }
            done.set_value();
        });
    }

    ~Impl() {
        // Posted because the stream belongs to the I/O thread. Closing the socket makes pending
        // operations complete with an error; once the work guard is gone too, run() returns when
        // no work is left.
        asio::post(ioc, [this] { drop(); });
        work.reset();
        // If handlers are still outstanding after two seconds, stop() makes run() return without
        // waiting for them, so the join below is not held up by a pending operation.
        if (thread_done.wait_for(kShutdownWait) != std::future_status::ready) ioc.stop();
        thread.join();
    }

    // Calls f with the plain or TLS stream, and does nothing while none is open. f must compile
    // for both stream types.
    template <class F>
    void visit_stream(F&& f) {
        std::visit(
            [&](auto& s) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) f(*s);
            },
            stream);
    }

    bool has_stream() const { return !std::holds_alternative<std::monostate>(stream); }

    // Closes the TCP connection without a close frame (I/O thread).
    void drop() {
        if (abort_connect) abort_connect();
        // The lowest layer is the TCP stream for both kinds, so neither a TLS shutdown nor a close
        // frame is attempted.
        visit_stream([](auto& s) { beast::get_lowest_layer(s).close(); });
    }

    asio::awaitable<void> open(WsConnectRequest request, std::shared_ptr<std::promise<std::expected<void, WsFailure>>> done);
    asio::awaitable<std::expected<void, WsFailure>> open_steps(WsConnectRequest request);
    template <class Stream>
    asio::awaitable<std::expected<void, WsFailure>> upgrade(std::unique_ptr<Stream> ws, const Url& url,
                                                            const Headers& headers, std::string& redirect);

    void start_read();
    void on_read(beast::error_code ec);

    template <class Start>
    std::expected<void, WsFailure> write(Start start);
};

// Has three outcomes: an error; success with `redirect` filled, in which case the stream dies with
// this coroutine; or success with `redirect` empty, when the stream has moved into the Impl.
template <class Stream>
asio::awaitable<std::expected<void, WsFailure>> WebSocket::Impl::upgrade(std::unique_ptr<Stream> ws, const Url& url,
                                                                         const Headers& headers, std::string& redirect) {
    ws->set_option(websocket::stream_base::decorator(UpgradeDecorator{headers, url.authority}));
    websocket::response_type response;
    beast::error_code ec;
    try {
        co_await ws->async_handshake(response, url.authority, url.target, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        // Turned back into a code because a declined upgrade may be a redirect, which has to be
        // told apart from a real failure using the response.
        ec = e.code();
    }
    if (ec == websocket::error::upgrade_declined) {
        auto status = response.result_int();
        auto location = response.find(http::field::location);
        if (status >= 300 && status < 400 && location != response.end()) {
            redirect = resolve_location(url, location->value());
            co_return std::expected<void, WsFailure>{};
        }
        co_return std::unexpected(error(fmt::format("{} (HTTP {} {})", ec.message(), status, response.reason())));
    }
    if (ec) co_return std::unexpected(error(ec.message()));

    // handshake_timeout also bounds Beast's closing handshake. The idle time-out is off so that a
    // quiet stream is not ended; how long to wait for a message is up to the caller of read().
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kCloseHandshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws->set_option(timeouts);
    // Beast calls this while a read is in progress, so a ping that arrives between the fragments
    // of a message is queued before that message. A Close is only noted here; on_read() queues it
    // when the read ends, which makes it the last entry.
    ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::close) {
            close_arrived = true;
            return;
        }
        std::lock_guard lock(mutex);
        inbox.push_back({{},
                         {kind == websocket::frame_type::ping ? WsMessageKind::Ping : WsMessageKind::Pong,
                          std::string(payload), std::nullopt, {}}});
        inbox_bytes += payload.size();
        if (reader_waiting) ready.notify_one();
    });
    // From here on drop() reaches the connection through `stream`, so open_steps() can clear
    // abort_connect.
    stream = std::move(ws);
    co_return std::expected<void, WsFailure>{};
}

asio::awaitable<std::expected<void, WsFailure>> WebSocket::Impl::open_steps(WsConnectRequest request) {
    std::string address = request.url;
    Headers headers = request.headers;
    // Each pass makes one connection. With a limit of 3, passes 0 to 3 may connect, and a redirect
    // answered to pass 3 is the error.
    for (int redirects = 0;; ++redirects) {
        auto url = parse_url(address);
        if (!url) co_return std::unexpected(error(fmt::format("invalid WebSocket address {}: {}", address, url.error())));

        tcp::resolver resolver(ioc);
        // Each step installs its own way to be interrupted, since drop() cannot see a resolver or
        // a stream that is local to this coroutine.
        abort_connect = [&resolver] { resolver.cancel(); };
        auto endpoints = co_await resolver.async_resolve(url->host, url->port, asio::use_awaitable);

        std::string redirect;
        std::expected<void, WsFailure> outcome;
        if (url->tls) {
            // The trusted roots are loaded on the first TLS connection only: parsing the system
            // bundle costs tens of milliseconds that a plain ws:// connection need not pay.
            // OpenSSL's default verify paths honour SSL_CERT_FILE and SSL_CERT_DIR.
            if (!trust_loaded) {
                boost::system::error_code failed;
                tls_context.set_default_verify_paths(failed);
                if (failed)
                    co_return std::unexpected(error(fmt::format("cannot load trusted roots: {}", failed.message())));
                // Set before the stream is created below, because an OpenSSL connection object
                // takes its verify mode from the context at creation. trust_loaded is set last,
                // and later redirects reuse the same context.
                tls_context.set_verify_mode(ssl::verify_peer);
                trust_loaded = true;
            }
            auto ws = std::make_unique<TlsStream>(ioc, tls_context);
            auto& tcp_layer = beast::get_lowest_layer(*ws);
            // The reference stays valid when ws is moved into upgrade(), because moving the
            // unique_ptr does not move the stream on the heap.
            abort_connect = [&tcp_layer] { tcp_layer.close(); };
            co_await tcp_layer.async_connect(endpoints, asio::use_awaitable);
            tcp_layer.socket().set_option(tcp::no_delay(true));
            boost::system::error_code not_ip;
            // Used only as a test: not_ip is set when the host is a name rather than a literal
            // address.
            asio::ip::make_address(url->host, not_ip);
            // Server name indication carries host names only, never addresses.
            if (not_ip && !SSL_set_tlsext_host_name(ws->next_layer().native_handle(), url->host.c_str()))
                co_return std::unexpected(error("cannot set the TLS server name"));
            // Must be installed before the handshake, during which OpenSSL calls it. Chain
            // verification alone would accept a valid certificate issued for another host.
            ws->next_layer().set_verify_callback(ssl::host_name_verification(url->host));
            co_await ws->next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
            outcome = co_await upgrade(std::move(ws), *url, headers, redirect);
        } else {
            auto ws = std::make_unique<PlainStream>(ioc);
            auto& tcp_layer = beast::get_lowest_layer(*ws);
            abort_connect = [&tcp_layer] { tcp_layer.close(); };
            co_await tcp_layer.async_connect(endpoints, asio::use_awaitable);
            tcp_layer.socket().set_option(tcp::no_delay(true));
            outcome = co_await upgrade(std::move(ws), *url, headers, redirect);
        }
        abort_connect = {};
        if (!outcome || redirect.empty()) co_return outcome;
        if (redirects == kMaxWsRedirects)
            co_return std::unexpected(error(fmt::format("too many redirects (more than {})", kMaxWsRedirects)));
        auto next = parse_url(redirect);
        if (next) {
            // A Host header given by the caller names the old server, so it is rewritten for the
            // next pass. If the new address does not parse, the next pass reports that.
            for (auto& [name, value] : headers)
                if (iequals(name, "Host")) value = next->authority;
        }
        address = redirect;
    }
}

// Turns every std::exception of the connect steps into a failure and fulfils the promise, which
// connect() waits on without a limit after its own time-out.
asio::awaitable<void> WebSocket::Impl::open(WsConnectRequest request,
                                            std::shared_ptr<std::promise<std::expected<void, WsFailure>>> done) {
    std::expected<void, WsFailure> outcome;
    try {
        outcome = co_await open_steps(std::move(request));
    } catch (const boost::system::system_error& e) {
        outcome = std::unexpected(error(e.code().message()));
    } catch (const std::exception& e) {
        outcome = std::unexpected(error(e.what()));
    }
    abort_connect = {};
    done->set_value(std::move(outcome));
}

// Starts one read of a whole message; at most one may be pending on a stream, which `reading`
// ensures. Without a stream it reports the failure through on_read(), so a waiting reader still
// gets an answer.
void WebSocket::Impl::start_read() {
    if (!has_stream()) {
        on_read(asio::error::not_connected);
        return;
    }
    visit_stream([this](auto& s) { s.async_read(buffer, [this](beast::error_code ec, std::size_t) { on_read(ec); }); });
}

void WebSocket::Impl::on_read(beast::error_code ec) {
    // Beast reports `closed` only when answering the server's Close and ending the connection
    // both succeed. A server that drops or resets the connection right after its Close (or right
    // after our answer) makes the read end with that socket or TLS error instead; the stream still
    // ended with the server's Close, so that is what the reader gets.
    if (ec && close_arrived) ec = websocket::error::closed;
    WsMessage message;
    if (!ec) {
        bool text = false;
        visit_stream([&](auto& s) { text = s.got_text(); });
        message.kind = text ? WsMessageKind::Text : WsMessageKind::Binary;
        message.data = beast::buffers_to_string(buffer.data());
    } else if (ec == websocket::error::closed) {
        message.kind = WsMessageKind::Close;
        visit_stream([&](auto& s) {
            const auto& reason = s.reason();
            if (reason.code != websocket::close_code::none) message.close_code = static_cast<std::uint16_t>(reason.code);
            message.close_reason = std::string(reason.reason.data(), reason.reason.size());
        });
    }
    // async_read() appends to the buffer, so it must be emptied or the next message would begin
    // with this one's bytes.
    buffer.consume(buffer.size());
    bool more = false;
    {
        std::lock_guard lock(mutex);
        inbox_bytes += message.data.size();
        inbox.push_back({ec, std::move(message)});
        if (ec) reading_ended = true;
        // An error ends the loop for good; a full inbox only pauses it, and read() starts it
        // again. `reading` changes under the same lock, so read() cannot see a stopped loop as
        // running.
        more = !ec && inbox.size() < kMaxInboxMessages && inbox_bytes < kMaxInboxBytes;
        reading = more;
        if (reader_waiting) ready.notify_one();
    }
    // Done after the lock is released, since on_read() and the control callback lock the same
    // non-recursive mutex.
    if (more) start_read();
}

std::expected<WsMessage, WsFailure> WebSocket::read(std::chrono::milliseconds timeout) {
    Impl& impl = *impl_;
    std::unique_lock lock(impl.mutex);
    // Called with the mutex held. `reading` is set before the post so that a second call cannot
    // queue a second read. After a stop at 256 small messages, the loop resumes when the 128th is
    // taken and 128 remain.
    auto resume_reading = [&impl] {
        impl.reading = true;
        asio::post(impl.ioc, [&impl] { impl.start_read(); });
    };
    if (impl.inbox.empty()) {
        // Tested only once the inbox is empty, so messages that arrived before the close are still
        // handed out.
        if (impl.closed) return std::unexpected(error("the WebSocket connection is closed"));
        if (!impl.reading && !impl.reading_ended) resume_reading();
        impl.reader_waiting = true;
        // The predicate absorbs spurious wake-ups and returns at once if wake_reader() ran
        // beforehand. Waiting releases the mutex, which lets the I/O thread fill the inbox.
        impl.ready.wait_for(lock, timeout, [&impl] { return !impl.inbox.empty() || impl.reader_woken; });
        impl.reader_waiting = false;
        impl.reader_woken = false;
        if (impl.inbox.empty()) return std::unexpected(WsFailure{WsFailure::Kind::TimedOut, "read timed out"});
    }
    Impl::Arrival arrival = std::move(impl.inbox.front());
    impl.inbox.pop_front();
    // Subtracts the same payload size that was added when the entry was queued; close reasons are
    // not counted on either side.
    impl.inbox_bytes -= arrival.message.data.size();
    // Resume a read loop that stopped on a full inbox once half of it is drained, not after every
    // message, so that a reader slower than the stream wakes the I/O thread once per batch.
    if (!impl.reading && !impl.reading_ended && impl.inbox.size() <= kMaxInboxMessages / 2 &&
        impl.inbox_bytes <= kMaxInboxBytes / 2)
        resume_reading();
    if (arrival.error == websocket::error::closed) {
        impl.closed = true;
        return std::move(arrival.message);
    }
    if (arrival.error) {
        impl.closed = true;
        return std::unexpected(error(arrival.error.message()));
    }
    return std::move(arrival.message);
}

void WebSocket::wake_reader() {
    Impl& impl = *impl_;
    std::lock_guard lock(impl.mutex);
    // Kept as a flag because a notification sent while nobody waits is lost. It stays set until a
    // read() finds the inbox empty and waits.
    impl.reader_woken = true;
    impl.ready.notify_all();
}

// Runs one send operation on the I/O thread and waits for it; one at a time.
template <class Start>
std::expected<void, WsFailure> WebSocket::Impl::write(Start start) {
    // Held until the operation has finished, since Beast does not allow a second message write
    // while one is in progress.
    std::lock_guard serial(write_mutex);
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto result = done->get_future();
    asio::post(ioc, [this, start = std::move(start), done]() mutable {
        if (!has_stream()) {
            done->set_value(asio::error::not_connected);
            return;
        }
        visit_stream([&](auto& s) { start(s, [done](beast::error_code ec, auto&&...) { done->set_value(ec); }); });
    });
    if (result.wait_for(kWsWriteTimeout) != std::future_status::ready) {
        // Closing the socket makes the stuck operation complete with an error. Waiting for that
        // before returning keeps the next sender from starting while this operation still uses the
        // stream.
        asio::post(ioc, [this] { drop(); });
        result.wait();
        return std::unexpected(error("timed out sending on the WebSocket connection"));
    }
    if (auto ec = result.get()) return std::unexpected(error(ec.message()));
    return {};
}

std::expected<void, WsFailure> WebSocket::send_text(std::string_view text) {
    // asio::buffer() does not own its bytes. The completion handler holds a reference to this
    // copy, so the text lives until the write ends, whatever the caller does with its view.
    auto data = std::make_shared<std::string>(text);
    return impl_->write([data](auto& s, auto handler) {
        s.text(true);
        s.async_write(asio::buffer(*data), [data, handler](beast::error_code ec, std::size_t n) { handler(ec, n); });
    });
}

namespace {
std::expected<websocket::ping_data, WsFailure> ping_payload(std::string_view payload) {
    // Checked up front because constructing a ping_data from a longer string throws. 125 bytes
    // pass, 126 are refused before anything is posted.
    if (payload.size() > websocket::ping_data::static_capacity)
        return std::unexpected(error("ping and pong payloads are limited to 125 bytes"));
    return websocket::ping_data(payload.data(), payload.size());
}
}  // namespace

std::expected<void, WsFailure> WebSocket::send_ping(std::string_view payload) {
    auto data = ping_payload(payload);
    if (!data) return std::unexpected(data.error());
    return impl_->write([data = *data](auto& s, auto handler) { s.async_ping(data, handler); });
}

std::expected<void, WsFailure> WebSocket::send_pong(std::string_view payload) {
    auto data = ping_payload(payload);
    if (!data) return std::unexpected(data.error());
    return impl_->write([data = *data](auto& s, auto handler) { s.async_pong(data, handler); });
}

std::expected<void, WsFailure> WebSocket::close(std::optional<std::uint16_t> code, std::string_view reason) {
    websocket::close_reason close_reason;
    // A close frame holds 125 payload bytes, two of them for the code, so the reason is cut to
    // 123. Without a code the reason is not used, as the frame then has no payload.
    if (code) close_reason = websocket::close_reason(static_cast<websocket::close_code>(*code), reason.substr(0, websocket::reason_string::static_capacity));
    // Beast's 10-second closing limit expires before the 30 seconds that write() allows, so a
    // server that never answers normally ends here with Beast's error.
    auto outcome = impl_->write([close_reason](auto& s, auto handler) { s.async_close(close_reason, handler); });
    std::lock_guard lock(impl_->mutex);
    // Set whatever the outcome; read() fails from then on once the inbox is empty.
    impl_->closed = true;
    return outcome;
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defaulted here, where Impl is a complete type, as the deleter of the unique_ptr requires.
WebSocket::~WebSocket() = default;

std::expected<std::unique_ptr<WebSocket>, WsFailure> WebSocket::connect(const WsConnectRequest& request,
                                                                        std::chrono::milliseconds timeout) {
    try {
        auto impl = std::make_unique<Impl>();
        auto done = std::make_shared<std::promise<std::expected<void, WsFailure>>>();
        auto result = done->get_future();
        // open() takes the request by value, so the coroutine works on its own copy on the I/O
        // thread.
        asio::co_spawn(impl->ioc, impl->open(request, done), asio::detached);
        bool timed_out = false;
        if (result.wait_for(timeout) != std::future_status::ready) {
            timed_out = true;
            Impl* raw = impl.get();
            asio::post(impl->ioc, [raw] { raw->drop(); });
        }
        // After a time-out this waits for open() to end following the drop(), so the Impl is not
        // destroyed under a running coroutine. The time-out is reported even if the connection
        // succeeded in the meantime.
        auto outcome = result.get();
        if (timed_out)
            return std::unexpected(error(fmt::format("WebSocket connect timed out after {} ms", timeout.count())));
        if (!outcome) return std::unexpected(outcome.error());
        return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
    } catch (const boost::system::system_error& e) {
        return std::unexpected(error(e.code().message()));
    } catch (const std::exception& e) {
        return std::unexpected(error(e.what()));
    }
}

}  // namespace quorvane::core::net
