// `order buy|sell|cancel|close` through the running session of the profile: the state, the quote,
// the price step and the preview come from the session; the confirmed request is handed over once
// (a "submit" with a fresh client request id), and the session journals it, sends it and answers
// with its outcome. A hand-over is never repeated: a session lost before the outcome arrived makes
// the outcome unknown.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "order_route.hpp"
#include "output.hpp"
#include "quorvane/core/session/wire.hpp"
#include "session_command.hpp"

namespace quorvane::cli {
namespace {

namespace session = core::session;
using core::Json;
using Clock = std::chrono::steady_clock;

// How long the price step may take to be looked up by the session.
constexpr std::chrono::seconds kPriceStepWait{10};
// The session settles every order within the outcome wait and the final-status grace; beyond this
// the client stops waiting and the outcome is unknown.
constexpr std::chrono::seconds kHandOverWait = core::kOrderOutcomeWait + core::kPendingGrace +
                                               core::kFinalStatusWait + std::chrono::seconds(10);

bool same_symbol(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool positive(const std::optional<double>& value) { return value && std::isfinite(*value) && *value > 0; }

bool has_day_pl(const core::AppState& state) {
    return state.metrics && state.metrics->dayNetPl && std::isfinite(*state.metrics->dayNetPl);
}

// A client request id no other hand-over uses: the process, the time and a random part.
std::string fresh_request_id() {
    std::random_device device;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return fmt::format("order-{}-{}-{:08x}", ::getpid(),
                       std::chrono::duration_cast<std::chrono::microseconds>(now).count(), device());
}

class SessionRoute final : public OrderRoute {
public:
    SessionRoute(session::Client client, core::BrokerCapabilities capabilities)
        : client_(std::move(client)), capabilities_(capabilities) {}

    // The session's state and quotes (the quotes join the state's, as a connect's stream folds them).
    core::Result<void> load() {
        auto answer = client_.request(Json{{"type", "state"}});
        if (!answer) return core::fail(answer.error());
        auto state = session::state_from_json((*answer)["state"]);
        if (!state) return core::fail(state.error());
        state_ = std::move(*state);
        if (auto quotes = answer->find("quotes"); quotes != answer->end() && quotes->is_object()) {
            for (const auto& [symbol, value] : quotes->items()) {
                auto quote = session::quote_from_json(value);
                if (quote) merge_quote(*quote);
            }
        }
        const Json link = answer->value("link", Json::object());
        connection_ = link.value("connection", uint64_t{0});
        return {};
    }

    core::AppState& state() override { return state_; }

    std::expected<std::optional<core::RiskQuote>, int> wait_for_quote(const std::string& symbol, bool buy,
                                                                       bool day_pl) override {
        auto ready = [&] {
            const auto* quote = find_quote(symbol);
            return quote && positive(buy ? quote->ask : quote->bid) && (!day_pl || has_day_pl(state_));
        };
        if (!ready()) {
            // The session watches the symbol from now on; its quotes and metrics come as updates.
            if (auto subscribed = client_.request(Json{{"type", "subscribe"}, {"symbols", {symbol}}}); !subscribed)
                return session_failed(subscribed.error());
            const auto until = Clock::now() + core::kRiskQuoteWait;
            while (!ready()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
                if (left.count() <= 0) break;
                auto message = client_.next(left);
                if (!message) return session_failed(message.error());
                if (!*message) break;
                fold_update(**message);
            }
            if (auto unsubscribed = client_.request(Json{{"type", "unsubscribe"}}); !unsubscribed)
                return session_failed(unsubscribed.error());
            // The latest picture, as a connect's state would be after its wait.
            const std::optional<core::PriceQuote> seen =
                find_quote(symbol) ? std::optional(*find_quote(symbol)) : std::nullopt;
            if (auto loaded = load(); !loaded) return session_failed(loaded.error());
            if (seen && !find_quote(symbol)) merge_quote_record(*seen);
        }
        const auto* quote = find_quote(symbol);
        if (!quote) return std::optional<core::RiskQuote>();
        return std::optional(core::RiskQuote{quote->bid, quote->ask, quote->last});
    }

    core::Result<double> tick(const std::string& symbol) override {
        const auto until = Clock::now() + kPriceStepWait;
        for (;;) {
            auto answer = client_.request(Json{{"type", "price_step"}, {"symbol", symbol}});
            if (!answer) return core::fail(core::Error::io("the session: " + answer.error().message()));
            const Json step = answer->value("step", Json());
            if (step.is_number() && std::isfinite(step.get<double>()) && step.get<double>() > 0)
                return step.get<double>();
            if (Clock::now() >= until)
                return core::fail(core::Error::io("the session did not find the price step of " + symbol + " in time"));
            ::usleep(100'000);  // the session is looking it up
        }
    }

    core::BrokerCapabilities capabilities() override { return capabilities_; }

    std::expected<std::string, std::string> preview(const core::OrderRequest& request) override {
        auto answer = client_.request(Json{{"type", "preview"}, {"request", session::order_request_to_json(request)}});
        if (!answer) return std::unexpected(answer.error().message());
        return answer->value("text", std::string());
    }

    int send(const core::OrderRequest& request, const std::filesystem::path&, const std::string& account,
             const std::string& output) override {
        const std::string id = "submit";
        Json submit{{"type", "submit"},
                    {"id", id},
                    {"client_request_id", fresh_request_id()},
                    {"request", session::order_request_to_json(request)}};
        // Built from the state of this connection: after a reconnect the session sends nothing.
        if (connection_ > 0) submit["connection"] = connection_;
        if (auto sent = client_.send(submit); !sent) return unknown(request, account, output);
        std::optional<uint64_t> ticket;
        const auto until = Clock::now() + kHandOverWait;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return unknown(request, account, output, true);
            auto message = client_.next(left);
            if (!message) return unknown(request, account, output);  // the session is gone
            if (!*message) return unknown(request, account, output, true);
            const Json& m = **message;
            const std::string type = m.value("type", "");
            if (type == "stopped") return unknown(request, account, output);
            if (!ticket) {
                if (m.value("id", Json()) != Json(id)) continue;  // an update still on its way
                if (type == "error") {
                    // The session refused the hand-over: nothing was journalled or sent.
                    print_err("Not sent: " + m.value("message", std::string("the session refused the order")));
                    return 1;
                }
                if (type != "submitted" || !m.value("ticket", Json()).is_number_unsigned())
                    return unknown(request, account, output);
                ticket = m["ticket"].get<uint64_t>();
                continue;
            }
            if (type != "order_outcome" || m.value("ticket", Json()) != Json(*ticket)) continue;
            if (auto error = m.find("error"); error != m.end() && error->is_string()) {
                print_err("Not sent: " + error->get<std::string>());
                return 1;
            }
            auto outcome = session::order_outcome_from_json(m.value("outcome", Json()));
            if (!outcome) return unknown(request, account, output);
            return report_outcome(request, *outcome, account, output);
        }
    }

private:
    const core::PriceQuote* find_quote(const std::string& symbol) const {
        if (auto found = state_.quotes.find(symbol); found != state_.quotes.end()) return &found->second;
        for (const auto& [name, quote] : state_.quotes) {
            if (same_symbol(name, symbol)) return &quote;
        }
        return nullptr;
    }

    void merge_quote_record(const core::PriceQuote& quote) { state_.quotes[quote.symbol] = quote; }

    void merge_quote(const core::LiveQuote& live) {
        core::PriceQuote& quote = state_.quotes[live.symbol];
        quote.symbol = live.symbol;
        if (live.bid) quote.bid = live.bid;
        if (live.ask) quote.ask = live.ask;
        if (live.last) quote.last = live.last;
        if (live.bidSize) quote.bidSize = live.bidSize;
        if (live.askSize) quote.askSize = live.askSize;
        if (live.time) quote.time = live.time;
        if (live.delayed) quote.delayed = true;
    }

    // The parts of an update the quote wait looks at: the symbol's quote and the day's P&L.
    void fold_update(const Json& message) {
        if (message.value("type", "") != "update") return;
        const std::string kind = message.value("kind", "");
        if (kind == "quote") {
            if (auto quote = session::quote_from_json(message.value("quote", Json())); quote) merge_quote(*quote);
        } else if (kind == "metrics" || kind == "snapshot") {
            auto update = session::update_from_json(message);
            if (!update) return;
            if (kind == "metrics" && update->metrics) state_.metrics = update->metrics;
            if (kind == "snapshot" && update->state) state_.metrics = update->state->metrics;
        }
    }

    std::unexpected<int> session_failed(const core::Error& error) {
        print_err("Session: " + error.message());
        return std::unexpected(1);
    }

    // The session was lost (or went silent) after the request may have left: the outcome is
    // unknown, in the words of a cut connection.
    int unknown(const core::OrderRequest& request, const std::string& account, const std::string& output,
                bool timed_out = false) {
        core::OrderOutcome outcome;
        outcome.kind = core::OrderOutcome::Kind::Unknown;
        outcome.timed_out = timed_out;
        if (!timed_out) outcome.reason = std::string(core::kConnectionEndedReason);
        return report_outcome(request, outcome, account, output);
    }

    session::Client client_;
    core::BrokerCapabilities capabilities_;
    core::AppState state_;
    uint64_t connection_ = 0;
};

}  // namespace

std::unique_ptr<OrderRoute> attach_order_route(const core::Config& config, const Cli& cli, std::optional<int>& exit) {
    exit.reset();
    if (cli.no_session) return nullptr;
    auto client = attach_session(config, cli.config);
    if (!client) {
        // With auto_start a session is started for this order (and the ones after it).
        if (auto status = auto_start_session(config, cli)) {
            exit = *status;
            return nullptr;
        }
        if (config.session.auto_start) client = attach_session(config, cli.config);
        if (!client) return nullptr;
    }
    print_err(using_session_line(client->hello()));
    auto route = std::make_unique<SessionRoute>(std::move(*client), core::capabilities_of(config.broker.broker_type));
    if (auto loaded = route->load(); !loaded) {
        print_err("Session: " + loaded.error().message());
        exit = 1;
        return nullptr;
    }
    return route;
}

}  // namespace quorvane::cli
