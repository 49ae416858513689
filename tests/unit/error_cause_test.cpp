// What the live session retries: the connect failures of both connectors as the connection
// sequences build them, against the simulated gateway and platform, and the answer for each.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "ibkr/handle.hpp"
#include "quorvane/core/dxtrade/connect.hpp"
#include "quorvane/core/ibkr/connect.hpp"
#include "quorvane/core/live.hpp"
#include "support/dxtrade_sim.hpp"
#include "unit/tws_sim.hpp"

namespace quorvane::core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A TCP port on 127.0.0.1 that listens but never accepts nor answers (the kernel completes the
// connection, the peer never speaks), or, when `listening` is false, one on which nothing listens.
class LoopbackPort {
public:
    explicit LoopbackPort(bool listening) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot bind a loopback port");
        port_ = ntohs(address.sin_port);
        if (listening) {
            if (::listen(fd_, 4) != 0) throw std::runtime_error("cannot listen");
        } else {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~LoopbackPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;
    std::string address() const { return fmt::format("127.0.0.1:{}", port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

ibkr::IbkrTimings quick_tws_timings() {
    ibkr::IbkrTimings timings;
    timings.shutdown_check = 10ms;
    timings.order_stream_idle = 10ms;
    timings.client_options.connect_timeout = 700ms;
    timings.client_options.request_timeout = 700ms;
    return timings;
}

Config tws_config(const std::string& address, std::optional<std::string> account = std::nullopt) {
    Config config;
    config.broker.broker_type = BrokerType::Ibkr;
    config.broker.gateway_address = address;
    config.broker.client_id = 60;
    config.account.id = std::move(account);
    return config;
}

Error tws_failure(const Config& config, int32_t client_id) {
    auto session = ibkr::connect_as(config, client_id, quick_tws_timings());
    if (session) throw std::runtime_error("the connection did not fail");
    return session.error();
}

Error tws_failure(json scenario, int32_t client_id = 61, std::optional<std::string> account = std::nullopt) {
    tws_test::SimGateway sim(scenario);
    return tws_failure(tws_config(sim.address(), std::move(account)), client_id);
}

json tws_full(json changes) {
    json scenario = tws_test::load_fixture("full.json");
    scenario.update(changes);
    return scenario;
}

// DXtrade: a login page, a login answer and a push channel whose one connection runs `on_connect`.
json platform(json login_answer, json on_connect = json::array(), json upgrade = json{{"accept", true}}) {
    return {
        {"rules",
         {{{"method", "GET"}, {"path", "/"}, {"answer", {{"loginPage", {{"csrf", "c1"}}}}}},
          {{"method", "POST"}, {"path", "/api/auth/login"}, {"answer", std::move(login_answer)}},
          {{"method", "POST"}, {"path", "/api/accounts/switch"}, {"answer", {{"json", json::object()}}}}}},
        {"websocket",
         {{"upgrade", json::array({std::move(upgrade)})}, {"connections", {{{"onConnect", std::move(on_connect)}}}}}}};
}

const json kLoggedIn = {{"json", {{"loginInfoTO", {{"successful", true}}}}}};

Error dxtrade_failure(const std::string& base_url) {
    Config config;
    config.broker.base_url = base_url;
    config.broker.session_username = "user";
    config.broker.session_password = "secret";
    auto session = dxtrade::connect(config);
    if (session) throw std::runtime_error("the connection did not fail");
    return session.error();
}

Error dxtrade_failure(const json& scenario) {
    test::DxTradeSim sim(scenario);
    return dxtrade_failure(sim.base_url());
}

struct RetryCase {
    const char* name;
    const char* shows;  // a piece of the display text: the failure is the one named
    std::function<Error()> failure;
    bool retried;
};

// Each failure as its connection sequence builds it; the reconnect loop retries the ones that may
// go away by themselves and stops at the ones that need the trader.
TEST(ErrorCause, WhatTheLiveSessionRetries) {
    const RetryCase cases[] = {
        // TWS: a gateway that is not there (yet), or still holds the client id, comes back.
        {"gateway refuses the connection", "Connection refused",
         [] {
             return tws_failure(json{{"failure", "refuse"}});
         },
         true},
        {"gateway never answers the handshake", "timed out waiting for the gateway's answer to the handshake",
         [] {
             LoopbackPort silent(true);
             return tws_failure(tws_config(silent.address()), 62);
         },
         true},
        {"gateway never sends nextValidId", "timed out waiting for nextValidId",
         [] {
             return tws_failure(tws_full({{"ignore_requests", {"start_api"}}}));
         },
         true},
        {"client id still held (326)", "(TWS error 326: ",
         [] {
             tws_test::SimGateway sim(tws_test::load_fixture("full.json"));
             auto first = ibkr::connect_as(tws_config(sim.address()), 63, quick_tws_timings());
             if (!first) throw std::runtime_error(first.error().display());
             return tws_failure(tws_config(sim.address()), 63);
         },
         true},
        // TWS: a gateway that refuses us, a version we do not speak, a wrong address, a login
        // without accounts, the live-account guard.
        {"gateway closes the handshake",
         "failed to fill whole buffer: the gateway closed the connection during the handshake — ",
         [] {
             return tws_failure(tws_full({{"failure", "close_after_handshake"}}));
         },
         false},
        {"gateway resets the handshake", "connection reset by the gateway during the handshake",
         [] {
             return tws_failure(tws_full({{"failure", "reset_after_handshake"}}));
         },
         false},
        {"server version too old", "server version 20",
         [] {
             return tws_failure(tws_full({{"server_version", 20}}));
         },
         false},
        {"malformed address", "invalid gateway address", [] { return tws_failure(tws_config("127.0.0.1"), 64); },
         false},
        {"no managed accounts", "config error: No managed accounts returned by TWS",
         [] {
             return tws_failure(json{{"managed_accounts", json::array()}});
         },
         false},
        {"managed accounts unanswered", "config error: Failed to get managed accounts: timed out",
         [] {
             return tws_failure(tws_full({{"ignore_requests", {"req_managed_accounts"}}}));
         },
         false},
        {"TWS live account", "live account guard: account U222 ",
         [] { return tws_failure(tws_test::load_fixture("full.json"), 65, "U222"); }, false},
        // DXtrade: the platform refusing the session needs the trader; its other failures pass.
        {"login 401", "HTTP error: HTTP 401 from ",
         [] {
             return dxtrade_failure(platform({{"status", 401}, {"json", {{"error", "bad credentials"}}}}));
         },
         false},
        {"login 403", "HTTP error: HTTP 403 from ",
         [] {
             return dxtrade_failure(platform({{"status", 403}, {"json", {{"error", "no access"}}}}));
         },
         false},
        {"login 503", "HTTP error: HTTP 503 from ",
         [] {
             return dxtrade_failure(platform({{"status", 503}, {"body", "busy"}}));
         },
         true},
        {"login not successful", "login failed: Login failed: ",
         [] {
             return dxtrade_failure(platform({{"json", {{"loginInfoTO", {{"successful", false}}}}}}));
         },
         false},
        {"login answer not JSON", "IO error: Failed to read JSON: ",
         [] {
             return dxtrade_failure(platform({{"body", "<html>"}}));
         },
         true},
        {"platform not reachable", "HTTP error: Failed to connect to 127.0.0.1",
         [] {
             LoopbackPort closed(false);
             return dxtrade_failure("http://" + closed.address());
         },
         true},
        {"push channel upgrade refused", "WebSocket error: ",
         [] {
             return dxtrade_failure(platform(kLoggedIn, json::array(), {{"status", 503}}));
         },
         true},
        // The guard could not see the account because the push channel ended: a push-channel failure.
        {"push channel ends before the accounts",
         "; the push channel ended during the handshake: the platform sent a Close frame",
         [] {
             return dxtrade_failure(platform(kLoggedIn, {{{"close", {{"code", 1011}, {"reason", "bye"}}}}}));
         },
         true},
        // A guard that saw no account on a push channel that stayed open, or a live account.
        {"guard without account", "paperMoney=None). Set allow_live = true to trade on live accounts.",
         [] { return Error::live_account_guard("unknown", std::nullopt); }, false},
        {"guard on a live account", "account A1 is not a paper account",
         [] { return Error::live_account_guard("A1", false); }, false},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        Error error = c.failure();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(is_retryable(error), c.retried) << c.name << ": " << error.display();
        EXPECT_NE(error.display().find(c.shows), std::string::npos) << c.name << ": " << error.display();
    }
}

}  // namespace
}  // namespace quorvane::core
