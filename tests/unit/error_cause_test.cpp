// What the live session retries: the connect failures of both connectors as the connection
// sequences build them, against the simulated gateway and platform, and the answer for each.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "ibkr/handle.hpp"
#include "quorvane/core/config.hpp"
#include "quorvane/core/credentials.hpp"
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
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A gateway that answers the first bytes of one connection with `reply` and then waits for the
// client to close.
class AnsweringGateway {
public:
    explicit AnsweringGateway(std::string reply) : port_(true) {
        thread_ = std::thread([this, reply = std::move(reply)] {
            const int fd = ::accept4(port_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            char chunk[512];
            if (::recv(fd, chunk, sizeof chunk, 0) > 0) (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
            }
            ::close(fd);
        });
    }
    ~AnsweringGateway() {
        ::shutdown(port_.fd(), SHUT_RDWR);
        thread_.join();
    }
    AnsweringGateway(const AnsweringGateway&) = delete;
    AnsweringGateway& operator=(const AnsweringGateway&) = delete;
    std::string address() const { return port_.address(); }

private:
    LoopbackPort port_;
    std::thread thread_;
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

using Cause = Error::Cause;

struct RetryCase {
    const char* name;
    Cause cause;
    const char* shows;  // a piece of the display text: the failure is the one named
    std::function<Error()> failure;
    bool retried;
};

// Each failure as its connection sequence builds it, with the cause it carries; the reconnect loop
// retries the ones that may go away by themselves and stops at the ones that need the trader.
TEST(ErrorCause, WhatTheLiveSessionRetries) {
    const RetryCase cases[] = {
        // TWS: a gateway that is not there (yet), or still holds the client id, comes back.
        {"gateway refuses the connection", Cause::Transient, "Connection refused",
         [] {
             return tws_failure(json{{"failure", "refuse"}});
         },
         true},
        {"gateway never answers the handshake", Cause::Transient, "timed out waiting for the gateway's answer to the handshake",
         [] {
             LoopbackPort silent(true);
             return tws_failure(tws_config(silent.address()), 62);
         },
         true},
        {"gateway never sends nextValidId", Cause::Transient, "timed out waiting for nextValidId",
         [] {
             return tws_failure(tws_full({{"ignore_requests", {"start_api"}}}));
         },
         true},
        {"client id still held (326)", Cause::Transient, "(TWS error 326: ",
         [] {
             tws_test::SimGateway sim(tws_test::load_fixture("full.json"));
             auto first = ibkr::connect_as(tws_config(sim.address()), 63, quick_tws_timings());
             if (!first) throw std::runtime_error(first.error().display());
             return tws_failure(tws_config(sim.address()), 63);
         },
         true},
        // TWS: a gateway that refuses us, a version we do not speak, a wrong address, a login
        // without accounts, the live-account guard.
        {"gateway closes the handshake", Cause::Usage,
         "failed to fill whole buffer: the gateway closed the connection during the handshake — ",
         [] {
             return tws_failure(tws_full({{"failure", "close_after_handshake"}}));
         },
         false},
        {"gateway resets the handshake", Cause::Usage, "connection reset by the gateway during the handshake",
         [] {
             return tws_failure(tws_full({{"failure", "reset_after_handshake"}}));
         },
         false},
        {"gateway answers the handshake with garbage", Cause::Usage, "malformed message from the gateway",
         [] {
             AnsweringGateway garbage(std::string("\0\0\0\3abc", 7));
             return tws_failure(tws_config(garbage.address()), 68);
         },
         false},
        {"server version too old", Cause::Usage, "server version 20",
         [] {
             return tws_failure(tws_full({{"server_version", 20}}));
         },
         false},
        {"malformed address", Cause::Usage, "invalid gateway address", [] { return tws_failure(tws_config("127.0.0.1"), 64); },
         false},
        {"no managed accounts", Cause::Auth, "config error: No managed accounts returned by TWS",
         [] {
             return tws_failure(json{{"managed_accounts", json::array()}});
         },
         false},
        {"managed accounts unanswered", Cause::Usage, "config error: Failed to get managed accounts: timed out",
         [] {
             return tws_failure(tws_full({{"ignore_requests", {"req_managed_accounts"}}}));
         },
         false},
        {"TWS live account", Cause::Auth, "live account guard: account U222 ",
         [] { return tws_failure(tws_test::load_fixture("full.json"), 65, "U222"); }, false},
        // DXtrade: the platform refusing the session needs the trader; its other failures pass.
        {"login 401", Cause::Auth, "HTTP error: HTTP 401 from ",
         [] {
             return dxtrade_failure(platform({{"status", 401}, {"json", {{"error", "bad credentials"}}}}));
         },
         false},
        {"login 403", Cause::Auth, "HTTP error: HTTP 403 from ",
         [] {
             return dxtrade_failure(platform({{"status", 403}, {"json", {{"error", "no access"}}}}));
         },
         false},
        {"login 503", Cause::Transient, "HTTP error: HTTP 503 from ",
         [] {
             return dxtrade_failure(platform({{"status", 503}, {"body", "busy"}}));
         },
         true},
        {"login not successful", Cause::Auth, "login failed: Login failed: ",
         [] {
             return dxtrade_failure(platform({{"json", {{"loginInfoTO", {{"successful", false}}}}}}));
         },
         false},
        {"login answer not JSON", Cause::Transient, "IO error: Failed to read JSON: ",
         [] {
             return dxtrade_failure(platform({{"body", "<html>"}}));
         },
         true},
        {"platform not reachable", Cause::Transient, "HTTP error: Failed to connect to 127.0.0.1",
         [] {
             LoopbackPort closed(false);
             return dxtrade_failure("http://" + closed.address());
         },
         true},
        {"push channel upgrade refused", Cause::Transient, "WebSocket error: ",
         [] {
             return dxtrade_failure(platform(kLoggedIn, json::array(), {{"status", 503}}));
         },
         true},
        // The guard could not see the account because the push channel ended: a push-channel failure.
        {"push channel ends before the accounts", Cause::Transient,
         "; the push channel ended during the handshake: the platform sent a Close frame",
         [] {
             return dxtrade_failure(platform(kLoggedIn, {{{"close", {{"code", 1011}, {"reason", "bye"}}}}}));
         },
         true},
        // A guard that saw no account on a push channel that stayed open, or a live account.
        {"guard without account", Cause::Auth, "paperMoney=None). Set allow_live = true to trade on live accounts.",
         [] { return Error::live_account_guard("unknown", std::nullopt); }, false},
        {"guard on a live account", Cause::Auth, "account A1 is not a paper account",
         [] { return Error::live_account_guard("A1", false); }, false},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        Error error = c.failure();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(error.cause(), c.cause) << c.name << ": " << error.display();
        EXPECT_EQ(is_retryable(error), c.retried) << c.name << ": " << error.display();
        EXPECT_NE(error.display().find(c.shows), std::string::npos) << c.name << ": " << error.display();
    }
}

// The other places whose failure means something else than their kind's default.
TEST(ErrorCause, RequestsCredentialsAndTheConfigurationFileSayWhatToDoNext) {
    // TWS: a symbol the gateway does not know (error 200) is refused; a short locate, which the
    // connector does not have, is unsupported; so is P&L on a gateway too old for it.
    {
        tws_test::SimGateway sim(tws_test::load_fixture("full.json"));
        auto session = ibkr::connect_as(tws_config(sim.address()), 66, quick_tws_timings());
        ASSERT_TRUE(session) << session.error().display();
        testing::internal::CaptureStderr();
        auto details = session->handle->get_instrument_info("NOPE");
        auto locate = session->handle->request_short_locate("XYZ", 100, "");
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(details);
        EXPECT_TRUE(details.error().message().starts_with("Contract details failed: TWS error 200"))
            << details.error().message();
        EXPECT_EQ(details.error().cause(), Error::Cause::Refused);
        ASSERT_FALSE(locate);
        EXPECT_EQ(locate.error().display(), "HTTP error: Short locate not supported");
        EXPECT_EQ(locate.error().cause(), Error::Cause::Unsupported);
    }
    {
        Error old = tws_failure(tws_full({{"server_version", 120}}), 67);
        EXPECT_TRUE(old.message().starts_with("Failed to start P&L stream: ")) << old.message();
        EXPECT_EQ(old.cause(), Error::Cause::Unsupported);
    }
    // The credential store: what is missing or locked needs the trader.
    for (auto kind : {StoreError::Kind::NoEntry, StoreError::Kind::NoStorageAccess, StoreError::Kind::PlatformFailure}) {
        const StoreError store{kind, "x"};
        EXPECT_EQ(credentials_load_error(store).cause(), Error::Cause::Auth) << credentials_load_error(store).display();
        EXPECT_EQ(password_load_error(store).cause(), Error::Cause::Auth) << password_load_error(store).display();
        EXPECT_EQ(credentials_load_error(store).kind(), Error::Kind::ConfigError);
    }
    // The configuration file: a file that cannot be opened (here a socket) is a failure of the
    // device; a missing one or a folder in its place is the configuration's.
    tws_test::TempDir dir;
    const std::string socket_path = (dir.path() / "config.toml").string();
    const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un socket_address{};
    socket_address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof socket_address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), socket_address.sun_path);
    ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&socket_address), sizeof socket_address), 0);
    const std::string socket_text =
        "config error: Failed to read " + socket_path + ": No such device or address (os error 6)";
    const struct {
        std::string path;
        std::string text;
        Error::Cause cause;
    } files[] = {
        {socket_path, socket_text, Error::Cause::Io},
        {"/", "config error: Failed to read /: Is a directory (os error 21)", Error::Cause::Usage},
        {"/nonexistent/quorvane.toml", "config error: Config file not found: /nonexistent/quorvane.toml. Copy "
         "config.example.toml to /nonexistent/quorvane.toml", Error::Cause::Usage},
    };
    for (const auto& f : files) {
        auto read = Config::read(f.path);
        ASSERT_FALSE(read) << f.path;
        EXPECT_EQ(read.error().display(), f.text);
        EXPECT_EQ(read.error().cause(), f.cause) << f.path;
    }
    ::close(socket_fd);
}

}  // namespace
}  // namespace quorvane::core
