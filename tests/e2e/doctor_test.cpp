// `doctor` as a user runs it: every check passing, and one failing check per step, against a real
// gnome-keyring, the simulated DXtrade platform (over TLS through a private authority) and the
// simulated TWS gateway. Failures are quick ones: refused ports, a name that cannot be resolved
// without asking a DNS server, an untrusted certificate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/dxtrade_e2e_support.hpp"
#include "support/test_ca.hpp"
#include "unit/tws_sim.hpp"

namespace quorvane::test {
namespace {

using nlohmann::json;

// A loopback port nobody listens on.
int refused_port() {
    // With the port left at 0, bind picks a free one and getsockname reads it back. The socket
    // never listens and is closed before returning, so a connection to that port is refused at
    // once instead of running into a timeout.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The length is both input and output for getsockname: it has to hold the buffer's size before
    // the call.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A label longer than DNS allows: the resolver refuses the name without sending a query.
const std::string kUnresolvable = std::string(64, 'a') + ".invalid";

// The mode is set explicitly because the one a new file gets depends on the umask; 0600 is what
// the default mode line of config_lines expects.
std::string private_config(const TempDir& dir, const std::string& name, const std::string& text) {
    auto path = dir.write(name, text);
    ::chmod(path.c_str(), 0600);
    return path.string();
}

// This line closes each expected report, whatever failed before it, since the time zone check
// depends on neither the file, the store nor the network.
const std::string kTimeZoneOk = "ok   time zone America/New_York: found\n";

// Builds the head of a report in the order the checks run. `mode` replaces the usual line when a
// test expects a warning, and both `mode` and `broker_line` must bring their own newline.
std::string config_lines(const std::string& path, const std::string& broker_line, const std::string& mode = "ok   config file mode 0600\n") {
    return "ok   config file " + path + ": found\nok   config file parses\n" + mode + broker_line;
}

// The part of the report in which each store check passes. The bus address differs from run to
// run, so it is taken from the fixture; the user name is shown, the password only as stored.
std::string store_lines(const KeyringFixture& keyring) {
    return "ok   session bus: " + keyring.bus_address() +
           "\n"
           "ok   Secret Service: answers\n"
           "ok   default collection /org/freedesktop/secrets/collection/login: unlocked\n"
           "ok   username entry: stored (trader-ann)\n"
           "ok   password entry: stored\n";
}

// DXtrade: all checks pass over TLS; then each network step fails in turn, and the ones after it
// are left out. Nothing but the login page is requested.
TEST(Doctor, DxtradeChecks) {
    TestCa ca;
    Trader trader;
    const KeyringFixture& keyring = trader.keyring();
    // This server speaks TLS with a certificate that verifies against ca_cert; the one below
    // speaks plain HTTP and answers its root page with 404, so the two cover both kinds of base
    // URL.
    DxTradeSim tls(fixture_path("dxtrade/reports.json"), {ca.server_key, ca.server_cert});
    DxTradeSim missing_page(json{{"rules", json::array({{{"method", "GET"}, {"path", "/"},
                                                         {"answer", {{"status", 404}, {"body", "not found"}}}}})}});
    const int refused = refused_port();
    const std::string refused_url = "http://127.0.0.1:" + std::to_string(refused);
    const std::string tls_host = "127.0.0.1:" + std::to_string(tls.port());
    const std::string unresolvable_url = "https://" + kUnresolvable + "/trade";

    std::vector<Trader::Run> runs;
    std::vector<std::string> paths;
    // The position of a case links it to its entries in `expected` and `urls` below and to the
    // index used for `runs`; a case added here needs one in each list at the same place.
    for (const auto& [name, url] : std::vector<std::pair<std::string, std::string>>{
             {"passing", tls.base_url()}, {"untrusted", tls.base_url()}, {"unresolvable", unresolvable_url},
             {"refused", refused_url}, {"missing-page", missing_page.base_url() + "/"}}) {
        paths.push_back(private_config(trader.dir(), name + ".toml", "[broker]\nbase_url = \"" + url + "\"\n"));
        runs.push_back({paths.back(), {"doctor"}, {{"SSL_CERT_FILE", ca.ca_cert.string()}}});
    }
    // Case 1 has the same server and URL as case 0 and differs only in the authority it trusts, so
    // its failure can come from nothing but certificate verification.
    runs[1].env["SSL_CERT_FILE"] = ca.other_ca_cert.string();
    // One after the other: five store checks at once once made the keyring daemon drop off the
    // bus in the middle of them, on a loaded machine.
    std::vector<ProcessResult> results;
    for (const auto& run : runs) results.push_back(trader.run(run.config, run.command, run.env));

    // These are the network lines alone. A FAIL ends its list: the refused port has no TLS or
    // login page line after it. A warn does not: the plain HTTP case goes on to ask for the login
    // page.
    const std::vector<std::string> expected = {
        "ok   resolve 127.0.0.1: 127.0.0.1\n"
        "ok   TCP connection to " + tls_host + "\n"
        "ok   TLS with " + tls_host + ": certificate verified (TLSv1.3)\n"
        "ok   login page " + tls.base_url() + ": HTTP 200\n",

        "ok   resolve 127.0.0.1: 127.0.0.1\n"
        "ok   TCP connection to " + tls_host + "\n"
        "FAIL TLS with " + tls_host + ": certificate verify failed: unable to get local issuer certificate"
        " \u2014 check that the port serves HTTPS and that its certificate is trusted by the system roots or by the "
        "file in SSL_CERT_FILE (a company proxy's CA must be added there)\n",

        "FAIL resolve " + kUnresolvable + ": Name or service not known"
        " \u2014 check the host in broker.base_url and this machine's DNS settings\n",

        "ok   resolve 127.0.0.1: 127.0.0.1\n"
        "FAIL TCP connection to 127.0.0.1:" + std::to_string(refused) + ": Connection refused"
        " \u2014 check the port in broker.base_url and that no firewall, proxy or VPN blocks the connection\n",

        "ok   resolve 127.0.0.1: 127.0.0.1\n"
        "ok   TCP connection to 127.0.0.1:" + std::to_string(missing_page.port()) + "\n"
        "warn TLS: not used, the base URL is http:// \u2014 use the platform's https:// address: over http:// the "
        "password travels unencrypted\n"
        "FAIL login page " + missing_page.base_url() + ": HTTP 404"
        " \u2014 check broker.base_url: it must be the address of the platform's login page\n",
    };
    // The last URL is configured with an added "/". The broker line repeats it as written, while
    // the login page line expected above is without it.
    const std::vector<std::string> urls = {tls.base_url(), tls.base_url(), unresolvable_url, refused_url,
                                           missing_page.base_url() + "/"};
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        // Only the first case may succeed; one FAIL among otherwise passing checks is enough for
        // status 1.
        EXPECT_EQ(results[i].status, i == 0 ? 0 : 1);
        // The full output is compared, so an extra, missing or reordered line fails. The store
        // lines are the same in each case, which shows that a network failure does not disturb the
        // store checks.
        EXPECT_EQ(results[i].out, config_lines(paths[i], "ok   broker dxtrade: " + urls[i] + "\n") +
                                      store_lines(keyring) + expected[i] + kTimeZoneOk);
        EXPECT_EQ(results[i].err, "");
        for (const char* secret : {kTraderPassword, "et-Pw9"})
            EXPECT_EQ((results[i].out + results[i].err).find(secret), std::string::npos);
    }
    // The login page only: no login, nothing else; the untrusted run reached no HTTP at all.
    auto requests = tls.records_of("http");
    // Two runs pointed at this server, yet one request is expected: the run that did not trust the
    // certificate must stop before sending any HTTP. The assertion also guards the index below.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], "/");
    EXPECT_TRUE(tls.records_of("ws-upgrade").empty());
    // A 404 is reported after a single request, with no retry.
    EXPECT_EQ(missing_page.records_of("http").size(), 1u);
}

// The configuration file and the credential store: a missing file stops everything but the time
// zone; without a Secret Service provider the store branch stops while the network branch goes on.
// Reading the file never rewrites it, not even when it holds a login in clear text.
TEST(Doctor, ConfigurationAndStoreFailures) {
    TempDir dir;
    // The port is refused on purpose: the network branch then ends in a failure of its own, which
    // shows that it still ran after the store branch had failed.
    const int refused = refused_port();
    KeyringFixture bus_only({.provider = KeyringFixture::Provider::None});
    const std::string url = "http://127.0.0.1:" + std::to_string(refused);
    const std::string with_login = dir.write("login.toml", "[broker]\nbase_url = \"" + url +
                                                               "\"\nusername = \"ann\"\npassword = \"Pw-in-file\"\n")
                                       .string();
    ::chmod(with_login.c_str(), 0644);
    // The parent directory does not exist either, so the check below can tell whether doctor
    // created anything on the way to the missing file.
    const std::string missing = (dir.path() / "nowhere" / "config.toml").string();

    auto env = bus_only.environment();
    env["QUORVANE_DEBUG"] = "\x01unset";
    auto no_file = run_process({QUORVANE_CLI_PATH, "-c", missing, "doctor"}, env);
    EXPECT_EQ(no_file.status, 1);
    // Only two lines are expected: without a configuration there is no broker to name, so the
    // store and network checks have nothing to work on.
    EXPECT_EQ(no_file.out, "FAIL config file " + missing + ": not found \u2014 copy config.example.toml to " + missing +
                               ", or name another file with -c\n" + kTimeZoneOk);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));

