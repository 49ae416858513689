// quorvane-cli against the simulated DXtrade platform: the web login, the push channel, the account
// switch and the stock route, as the platform sees them (its record) and as the trader sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/dxtrade_e2e_support.hpp"

namespace quorvane::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using nlohmann::json;

// A raw string, so the quotes are part of the value. The expected header lists below share it, so
// the SwitchToAnotherAccountOpensASecondPushChannel test also pins its length.
const std::string kSecChUa = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
const std::string kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";
// Compared as one string with the recorded path, so the order of the parameters and their encoding
// count too: the space in the content type must arrive as "+", the semicolon as "%3B".
const std::string kConnectorQuery =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";

// Makes the column gaps in the expected reports countable, where a run of blanks inside a literal
// would be hard to check by eye.
std::string spaces(size_t n) { return std::string(n, ' '); }

// The API header set as the login sends it (no X-CSRF-Token, no tracking id), or the account
// switch (with X-CSRF-Token).
Headers api_headers(const std::string& base, const std::string& cookie, const std::optional<std::string>& csrf) {
    // Headers is a vector of pairs, so comparing two of them checks the order of the headers as
    // well as their names and values. The list is built in two parts because the CSRF token has
    // its place in the middle.
    Headers headers = {{"Content-Type", "application/json; charset=UTF-8"},
                       {"Accept", "*/*"},
                       {"Accept-Language", "en-US,en;q=0.9"},
                       {"Accept-Encoding", "gzip, deflate, br, zstd"},
                       {"X-Requested-With", "XMLHttpRequest"}};
    // An absent optional leaves the header out, while a present but empty string would still add
    // it with an empty value.
    if (csrf) headers.emplace_back("X-CSRF-Token", *csrf);
    Headers rest = {{"Sec-CH-UA", kSecChUa},
                    {"Sec-CH-UA-Mobile", "?0"},
                    {"Sec-CH-UA-Platform", "\"Linux\""},
                    {"Sec-Fetch-Dest", "empty"},
                    {"Sec-Fetch-Mode", "cors"},
                    {"Sec-Fetch-Site", "same-origin"},
                    {"Origin", base},
                    {"Referer", base + "/"},
                    {"Cookie", cookie}};
    headers.insert(headers.end(), rest.begin(), rest.end());
    return headers;
}

// The seven upgrade headers; the key is checked for shape apart.
void expect_upgrade(const json& upgrade, const std::string& host, const std::string& cookie,
                    const std::string& origin) {
    // A mismatch here is recorded and the checks go on, so a wrong path and wrong headers show up
    // in the same run.
    EXPECT_EQ(upgrade["path"], kConnectorQuery);
    auto headers = DxTradeSim::headers_of(upgrade, true);
    // Fatal, because headers[6] is read next. An ASSERT returns from this helper alone; the
    // calling test carries on after it.
    ASSERT_EQ(headers.size(), 7u) << upgrade.dump();
    // The key differs per handshake, so the recorded one is copied into the expected list. The
    // comparison then checks its name and its place as the last header, and the two checks at the
    // end cover its form.
    const std::string key = headers[6].second;
    EXPECT_EQ(headers, (Headers{{"Host", host},
                                {"Cookie", cookie},
                                {"Origin", origin},
                                {"Connection", "Upgrade"},
                                {"Upgrade", "websocket"},
                                {"Sec-WebSocket-Version", "13"},
                                {"Sec-WebSocket-Key", key}}));
    // A WebSocket key is 16 random bytes in base64: 15 bytes give 20 characters, and the one left
    // over gives two more plus "==", 24 in total with the padding at index 22.
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
}

std::vector<std::string> connect_lines(const std::string& err) { return lines_with(err, "[connect] "); }

