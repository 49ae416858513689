// Throughput and latency of the DXtrade push path: WebSocket frames from a local server turned into
// broker events by a started DxTradeStreamer, beside a bare Boost.Beast read loop on the same stream
// (the limit of our stack).
//
// A server child process (forked before any thread exists, so sender and receivers do not share a
// scheduler queue) serves one stream per connection on loopback:
//   /throughput?messages=N   N messages as fast as the socket takes them (pre-encoded frames, written
//                            in chunks of about 64 KiB)
//   /latency?rate=R&seconds=S  R messages per second for S seconds, one frame per write
//   /quit                     ends the server
// Frames are Atmosphere frames ("<length>|<envelope>|" pieces, one to three envelopes per frame, the
// first frame carrying the tracking id) with a realistic mix of message types, some of which yield
// no events. Orders and positions carry the server's send time (steady-clock nanoseconds, comparable
// across processes on one machine) in the first entry's orderCode / uid as "S@" and 20 digits; the
// receivers compute latency = receive time - send time from them.
//
// Usage: push_bench [--runs N] [--messages N] [--rate R] [--seconds S] [--json PATH] [--breakdown]
// --breakdown adds latency runs of our layers alone: net::WebSocket read in the calling thread, and
// that plus frames -> events (no push thread, no event channel).
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dxtrade/types.hpp"
#include "dxtrade_messages.hpp"
#include "dxtrade/ws.hpp"
#include "net/websocket.hpp"
#include "quorvane/core/events.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace core = quorvane::core;
namespace dx = quorvane::core::dxtrade;
namespace events = quorvane::core::events;

using Clock = std::chrono::steady_clock;

// Builds one set of frame templates, then forks, so that the sending child and the measuring
// parent hold identical copies. The child encodes them into one buffer, overwrites the stamp
// digits in place before each write and sends the buffer cyclically; the parent replays the same
// counting rule to know how many frames or events must arrive. Each run is one connection: the
// parent reads until the close, then takes one report line from a pipe, and that pairing must hold
// for later runs to read the right report. A watchdog thread breaks stuck runs, and the first
// failure ends the measuring loop before any figures are printed.
constexpr std::string_view kStampMarker = "S@";
// An int64_t has at most 19 decimal digits, so a non-negative time fits with at least one leading
// zero and the field width never changes.
constexpr std::size_t kStampDigits = 20;
constexpr std::size_t kChunkBytes = 64 * 1024;
// A run that takes longer than this is stuck: the server is killed and the benchmark fails.
constexpr std::chrono::seconds kRunLimit{60};
constexpr std::chrono::seconds kConnectTimeout{10};

// On Linux the steady clock reads CLOCK_MONOTONIC, which the processes of one machine share.
// serve_latency relies on this too: it passes times from here to clock_nanosleep on that clock.
int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Fills exactly kStampDigits bytes from the last digit backwards, padding with zeros: 1234 becomes
// sixteen zeros and then 1234. The value must not be negative, and the caller guarantees the room,
// since nothing is checked here.
void write_stamp(char* at, int64_t value) {
    for (std::size_t i = kStampDigits; i-- > 0;) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

std::optional<int64_t> read_stamp(std::string_view text) {
    // The length test must come first, because from_chars is given a fixed 20-byte range
    // regardless of where the view ends.
    if (text.size() < kStampDigits) return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + kStampDigits, value);
    // Requiring the parse to reach the end of the range rejects a shorter run of digits followed
    // by other text. Characters after the 20 digits are ignored.
    if (ec != std::errc() || end != text.data() + kStampDigits) return std::nullopt;
    return value;
}

// ---- The stream ----

struct FrameTemplate {
    std::string payload;                    // the Atmosphere frame text
    std::vector<std::size_t> stamp_offsets;  // where the 20 stamp digits go in the payload
    int messages = 0;
    // Counted by really converting the payload, so it is the number that run_ours expects and not
    // an estimate from the message types.
    int events = 0;
};

// A deterministic mix of what a busy push channel carries: mostly quotes and trades, then ladders,
// time and sales, orders, positions, account metrics, and kinds that yield no events (summaries,
// market-maker ladders, an unknown type).
std::vector<FrameTemplate> make_templates() {
    quorvane::bench::DxTradeMessages mix(20240611);
    // The placeholder has the full width of a real stamp. Overwriting the digits later therefore
    // leaves the JSON length, the piece's length prefix and the WebSocket header valid.
    const std::string stamp_field = std::string(kStampMarker) + std::string(kStampDigits, '0');

    std::vector<FrameTemplate> templates;
    for (int f = 0; f < 2000; ++f) {
        FrameTemplate frame;
        const int count = 1 + static_cast<int>(mix.next() % 3);
        for (int m = 0; m < count; ++m) {
            // The first frame starts with orders, so every stream begins with a stamped message.
            const uint32_t pick = (f == 0 && m == 0) ? 80 : mix.next() % 100;
            // The first true comparison wins, so each share is the difference to the previous
            // bound: 30% quotes, 18% trades, 10% order ladders, 3% market-maker ladders, and so on
            // down to 2% unknown. The forced pick of 80 lands in the orders range, 79 to 86.
            std::string message = pick < 30   ? mix.quotes()
                                  : pick < 48 ? mix.trades()
                                  : pick < 58 ? mix.ladder("ORDER")
                                  : pick < 61 ? mix.ladder("MM")
                                  : pick < 71 ? mix.tape()
                                  : pick < 79 ? mix.summary()
                                  : pick < 87 ? mix.orders(stamp_field)
                                  : pick < 94 ? mix.positions(stamp_field)
                                  : pick < 98 ? mix.metrics()
                                              : mix.unknown();
            // Where this message's JSON will start in the payload, which must be computed before
            // the piece is appended. For an 850-byte message in an empty payload the prefix "850|"
            // makes base 4; a marker found at 60 then puts the digits at 4 + 60 + 2 = 66.
            const std::size_t base = frame.payload.size() + fmt::formatted_size("{}|", message.size());
            // One search per message is enough, since orders and positions put the stamp into
            // their first entry alone.
            if (auto at = message.find(kStampMarker); at != std::string::npos)
                frame.stamp_offsets.push_back(base + at + kStampMarker.size());
            frame.payload += fmt::format("{}|{}|", message.size(), message);
            ++frame.messages;
        }
        // Runs the finished payload through the parser and event conversion that the receivers
        // also use, to fix the expected event count. Placeholder stamps do not matter here, as
        // only the number of events is kept.
        auto parsed = dx::parse_atmosphere_frame(frame.payload);
        for (auto& message : parsed.messages) frame.events += static_cast<int>(dx::into_broker_events(std::move(message)).size());
        templates.push_back(std::move(frame));
    }
    return templates;
}