    // The warning expected below says that the next command to load the file moves the login out
    // of it. Comparing this copy at the end shows that doctor is not such a command.
    const std::string before = TempDir::read(with_login);
    auto no_provider = run_process({QUORVANE_CLI_PATH, "-c", with_login, "doctor"}, env);
    EXPECT_EQ(no_provider.status, 1);
    const std::string lines = no_provider.out;
    // The report is matched in pieces because the reason the bus gives for the missing provider
    // stands in the middle and is not fixed.
    EXPECT_THAT(lines, testing::StartsWith(
                           "ok   config file " + with_login +
                           ": found\n"
                           "ok   config file parses\n"
                           "warn config file holds broker.username and broker.password in clear text \u2014 the next "
                           "command that loads the file moves them into the credential store; or store the login with "
                           "quorvane-cli credentials set and delete them from the file\n"
                           "warn config file mode 0644: group or others can read or change it \u2014 chmod 600 " +
                           with_login +
                           "\n"
                           "ok   broker dxtrade: " + url + "\n"
                           "ok   session bus: " + bus_only.bus_address() + "\n"
                           "FAIL Secret Service: Platform secure storage failure: no Secret Service provider "
                           "(org.freedesktop.secrets) on the D-Bus session bus: "));
    EXPECT_THAT(lines, testing::HasSubstr(" \u2014 start a Secret Service: on a desktop, "));
    EXPECT_THAT(lines, testing::EndsWith("ok   resolve 127.0.0.1: 127.0.0.1\n"
                                         "FAIL TCP connection to 127.0.0.1:" + std::to_string(refused) +
                                         ": Connection refused \u2014 check the port in broker.base_url and that no "
                                         "firewall, proxy or VPN blocks the connection\n" + kTimeZoneOk));
    // The ten lines are four on the file, one on the broker, the session bus, the failed Secret
    // Service, name resolution, the refused connection and the time zone. Further collection or
    // entry lines after the failed provider would raise the count.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 10) << lines;
    EXPECT_EQ(lines.find("Pw-in-file"), std::string::npos);
    EXPECT_EQ(TempDir::read(with_login), before);
}