// Login, cookies and CSRF token, both handshakes, the account switch with its drain and the carried
// short-locate lists, the route frame on the new socket, and the accounts report — in one run
// with the state diagnostics on, which must not reveal the password either.
TEST(DxTradeConnect, SwitchToAnotherAccountOpensASecondPushChannel) {
    Trader trader;
    DxTradeSim sim(fixture_path("dxtrade/switch_account.json"));
    const std::string base = sim.base_url();
    // Two trailing slashes are configured on purpose. The opening line of stderr repeats them as
    // given, but the paths, Origin and Referer checked below must be built from the base without
    // them.
    auto run = trader.run(trader.config(base + "//", "D2002"), {"accounts"}, {{"QUORVANE_DEBUG", "1"}});

    ASSERT_EQ(run.status, 0) << run.err;
    // An account without a code shows "?", and "*" marks the current one. An empty asset list
    // still keeps the space before it, which gives the two blanks in "Paper  *" and the trailing
    // blank after "Live".
    EXPECT_EQ(run.out,
              "=== Accounts ===\n"
              "  D1001 (DEMO-1001) - Paper STOCK, OPTION\n"
              "  D2002 (?) - Paper  *\n"
              "  L3 (LIVE-3) - Live STOCK\n"
              "  X4 (X-4) - Live \n");
    EXPECT_THAT(run.err, testing::StartsWith("Connecting to " + base + "// (Dxtrade)...\n"));
    // The exact sequence matters. The drain raises the destinations from 2 to 3, and 3 and 2 are
    // saved before the first socket goes. The new handshake brings 0 and 1, and the final state is
    // 3 and 1: the empty destination list is filled from the saved one, while the request list
    // that did arrive is kept instead of the saved 2.
    EXPECT_THAT(connect_lines(run.err),
                testing::ElementsAre(
                    "[connect] Account switch: target=D2002, current=Some(\"D1001\"), needs_new_ws=true",
                    "[connect] Pre-drain short locate: 2 destinations, 2 requests",
                    "[connect] Post-drain short locate: 3 destinations, 2 requests",
                    "[connect] Saved 3 destinations and 2 locates before new WS",
                    "[connect] New WS handshake: 0 destinations, 1 requests",
                    "[connect] Final short locate: 3 destinations, 1 requests"));
    std::vector<std::string> cookie_lines;
    // The cookie line is not among the six above, so it is gathered apart: take the lines with a
    // bracket, strip the stamp, then compare the prefix. rfind with position 0 tests for a prefix
    // without searching the rest of the line.
    for (const auto& line : lines_with(run.err, "["))
        if (unstamped(line).rfind("[connect] Final cookie keys: ", 0) == 0) cookie_lines.push_back(unstamped(line));
    // The diagnostics may name the cookies but not show their values, which the next loop checks.
    // The names come out in alphabetical order, like the Cookie headers below.
    EXPECT_THAT(cookie_lines, testing::ElementsAre(R"([connect] Final cookie keys: ["AUTH", "SID", "SW", "XSRF"])"));
    // The "=" in front keeps short values such as "s1" from matching by chance inside other text.
    for (const char* value : {"s1", "s2", "a1", "sw1", "x1"})
        EXPECT_EQ(run.err.find(std::string("=") + value), std::string::npos) << "cookie value " << value << " shown";

    auto http = sim.records_of("http");
    // Guards the indexes 0 to 2 used below; the exact count is checked after the individual
    // requests, so that an extra request does not hide their results.
    ASSERT_GE(http.size(), 3u);
    // The login page: the page header set, no Cookie.
    EXPECT_EQ(http[0]["method"], "GET");
    EXPECT_EQ(http[0]["path"], "/");
    EXPECT_EQ(DxTradeSim::headers_of(http[0]),
              (Headers{{"Accept",
                        "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
                       {"Accept-Language", "en-US,en;q=0.9"},
                       {"Accept-Encoding", "gzip, deflate, br, zstd"},
                       {"Sec-CH-UA", kSecChUa},
                       {"Sec-CH-UA-Mobile", "?0"},
                       {"Sec-CH-UA-Platform", "\"Linux\""},
                       {"Sec-Fetch-Dest", "document"},
                       {"Sec-Fetch-Mode", "navigate"},
                       {"Sec-Fetch-Site", "none"},
                       {"Sec-Fetch-User", "?1"},
                       {"Upgrade-Insecure-Requests", "1"}}));
    // The comparisons above use this constant as the expected value, so they would follow an
    // accidental edit made on both sides. The length is an independent check on the literal.
    EXPECT_EQ(kSecChUa.size(), 65u);
    // The login: the page's cookies (the valueless one skipped), the exact body.
    EXPECT_EQ(http[1]["method"], "POST");
    EXPECT_EQ(http[1]["path"], "/api/auth/login");
    // The token from the page is not sent yet, hence nullopt.
    EXPECT_EQ(DxTradeSim::headers_of(http[1]), api_headers(base, "SID=s1; XSRF=x1", std::nullopt));
    // Compared as text, not as parsed JSON: the keys are in alphabetical order without spaces, and
    // the quote inside the password must arrive escaped.
    EXPECT_EQ(http[1]["body"], R"({"password":"s3cr\"et-Pw9","username":"trader-ann"})");
    // The account switch: the CSRF token and the login's cookies (SID replaced, AUTH added).
    EXPECT_EQ(http[2]["method"], "POST");
    EXPECT_EQ(http[2]["path"], "/api/accounts/switch?accountId=D2002");
    // The login answer changed the jar between the two requests: SID went from s1 to s2, and AUTH
    // now comes first because the cookies are sorted by name.
    EXPECT_EQ(DxTradeSim::headers_of(http[2]), api_headers(base, "AUTH=a1; SID=s2; XSRF=x1", "csrf-Tok-42"));
    // The header lists compared above do not contain the User-Agent, so it is checked here for the
    // three requests together.
    for (const auto& request : http) EXPECT_EQ(DxTradeSim::header(request, "User-Agent"), kUserAgent);
    EXPECT_EQ(http.size(), 3u) << "the route went over the push channel, not REST";

    // Both upgrades carry the jar of their moment; the second one has the switch's cookie.
    auto upgrades = sim.records_of("ws-upgrade");
    ASSERT_EQ(upgrades.size(), 2u);
    const std::string host = "127.0.0.1:" + std::to_string(sim.port());
    // No SW here: the first handshake happens before the answer to the account switch sets that
    // cookie. Its appearance in the second upgrade shows that the new socket was opened after the
    // switch.
    expect_upgrade(upgrades[0], host, "AUTH=a1; SID=s2; XSRF=x1", base);
    expect_upgrade(upgrades[1], host, "AUTH=a1; SID=s2; SW=sw1; XSRF=x1", base);

    // The first socket was closed before the second opened; the route frame went to the second.
    auto closes = sim.records_of("ws-close");
    ASSERT_FALSE(closes.empty());
    // Connections are numbered from 1, so this says that the first socket to close was the old
    // one.
    EXPECT_EQ(closes[0]["connection"], 1);
    std::vector<std::string> second_socket_texts;
    for (const auto& frame : sim.records_of("ws-frame")) {
        // Applies to frames of whatever type; the filter on the next line narrows the list to the
        // text messages whose content is compared.
        EXPECT_EQ(frame["connection"], 2) << frame.dump();
        if (frame["type"] == "text") second_socket_texts.push_back(frame["data"]);
    }
    // The setting's key contains the target account, D2002, not D1001, which was current at login.
    // ElementsAre also rules out a second copy of the frame.
    EXPECT_THAT(second_socket_texts,
                testing::ElementsAre(
                    R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_D2002 STOCK":"ROUTE-X"}},"type":"SAVE_USER_SETTINGS"})"));

    expect_password_only_in_login(run, sim);
}

