// quorvane-cli over TLS to the simulated DXtrade platform, and the credential store's failures as
// the trader sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/dxtrade_e2e_support.hpp"
#include "support/test_ca.hpp"

namespace quorvane::test {
namespace {

using nlohmann::json;

// Over https and wss: trusted through SSL_CERT_FILE the run connects and reports; with another
// authority the login page request fails, and nothing reaches the platform.
TEST(DxTradeSession, TlsThroughAPrivateAuthority) {
    // Both simulators present the same server certificate. The two runs differ in the authority
    // file that SSL_CERT_FILE names, so a different outcome can come from trust alone.
    TestCa ca;
    Trader trader;
    DxTradeSim trusted(fixture_path("dxtrade/reports.json"), {ca.server_key, ca.server_cert});
    DxTradeSim untrusted(fixture_path("dxtrade/reports.json"), {ca.server_key, ca.server_cert});
    ASSERT_THAT(trusted.base_url(), testing::StartsWith("https://127.0.0.1:"));
    // Results come back in the order of the list: index 0 trusts the authority, index 1 does not.
    // Each run has a simulator of its own, so the empty records checked at the end belong to the
    // failed run.
    auto results = trader.run_all(
        {{trader.config(trusted.base_url(), "D1001"), {"accounts"}, {{"SSL_CERT_FILE", ca.ca_cert.string()}}},
         {trader.config(untrusted.base_url(), "D1001"), {"accounts"}, {{"SSL_CERT_FILE", ca.other_ca_cert.string()}}}});

    ASSERT_EQ(results[0].status, 0) << results[0].err;
    EXPECT_EQ(results[0].out,
              "=== Accounts ===\n"
              "  D1001 (R-1001) - Paper STOCK, OPTION *\n"
              "  D7 (?) - Live \n"
              "  D8 (C-8) - Live STOCK\n");
    auto upgrades = trusted.records_of("ws-upgrade");
    ASSERT_EQ(upgrades.size(), 1u);
    // The origin keeps the https scheme even though the socket itself is wss, while Host carries
    // address and port without a scheme.
    EXPECT_EQ(DxTradeSim::header(upgrades[0], "Origin"), trusted.base_url());
    EXPECT_EQ(DxTradeSim::header(upgrades[0], "Host"), "127.0.0.1:" + std::to_string(trusted.port()));
    EXPECT_EQ(trusted.requests_to("/api/auth/login").size(), 1u);
    expect_password_only_in_login(results[0], trusted);

    EXPECT_EQ(results[1].status, 1);
    EXPECT_THAT(results[1].err, testing::HasSubstr("Connection failed: HTTP error: "));
    EXPECT_EQ(results[1].out, "");
    EXPECT_TRUE(untrusted.records_of("http").empty());
    EXPECT_TRUE(untrusted.records_of("ws-upgrade").empty());
    // This fragment follows the quote in the password, so it is found whether the quote was
    // printed plain or JSON-escaped.
    EXPECT_EQ(results[1].err.find("et-Pw9"), std::string::npos);
}

// Drops everything up to and including the first "...\n", the end of the "Connecting to ..." line;
// the 4 is the length of that marker. Without the marker the whole text comes back, so a run that
// failed earlier still shows its error in the comparison.
std::string error_after_connecting(const ProcessResult& run) {
    auto at = run.err.find("...\n");
    return at == std::string::npos ? run.err : run.err.substr(at + 4);
}

// No Secret Service on the bus: the credentials cannot be read, and the platform is never asked.
TEST(DxTradeSession, NoKeyringServiceOnTheBus) {
    KeyringFixture bus_only({.provider = KeyringFixture::Provider::None});
    DxTradeSim sim(json::object());
    TempDir dir;
    auto config = dir.write("c.toml", "[broker]\nbase_url = \"" + sim.base_url() + "\"\n[account]\nid = \"D1\"\n");
    // Trader builds its own default keyring, so this test writes the configuration and starts the
    // tool itself.
    auto run = run_process({QUORVANE_CLI_PATH, "-c", config.string(), "status"}, bus_only.environment());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::string error = error_after_connecting(run);
    EXPECT_THAT(error, testing::StartsWith("Connection failed: config error: Failed to load credentials: "
                                           "Platform secure storage failure: "));
    EXPECT_THAT(error, testing::EndsWith(" \u2014 Check that your OS keyring service is running.\n"));
    // One newline in all, together with the ending above, means the error is a single line with
    // nothing after it.
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_TRUE(sim.records().empty());
}

// A keyring without the login, then with the user name alone.
TEST(DxTradeSession, MissingCredentialsInTheKeyring) {
    Trader trader(false);
    DxTradeSim sim(json::object());
    const auto config = trader.config(sim.base_url(), "D1");
    auto empty = trader.run(config, {"status"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(error_after_connecting(empty),
              "Connection failed: config error: Failed to load credentials: No matching entry found in secure "
              "storage \u2014 No credentials saved. Open Settings and enter your broker username/password.\n");

    // The configuration and simulator stay the same. Adding the user name moves the failure on to
    // the password lookup, whose message has no hint about Settings.
    trader.store("username", kTraderName);
    auto name_only = trader.run(config, {"status"});
    EXPECT_EQ(name_only.status, 1);
    EXPECT_EQ(error_after_connecting(name_only),
              "Connection failed: config error: Failed to load password from keyring: No matching entry found in "
              "secure storage\n");
    EXPECT_TRUE(sim.records().empty());
}

}  // namespace
}  // namespace quorvane::test