// Interactive Brokers: the handshake with the configured client id and nothing else; a refused
// port; a gateway that drops the connection during the handshake. No credential store is reachable.
TEST(Doctor, InteractiveBrokersChecks) {
    using tws_test::SimGateway;
    const json scenario = {{"managed_accounts", {"DU111"}}, {"next_valid_id", 7}};
    SimGateway gateway(scenario);
    // A copy, so the failure set on it does not reach the scenario of the gateway that works.
    json dropping_scenario = scenario;
    dropping_scenario["failure"] = "close_after_handshake";
    SimGateway dropping(dropping_scenario);
    const std::string refused = "127.0.0.1:" + std::to_string(refused_port());

    TempDir dir;
    // The file names dxtrade and a base URL that is not used, so the runs pass only if --broker
    // overrides the file's broker type. Client id 31 is looked for later, both in the report and
    // in what the gateway received.
    auto config = [&](const std::string& name, const std::string& address, mode_t mode) {
        auto path = dir.write(name, "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"https://unused.example\"\n"
                                    "gateway_address = \"" + address + "\"\nclient_id = 31\n");
        ::chmod(path.c_str(), mode);
        return path.string();
    };
    // Only this file is readable by the group; it has to yield the mode warning without failing
    // the run.
    const std::string passing = config("passing.toml", gateway.address(), 0640);
    const std::string dropped = config("dropped.toml", dropping.address(), 0600);
    const std::string nobody = config("refused.toml", refused, 0600);
    // No credential store can be reached at this bus address. If doctor tried one for this broker,
    // its lines would break the comparisons below.
    const std::map<std::string, std::string> env = {{"HOME", dir.path().string()},
                                                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-bus"},
                                                    {"QUORVANE_DEBUG", "\x01unset"}};
    // These runs share no keyring and each has its own address, so they can go in parallel. Each
    // task copies its path, because the loop moves on while the task runs; `env` is shared by
    // reference and outlives them all.
    std::vector<std::future<ProcessResult>> pending;
    for (const auto& path : {passing, dropped, nobody})
        pending.push_back(std::async(std::launch::async, [&, path] {
            return run_process({QUORVANE_CLI_PATH, "-c", path, "--broker", "ibkr", "doctor"}, env);
        }));
    std::vector<ProcessResult> results;
    // Results are collected in the order the tasks were started, not in which they finish, so
    // index 0 is the passing run, 1 the dropped one and 2 the refused one.
    for (auto& p : pending) results.push_back(p.get());

    const auto broker = [](const std::string& address) {
        return "ok   broker ibkr (from --broker): gateway " + address + ", client id 31\n";
    };
    // Status 0 despite the warning about mode 0640: only a FAIL changes the exit status.
    EXPECT_EQ(results[0].status, 0) << results[0].err;
    EXPECT_EQ(results[0].out,
              config_lines(passing, broker(gateway.address()),
                           "warn config file mode 0640: group or others can read or change it \u2014 chmod 600 " +
                               passing + "\n") +
                  "ok   TCP connection to gateway " + gateway.address() + "\n"
                  "ok   TWS API handshake with client id 31: server version 193\n" + kTimeZoneOk);
    std::vector<std::string> types;
    for (const auto& record : gateway.records()) types.push_back(record["type"]);
    // ElementsAre fixes both order and number, so a request for account data or orders after the
    // session start would fail the test.
    EXPECT_THAT(types, testing::ElementsAre("handshake", "start_api"));
    EXPECT_EQ(gateway.records_of("start_api").at(0)["clientId"], 31);

    EXPECT_EQ(results[1].status, 1);
    // The TCP connection succeeds and only the handshake fails, which separates this case from the
    // refused port. The reason in between is left open; the advice is checked next.
    EXPECT_THAT(results[1].out, testing::StartsWith(config_lines(dropped, broker(dropping.address())) +
                                                    "ok   TCP connection to gateway " + dropping.address() + "\n"
                                                    "FAIL TWS API handshake with client id 31: "));
    EXPECT_THAT(results[1].out,
                testing::EndsWith(" \u2014 TWS/IB Gateway refused the API session: another program may use client id "
                                  "31 (set broker.client_id), or the API settings do not allow connections from this "
                                  "address (Trusted IPs)\n" + kTimeZoneOk));

    EXPECT_EQ(results[2].status, 1);
    // With the connection refused there is no handshake line at all, and the advice is about
    // starting the gateway rather than about client ids.
    EXPECT_EQ(results[2].out, config_lines(nobody, broker(refused)) + "FAIL TCP connection to gateway " + refused +
                                  ": Connection refused \u2014 start TWS or IB Gateway, log in and enable API "
                                  "connections; check broker.gateway_address (IB Gateway: 4001 live, 4002 paper; TWS: "
                                  "7496 live, 7497 paper)\n" + kTimeZoneOk);
    // Failed checks are part of the report on standard output, so standard error stays empty even
    // for the runs that exit with 1.
    for (const auto& result : results) EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace quorvane::test