// The four account reports against one snapshot, the configured account being the current one:
// the switch is still sent and drained, but no second socket opens, and no route is sent because
// the user's settings already hold one.
TEST(DxTradeConnect, ReportsOfTheCurrentAccount) {
    Trader trader;
    // One simulator per command keeps the records of the four runs apart. sims, runs and results
    // share their indexes, and the simulators have to stay alive until their records have been
    // read at the end of the test.
    std::vector<std::unique_ptr<DxTradeSim>> sims;
    std::vector<Trader::Run> runs;
    for (const char* command : {"status", "positions", "orders", "accounts"}) {
        sims.push_back(std::make_unique<DxTradeSim>(fixture_path("dxtrade/reports.json")));
        runs.push_back({trader.config(sims.back()->base_url() + "/", "D1001"), {command}});
    }
    auto results = trader.run_all(runs);
    // Stops at the first failed run, naming its command, before the reports are compared by fixed
    // index.
    for (size_t i = 0; i < results.size(); ++i) ASSERT_EQ(results[i].status, 0) << runs[i].command[0] << results[i].err;

    // The metric values are right-aligned to column 29: "Equity:" takes 7, then 15 blanks and 7
    // characters of value; "Available Funds:" takes 16, then 5 and 8. Adjacent literals are joined
    // before "+" applies, so the line breaks need no operator.
    EXPECT_EQ(results[0].out, "=== Account Status ===\n"
                              "Account:  D1001 (R-1001)\n"
                              "Type:     Paper\n"
                              "Currency: USD\n"
                              "\n"
                              "--- Metrics ---\n"
                              "Equity:" + spaces(15) + "1234.50\n" +
                              "Available Funds:" + spaces(5) + "87654.32\n" +
                              "Open P&L:" + spaces(12) + "-1234.50\n" +
                              "Initial Margin:" + spaces(10) + "0.00\n" +
                              "\n"
                              "Positions: 4\n"
                              "Orders:    3\n");
    // The numeric columns end at 19, 32 and 45. A symbol longer than its ten columns is not cut
    // but pushes its row right: TWELVECHARSX has 12 characters, so its values end at 21, 34 and
    // 47. Cost Basis is not Cost divided by Qty: 10.00 over 1.5 would be 6.67, yet the row wants
    // 8.00.
    EXPECT_EQ(results[1].out, "Symbol" + spaces(10) + "Qty" + spaces(9) + "Cost" + spaces(3) + "Cost Basis\n" +
                                  std::string(46, '-') + "\n" +
                                  "AAPL" + spaces(10) + "200.0" + spaces(5) + "37812.00" + spaces(7) + "189.06\n" +
                                  "ABC" + spaces(10) + "-100.0" + spaces(4) + "-12487.50" + spaces(9) + "0.00\n" +
                                  "?" + spaces(15) + "0.0" + spaces(9) + "0.00" + spaces(9) + "0.00\n" +
                                  "TWELVECHARSX" + spaces(6) + "1.5" + spaces(8) + "10.00" + spaces(9) + "8.00\n");
    // The columns end at 17, 26, 35, 46 and 57, the last being the length of the rule. The final
    // row shows the placeholders: "?" for a missing text and 0.00 for the price.
    EXPECT_EQ(results[2].out, "Symbol" + spaces(7) + "Side" + spaces(5) + "Type" + spaces(6) + "Qty" + spaces(6) +
                                  "Price" + spaces(5) + "Status\n" + std::string(57, '-') + "\n" +
                                  "MSFT" + spaces(10) + "BUY" + spaces(4) + "LIMIT" + spaces(4) + "100.0" + spaces(5) +
                                  "402.15" + spaces(4) + "WORKING\n" +
                                  "NOLEGS" + spaces(7) + "SELL" + spaces(4) + "LIMIT" + spaces(5) + "50.0" + spaces(6) +
                                  "12.50" + spaces(4) + "WORKING\n" +
                                  "?" + spaces(15) + "?" + spaces(8) + "?" + spaces(6) + "7.0" + spaces(7) + "0.00" +
                                  spaces(10) + "?\n");
    EXPECT_EQ(results[3].out, "=== Accounts ===\n"
                              "  D1001 (R-1001) - Paper STOCK, OPTION *\n"
                              "  D7 (?) - Live \n"
                              "  D8 (C-8) - Live STOCK\n");

    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(runs[i].command[0]);
        const auto& sim = *sims[i];
        // Four lines instead of the six of a real change of account: without a new socket there is
        // nothing to save and no second handshake to report.
        EXPECT_THAT(connect_lines(results[i].err),
                    testing::ElementsAre("[connect] Account switch: target=D1001, current=Some(\"D1001\"), needs_new_ws=false",
                                         "[connect] Pre-drain short locate: 0 destinations, 0 requests",
                                         "[connect] Post-drain short locate: 0 destinations, 0 requests",
                                         "[connect] Final short locate: 0 destinations, 0 requests"));
        // Choosing the account that is already current does not skip the request; it only spares
        // the second upgrade, which the next line checks.
        EXPECT_EQ(sim.requests_to("/api/accounts/switch?accountId=D1001").size(), 1u);
        EXPECT_EQ(sim.records_of("ws-upgrade").size(), 1u);
        EXPECT_THAT(sim.client_texts(), testing::IsEmpty()) << "no route setting when the user has one";
        // One trailing "/" in the configuration: still no "//" anywhere.
        auto login = sim.requests_to("/api/auth/login");
        ASSERT_EQ(login.size(), 1u);
        EXPECT_EQ(DxTradeSim::header(login[0], "Referer"), sim.base_url() + "/");
        EXPECT_EQ(DxTradeSim::header(login[0], "Origin"), sim.base_url());
        expect_password_only_in_login(results[i], sim);
    }
}