// The server frame header of an unmasked text frame.
std::string ws_header(std::size_t length) {
    // 0x81 marks a final fragment with the text opcode. The mask bit of the length byte stays
    // clear because servers send unmasked frames.
    std::string header(1, '\x81');
    if (length < 126) {
        header.push_back(static_cast<char>(length));
    } else if (length < 65536) {
        // The marker 126 announces a 16-bit big-endian length: 300 bytes are sent as 126, 1, 44.
        header.push_back(static_cast<char>(126));
        header.push_back(static_cast<char>(length >> 8));
        header.push_back(static_cast<char>(length & 0xff));
    } else {
        // The marker 127 announces a 64-bit big-endian length, written from the highest byte to
        // the lowest. The shift by 56 needs a 64-bit size_t.
        header.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    return header;
}

// All templates encoded back to back as WebSocket frames, with the stamp places in the whole buffer.
struct EncodedCycle {
    std::string bytes;
    // Frame i occupies the bytes from frame_begin[i] up to frame_begin[i + 1], header included.
    std::vector<std::size_t> frame_begin;  // one more than frames: the end
    // Per frame, absolute positions in bytes and not offsets into the payload, so the senders can
    // patch without knowing header sizes.
    std::vector<std::vector<std::size_t>> stamps;
    std::vector<int> messages;
};

EncodedCycle encode(const std::vector<FrameTemplate>& templates) {
    EncodedCycle cycle;
    for (const auto& t : templates) {
        cycle.frame_begin.push_back(cycle.bytes.size());
        cycle.bytes += ws_header(t.payload.size());
        std::vector<std::size_t> stamps;
        // This must run after the header and before the payload is appended, when the buffer's
        // size is exactly the payload's start. A frame beginning at 1000 with a 4-byte header and
        // a stamp offset of 66 gives 1070.
        for (auto at : t.stamp_offsets) stamps.push_back(cycle.bytes.size() + at);
        cycle.bytes += t.payload;
        cycle.stamps.push_back(std::move(stamps));
        cycle.messages.push_back(t.messages);
    }
    // The closing entry lets the last frame's length be computed like the others, without a
    // special case.
    cycle.frame_begin.push_back(cycle.bytes.size());
    return cycle;
}

// Uses the same length-prefixed form as the message pieces: 36 is the length of the id. It holds
// no message and no stamp, so it counts as a frame but does not start the timing.
const std::string kTrackingFrame = "36|6b1f3a2e-9c4d-4e8f-a1b2-c3d4e5f60718|";

// What a stream of at least `messages` messages consists of: the tracking frame, then the templates
// in turn until the count is reached.
struct StreamTotals {
    std::size_t frames = 1;  // with the tracking frame
    std::size_t messages = 0;
    std::size_t events = 0;
    std::size_t stamps = 0;
};

// Applies the stopping rule of the two serve functions: whole frames are taken while the count is
// below the request, so the total may exceed it by up to two. Asking for 5 with frames of 2, 1 and
// 3 messages gives 6 messages in 3 frames, plus the tracking frame. If that rule changes here, it
// must change in the server as well.
StreamTotals totals_for(const std::vector<FrameTemplate>& templates, std::size_t messages) {
    StreamTotals totals;
    for (std::size_t i = 0; totals.messages < messages; ++i) {
        // The modulo restarts the templates just as the server wraps its cycle. The list must not
        // be empty, and each template must hold a message, or the loop could not finish.
        const auto& t = templates[i % templates.size()];
        ++totals.frames;
        totals.messages += static_cast<std::size_t>(t.messages);
        totals.events += static_cast<std::size_t>(t.events);
        totals.stamps += t.stamp_offsets.size();
    }
    return totals;
}

// The cost of turning frames into events alone, without any I/O or thread: messages/s over all
// templates (best of a few passes), and the median time of one stamped frame (the frames whose
// latency is measured).
struct ConversionCost {
    double messages_per_second = 0;
    double stamped_frame_median_us = 0;
    // The JSON library's own share: each envelope of the same frames parsed into a JSON value
    // and nothing more. No reader of the messages can be faster than this.
    double json_parse_messages_per_second = 0;
};

ConversionCost measure_conversion(const std::vector<FrameTemplate>& templates) {
    ConversionCost cost;
    std::size_t messages = 0;
    for (const auto& t : templates) messages += static_cast<std::size_t>(t.messages);
    // Accumulates results so that the compiler cannot drop the measured work as unused.
    std::size_t sink = 0;
    std::vector<int64_t> stamped;
    for (int pass = 0; pass < 5; ++pass) {
        // A new assembler for each pass, so that no pass starts with state left by the one before.
        dx::FrameAssembler frames;
        const int64_t start = now_ns();
        for (const auto& t : templates) {
            const int64_t frame_start = now_ns();
            for (auto& message : frames.feed(t.payload).messages) sink += dx::into_broker_events(std::move(message)).size();
            // Single frames are recorded in the last pass alone, when caches and the allocator
            // have been warmed by four earlier passes.
            if (pass == 4 && !t.stamp_offsets.empty()) stamped.push_back(now_ns() - frame_start);
        }
        const double seconds = static_cast<double>(now_ns() - start) / 1e9;
        // The best pass is kept, since interference from other processes can only make a pass
        // slower.
        cost.messages_per_second = std::max(cost.messages_per_second, static_cast<double>(messages) / seconds);
    }
    if (sink == 0) cost.messages_per_second = 0;
    for (int pass = 0; pass < 5; ++pass) {
        const int64_t start = now_ns();
        for (const auto& t : templates) {
            std::string_view rest = t.payload;
            while (!rest.empty()) {
                // Splitting at each bar yields length pieces and JSON pieces in turn, and the
                // opening brace tells them apart: "17|{...}|" gives "17", "{...}" and an empty
                // rest that ends the loop. This works because the generated JSON contains no bar.
                const std::size_t bar = rest.find('|');
                const std::string_view piece = rest.substr(0, bar);
                // Parsing without exceptions turns malformed text into a discarded value instead
                // of leaving the loop by a throw.
                if (!piece.empty() && piece.front() == '{')
                    sink += core::Json::parse(piece, nullptr, /*allow_exceptions=*/false).size();
                rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
            }
        }
        const double seconds = static_cast<double>(now_ns() - start) / 1e9;
        cost.json_parse_messages_per_second =
            std::max(cost.json_parse_messages_per_second, static_cast<double>(messages) / seconds);
    }
    std::sort(stamped.begin(), stamped.end());
    // Takes the upper of the two middle values when the count is even, and converts nanoseconds to
    // microseconds. With no stamped frame the median stays 0.
    if (!stamped.empty()) cost.stamped_frame_median_us = static_cast<double>(stamped[stamped.size() / 2]) / 1e3;
    return cost;
}

// ---- Server (child process) ----

struct ServerSent {
    std::size_t messages = 0;
    // The stamp of the first chunk or frame; 0 means that none has been sent yet.
    int64_t first_ns = 0;
    int64_t last_ns = 0;
    int64_t cpu_ns = 0;  // the server's CPU time while sending
};

// Counts CPU time of the whole process, user and kernel, so the cost of the socket writes is
// included. Time spent blocked in a write is not.
int64_t cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::optional<std::size_t> query_number(std::string_view target, std::string_view name) {
    // Matches the name anywhere in the target, so no parameter's name may be the tail of
    // another's.
    auto at = target.find(std::string(name) + "=");
    if (at == std::string_view::npos) return std::nullopt;
    auto text = target.substr(at + name.size() + 1);
    std::size_t value = 0;
    // Parsing stops at the first non-digit, so "rate=5000&seconds=3" yields 5000 for rate. A
    // missing or overflowing number gives nullopt, and the caller then applies its default.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// Writes to the TCP socket beneath Beast, because the bytes already are complete WebSocket frames
// and ws.write would wrap them again. asio::write continues until all bytes are handed over and
// throws on an error.
void write_raw(websocket::stream<tcp::socket>& ws, const char* data, std::size_t size) {
    asio::write(ws.next_layer(), asio::buffer(data, size));
}

ServerSent serve_throughput(websocket::stream<tcp::socket>& ws, EncodedCycle& cycle, std::size_t messages) {
    ServerSent sent;
    const std::string tracking = ws_header(kTrackingFrame.size()) + kTrackingFrame;
    write_raw(ws, tracking.data(), tracking.size());
    const std::size_t frames = cycle.messages.size();
    std::size_t frame = 0;
    while (sent.messages < messages) {
        // A chunk of consecutive frames, at most kChunkBytes (or one frame), ending at the cycle's end
        // or when the message count is reached.
        const std::size_t first = frame;
        std::size_t last = frame;
        // The body runs before the test, so a frame larger than kChunkBytes still goes out alone
        // instead of stalling the loop.
        do {
            sent.messages += static_cast<std::size_t>(cycle.messages[last]);
            // After this, last is one past the chunk. The condition tests last < frames before it
            // reads frame_begin[last + 1], which keeps the index within the closing entry, and it
            // asks whether the next frame would still fit.
            ++last;
        } while (last < frames && sent.messages < messages &&
                 cycle.frame_begin[last + 1] - cycle.frame_begin[first] <= kChunkBytes);
        // One clock reading serves the whole chunk. It is taken before the write, so time spent
        // waiting for the receiver to drain the socket counts as latency in this mode.
        const int64_t stamp = now_ns();
        for (std::size_t i = first; i < last; ++i)
            for (auto at : cycle.stamps[i]) write_stamp(cycle.bytes.data() + at, stamp);
        if (sent.first_ns == 0) sent.first_ns = stamp;
        // Blocks while the socket buffers are full, which ties the sending speed to the receiver.
        // Once it returns the kernel has its own copy, so the same bytes may be stamped again in
        // the next cycle.
        write_raw(ws, cycle.bytes.data() + cycle.frame_begin[first], cycle.frame_begin[last] - cycle.frame_begin[first]);
        // A chunk that ended at the cycle's end has last equal to frames, which wraps to 0.
        frame = last % frames;
    }
    sent.last_ns = now_ns();
    return sent;
}

ServerSent serve_latency(websocket::stream<tcp::socket>& ws, EncodedCycle& cycle, std::size_t rate,
                         std::size_t seconds) {
    ServerSent sent;
    const std::size_t messages = rate * seconds;
    const std::string tracking = ws_header(kTrackingFrame.size()) + kTrackingFrame;
    write_raw(ws, tracking.data(), tracking.size());
    const std::size_t frames = cycle.messages.size();
    const int64_t start = now_ns();
    for (std::size_t frame = 0; sent.messages < messages; frame = (frame + 1) % frames) {
        // The frame is due when the messages before it have had their share of the rate.
        const int64_t due = start + static_cast<int64_t>(sent.messages * 1'000'000'000ULL / rate);
        timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
        // clock_nanosleep returns its error instead of setting errno. The deadline is absolute, so
        // an interrupted sleep is simply repeated with the same value and does not grow longer.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        // Stamped after waking rather than with the due time, so oversleeping by the server is not
        // charged to the receiver.
        const int64_t stamp = now_ns();
        for (auto offset : cycle.stamps[frame]) write_stamp(cycle.bytes.data() + offset, stamp);
        if (sent.first_ns == 0) sent.first_ns = stamp;
        write_raw(ws, cycle.bytes.data() + cycle.frame_begin[frame], cycle.frame_begin[frame + 1] - cycle.frame_begin[frame]);
        // Added after the write, because the next due time depends on the messages that precede
        // that frame.
        sent.messages += static_cast<std::size_t>(cycle.messages[frame]);
    }
    sent.last_ns = now_ns();
    return sent;
}

// One connection: upgrade, the requested stream, a close handshake. Returns false for /quit.
bool serve_connection(tcp::socket socket, EncodedCycle& cycle, int report_fd) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request);
    // An owned copy of the target, used both to choose the stream and to read its parameters.
    const std::string target(request.target());
    if (target.starts_with("/quit")) return false;
    websocket::stream<tcp::socket> ws(std::move(socket));
    // Turns off Nagle's algorithm, which could otherwise hold back small paced frames and distort
    // the latency.
    ws.next_layer().set_option(tcp::no_delay(true));
    // The upgrade request has already been read from the socket to learn the target, so it is
    // handed over here instead of being read a second time.
    ws.accept(request);
    ServerSent sent;
    // Taken after the handshake, so the CPU figure covers the stream alone.
    const int64_t cpu_before = cpu_ns();
    if (target.starts_with("/throughput")) {
        sent = serve_throughput(ws, cycle, query_number(target, "messages").value_or(200000));
    } else {
        // A target other than /quit and /throughput is served as a latency stream.
        sent = serve_latency(ws, cycle, query_number(target, "rate").value_or(10000),
                             query_number(target, "seconds").value_or(3));
    }
    sent.cpu_ns = cpu_ns() - cpu_before;
    // The data frames went around Beast straight to the socket; Beast's own state is still that of
    // a fresh connection, so it can run the close handshake (reading the client's frames until its
    // close answer).
    beast::error_code ec;
    // The error-code form keeps a client that has already gone from raising an exception, which
    // would replace the report below with an error line.
    ws.close(websocket::close_code::normal, ec);
    // The field order is a contract with read_report. The line is written after the close
    // handshake, so the parent must drain the stream before it waits for the report.
    std::string line = fmt::format("{} {} {} {}\n", sent.messages, sent.first_ns, sent.last_ns, sent.cpu_ns);
    if (::write(report_fd, line.data(), line.size()) < 0) return false;
    return true;
}

[[noreturn]] void run_server(int port_fd, int report_fd, EncodedCycle cycle) {
    // Asks the kernel to kill this process when its parent dies, so an aborted benchmark does not
    // leave a server waiting in accept.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    try {
        asio::io_context ioc;
        // Port 0 lets the kernel choose a free port. The acceptor is already listening when the
        // number is written to the pipe, so the parent can connect as soon as it has read it.
        tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        std::string port = fmt::format("{}\n", acceptor.local_endpoint().port());
        if (::write(port_fd, port.data(), port.size()) < 0) _exit(1);
        ::close(port_fd);
        // Connections are served one after another, and each reuses the same cycle buffer, so two
        // streams never patch it at once.
        for (;;) {
            tcp::socket socket(ioc);
            acceptor.accept(socket);
            try {
                if (!serve_connection(std::move(socket), cycle, report_fd)) break;
            } catch (const std::exception& e) {
                // Takes the place of the normal report. The parent cannot parse it as four numbers
                // and fails that run instead of waiting for a line that never comes.
                std::string line = fmt::format("error {}\n", e.what());
                if (::write(report_fd, line.data(), line.size()) < 0) break;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "push_bench server: %s\n", e.what());
        _exit(1);
    }
    // Leaves without running exit handlers or flushing stdio buffers inherited from the parent by
    // the fork.
    _exit(0);
}

// ---- Receivers (parent process) ----

struct RunResult {
    static RunResult failed(std::string why) {
        RunResult result;
        result.ok = false;
        result.failure = std::move(why);
        return result;
    }

    bool ok = true;
    std::string failure;
    std::size_t frames = 0;
    std::size_t events = 0;
    std::vector<int64_t> latencies_ns;
    // Zero stands for none yet. Together with last_receive_ns it spans the interval from which
    // throughput is calculated.
    int64_t first_stamp_ns = 0;  // the earliest send time seen
    int64_t last_receive_ns = 0;
};

// Kills the server when a run takes longer than kRunLimit, so that a blocked read ends with an error.
class Watchdog {
public:
    // Sleeps on the condition variable for up to kRunLimit. The predicate guards against spurious
    // wakeups, and the wait returns false only if done_ is still unset when the limit has passed.
    // The mutex is held during the kill, so the destructor cannot finish in between.
    explicit Watchdog(pid_t server) : thread_([this, server] {
        std::unique_lock lock(mutex_);
        if (!done_cv_.wait_for(lock, kRunLimit, [this] { return done_; })) {
            fired_ = true;
            ::kill(server, SIGKILL);
        }
    }) {}
    ~Watchdog() {
        {
            // Setting the flag under the mutex prevents a lost wakeup: the thread either sees it
            // before waiting or receives the notification.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        // Joining is required before the members the thread uses are destroyed, and a joinable
        // std::thread would end the program in its own destructor.
        thread_.join();
    }
    bool fired() const { return fired_; }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    // Atomic because the measuring thread reads it without the mutex while the watchdog thread may
    // still be running.
    std::atomic<bool> fired_{false};
    // Declared last so that the mutex, condition variable and flags exist before the thread starts
    // using them.
    std::thread thread_;
};

void note_stamp(RunResult& result, int64_t stamp, int64_t received) {
    result.latencies_ns.push_back(received - stamp);
    // Keeps the minimum rather than the first arrival, with 0 read as unset.
    if (result.first_stamp_ns == 0 || stamp < result.first_stamp_ns) result.first_stamp_ns = stamp;
}

// Entries without a marker are passed over, which is the normal case: of three orders or positions
// in a message, the first alone carries a stamp.
void note_stamp_field(RunResult& result, const std::optional<std::string>& field, int64_t received) {
    if (!field) return;
    auto at = field->find(kStampMarker);
    if (at == std::string::npos) return;
    if (auto stamp = read_stamp(std::string_view(*field).substr(at + kStampMarker.size())))
        note_stamp(result, *stamp, received);
}

RunResult run_ours(uint16_t port, const std::string& target, std::size_t expected_events) {
    RunResult result;
    auto connected = core::net::WebSocket::connect(
        core::net::WsConnectRequest{fmt::format("ws://127.0.0.1:{}{}", port, target), {}}, kConnectTimeout);
    if (!connected) return RunResult::failed("connect: " + connected.error().message);
    // The connected socket moves into the streamer, which owns it from here on.
    dx::DxTradeStreamer streamer(dx::PushSocket{std::move(*connected), {}, dx::kHandshakeReadTimeout}, std::nullopt);
    auto started = std::move(streamer).start();
    if (!started) return RunResult::failed("start failed");
    auto& receiver = started->receiver;
    for (;;) {
        // A quiet second just repeats the loop. The end is the disconnect that follows the
        // server's close, and a stream that never ends is broken by the watchdog.
        auto received = receiver.recv_for(std::chrono::seconds(1));
        if (received.status == core::RecvStatus::Disconnected) break;
        if (received.status != core::RecvStatus::Event) continue;
        // Read before the event is examined, so the cost of searching for stamps stays out of this
        // event's latency.
        const int64_t at = now_ns();
        auto& event = *received.event;
        // Idle events do not come from the templates, so counting them would break the exact
        // comparison below.
        if (std::holds_alternative<events::Idle>(event)) continue;
        ++result.events;
        result.last_receive_ns = at;
        if (auto* orders = std::get_if<events::Orders>(&event)) {
            for (const auto& order : orders->orders) note_stamp_field(result, order.orderCode, at);
        } else if (auto* positions = std::get_if<events::Positions>(&event)) {
            for (const auto& position : positions->positions) note_stamp_field(result, position.uid, at);
        }
    }
    // The receiver has reported the disconnect by now; the push thread is joined before its handle
    // goes out of scope.
    started->thread.join();
    // The match is exact: a lost event and an extra one both fail the run, because a rate over a
    // different amount of work would not be comparable.
    if (result.events != expected_events) {
        result.ok = false;
        result.failure = fmt::format("received {} events of {}", result.events, expected_events);
    }
    return result;
}

// The layers of our side one at a time (--breakdown): net::WebSocket read in the calling thread,
// optionally with the frames turned into events there too (no push thread, no channel).
RunResult run_layers(uint16_t port, const std::string& target, bool convert) {
    RunResult result;
    auto connected = core::net::WebSocket::connect(
        core::net::WsConnectRequest{fmt::format("ws://127.0.0.1:{}{}", port, target), {}}, kConnectTimeout);
    if (!connected) return RunResult::failed("connect: " + connected.error().message);
    auto& socket = **connected;
    dx::FrameAssembler frames;
    for (;;) {
        auto message = socket.read(std::chrono::seconds(5));
        if (!message) return RunResult::failed("read: " + message.error().message);
        // The server's close frame is the regular end here, whereas a read that returns an error
        // fails the run.
        if (message->kind == core::net::WsMessageKind::Close) break;
        if (message->kind != core::net::WsMessageKind::Text) continue;
        ++result.frames;
        result.last_receive_ns = now_ns();
        if (!convert) {
            // The socket-only variant takes its time before scanning the text, so the measured
            // latency ends where the frame is delivered.
            const int64_t at = now_ns();
            std::string_view text = message->data;
            // The whole frame is searched because up to three messages share it and more than one
            // of them may be stamped.
            for (auto found = text.find(kStampMarker); found != std::string_view::npos;
                 found = text.find(kStampMarker, found + 1)) {
                if (auto stamp = read_stamp(text.substr(found + kStampMarker.size()))) note_stamp(result, *stamp, at);
            }
            continue;
        }
        for (auto& m : frames.feed(message->data).messages) {
            for (auto& event : dx::into_broker_events(std::move(m))) {
                // Taken once the message has been converted, so the parsing and conversion of this
                // variant count towards its latency.
                const int64_t at = now_ns();
                if (auto* orders = std::get_if<events::Orders>(&event)) {
                    for (const auto& order : orders->orders) note_stamp_field(result, order.orderCode, at);
                } else if (auto* positions = std::get_if<events::Positions>(&event)) {
                    for (const auto& position : positions->positions) note_stamp_field(result, position.uid, at);
                }
                // Moves the end of the run past the conversion of the last event, so throughput
                // includes that work too.
                result.last_receive_ns = at;
            }
        }
    }
    (void)socket.close();
    return result;
}

RunResult run_bare(uint16_t port, const std::string& target, std::size_t expected_frames) {
    RunResult result;
    try {
        asio::io_context ioc;
        websocket::stream<tcp::socket> ws(ioc);
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.handshake(fmt::format("127.0.0.1:{}", port), target);
        beast::flat_buffer buffer;
        for (;;) {
            beast::error_code ec;
            ws.read(buffer, ec);
            if (ec) {
                // Beast reports a completed close handshake as the error "closed", which is the
                // expected end; other errors fail the run.
                if (ec != websocket::error::closed) {
                    result.ok = false;
                    result.failure = "read: " + ec.message();
                }
                break;
            }
            const int64_t at = now_ns();
            ++result.frames;
            result.last_receive_ns = at;
            // A flat_buffer keeps its content contiguous, so one view covers the whole message. It
            // is valid until the consume below.
            std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
            for (auto found = text.find(kStampMarker); found != std::string_view::npos;
                 found = text.find(kStampMarker, found + 1)) {
                if (auto stamp = read_stamp(text.substr(found + kStampMarker.size()))) note_stamp(result, *stamp, at);
            }
            // read appends to the buffer, so without this the next pass would see the old text
            // again and count its stamps twice.
            buffer.consume(buffer.size());
        }
    } catch (const std::exception& e) {
        return RunResult::failed(fmt::format("bare client: {}", e.what()));
    }
    // Compared only when reading went well, so that an earlier failure message is not overwritten.
    // The expected number includes the tracking frame.
    if (result.ok && result.frames != expected_frames) {
        result.ok = false;
        result.failure = fmt::format("received {} frames of {}", result.frames, expected_frames);
    }
    return result;
}

// ---- Figures ----

struct Summary {
    double min = 0, median = 0, max = 0;
};

// Takes the values by copy because nth_element reorders them. The rank is rounded to the nearest
// element: for four values, a fraction of 0.5 gives 0.5 * 3 + 0.5 = 2, the third smallest. No
// values give 0.
double percentile(std::vector<int64_t> values, double fraction) {
    if (values.empty()) return 0;
    auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return static_cast<double>(values[at]);
}

Summary summarize(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    Summary s;
    if (values.empty()) return s;
    s.min = values.front();
    s.max = values.back();
    const std::size_t n = values.size();
    // An even count averages the two middle values: 1, 2, 3 and 10 give 2.5. Empty input has
    // already returned zeros, so the indexes are valid.
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return s;
}

core::Json summary_json(const Summary& s) { return core::Json{{"min", s.min}, {"median", s.median}, {"max", s.max}}; }

struct Options {
    int runs = 3;
    std::size_t messages = 200000;
    std::size_t rate = 10000;
    std::size_t seconds = 3;
    std::string json_path;
    bool breakdown = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Consumes the following argument by advancing i. The whole text must be a number above
        // zero, so "5x", "0" and "-1" are all refused.
        auto number = [&](auto& into) {
            if (i + 1 >= argc) return false;
            std::string_view text = argv[++i];
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), into);
            return ec == std::errc() && end == text.data() + text.size() && into > 0;
        };
        // When the value is bad, the && fails and control falls through the remaining comparisons,
        // none of which match this arg, to the nullopt at the end.
        if (arg == "--runs" && number(options.runs)) continue;
        if (arg == "--messages" && number(options.messages)) continue;
        if (arg == "--rate" && number(options.rate)) continue;
        if (arg == "--seconds" && number(options.seconds)) continue;
        if (arg == "--breakdown") {
            options.breakdown = true;
            continue;
        }
        if (arg == "--json" && i + 1 < argc) {
            options.json_path = argv[++i];
            continue;
        }
        return std::nullopt;
    }
    return options;
}

