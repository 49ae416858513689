#include "quorvane/core/doctor.hpp"

#include <sys/stat.h>

#include <date/tz.h>
#include <fmt/format.h>

#include <cstdlib>

#include "dxtrade/auth.hpp"
#include "net/http.hpp"
#include "net/probe.hpp"
#include "quorvane/core/config.hpp"
#include "quorvane/core/connect.hpp"
#include "quorvane/core/credentials.hpp"
#include "quorvane/core/ibkr/connect.hpp"
#include "tws/client.hpp"

namespace quorvane::core {

namespace {

constexpr const char* kTradingZone = "America/New_York";

// The {} takes the path. This hint, kModeHint and kHandshakeHint go through fmt::format where they
// are used; the other hints are passed on as they stand, so braces added to those would show
// literally.
constexpr const char* kConfigNotFoundHint = "copy config.example.toml to {}, or name another file with -c";
constexpr const char* kNoHomeHint = "set HOME, or name the file with -c";
constexpr const char* kConfigBrokenHint = "fix the file; config.example.toml shows every setting";
constexpr const char* kBrokerOverrideHint = "use --broker dxtrade or --broker ibkr";
constexpr const char* kClearTextPairHint =
    "the next command that loads the file moves them into the credential store; or store the login with "
    "quorvane-cli credentials set and delete them from the file";
constexpr const char* kClearTextOneHint =
    "delete it from the file (a lone value is never moved) and store the login with quorvane-cli credentials set";
constexpr const char* kModeHint = "chmod 600 {}";
constexpr const char* kNoCollectionHint =
    "quorvane-cli credentials set creates it (a desktop may ask for a password for the new keyring)";
constexpr const char* kBaseUrlHint = "set broker.base_url to the platform's web address, e.g. https://trade.example.com";
constexpr const char* kResolveHint = "check the host in broker.base_url and this machine's DNS settings";
constexpr const char* kTcpHint =
    "check the port in broker.base_url and that no firewall, proxy or VPN blocks the connection";
constexpr const char* kPlainHttpHint =
    "use the platform's https:// address: over http:// the password travels unencrypted";
constexpr const char* kTlsHint =
    "check that the port serves HTTPS and that its certificate is trusted by the system roots or by the file in "
    "SSL_CERT_FILE (a company proxy's CA must be added there)";
constexpr const char* kLoginPageHint = "check broker.base_url: it must be the address of the platform's login page";
constexpr const char* kGatewayAddressHint =
    "set broker.gateway_address to host:port of the TWS or IB Gateway API port, e.g. 127.0.0.1:4002";
constexpr const char* kGatewayTcpHint =
    "start TWS or IB Gateway, log in and enable API connections; check broker.gateway_address (IB Gateway: 4001 "
    "live, 4002 paper; TWS: 7496 live, 7497 paper)";
constexpr const char* kHandshakeHint =
    "TWS/IB Gateway refused the API session: another program may use client id {} (set broker.client_id), or the "
    "API settings do not allow connections from this address (Trusted IPs)";
constexpr const char* kTimeZoneHint =
    "install the time-zone database (Debian: apt-get install tzdata); order-history needs it";

// Reports the results and remembers whether any failed.
class Checks {
public:
    // Keeps a reference to the callback, not a copy, so the std::function must outlive this
    // object; in run_doctor it is the caller's argument and does.
    explicit Checks(const std::function<void(const CheckResult&)>& report) : report_(report) {}