// A platform that logs in and whose push channel reports these accounts, then stays open.
json login_and_accounts(const json& accounts, const json& page = {{"csrf", "g-csrf"}}) {
    // The fixed part is parsed from text and the two variable parts are filled in afterwards by
    // position. Keep the login page as rules[0] and the snapshot as the first onConnect step,
    // because the route fallback test also extends the scenario through these indexes.
    json scenario = json::parse(R"({
      "rules": [
        {"method": "GET", "path": "/", "answer": {}},
        {"method": "POST", "path": "/api/auth/login", "answer": {"json": {"loginInfoTO": {"successful": true}}}},
        {"method": "POST", "path": "/api/accounts/switch", "answer": {"status": 200}}
      ],
      "websocket": {"connections": [{"onConnect": [{"atmosphere": {"messages": [{"type": "ACCOUNTS"}]}}]}]}
    })");
    scenario["rules"][0]["answer"]["loginPage"] = page;
    scenario["websocket"]["connections"][0]["onConnect"][0]["atmosphere"]["messages"][0]["body"] = accounts;
    return scenario;
}

// A scenario whose push connection reports `current` (null: none) among the accounts.
json guard_scenario(const json& current, bool csrf_in_page = true) {
    // A paper account is on offer even when none is current, so a guard that accepted any
    // available paper account would fail the test below.
    json accounts = {{"availableAccounts", json::array({json{{"id", "D1001"}, {"paperMoney", true}}})}};
    // With null the currentAccount key is left out altogether, not sent as a JSON null. Otherwise
    // the account is listed as available too, so that it can be chosen by its id.
    if (!current.is_null()) {
        accounts["currentAccount"] = current;
        accounts["availableAccounts"].push_back(current);
    }
    // An empty object yields a login page without a token, as opposed to one with an empty token.
    return login_and_accounts(accounts, csrf_in_page ? json{{"csrf", "g-csrf"}} : json::object());
}