// Reads one line from the server's report pipe.
std::optional<std::string> read_line(int fd) {
    std::string line;
    char c;
    for (;;) {
        // Reading a single byte at a time never takes anything beyond the newline, so a following
        // report stays in the pipe for the next call.
        ssize_t n = ::read(fd, &c, 1);
        // End of file means that the writers have closed the pipe, normally because the server is
        // gone; a partial line is dropped.
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
}

std::optional<ServerSent> read_report(int fd) {
    auto line = read_line(fd);
    if (!line) return std::nullopt;
    ServerSent sent;
    // The server's error line matches no conversion and so becomes nullopt.
    if (std::sscanf(line->c_str(), "%zu %ld %ld %ld", &sent.messages, &sent.first_ns, &sent.last_ns, &sent.cpu_ns) != 4)
        return std::nullopt;
    return sent;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse_options(argc, argv);
    if (!parsed) {
        std::fprintf(stderr,
                     "usage: push_bench [--runs N] [--messages N] [--rate R] [--seconds S] [--json PATH] "
                     "[--breakdown]\n");
        return 2;
    }
    const Options options = *parsed;
    // Built before the fork, so the totals calculated here describe exactly what the child will
    // send.
    const auto templates = make_templates();
    // Measured while no server process exists to compete for the CPU.
    const ConversionCost conversion = measure_conversion(templates);

    // Fork the server before any thread exists.
    int port_pipe[2], report_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(report_pipe) != 0) {
        std::perror("pipe");
        return 1;
    }
    const pid_t server = ::fork();
    if (server < 0) {
        std::perror("fork");
        return 1;
    }
    if (server == 0) {
        ::close(port_pipe[0]);
        ::close(report_pipe[0]);
        // run_server does not return, so the child never reaches the parent's code below. The
        // encoding also happens in the child alone.
        run_server(port_pipe[1], report_pipe[1], encode(templates));
    }
    ::close(port_pipe[1]);
    ::close(report_pipe[1]);
    // The parent has closed its own write ends by now. Without that, a server that dies early
    // would leave this read waiting instead of reporting end of file.
    auto port_line = read_line(port_pipe[0]);
    ::close(port_pipe[0]);
    if (!port_line) {
        std::fprintf(stderr, "push_bench: the server did not start\n");
        return 1;
    }
    const auto port = static_cast<uint16_t>(std::stoi(*port_line));

    // Asks the server to leave through /quit and kills it if it cannot be reached, for instance
    // after the watchdog has done so. Waiting for it in both cases reaps the child.
    auto stop_server = [&] {
        try {
            asio::io_context ioc;
            tcp::socket socket(ioc);
            socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            // No response is read, because the server drops the connection without answering this
            // request.
            std::string quit = "GET /quit HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            asio::write(socket, asio::buffer(quit));
        } catch (const std::exception&) {
            ::kill(server, SIGKILL);
        }
        int status = 0;
        ::waitpid(server, &status, 0);
    };

    const StreamTotals throughput_totals = totals_for(templates, options.messages);
    // The product must be the one serve_latency calculates from the same two parameters, or the
    // expected counts would differ.
    const StreamTotals latency_totals = totals_for(templates, options.rate * options.seconds);
    const std::string throughput_target = fmt::format("/throughput?messages={}", options.messages);
    const std::string latency_target = fmt::format("/latency?rate={}&seconds={}", options.rate, options.seconds);

    std::vector<double> ours_rate, bare_rate, ours_events_rate, server_rate, server_busy;
    std::vector<double> ours_p50, ours_p99, bare_p50, bare_p99;
    std::vector<double> socket_p50, socket_p99, convert_p50, convert_p99, socket_rate, convert_rate;
    int server_bound = 0;
    // An empty text means that all runs so far succeeded; the measuring loops test it before each
    // step.
    std::string failure;

    std::optional<ServerSent> report;
    auto checked = [&](RunResult result, const char* what) -> std::optional<RunResult> {
        // The report is taken before the result is judged, which keeps the pipe in step with the
        // connections. This read can block, so it has to happen while the watchdog is alive:
        // killing the server ends it with end of file.
        report = read_report(report_pipe[0]);
        if (!result.ok || !report) {
            failure = fmt::format("{}: {}", what, result.ok ? "no report from the server" : result.failure);
            return std::nullopt;
        }
        // Without a stamp there is no send time, so neither a latency nor the start of the
        // throughput interval exists.
        if (result.latencies_ns.empty()) {
            failure = fmt::format("{}: no stamped messages arrived", what);
            return std::nullopt;
        }
        return result;
    };

    // One run under the watchdog, which kills the server when the run exceeds the limit.
    auto watched = [&](auto run_once, const char* what) -> std::optional<RunResult> {
        Watchdog watchdog(server);
        std::optional<RunResult> result = checked(run_once(), what);
        // Replaces the read or report error that the kill provoked with its actual cause. The
        // check is made before the watchdog leaves scope.
        if (watchdog.fired()) failure = fmt::format("a {} run took longer than the limit", what);
        return result;
    };

    std::fprintf(stderr, "push_bench: %d runs of each mode; server pid %d on port %u\n", options.runs, server, port);
    for (int run = 0; run < options.runs && failure.empty(); ++run) {
        // Throughput: bare then ours, on identical streams.
        for (int side = 0; side < 2 && failure.empty(); ++side) {
            std::optional<RunResult> result = watched(
                [&] {
                    return side == 0 ? run_bare(port, throughput_target, throughput_totals.frames)
                                     : run_ours(port, throughput_target, throughput_totals.events);
                },
                side == 0 ? "bare throughput" : "ours throughput");
            if (!result) break;
            // Runs from the first send stamp to the last receipt, so connecting and the close
            // handshake are left out. For 200000 messages in 0.5 s the rate is 400000 per second.
            const double seconds = static_cast<double>(result->last_receive_ns - result->first_stamp_ns) / 1e9;
            const double rate = static_cast<double>(throughput_totals.messages) / seconds;
            // The sender waits for the receiver through the socket's flow control; when the server was
            // busy on the CPU for nearly all of its send time instead, the server was the limit.
            const double sent_wall = static_cast<double>(std::max<int64_t>(1, report->last_ns - report->first_ns));
            if (side == 0) server_rate.push_back(static_cast<double>(report->messages) * 1e9 / sent_wall);
            server_busy.push_back(static_cast<double>(report->cpu_ns) / sent_wall);
            // Counts the bare and the streamer runs together, which is why the printed total is
            // twice the number of runs.
            if (server_busy.back() >= 0.9) ++server_bound;
            if (side == 0) {
                bare_rate.push_back(rate);
            } else {
                ours_rate.push_back(rate);
                ours_events_rate.push_back(static_cast<double>(result->events) / seconds);
            }
        }
        for (int layer = 0; layer < 2 && failure.empty() && options.breakdown; ++layer) {
            std::optional<RunResult> result =
                watched([&] { return run_layers(port, throughput_target, layer == 1); },
                        layer == 0 ? "net::WebSocket throughput" : "net::WebSocket + conversion throughput");
            if (!result) break;
            const double seconds = static_cast<double>(result->last_receive_ns - result->first_stamp_ns) / 1e9;
            (layer == 0 ? socket_rate : convert_rate).push_back(static_cast<double>(throughput_totals.messages) / seconds);
        }
        // Latency at the paced rate.
        for (int side = 0; side < 2 && failure.empty(); ++side) {
            std::optional<RunResult> result = watched(
                [&] {
                    return side == 0 ? run_bare(port, latency_target, latency_totals.frames)
                                     : run_ours(port, latency_target, latency_totals.events);
                },
                side == 0 ? "bare latency" : "ours latency");
            if (!result) break;
            (side == 0 ? bare_p50 : ours_p50).push_back(percentile(result->latencies_ns, 0.50) / 1e3);
            (side == 0 ? bare_p99 : ours_p99).push_back(percentile(result->latencies_ns, 0.99) / 1e3);
        }
        // Optional: latency of our layers alone, to see where the time goes.
        for (int layer = 0; layer < 2 && failure.empty() && options.breakdown; ++layer) {
            // Declared outside the inner block so that the result outlives the watchdog, whose
            // thread is joined at the block's end.
            std::optional<RunResult> result;
            {
                Watchdog watchdog(server);
                result = checked(run_layers(port, latency_target, layer == 1),
                                 layer == 0 ? "net::WebSocket latency" : "net::WebSocket + conversion latency");
                if (watchdog.fired()) failure = "a latency run took longer than the limit";
            }
            if (!result) break;
            (layer == 0 ? socket_p50 : convert_p50).push_back(percentile(result->latencies_ns, 0.50) / 1e3);
            (layer == 0 ? socket_p99 : convert_p99).push_back(percentile(result->latencies_ns, 0.99) / 1e3);
        }
        std::fprintf(stderr, "push_bench: run %d of %d done\n", run + 1, options.runs);
    }
    // Comes before the failure test, so the child is stopped and reaped on both paths.
    stop_server();
    if (!failure.empty()) {
        std::fprintf(stderr, "push_bench: %s\n", failure.c_str());
        return 1;
    }

    // The option parser demands at least one run and a failure has returned above, so these lists
    // are not empty.
    const Summary ours_t = summarize(ours_rate), bare_t = summarize(bare_rate), events_t = summarize(ours_events_rate);
    const Summary server_t = summarize(server_rate);
    const Summary o50 = summarize(ours_p50), o99 = summarize(ours_p99), b50 = summarize(bare_p50),
                  b99 = summarize(bare_p99);
    // Ratios are formed from medians, so one disturbed run among several has little influence.
    // Here larger is better; in the latency ratio below, smaller is.
    const double throughput_ratio = ours_t.median / bare_t.median;
    const double latency_ratio = o50.median / b50.median;

    std::string out;
    out += fmt::format("== DXtrade push: WebSocket frames -> broker events ({} runs each; min / median / max) ==\n",
                       options.runs);
    out += fmt::format("throughput, {} messages ({} frames, {} events) as fast as the server sends:\n",
                       throughput_totals.messages, throughput_totals.frames, throughput_totals.events);
    auto rate_line = [](const char* name, const Summary& s, const char* unit) {
        return fmt::format("  {:<22} {:>10.0f} {:>10.0f} {:>10.0f}  {}\n", name, s.min, s.median, s.max, unit);
    };
    out += rate_line("ours (streamer)", ours_t, "messages/s");
    out += rate_line("ours (streamer)", events_t, "events/s");
    out += rate_line("bare Beast read loop", bare_t, "messages/s");
    out += rate_line("server send (bare runs)", server_t, "messages/s");
    if (options.breakdown) {
        out += rate_line("net::WebSocket alone", summarize(socket_rate), "messages/s");
        out += rate_line("+ conversion, 1 thread", summarize(convert_rate), "messages/s");
    }
    const Summary busy_t = summarize(server_busy);
    out += fmt::format("  server CPU busy while sending: {:.0f}% / {:.0f}% / {:.0f}% of its send time; "
                       "server-bound (>= 90%) in {} of {} runs\n",
                       busy_t.min * 100, busy_t.median * 100, busy_t.max * 100, server_bound, 2 * options.runs);
    // The stamp count is the one calculated from the templates for a whole latency stream.
    out += fmt::format("latency, {} messages/s for {} s ({} stamped messages per run), send -> receive:\n",
                       options.rate, options.seconds, latency_totals.stamps);
    auto latency_line = [](const char* name, const Summary& s) {
        return fmt::format("  {:<22} {:>10.1f} {:>10.1f} {:>10.1f}  us\n", name, s.min, s.median, s.max);
    };
    out += latency_line("ours median", o50);
    out += latency_line("ours p99", o99);
    out += latency_line("bare median", b50);
    out += latency_line("bare p99", b99);
    if (options.breakdown) {
        out += latency_line("net::WebSocket median", summarize(socket_p50));
        out += latency_line("net::WebSocket p99", summarize(socket_p99));
        out += latency_line("+ conversion median", summarize(convert_p50));
        out += latency_line("+ conversion p99", summarize(convert_p99));
    }
    out += fmt::format("frames -> events alone, one thread, no I/O: {:.0f} messages/s; a stamped frame takes "
                       "{:.1f} us (median)\n",
                       conversion.messages_per_second, conversion.stamped_frame_median_us);
    out += fmt::format("JSON parse alone (nlohmann), one thread, no I/O: {:.0f} messages/s = {:.2f} of the bare "
                       "loop: the ceiling of any reader built on it\n",
                       conversion.json_parse_messages_per_second,
                       conversion.json_parse_messages_per_second / bare_t.median);
    // The target is tested on the unrounded ratio, so 0.498 prints as 0.50 and still counts as not
    // met.
    out += fmt::format("throughput ratio ours/bare (medians): {:.2f}  (target >= 0.50: {})\n", throughput_ratio,
                       throughput_ratio >= 0.5 ? "met" : "NOT met");
    out += fmt::format("median latency ratio ours/bare      : {:.2f}  (target <= 2.00: {})\n", latency_ratio,
                       latency_ratio <= 2.0 ? "met" : "NOT met");
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);

    if (!options.json_path.empty()) {
        // nlohmann's initializer lists turn a list of pairs that begin with a string into an
        // object, which is how the nested braces become named groups.
        core::Json json{
            {"runs", options.runs},
            {"conversion_alone",
             {{"messages_per_second", conversion.messages_per_second},
              {"stamped_frame_median_us", conversion.stamped_frame_median_us},
              {"json_parse_messages_per_second", conversion.json_parse_messages_per_second}}},
            {"throughput",
             {{"messages", throughput_totals.messages},
              {"frames", throughput_totals.frames},
              {"events", throughput_totals.events},
              {"ours_messages_per_second", summary_json(ours_t)},
              {"ours_events_per_second", summary_json(events_t)},
              {"bare_messages_per_second", summary_json(bare_t)},
              {"server_messages_per_second", summary_json(server_t)},
              {"server_cpu_busy_fraction", summary_json(summarize(server_busy))},
              {"server_bound_runs", server_bound},
              {"ratio", throughput_ratio},
              {"target_met", throughput_ratio >= 0.5}}},
            {"latency",
             {{"rate", options.rate},
              {"seconds", options.seconds},
              {"stamped_messages", latency_totals.stamps},
              {"ours_median_us", summary_json(o50)},
              {"ours_p99_us", summary_json(o99)},
              {"bare_median_us", summary_json(b50)},
              {"bare_p99_us", summary_json(b99)},
              {"ratio", latency_ratio},
              {"target_met", latency_ratio <= 2.0}}},
        };
        std::ofstream file(options.json_path);
        file << json.dump(2) << '\n';
        // A failed open leaves the stream in a failed state, so this one test after writing covers
        // that case as well.
        if (!file) {
            std::fprintf(stderr, "push_bench: cannot write %s\n", options.json_path.c_str());
            return 1;
        }
    }
    // Missing a target does not change the exit status; 1 is kept for runs or files that failed
    // and 2 for wrong arguments.
    return 0;
}