    void ok(std::string text) { emit({CheckStatus::Ok, std::move(text), ""}); }
    void warn(std::string text, std::string hint = "") { emit({CheckStatus::Warn, std::move(text), std::move(hint)}); }
    // Always false, so that a branch can end with `return checks.fail(...)`.
    bool fail(std::string text, std::string hint) {
        emit({CheckStatus::Fail, std::move(text), std::move(hint)});
        return false;
    }
    bool any_failed() const { return failed_; }

private:
    // ok, warn and fail all end here, so the failure flag cannot get out of step with what was
    // reported. Once set, it stays set.
    void emit(CheckResult result) {
        if (result.status == CheckStatus::Fail) failed_ = true;
        report_(result);
    }
    const std::function<void(const CheckResult&)>& report_;
    bool failed_ = false;
};

// An IPv6 address contains colons, so it gets brackets to keep the port apart: ::1 with 443 gives
// [::1]:443, while example.com gives example.com:443.
std::string host_port(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string join(const std::vector<net::ResolvedAddress>& addresses) {
    std::string text;
    for (const auto& address : addresses) {
        if (!text.empty()) text += ", ";
        text += address.text;
    }
    return text;
}

// date::locate_zone throws for an unknown zone or when the database cannot be loaded; both become
// false, so that the check reports a failure instead of ending the run.
bool system_has_time_zone(const std::string& zone) {
    try {
        return date::locate_zone(zone) != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

// Step 1. The configuration as the next command would see it, or nothing when it cannot be read.
std::optional<Config> check_config(const DoctorOptions& options, Checks& checks) {
    auto path = config_path(options.config_path);
    if (!path) {
        checks.fail(fmt::format("config file: {}", path.error().message()), kNoHomeHint);
        return std::nullopt;
    }
    const std::string shown = path->string();
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0) {
        checks.fail(fmt::format("config file {}: not found", shown), fmt::format(kConfigNotFoundHint, shown));
        return std::nullopt;
    }
    checks.ok(fmt::format("config file {}: found", shown));

    auto config = Config::read(*path);
    if (!config) {
        checks.fail(fmt::format("config file: {}", config.error().message()), kConfigBrokenHint);
        return std::nullopt;
    }
    checks.ok("config file parses");

    // The migration moves only a complete pair of non-empty values.
    const auto& username = config->broker.username;
    const auto& password = config->broker.password;
    if (username && password && !username->empty() && !password->empty()) {
        checks.warn("config file holds broker.username and broker.password in clear text", kClearTextPairHint);
    } else if (username || password) {
        checks.warn(fmt::format("config file holds {}", password ? "broker.password" : "broker.username"),
                    kClearTextOneHint);
    }
    const unsigned mode = info.st_mode & 07777;
    if (mode & 0077) {
        checks.warn(fmt::format("config file mode {:04o}: group or others can read or change it", mode),
                    fmt::format(kModeHint, shown));
    } else {
        checks.ok(fmt::format("config file mode {:04o}", mode));
    }

    const char* source = "";
    if (options.broker) {
        if (auto type = parse_broker_type(*options.broker)) config->broker.broker_type = *type;
        else {
            checks.fail("broker: " + unknown_broker_type(*options.broker), kBrokerOverrideHint);
            return std::nullopt;
        }
        source = " (from --broker)";
    }
    if (options.client_id) config->broker.client_id = *options.client_id;
    if (config->broker.broker_type == BrokerType::Dxtrade) {
        checks.ok(fmt::format("broker dxtrade{}: {}", source, config->broker.base_url));
    } else {
        checks.ok(fmt::format("broker ibkr{}: gateway {}, client id {}", source, ibkr::gateway_address(*config),
                              ibkr::base_client_id(*config)));
    }
    return std::move(*config);
}

// Step 2.
void check_store(const DoctorOptions& options, Checks& checks) {
    // The Secret Service is reached over the D-Bus session bus, so without a bus the store cannot
    // be asked and the step ends here.
    if (auto bus = check_session_bus(); !bus) {
        checks.fail(fmt::format("session bus: {}", bus.error().display()), store_hint(bus.error()));
        return;
    }
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    checks.ok(fmt::format("session bus: {}", address && *address ? address : "the default address"));

    auto status = read_store_status(options.store_call_timeout);
    if (!status) {
        checks.fail(fmt::format("Secret Service: {}", status.error().display()), store_hint(status.error()));
        return;
    }
    checks.ok("Secret Service: answers");

    // None of the three outcomes returns: a missing or locked collection is only a warning, and
    // the two entries are still reported below.
    if (!status->collection) {
        checks.warn("default collection: none", kNoCollectionHint);
    } else if (status->collection_locked) {
        checks.warn(fmt::format("default collection {}: locked", *status->collection),
                    store_hint({StoreError::Kind::NoStorageAccess, ""}));
    } else {
        checks.ok(fmt::format("default collection {}: unlocked", *status->collection));
    }

    // These two errors did not occur; they are built only to get from store_hint the advice for
    // their kind.
    const StoreError missing{StoreError::Kind::NoEntry, ""};
    const StoreError duplicated{StoreError::Kind::Ambiguous, ""};
    // Exactly one stored item counts as good. With items at 0 or, say, 2 the check fails; with 1
    // the value is shown in brackets if the caller passes one.
    auto entry = [&](const char* name, std::size_t items, const std::optional<std::string>& value) {
        if (items == 0) {
            checks.fail(fmt::format("{} entry: not stored", name), store_hint(missing));
        } else if (items > 1) {
            checks.fail(fmt::format("{} entry: stored {} times", name, items), store_hint(duplicated));
        } else if (value) {
            checks.ok(fmt::format("{} entry: stored ({})", name, *value));
        } else {
            checks.ok(fmt::format("{} entry: stored", name));
        }
    };
    entry(kUsernameEntry, status->username_items, status->username);
    // Passes no value, so the password entry reports only its presence.
    entry(kPasswordEntry, status->password_items, std::nullopt);
}

// Step 3, the connection: TCP, then TLS for https://.
bool check_tcp_and_tls(const DoctorOptions& options, const net::UrlEndpoint& url,
                       const std::vector<net::ResolvedAddress>& addresses, Checks& checks) {
    const net::Endpoint& endpoint = url.endpoint;
    const std::string target = host_port(endpoint.host, endpoint.port);
    auto connection = net::tcp_connect(addresses, options.connect_timeout);
    if (!connection) return checks.fail(fmt::format("TCP connection to {}: {}", target, connection.error()), kTcpHint);
    // Names the peer that accepted rather than the host: one name can resolve to several
    // addresses, and tcp_connect gets the whole list.
    checks.ok(fmt::format("TCP connection to {}", host_port(connection->peer(), endpoint.port)));

    if (!url.tls) {
        checks.warn("TLS: not used, the base URL is http://", kPlainHttpHint);
        return true;
    }
    // Runs over the connection just opened, with the host from the URL rather than the peer
    // address, since certificates are normally issued for names.
    auto tls = net::tls_handshake(*connection, endpoint.host, options.tls_timeout);
    if (!tls) return checks.fail(fmt::format("TLS with {}: {}", target, tls.error()), kTlsHint);
    checks.ok(fmt::format("TLS with {}: certificate verified ({})", target, *tls));
    return true;
}

// Step 3.
void check_dxtrade_network(const DoctorOptions& options, const Config& config, Checks& checks) {
    const std::string base_url = dxtrade::trim_base_url(config.broker.base_url);
    auto url = net::url_endpoint(base_url);
    if (!url) {
        checks.fail(fmt::format("base URL {}: {}", config.broker.base_url, url.error()), kBaseUrlHint);
        return;
    }
    const net::Endpoint& endpoint = url->endpoint;

    auto addresses = net::resolve(endpoint.host, endpoint.port, options.resolve_timeout);
    if (!addresses) {
        checks.fail(fmt::format("resolve {}: {}", endpoint.host, addresses.error()), kResolveHint);
        return;
    }
    checks.ok(fmt::format("resolve {}: {}", endpoint.host, join(*addresses)));

    // TCP and TLS on one connection of their own, closed before the page request opens another.
    if (!check_tcp_and_tls(options, *url, *addresses, checks)) return;

    net::HttpClient client(dxtrade::kUserAgent, options.login_page_timeout);
    // The same kind of GET, with the same page_headers, that dxtrade::login sends first; no
    // credentials are involved.
    auto page = client.send({net::HttpMethod::Get, base_url, dxtrade::page_headers(), std::nullopt});
    if (!page) {
        const auto& failure = page.error();
        std::string found = failure.kind == net::HttpFailure::Kind::Status ? fmt::format("HTTP {}", failure.status)
                                                                           : failure.message;
        checks.fail(fmt::format("login page {}: {}", base_url, found), kLoginPageHint);
        return;
    }
    checks.ok(fmt::format("login page {}: HTTP {}", base_url, page->status));
}

// Step 4.
void check_gateway(const DoctorOptions& options, const Config& config, Checks& checks) {
    const std::string address = ibkr::gateway_address(config);
    auto endpoint = net::split_host_port(address);
    if (!endpoint) {
        checks.fail(fmt::format("gateway address {}: {}", address, endpoint.error()), kGatewayAddressHint);
        return;
    }
    auto addresses = net::resolve(endpoint->host, endpoint->port, options.resolve_timeout);
    if (!addresses) {
        checks.fail(fmt::format("TCP connection to gateway {}: {}", address, addresses.error()), kGatewayTcpHint);
        return;
    }
    {
        // The probe separates a gateway that cannot be reached from one that refuses the API
        // session, which need different hints. The braces end the probe connection before
        // tws::Client opens its own.
        auto connection = net::tcp_connect(*addresses, options.connect_timeout);
        if (!connection) {
            checks.fail(fmt::format("TCP connection to gateway {}: {}", address, connection.error()), kGatewayTcpHint);
            return;
        }
        checks.ok(fmt::format("TCP connection to gateway {}", address));
    }

    // TWS allows one session per client id at a time, so the id goes into both the message and the
    // hint to make a clash visible.
    const int32_t client_id = ibkr::base_client_id(config);
    tws::ClientOptions client_options;
    client_options.connect_timeout = options.handshake_timeout;
    auto client = tws::Client::connect(address, client_id, client_options);
    if (!client) {
        checks.fail(fmt::format("TWS API handshake with client id {}: {}", client_id, client.error().message),
                    fmt::format(kHandshakeHint, client_id));
        return;
    }
    checks.ok(fmt::format("TWS API handshake with client id {}: server version {}", client_id,
                          (*client)->server_version()));
    (*client)->disconnect();
}

// Step 5.
void check_time_zone(const DoctorOptions& options, Checks& checks) {
    // A has_time_zone function set by the caller replaces the database lookup. The test comes
    // first because calling an empty std::function would throw.
    const bool found = options.has_time_zone ? options.has_time_zone(kTradingZone) : system_has_time_zone(kTradingZone);
    if (found) checks.ok(fmt::format("time zone {}: found", kTradingZone));
    else checks.fail(fmt::format("time zone {}: not in the time-zone database", kTradingZone), kTimeZoneHint);
}

}  // namespace

// Returns true when no check failed, so a run with only warnings succeeds. Results reach the
// callback as they occur, not collected at the end.
bool run_doctor(const DoctorOptions& options, const std::function<void(const CheckResult&)>& report) {
    Checks checks(report);
    // An empty optional means that check_config has already reported why, so nothing is added
    // here.
    if (auto config = check_config(options, checks)) {
        if (config->broker.broker_type == BrokerType::Dxtrade) {
            check_store(options, checks);
            check_dxtrade_network(options, *config, checks);
        } else {
            check_gateway(options, *config, checks);
        }
    }
    check_time_zone(options, checks);
    return !checks.any_failed();
}

}  // namespace quorvane::core