// The live-account guard: no account at all, a live account and one that does not say; with
// allow_live a run without any account goes through and sends nothing it does not need to.
TEST(DxTradeConnect, LiveAccountGuard) {
    Trader trader;
    DxTradeSim no_account(guard_scenario(nullptr));
    DxTradeSim live(guard_scenario({{"id", "L3"}, {"accountCode", "LIVE-3"}, {"paperMoney", false}}, false));
    DxTradeSim unsaid(guard_scenario({{"id", "X4"}}));
    DxTradeSim allowed(guard_scenario(nullptr));
    // The results come back in the order of this list. nullopt leaves the account out of the
    // configuration, and the third argument of the last config is allow_live.
    auto results = trader.run_all({{trader.config(no_account.base_url(), std::nullopt), {"status"}},
                                   {trader.config(live.base_url(), "L3"), {"status"}},
                                   {trader.config(unsaid.base_url(), "X4"), {"status"}},
                                   {trader.config(allowed.base_url(), std::nullopt, true), {"status"}}});
    const std::string tail = " is not a paper account (paperMoney=";
    const std::string advice = "). Set allow_live = true to trade on live accounts.\n";

    EXPECT_EQ(results[0].status, 1);
    // Without a configured or a current account there is nothing to judge, and that counts as not
    // paper. No switch is sent either, since there is no target to name.
    EXPECT_THAT(results[0].err, testing::EndsWith("Connection failed: live account guard: account unknown" + tail +
                                                  "None" + advice));
    EXPECT_THAT(connect_lines(results[0].err), testing::IsEmpty());
    EXPECT_TRUE(no_account.requests_to("/api/accounts/switch").empty());

    EXPECT_EQ(results[1].status, 1);
    EXPECT_THAT(results[1].err,
                testing::EndsWith("Connection failed: live account guard: account L3" + tail + "Some(false)" + advice));
    // A page without the csrf element: the switch still goes out, with an empty token.
    auto switched = live.requests_to("/api/accounts/switch?accountId=L3");
    // The guard decides after the switch has gone out: the run is refused, yet the platform has
    // seen this request.
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(DxTradeSim::header(switched[0], "X-CSRF-Token"), "");

    // An account that leaves out paperMoney is refused just like one that says false; the message
    // tells them apart as None and Some(false).
    EXPECT_EQ(results[2].status, 1);
    EXPECT_THAT(results[2].err,
                testing::EndsWith("Connection failed: live account guard: account X4" + tail + "None" + advice));

    EXPECT_EQ(results[3].status, 0) << results[3].err;
    // With no account there are no account lines and no metrics block, just the heading and the
    // two zero counts.
    EXPECT_EQ(results[3].out, "=== Account Status ===\n\nPositions: 0\nOrders:    0\n");
    EXPECT_THAT(connect_lines(results[3].err), testing::IsEmpty());
    EXPECT_TRUE(allowed.requests_to("/api/accounts/switch").empty());
    EXPECT_THAT(allowed.client_texts(), testing::IsEmpty());

    // Same order as the runs above, so that each result is checked against the platform it talked
    // to.
    const DxTradeSim* sims[] = {&no_account, &live, &unsaid, &allowed};
    for (size_t i = 0; i < results.size(); ++i) expect_password_only_in_login(results[i], *sims[i]);
}

