// The Interactive Brokers connection sequence: attach to the gateway, choose the account, take the
// snapshot, guard live accounts and open the two long-lived subscriptions.
#include "quorvane/core/ibkr/connect.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ibkr/handle.hpp"
#include "ibkr/types.hpp"
#include "quorvane/core/debug.hpp"

namespace quorvane::core::ibkr {

// Turns a configuration into a session that is ready to stream. One client connection is opened
// under a derived id, and the later requests run on it in turn. The managed accounts settle the
// current account, the fetches fill an AppState by applying events to it, and the two
// subscriptions move into the streamer. Handle and streamer share one shutdown flag. A failed
// connection, account list, live-account check or subscription ends the sequence with an error,
// while a failed fetch only leaves its part of the state unfilled.
std::atomic<int32_t> CLIENT_ID_OFFSET{0};

namespace {

constexpr const char* kDefaultGatewayAddress = "127.0.0.1:4002";
constexpr int32_t kDefaultClientId = 2001;

// What the failed connection most likely means, appended to the error text.
std::string connection_hint(const std::string& error, int32_t client_id) {
    // Hints are picked by substrings of the error text and the first match wins; a text with none
    // of them gets an empty hint, which leaves the message unchanged.
    if (error.find("TWS error 326") != std::string::npos)
        return fmt::format(" — client_id {} is in use by another connection (another quorvane-cli run, or another "
                           "API program). Give this run another one with --client-id N, or set another client_id "
                           "in the configuration.",
                           client_id);
    if (error.find("fill whole buffer") != std::string::npos || error.find("connection reset") != std::string::npos)
        return " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
               "Check that TWS is running and API connections are enabled.";
    if (error.find("Connection refused") != std::string::npos || error.find("No connection") != std::string::npos)
        return " — is TWS/Gateway running and accepting API connections?";
    return "";
}

// base + offset with two's-complement wrap-around, so a base near the top of the range cannot overflow.
int32_t offset_client_id(int32_t base, int32_t offset) {
    // Unsigned addition is defined modulo 2^32, whereas signed overflow is undefined: base
    // 2147483647 with offset 1 gives -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(base) + static_cast<uint32_t>(offset));
}

}  // namespace

std::string gateway_address(const Config& config) {
    return config.broker.gateway_address.value_or(kDefaultGatewayAddress);
}

int32_t base_client_id(const Config& config) { return config.broker.client_id.value_or(kDefaultClientId); }

int32_t next_client_id(const Config& config) {
    // fetch_add returns the value before the increment, so with the offset at 0 and no configured
    // id the first call gives 2001 and the next 2002. Being atomic, it hands concurrent callers
    // different offsets. An offset stays used up even when the connection then fails.
    return offset_client_id(base_client_id(config), CLIENT_ID_OFFSET.fetch_add(1));
}

Result<BrokerSession> connect(const Config& config, const IbkrTimings& timings) {
    return connect_as(config, next_client_id(config), timings);
}

Result<BrokerSession> connect_as(const Config& config, int32_t client_id, const IbkrTimings& timings) {
    const std::string address = gateway_address(config);
    log_plain(fmt::format("[ibkr] connecting to {} with client_id={}", address, client_id));

    auto connected = tws::Client::connect(address, client_id, timings.client_options);
    if (!connected) {
        const std::string& text = connected.error().message;
        return fail(Error::config(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}", address,
                                              client_id, text, connection_hint(text, client_id)))
                        .with_cause(connect_cause(connected.error())));
    }
    std::shared_ptr<tws::Client> client = std::move(*connected);
    log_plain(fmt::format("[ibkr] connected successfully (server_version={})", client->server_version()));

    auto managed = client->managed_accounts();
    if (!managed) return fail(Error::config(fmt::format("Failed to get managed accounts: {}", managed.error().message)));
    if (managed->empty())
        return fail(Error::config("No managed accounts returned by TWS").with_cause(Error::Cause::Auth));

    const std::optional<std::string>& wanted = config.account.id;
    // A configured id counts only if the login manages it: "U9" against U1 and U2 selects U1. The
    // empty check above is what makes front() valid.
    const std::string account = wanted && std::find(managed->begin(), managed->end(), *wanted) != managed->end()
                                    ? *wanted
                                    : managed->front();

    AppState state;
    events::Accounts accounts;
    for (const auto& code : *managed) accounts.accounts.push_back(account_from_ibkr(code));
    accounts.current = account_from_ibkr(account);
    state.apply(std::move(accounts));

    // Reads the account that the Accounts event above put into the state, so that event must be
    // applied first. Comparing with true also refuses an account whose paper flag is unset.
    if (!config.account.allow_live && state.current_account && state.current_account->paperMoney != true)
        return fail(Error::live_account_guard(state.current_account->id, state.current_account->paperMoney));

    // An empty list can also mean a failed fetch, so it is not applied as an event.
    if (auto positions = fetch_positions(*client, account); !positions.empty())
        state.apply(events::Positions{account, std::move(positions)});
    // The raw reports are kept beside the orders made from them because the streamer needs them to
    // match later status reports to these orders.
    auto order_reports = fetch_open_order_reports(*client);
    if (auto orders = orders_from_reports(order_reports); !orders.empty())
        state.apply(events::Orders{account, std::move(orders)});
    if (auto metrics = fetch_account_summary(*client, account))
        state.apply(events::MetricsUpdate{std::move(*metrics), account});

    auto order_updates = client->order_update_stream();
    if (!order_updates)
        return fail(Error::config(fmt::format("Failed to start order update stream: {}", order_updates.error().message)));
    auto pnl = client->pnl(account, "");
    if (!pnl)
        return fail(Error::config(fmt::format("Failed to start P&L stream: {}", pnl.error().message))
                        .with_cause(pnl.error().kind == tws::TwsErrorKind::unsupported ? Error::Cause::Unsupported
                                                                                        : Error::Cause::Usage));

    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    // The client and the managed codes are moved only here, after their last use above; account is
    // its own copy and stays valid.
    auto handle = std::make_shared<IbkrHandle>(std::move(client), account, std::move(*managed), shutdown);
    auto streamer =
        std::make_unique<IbkrStreamer>(std::move(*order_updates), std::move(*pnl), handle, shutdown, timings,
                                       std::move(order_reports));
    return BrokerSession{std::move(state), std::move(handle), std::move(streamer)};
}

Result<BrokerSession> connect(const Config& config) { return connect(config, IbkrTimings{}); }

// Uses the given id as it stands and leaves CLIENT_ID_OFFSET alone, so repeated calls ask for the
// same id.
Result<BrokerSession> connect_as(const Config& config, int32_t client_id) {
    return connect_as(config, client_id, IbkrTimings{});
}

}  // namespace quorvane::core::ibkr
