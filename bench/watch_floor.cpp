// The floor of `watch`: one thread that reads the same simulator stream as `quorvane-cli watch -o json`
// and writes the same quote lines to standard output, with the project's own parsers and line
// writer, and nothing else (no session, no event channel, no other thread). bench/watch_bench.py
// measures watch's latency and CPU per quote as ratios to it.
//
//   DXtrade: a Boost.Beast WebSocket on the simulator's push channel (/client/connector), the
//            quotes subscribed with PUT /api/marketdata; frames -> messages -> broker events
//            (FrameAssembler, into_broker_events), each quote merged into the symbol's latest.
//   IBKR:    a plain TWS API socket (the wire layer of core/src/tws: handshake, startApi,
//            reqMarketDataType, reqMktData), the ticks of each read turned into quotes and folded as
//            the connector does (quote_event, fold_quote_events).
// The lines of one read are written together, with one time stamp, as watch writes a batch.
//
// Usage: watch_floor dxtrade|ibkr PORT SYMBOL...
// Runs until the simulator closes the connection or a signal ends it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dxtrade/types.hpp"
#include "ibkr/handle.hpp"
#include "ibkr/types.hpp"
#include "tws/wire.hpp"
#include "watch_lines.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace core = quorvane::core;
namespace cli = quorvane::cli;

constexpr int kClientId = 77;
constexpr std::size_t kReadBytes = 1 << 16;