// A platform that closes the push channel right after the snapshot: the route setting cannot go
// over it and is sent by REST instead; a refused REST setting is a warning, not a failure.
TEST(DxTradeConnect, RouteFallsBackToRestWhenThePushChannelIsGone) {
    auto scenario = [](int put_status) {
        // A paper account that is already current: the guard lets it pass and no second socket is
        // needed, which leaves the route setting as the one thing that varies.
        json account = {{"id", "D1001"}, {"paperMoney", true}};
        json scenario = login_and_accounts({{"currentAccount", account}, {"availableAccounts", json::array({account})}},
                                           {{"csrf", "fb-csrf"}});
        // The nested json::array calls are needed: plain braces around a pair that begins with a
        // string would be read as an object, not as a list of name and value pairs. The login
        // answer sets no cookie, so SID=fb1 is still the whole jar when the PUT is sent.
        scenario["rules"][0]["answer"]["headers"] = json::array({json::array({"Set-Cookie", "SID=fb1"})});
        scenario["rules"].push_back(
            {{"method", "PUT"}, {"path", "/api/users/settings"}, {"answer", {{"status", put_status}, {"body", "no"}}}});
        // The second onConnect step, run after the snapshot: the client still learns its accounts,
        // and the channel is gone once the route is due.
        scenario["websocket"]["connections"][0]["onConnect"].push_back({{"delayMs", 200}, {"close", true}});
        return scenario;
    };
    Trader trader;
    DxTradeSim accepted(scenario(200));
    DxTradeSim refused(scenario(500));
    auto results = trader.run_all({{trader.config(accepted.base_url(), "D1001"), {"status"}},
                                   {trader.config(refused.base_url(), "D1001"), {"status"}}});

    for (const DxTradeSim* sim : {&accepted, &refused}) {
        auto puts = sim->requests_to("/api/users/settings");
        // Exactly one PUT in both cases, so a refusal with 500 is not tried again.
        ASSERT_EQ(puts.size(), 1u);
        EXPECT_EQ(puts[0]["method"], "PUT");
        // A shorter header set than that of the login and the switch: content type, token and
        // cookie, without Origin, Referer or the Sec- headers.
        EXPECT_EQ(DxTradeSim::headers_of(puts[0]), (Headers{{"Content-Type", "application/json; charset=UTF-8"},
                                                            {"X-CSRF-Token", "fb-csrf"},
                                                            {"Cookie", "SID=fb1"}}));
        // The scenario offers no route at all, so SMART is the client's own default.
        EXPECT_EQ(puts[0]["body"], R"({"settings":{"DEFAULT_ORDER_ROUTE_D1001 STOCK":"SMART"}})");
        EXPECT_THAT(sim->client_texts(), testing::IsEmpty());
    }
    ASSERT_EQ(results[0].status, 0) << results[0].err;
    EXPECT_EQ(results[0].err.find("WARNING"), std::string::npos) << results[0].err;
    ASSERT_EQ(results[1].status, 0) << results[1].err;
    // One warning with the status and the URL. The body "no" that came with the 500 is not
    // repeated, unlike in the login errors below.
    EXPECT_THAT(lines_with(results[1].err, "[connect] WARNING"),
                testing::ElementsAre("[connect] WARNING: Could not set default stock route via REST: HTTP 500 from " +
                                     refused.base_url() + "/api/users/settings"));
    EXPECT_THAT(results[1].out, testing::StartsWith("=== Account Status ===\nAccount:  D1001 (?)\nType:     Paper\n"));
}

// Refused or unreadable logins end the run with the error the trader can act on.
TEST(DxTradeConnect, LoginFailures) {
    struct Case {
        const char* name;
        json page_answer;
        json login_answer;
        // The port is known once the simulator runs, after this table has been built, so the URL
        // is put in during the comparison.
        std::string expected;  // {base} stands for the base URL
        // For an error that ends in the JSON parser's own wording, which the test does not pin.
        bool prefix_only = false;
    };
    const json page = {{"loginPage", {{"csrf", "c"}}}};
    // A refusal prints the whole answer, indented by two. Only a JSON true counts as success, so
    // the text "true" is refused. In the 500 case ESC, BEL and CR come out as \x1b, \x07 and \x0d,
    // and the two bytes of U+009B as \xc2\x9b, while the dash and the accented letter pass
    // unchanged. That body is split before "31m" because a hex escape takes in every hex digit
    // that follows.
    const std::vector<Case> cases = {
        {"refused", page, {{"json", {{"loginInfoTO", {{"successful", false}}}, {"reason", "bad password"}}}},
         "Connection failed: login failed: Login failed: {\n"
         "  \"loginInfoTO\": {\n"
         "    \"successful\": false\n"
         "  },\n"
         "  \"reason\": \"bad password\"\n"
         "}\n"},
        {"successful as text", page, {{"json", {{"loginInfoTO", {{"successful", "true"}}}}}},
         "Connection failed: login failed: Login failed: {\n"
         "  \"loginInfoTO\": {\n"
         "    \"successful\": \"true\"\n"
         "  }\n"
         "}\n"},
        {"html answer", page, {{"body", "<html><body>Maintenance</body></html>"}},
         "Connection failed: IO error: Failed to read JSON: ", true},
        {"login 401", page, {{"status", 401}, {"body", "denied"}},
         "Connection failed: HTTP error: HTTP 401 from {base}/api/auth/login: denied\n"},
        // A hostile error page: its terminal controls are shown, not obeyed.
        {"login 500 with terminal controls", page,
         {{"status", 500}, {"body", "\x1b]0;owned\x07\x1b[2J\rdown \xc2\x9b" "31m\u2014 \u00e9"}},
         "Connection failed: HTTP error: HTTP 500 from {base}/api/auth/login: "
         "\\x1b]0;owned\\x07\\x1b[2J\\x0ddown \\xc2\\x9b31m\u2014 \u00e9\n"},
        {"no login page", {{"status", 404}, {"body", "not found"}}, {{"json", json::object()}},
         "Connection failed: HTTP error: HTTP 404 from {base}/: not found\n"},
    };
    Trader trader;
    std::vector<std::unique_ptr<DxTradeSim>> sims;
    std::vector<Trader::Run> runs;
    for (const auto& c : cases) {
        // No websocket section: these runs must end before the push channel. In the last case the
        // login rule should stay unused as well, since the page itself answers 404.
        json scenario = {{"rules", json::array()}};
        scenario["rules"].push_back({{"method", "GET"}, {"path", "/"}, {"answer", c.page_answer}});
        scenario["rules"].push_back({{"method", "POST"}, {"path", "/api/auth/login"}, {"answer", c.login_answer}});
        sims.push_back(std::make_unique<DxTradeSim>(scenario));
        runs.push_back({trader.config(sims.back()->base_url(), "D1"), {"status"}});
    }
    auto results = trader.run_all(runs);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::string expected = cases[i].expected;
        // Replaces the first occurrence, which is enough because no case has more than one; 6 is
        // the length of "{base}".
        if (auto at = expected.find("{base}"); at != std::string::npos) expected.replace(at, 6, sims[i]->base_url());
        EXPECT_EQ(results[i].status, 1);
        EXPECT_EQ(results[i].out, "");
        const std::string connecting = "Connecting to " + sims[i]->base_url() + " (Dxtrade)...\n";
        // Fatal, because the substr below cuts at this length and would throw on a shorter text.
        ASSERT_THAT(results[i].err, testing::StartsWith(connecting));
        std::string error = results[i].err.substr(connecting.size());
        if (cases[i].prefix_only) {
            EXPECT_THAT(error, testing::StartsWith(expected));
            // The parser's wording is left open, but it must stay on one line: the single newline
            // is the one that ends the message.
            EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
        } else {
            EXPECT_EQ(error, expected);
        }
        // A failed login must not lead to a handshake.
        EXPECT_TRUE(sims[i]->records_of("ws-upgrade").empty());
        expect_password_only_in_login(results[i], *sims[i]);
    }
}

}  // namespace
}  // namespace quorvane::test