bool write_out(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The symbols' latest quotes, merged as the live session merges them; each update writes a line.
class QuoteLines {
public:
    explicit QuoteLines(const std::vector<std::string>& symbols) : wanted_(symbols.begin(), symbols.end()) {}

    void add(const core::PriceQuote& q, std::string& out, const std::string& time) {
        if (!wanted_.contains(q.symbol)) return;
        core::LiveQuote& quote = quotes_[q.symbol];
        quote.symbol = q.symbol;
        if (q.bid) quote.bid = q.bid;
        if (q.ask) quote.ask = q.ask;
        if (q.last) quote.last = q.last;
        if (q.bidSize) quote.bidSize = q.bidSize;
        if (q.askSize) quote.askSize = q.askSize;
        if (q.time) quote.time = q.time;
        if (q.delayed) quote.delayed = *q.delayed;
        cli::append_quote_json_line(out, quote, time);
    }

private:
    std::set<std::string> wanted_;
    std::map<std::string, core::LiveQuote> quotes_;
};

int run_dxtrade(uint16_t port, const std::vector<std::string>& symbols) {
    asio::io_context ioc;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(endpoint);
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake(host, "/client/connector");
    {
        // The subscription: one request on its own connection, as the platform's REST side.
        tcp::socket rest(ioc);
        rest.connect(endpoint);
        std::string body = R"({"symbolsToAdd":[)";
        for (std::size_t i = 0; i < symbols.size(); ++i) body += (i ? ",\"" : "\"") + symbols[i] + "\"";
        body += "]}";
        http::request<http::string_body> request(http::verb::put, "/api/marketdata", 11);
        request.set(http::field::host, host);
        request.set(http::field::content_type, "application/json");
        request.body() = body;
        request.prepare_payload();
        http::write(rest, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(rest, buffer, response);
        if (response.result_int() / 100 != 2) {
            std::fprintf(stderr, "watch_floor: the subscription was refused: %u\n", response.result_int());
            return 1;
        }
    }

    QuoteLines lines(symbols);
    core::dxtrade::FrameAssembler assembler;
    beast::flat_buffer buffer;
    std::string out;
    for (;;) {
        beast::error_code ec;
        ws.read(buffer, ec);
        if (ec) break;
        const std::string_view frame(static_cast<const char*>(buffer.data().data()), buffer.size());
        const std::string time = cli::utc_now_iso();
        out.clear();
        for (auto& message : assembler.feed(frame).messages) {
            for (auto& event : core::dxtrade::into_broker_events(std::move(message))) {
                if (auto* update = std::get_if<core::events::PriceUpdate>(&event)) lines.add(update->quote, out, time);
            }
        }
        buffer.consume(buffer.size());
        if (!out.empty() && !write_out(out)) break;
    }
    return 0;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

template <typename T>
bool send_request(int fd, const core::tws::TwsResult<T>& request) {
    if (!request) {
        std::fprintf(stderr, "watch_floor: %s\n", request.error().message.c_str());
        return false;
    }
    return send_all(fd, *request);
}

int run_ibkr(uint16_t port, const std::vector<std::string>& symbols) {
    namespace tws = core::tws;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("watch_floor: connect");
        return 1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!send_all(fd, tws::encode_handshake())) return 1;

    int server_version = 0;
    bool subscribed = false;
    std::unordered_map<int, std::string> symbol_of;           // request id -> symbol
    std::unordered_map<std::string, bool> delayed;            // the symbol's data is delayed
    std::unordered_map<std::string, core::PriceQuote> current;  // fold_quote_events' view
    QuoteLines lines(symbols);
    tws::FrameBuffer frames;
    std::vector<char> chunk(kReadBytes);
    std::string out;
    for (;;) {
        const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        frames.append(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        std::vector<core::BrokerEvent> events;
        for (;;) {
            auto body = frames.next();
            if (!body) {
                std::fprintf(stderr, "watch_floor: %s\n", body.error().message.c_str());
                return 1;
            }
            if (!*body) break;
            if (server_version == 0) {
                auto hello = tws::decode_server_hello(**body);
                if (!hello) return 1;
                server_version = hello->server_version;
                if (!send_request(fd, tws::encode_start_api(server_version, kClientId))) return 1;
                continue;
            }
            auto message = tws::decode_message(**body, server_version);
            if (!message) {
                std::fprintf(stderr, "watch_floor: %s\n", message.error().message.c_str());
                return 1;
            }
            if (std::holds_alternative<tws::NextValidIdMsg>(*message) && !subscribed) {
                subscribed = true;
                if (!send_request(fd, tws::encode_req_market_data_type(server_version, core::ibkr::kQuoteMarketDataType)))
                    return 1;
                int req_id = 1000;
                for (const auto& symbol : symbols) {
                    symbol_of[++req_id] = symbol;
                    if (!send_request(fd, tws::encode_req_mkt_data(server_version, req_id,
                                                                   core::ibkr::stock_contract(symbol), "", false,
                                                                   false)))
                        return 1;
                }
            } else if (auto* tick = std::get_if<tws::Tick>(&*message)) {
                auto symbol = symbol_of.find(tick->reqId);
                if (symbol == symbol_of.end()) continue;
                if (auto event = core::ibkr::quote_event(symbol->second, *tick, delayed[symbol->second]))
                    events.push_back(std::move(*event));
            }
        }
        if (events.empty()) continue;
        const std::string time = cli::utc_now_iso();
        out.clear();
        for (auto& event : core::ibkr::fold_quote_events(std::move(events), current)) {
            if (auto* update = std::get_if<core::events::PriceUpdate>(&event)) lines.add(update->quote, out, time);
        }
        if (!out.empty() && !write_out(out)) break;
    }
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: watch_floor dxtrade|ibkr PORT SYMBOL...\n");
        return 2;
    }
    const std::string_view broker = argv[1];
    const std::string_view port_text = argv[2];
    uint16_t port = 0;
    if (auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        ec != std::errc() || end != port_text.data() + port_text.size()) {
        std::fprintf(stderr, "watch_floor: not a port: %s\n", argv[2]);
        return 2;
    }
    const std::vector<std::string> symbols(argv + 3, argv + argc);
    try {
        if (broker == "dxtrade") return run_dxtrade(port, symbols);
        if (broker == "ibkr") return run_ibkr(port, symbols);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "watch_floor: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "watch_floor: unknown broker %s (dxtrade, ibkr)\n", argv[1]);
    return 2;
}
