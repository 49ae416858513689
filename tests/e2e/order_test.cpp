// `quorvane-cli order ...` against both simulated brokers: what the trader reads, the exit status,
// what the broker received (each request exactly once, nothing for a dry run, a refusal or a "no"),
// and the order journal (an intent and an outcome line per request, modes 0700/0600, no secret).
//
// Every DXtrade run pays a full connect (seconds), so the runs of a test start at once; a run whose
// answer comes as a push gets a simulator of its own, because a push goes to every open connection.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>

#include "e2e/dxtrade_e2e_support.hpp"
#include "support/pty_process.hpp"
#include "unit/tws_sim.hpp"

namespace quorvane::test {
namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

// Expected for both brokers when a request went out and no answer arrived. The order may still
// exist at the broker, so the text sends the trader to the order list before a second attempt.
constexpr const char* kNoConfirmation =
    "sent, but no confirmation arrived within 10 s — check `quorvane-cli orders` before sending again";

// Reads the journal under the given state folder, one JSON value per line. A missing file gives an
// empty list. A line that is not complete JSON makes parse throw and fails the test, so runs that
// write to one journal at the same time must not mix their lines.
std::vector<json> journal_lines(const std::filesystem::path& state_home) {
    std::vector<json> lines;
    std::ifstream in(state_home / "quorvane" / "orders.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

// The permission bits without the file type: a regular file with mode 0100600 gives 0600. A path
// that cannot be read gives 0, which matches none of the expected modes.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The default-made iterator marks the end of the stream. Characters are taken as they are, and a
// file that cannot be opened gives an empty text.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The journal's requests by outcome: each intent has exactly one outcome line with its id, broker,
// account and request; returns symbol-or-order-id -> outcome word.
std::map<std::string, std::string> outcomes_by_request(const std::vector<json>& lines) {
    // Intents are kept by id, outcomes by a readable key made from the request, which is what the
    // tests compare.
    std::map<std::string, json> intents;
    std::map<std::string, std::string> outcomes;
    for (const auto& line : lines) {
        for (const char* key : {"time", "kind", "id", "broker", "account", "request"}) EXPECT_TRUE(line.contains(key)) << line;
        EXPECT_THAT(line.at("time").get<std::string>(),
                    testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
        const std::string id = line.at("id");
        if (line.at("kind") == "intent") {
            // The id ties the two lines of a request together, so it must be unique across all
            // runs that share the journal, including those running at the same moment.
            EXPECT_EQ(intents.count(id), 0u) << "two intents with id " << id;
            intents[id] = line;
            continue;
        }
        EXPECT_EQ(line.at("kind"), "outcome");
        // One pass from top to bottom, so an outcome is accepted only after its intent in the
        // file. Leaving the loop step here also keeps intents[id] below from adding an empty entry
        // for an unknown id.
        if (intents.count(id) != 1) {
            ADD_FAILURE() << "an outcome without its intent: " << line;
            continue;
        }
        const json& intent = intents[id];
        EXPECT_EQ(line.at("request"), intent.at("request"));
        EXPECT_EQ(line.at("broker"), intent.at("broker"));
        EXPECT_EQ(line.at("account"), intent.at("account"));
        const json& request = line.at("request");
        // Builds the key from the parts the request has. An order gives "place BUY AAPL". A cancel
        // has no side, and symbol and order id are joined without a space, so order 1 in MSFT
        // gives "cancel MSFT1"; when the symbol is not known the key is "cancel 999".
        std::string key = request.at("action").get<std::string>() + " " +
                          (request.contains("side") ? request.at("side").get<std::string>() + " " : "") +
                          (request.contains("symbol") ? request.at("symbol").get<std::string>() : "") +
                          (request.contains("orderId") ? request.at("orderId").get<std::string>() : "");
        // Two requests with the same action, side and symbol would share a key, so the runs of a
        // test must differ in at least one of them.
        EXPECT_EQ(outcomes.count(key), 0u) << key;
        // The outcome and the status word, as in "accepted/WORKING". An unknown outcome has an
        // empty status and reads "unknown/".
        outcomes[key] = line.at("outcome").get<std::string>() + "/" + line.at("status").get<std::string>();
    }
    // The pass above finds outcomes without an intent; this one finds the opposite, a request that
    // was announced in the journal and never settled.
    for (const auto& [id, intent] : intents) {
        bool found = false;
        for (const auto& line : lines) found = found || (line.at("kind") == "outcome" && line.at("id") == id);
        EXPECT_TRUE(found) << "an intent without outcome: " << intent;
    }
    return outcomes;
}

// ---------------------------------------------------------------------------------------------
// DXtrade

TEST(OrderDxTrade, PlaceCancelCloseRefusalsAndJournal) {
    Trader trader;
    TempDir state;
    const std::map<std::string, std::string> env{{"XDG_STATE_HOME", state.path().string()}};
    const auto fixture = fixture_path("dxtrade/order_entry.json");
    // One simulator per run that gets a push; the last one is shared by the runs that get none.
    std::vector<std::unique_ptr<DxTradeSim>> sims;
    for (int i = 0; i < 9; ++i) sims.push_back(std::make_unique<DxTradeSim>(fixture));
    auto config = [&](int i) { return trader.config(sims[static_cast<size_t>(i)]->base_url(), "D1001"); };
    const std::string shared = config(8);

    // A trader at a terminal who answers "n": nothing is sent.
    PtyProcess at_terminal({QUORVANE_CLI_PATH, "-c", config(7), "order", "buy", "AAPL", "1", "--limit", "10"},
                           [&] {
                               auto merged = trader.keyring().environment();
                               merged["XDG_STATE_HOME"] = state.path().string();
                               merged["QUORVANE_DEBUG"] = "\x01unset";
                               return merged;
                           }());

    auto runs = trader.run_all({
        {config(0), {"order", "buy", "AAPL", "100", "--limit", "187.2", "--yes", "-o", "json"}, env},
        {config(1), {"order", "sell", "MSFT", "10", "--yes"}, env},
        {config(2), {"order", "buy", "TSLA", "5", "--stop", "200.00", "--limit", "201.05", "--tif", "gtc", "--yes"}, env},
        {config(3), {"order", "buy", "REJ", "1", "--limit", "1", "--yes"}, env},
        {config(4), {"order", "buy", "SLOW", "1", "--yes"}, env},
        {config(5), {"order", "cancel", "1", "--yes"}, env},
        {config(6), {"order", "close", "AAPL", "--yes"}, env},
        {shared, {"order", "buy", "BIG", "1", "--yes"}, env},
        {shared, {"order", "cancel", "999", "--yes"}, env},
        {shared, {"order", "close", "NOPE", "--yes"}, env},
        {shared, {"order", "buy", "AAPL", "100", "--limit", "187.2", "--dry-run"}, env},
        {shared, {"order", "buy", "AAPL", "1"}, env},
        {shared, {"order", "buy", "CUT", "1", "--yes"}, env},
        {shared, {"order", "buy", "TSLA", "5", "--stop", "200.02", "--limit", "201.05", "--dry-run"}, env},
    });
    ASSERT_TRUE(at_terminal.wait_for("Send? [y/N] ")) << at_terminal.output();
    at_terminal.type("n\n");
    EXPECT_EQ(at_terminal.wait_exit(), 1) << at_terminal.output();
    EXPECT_THAT(at_terminal.output(), HasSubstr("Place order:"));
    EXPECT_THAT(at_terminal.output(), HasSubstr("Limit price:   10.00"));
    EXPECT_THAT(at_terminal.output(), HasSubstr("Account:       D1001 (Paper)"));
    EXPECT_THAT(at_terminal.output(), HasSubstr("Not sent."));

    // A LIMIT buy, as JSON.
    EXPECT_EQ(runs[0].status, 0) << runs[0].err;
    const json placed = json::parse(runs[0].out);
    EXPECT_EQ(placed.at("outcome"), "accepted");
    EXPECT_EQ(placed.at("orderChainId"), "4711");
    EXPECT_EQ(placed.at("status"), "WORKING");
    EXPECT_EQ(placed.at("instrument"), "AAPL");
    auto orders0 = sims[0]->requests_to("/api/orders/single");
    ASSERT_EQ(orders0.size(), 1u);
    const json payload0 = json::parse(orders0[0].at("body").get<std::string>());
    EXPECT_EQ(payload0.at("limitPrice"), 187.2);
    EXPECT_EQ(payload0.at("quantity"), 100);
    EXPECT_EQ(payload0.at("orderType"), "LIMIT");
    EXPECT_EQ(payload0.at("orderSide"), "BUY");
    EXPECT_EQ(payload0.at("legs")[0].at("positionEffect"), "OPENING");

    // A MARKET sell recognised among the pushed orders by its words (the answer names no id).
    EXPECT_EQ(runs[1].status, 0) << runs[1].err;
    EXPECT_EQ(runs[1].out, "Order 5001 FILLED: SELL 10 MSFT MARKET DAY\n");
    EXPECT_EQ(sims[1]->requests_to("/api/orders/single").size(), 1u);

    // STOP_LIMIT on the instrument's 0.05 tick (the time in force typed in small letters).
    EXPECT_EQ(runs[2].status, 0) << runs[2].err;
    EXPECT_EQ(runs[2].out, "Order 5002 WORKING: BUY 5 TSLA STOP_LIMIT 201.05 stop 200.00 GTC\n");
    auto orders2 = sims[2]->requests_to("/api/orders/single");
    ASSERT_EQ(orders2.size(), 1u);
    const json payload2 = json::parse(orders2[0].at("body").get<std::string>());
    EXPECT_EQ(payload2.at("limitPrice"), 201.05);
    EXPECT_EQ(payload2.at("stopPrice"), 200.0);
    EXPECT_EQ(payload2.at("orderType"), "STOP_LIMIT");
    EXPECT_EQ(payload2.at("timeInForce"), "GTC");

    // Rejected by a push, with the reason.
    EXPECT_EQ(runs[3].status, 1) << runs[3].err;
    EXPECT_EQ(runs[3].out, "Order 5003 REJECTED: BUY 1 REJ LIMIT 1.00 DAY\n");
    EXPECT_THAT(runs[3].err, HasSubstr("Rejected: Symbol is halted"));

    // Nothing came back in time.
    EXPECT_EQ(runs[4].status, 1) << runs[4].err;
    EXPECT_THAT(runs[4].err, HasSubstr(kNoConfirmation));
    EXPECT_EQ(sims[4]->requests_to("/api/orders/single").size(), 1u);

    // Cancel accepted.
    EXPECT_EQ(runs[5].status, 0) << runs[5].err;
    EXPECT_EQ(runs[5].out, "Order 1 CANCELLED: BUY 100 MSFT LIMIT 402.15 DAY\n");
    ASSERT_EQ(sims[5]->requests_to("/api/orders/cancel").size(), 1u);
    EXPECT_EQ(sims[5]->requests_to("/api/orders/cancel")[0].at("path"), "/api/orders/cancel?accountId=D1001&orderChainId=1");

    // The whole position through the platform's close; the position leaving settles it.
    EXPECT_EQ(runs[6].status, 0) << runs[6].err;
    EXPECT_EQ(runs[6].out, "Position AAPL CLOSED: SELL 100 AAPL MARKET DAY\n");
    auto closes = sims[6]->requests_to("/api/positions/close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(json::parse(closes[0].at("body").get<std::string>()).at("positionKey").at("positionCode"), "PC-AAPL");
    EXPECT_TRUE(sims[6]->requests_to("/api/orders/single").empty());

    // Refused in the answer (HTTP 400, and a 200 that says FAILED).
    EXPECT_EQ(runs[7].status, 1) << runs[7].err;
    EXPECT_THAT(runs[7].err, HasSubstr("Rejected: Insufficient buying power"));
    EXPECT_EQ(runs[8].status, 1) << runs[8].err;
    EXPECT_EQ(runs[8].out, "Cancel of order 999 refused: Order not found\n");
    EXPECT_THAT(runs[8].err, Not(HasSubstr("Rejected")));

    // No position: nothing sent.
    EXPECT_EQ(runs[9].status, 1) << runs[9].err;
    EXPECT_THAT(runs[9].err, HasSubstr("No open position in NOPE"));

    // Dry run: the payload shown, nothing sent.
    EXPECT_EQ(runs[10].status, 0) << runs[10].err;
    EXPECT_THAT(runs[10].out, HasSubstr("POST " + sims[8]->base_url() + "/api/orders/single\n{\"accountId\":\"D1001\""));
    EXPECT_THAT(runs[10].out, HasSubstr("\"limitPrice\":187.2,"));

    // No terminal and no --yes: refused before connecting.
    EXPECT_EQ(runs[11].status, 2) << runs[11].err;
    EXPECT_THAT(runs[11].err, HasSubstr("--yes"));
    EXPECT_THAT(runs[11].err, Not(HasSubstr("Connecting")));

    // The connection cut after the order reached the platform: unknown, never sent again.
    EXPECT_EQ(runs[12].status, 1) << runs[12].err;
    EXPECT_THAT(runs[12].err, HasSubstr("sent, but the outcome is unknown ("));
    EXPECT_THAT(runs[12].err, HasSubstr("— check `quorvane-cli orders` before sending again"));

    // A typed price off the tick: a usage error naming the ticks either side, never moved.
    EXPECT_EQ(runs[13].status, 2) << runs[13].err;
    EXPECT_THAT(runs[13].err,
                HasSubstr("Error: stop price 200.02 is not a multiple of the tick 0.05: use 200.00 or 200.05\n"));
    EXPECT_EQ(runs[13].out, "");

    // The shared simulator got exactly the BIG and CUT orders (once each, with their pre-checks) and
    // the one cancel.
    std::vector<std::string> shared_symbols;
    for (const auto& record : sims[8]->requests_to("/api/orders/single"))
        shared_symbols.push_back(json::parse(record.at("body").get<std::string>()).at("legs")[0].at("symbol"));
    std::sort(shared_symbols.begin(), shared_symbols.end());
    EXPECT_EQ(shared_symbols, (std::vector<std::string>{"BIG", "CUT"}));
    EXPECT_EQ(sims[8]->requests_to("/api/prospectiveMetrics/orders/single").size(), 2u);
    EXPECT_EQ(sims[8]->requests_to("/api/orders/cancel").size(), 1u);
    EXPECT_TRUE(sims[8]->requests_to("/api/positions/close").empty());
    EXPECT_TRUE(sims[7]->requests_to("/api/orders/single").empty());

    // The journal: both lines of each of the ten requests sent, none of the others; no secret.
    const auto folder = state.path() / "quorvane";
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "orders.jsonl"), 0600u);
    const auto lines = journal_lines(state.path());
    EXPECT_EQ(lines.size(), 20u);
    const auto outcomes = outcomes_by_request(lines);
    const std::map<std::string, std::string> expected{
        {"place BUY AAPL", "accepted/WORKING"},  {"place SELL MSFT", "accepted/FILLED"},
        {"place BUY TSLA", "accepted/WORKING"},  {"place BUY REJ", "rejected/REJECTED"},
        {"place BUY SLOW", "unknown/"},          {"cancel MSFT1", "accepted/CANCELLED"},
        {"close SELL AAPL", "accepted/CLOSED"},  {"place BUY BIG", "rejected/REJECTED"},
        {"cancel 999", "rejected/REJECTED"},     {"place BUY CUT", "unknown/"},
    };
    EXPECT_EQ(outcomes, expected);
    const std::string journal = file_text(folder / "orders.jsonl");
    for (const char* secret : {"et-Pw9", kTraderName, "tok-9f8e7d", "o1", "ord-csrf", "JSESSIONID", "Cookie"})
        EXPECT_THAT(journal, Not(HasSubstr(secret))) << secret;
    for (const auto& run : runs) expect_password_only_in_login(run, *sims[0]);
}

TEST(OrderDxTrade, CloseHalfAndJournalTable) {
    Trader trader;
    TempDir state;
    const std::map<std::string, std::string> env{{"XDG_STATE_HOME", state.path().string()}};
    DxTradeSim sim(fixture_path("dxtrade/order_entry.json"));
    // Half of the AAPL position of 100 is an order for 50.
    auto run = trader.run(trader.config(sim.base_url(), "D1001"), {"order", "close", "AAPL", "--half", "--yes"}, env);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Order 6001 FILLED: SELL 50 AAPL MARKET DAY\n");
    auto orders = sim.requests_to("/api/orders/single");
    ASSERT_EQ(orders.size(), 1u);
    const json payload = json::parse(orders[0].at("body").get<std::string>());
    // The payload gives a sale a negative quantity, while the trader reads "SELL 50". The buy in
    // the test above was sent as plain 100.
    EXPECT_EQ(payload.at("quantity"), -50);
    EXPECT_EQ(payload.at("orderType"), "MARKET");
    // CLOSING marks the order as reducing the position; the opening buy in the test above carries
    // OPENING.
    EXPECT_EQ(payload.at("legs")[0].at("positionEffect"), "CLOSING");

    // The journal read back (no configuration, no connection).
    auto table = run_process({QUORVANE_CLI_PATH, "order", "journal"}, {{"XDG_STATE_HOME", state.path().string()}});
    EXPECT_EQ(table.status, 0) << table.err;
    // The table joins what was asked and what came of it; the environment passed to the command
    // names nothing but the state folder.
    EXPECT_THAT(table.out, HasSubstr("close SELL 50 AAPL MARKET DAY"));
    EXPECT_THAT(table.out, HasSubstr("accepted FILLED order 6001"));
    auto as_json = run_process({QUORVANE_CLI_PATH, "order", "journal", "-o", "json", "--since", "2000-01-01"},
                               {{"XDG_STATE_HOME", state.path().string()}});
    EXPECT_EQ(as_json.status, 0) << as_json.err;
    // The intent and the outcome of the one order; a start date far in the past leaves both in.
    EXPECT_EQ(json::parse(as_json.out).size(), 2u);
    auto future = run_process({QUORVANE_CLI_PATH, "order", "journal", "-o", "csv", "--since", "2999-01-01"},
                              {{"XDG_STATE_HOME", state.path().string()}});
    // A start date in the far future filters everything out, and the csv output still has its
    // header row. The order history of the other tests prints nothing in that case.
    EXPECT_EQ(future.out, "time,kind,id,broker,account,request,outcome,status,reason,orderId\n");
    auto bad_date = run_process({QUORVANE_CLI_PATH, "order", "journal", "--since", "yesterday"},
                                {{"XDG_STATE_HOME", state.path().string()}});
    // An unreadable date is a mistake in the command and gets status 2, like a missing --yes.
    EXPECT_EQ(bad_date.status, 2);
}

// The platform fills on cue: a whole fill and a part, each with its price on standard output, in
// -o json and in the journal, which also records the requestId the platform echoes as the order's
// clientOrderId; a cancel of an order the platform does not know is refused, with its reason.
TEST(OrderDxTrade, FillsRequestIdsAndARefusedCancel) {
    Trader trader;
    TempDir state;
    const std::map<std::string, std::string> env{{"XDG_STATE_HOME", state.path().string()}};
    std::ifstream in(source_path("sim/scenarios/live_dxtrade.json"));
    json scenario = json::parse(in);
    scenario["marketData"]["rate"] = 0;
    scenario["trading"]["fillOnPlace"] = {{"price", 189.14}, {"delayMs", 100}};
    DxTradeSim whole(scenario);
    scenario["trading"]["fillOnPlace"] = {{"price", 189.14}, {"quantity", 4}, {"delayMs", 100}};
    DxTradeSim part(scenario);
    const std::string whole_config = trader.config(whole.base_url(), "D1001");
    const std::string part_config = trader.config(part.base_url(), "D1001");

    auto runs = trader.run_all({
        {whole_config, {"order", "buy", "AAPL", "5", "--yes"}, env},
        {whole_config, {"order", "buy", "AAPL", "3", "--yes", "-o", "json"}, env},
        {part_config, {"order", "buy", "AAPL", "10", "--limit", "189.2", "--yes"}, env},
        {part_config, {"order", "cancel", "999", "--yes"}, env},
    });
    // Both orders of one platform reach every push connection: each run tells its own apart.
    EXPECT_EQ(runs[0].status, 0) << runs[0].err;
    EXPECT_THAT(runs[0].out, testing::MatchesRegex("Order 700[12] COMPLETED: BUY 5 AAPL MARKET DAY, 5 @ 189.14\n"));
    EXPECT_EQ(runs[1].status, 0) << runs[1].err;
    const json as_json = json::parse(runs[1].out);
    EXPECT_EQ(as_json.at("outcome"), "accepted");
    EXPECT_EQ(as_json.at("status"), "COMPLETED");
    EXPECT_EQ(as_json.at("filledQuantity"), 3);
    EXPECT_EQ(as_json.at("averagePrice"), 189.14);
    EXPECT_EQ(runs[2].status, 0) << runs[2].err;
    EXPECT_THAT(runs[2].out,
                testing::MatchesRegex("Order 700[12] WORKING: BUY 10 AAPL LIMIT 189.20 DAY, partly filled 4 of 10 @ 189.14\n"));
    EXPECT_EQ(runs[3].status, 1) << runs[3].err;
    EXPECT_EQ(runs[3].out, "Cancel of order 999 refused: Order 999 not found\n");

    // The intent names the requestId that went out with the order.
    std::set<std::string> sent_ids;
    for (const auto* sim : {&whole, &part})
        for (const auto& record : sim->requests_to("/api/orders/single"))
            sent_ids.insert(json::parse(record.at("body").get<std::string>()).at("requestId").get<std::string>());
    EXPECT_EQ(sent_ids.size(), 3u);
    std::set<std::string> journalled_ids;
    std::map<double, json> outcome_by_quantity;
    for (const auto& line : journal_lines(state.path())) {
        const json& request = line.at("request");
        if (request.at("action") != "place") continue;
        if (line.at("kind") == "intent") journalled_ids.insert(request.at("requestId").get<std::string>());
        else outcome_by_quantity[request.at("quantity").get<double>()] = line;
    }
    EXPECT_EQ(journalled_ids, sent_ids);
    ASSERT_EQ(outcome_by_quantity.size(), 3u);
    EXPECT_EQ(outcome_by_quantity[5].at("status"), "COMPLETED");
    EXPECT_EQ(outcome_by_quantity[5].at("filledQuantity"), 5);
    EXPECT_EQ(outcome_by_quantity[5].at("averagePrice"), 189.14);
    EXPECT_EQ(outcome_by_quantity[10].at("status"), "WORKING");
    EXPECT_EQ(outcome_by_quantity[10].at("filledQuantity"), 4);
}

// The risk limits against the live platform (quotes, trading, a day's P&L that drops on cue): each
// refusal names its limit and figures and nothing reaches the platform or the journal; an override
// sends once and is journalled with it; a sized order sends the computed quantity; once the day's
// loss passes the limit an opening order is refused while a close and a cancel go through.
TEST(OrderDxTrade, RiskLimitsOverridesSizingAndTheDailyLoss) {
    Trader trader;
    TempDir state;
    const std::map<std::string, std::string> env{{"XDG_STATE_HOME", state.path().string()}};
    DxTradeSim sim(std::filesystem::path(source_path("sim/scenarios/live_dxtrade.json")));
    const std::string config = trader.config(sim.base_url(), "D1001");
    {
        std::ofstream append(config, std::ios::app);
        append << "\n[risk]\nmax_order_shares = 500\ndaily_loss_limit = 1000\n";
    }
    auto orders_sent = [&] { return sim.requests_to("/api/orders/single"); };

    // Refusals (nothing sent), a usage error, and a dry run without a quote.
    auto refused = trader.run_all({
        {config, {"order", "buy", "AAPL", "600", "--limit", "189", "--yes"}, env},
        {config, {"order", "buy", "AAPL", "10", "--limit", "250", "--yes"}, env},
        {config, {"order", "sell", "AAPL", "10", "--stop", "200", "--yes"}, env},
        {config, {"order", "buy", "AAPL", "1", "--override-risk", "daily_loss_limit", "--yes"}, env},
        {config, {"order", "buy", "ZZZZ", "5", "--limit", "5", "--dry-run", "-o", "json"}, env},
        {config, {"order", "buy", "AAPL", "--risk", "1", "--stop-loss", "100", "--limit", "189", "--yes"}, env},
        {config, {"order", "buy", "AAPL", "--risk", "50", "--yes"}, env},
        {config, {"order", "buy", "AAPL", "5", "--notional", "5000", "--yes"}, env},
        {config, {"order", "sell", "AAPL", "--risk", "50", "--stop-loss", "150", "--yes"}, env},
    });
    EXPECT_EQ(refused[0].status, 1) << refused[0].err;
    EXPECT_THAT(refused[0].err, HasSubstr("Error: refused by risk limit max_order_shares: 600 > 500\n"));
    EXPECT_EQ(refused[1].status, 1) << refused[1].err;
    EXPECT_THAT(refused[1].err, testing::MatchesRegex(
                                    "(.|\n)*Error: refused by risk limit price_collar: [0-9.]+ > 18\\.[0-9]{2} \\(buy "
                                    "limit 250\\.00 above the ask 189\\.[0-9]{2}; allowed the greater of 10% and "
                                    "0\\.50\\)\n(.|\n)*"));
    EXPECT_EQ(refused[2].status, 1) << refused[2].err;
    EXPECT_THAT(refused[2].err, testing::MatchesRegex("(.|\n)*Error: refused by risk limit stop_side: sell stop "
                                                      "200\\.00 at or above the bid 18[0-9.]+ would trigger at "
                                                      "once\n(.|\n)*"));
    EXPECT_EQ(refused[3].status, 2) << refused[3].err;
    EXPECT_THAT(refused[3].err, HasSubstr("Error: the risk limit daily_loss_limit cannot be overridden"));
    EXPECT_THAT(refused[3].err, Not(HasSubstr("Connecting")));
    EXPECT_EQ(refused[4].status, 0) << refused[4].err;
    EXPECT_THAT(refused[4].err, HasSubstr("Risk: price not checked: no quote\n"));
    EXPECT_EQ(json::parse(refused[4].out).at("request").at("risk"),
              json::parse(R"({"notes": ["price not checked: no quote"]})"));
    // Sizing that gives no share, and the words sizing needs (usage errors, before connecting).
    EXPECT_EQ(refused[5].status, 1) << refused[5].err;
    EXPECT_THAT(refused[5].err, HasSubstr("Error: refused: the sizing gives 0 shares: risk 1.00 / (189.00 − 100.00)\n"));
    EXPECT_EQ(refused[6].status, 2) << refused[6].err;
    EXPECT_THAT(refused[6].err, HasSubstr("--stop-loss"));
    EXPECT_EQ(refused[7].status, 2) << refused[7].err;
    EXPECT_THAT(refused[7].err, HasSubstr("Error: give either QUANTITY or --risk/--notional, not both"));
    EXPECT_EQ(refused[8].status, 1) << refused[8].err;
    EXPECT_THAT(refused[8].err, testing::ContainsRegex("Error: the stop-loss 150 of a sell must be above the entry "
                                                       "18[0-9.]+\n"));
    for (int i : {6, 7}) EXPECT_THAT(refused[static_cast<size_t>(i)].err, Not(HasSubstr("Connecting")));
    EXPECT_TRUE(orders_sent().empty());
    EXPECT_TRUE(journal_lines(state.path()).empty());

    // An override sends once; a sized order sends the computed quantity.
    auto sent = trader.run_all({
        {config, {"order", "buy", "AAPL", "600", "--limit", "189", "--override-risk", "max_order_shares", "--yes"}, env},
        {config, {"order", "buy", "MSFT", "--notional", "5000", "--limit", "400", "--yes"}, env},
    });
    EXPECT_EQ(sent[0].status, 0) << sent[0].err;
    EXPECT_THAT(sent[0].out, testing::MatchesRegex("Order 70[0-9][0-9] WORKING: BUY 600 AAPL LIMIT 189.00 DAY\n"));
    EXPECT_THAT(sent[0].err, HasSubstr("Risk override: max_order_shares: 600 > 500\n"));
    EXPECT_EQ(sent[1].status, 0) << sent[1].err;
    EXPECT_THAT(sent[1].out, testing::MatchesRegex("Order 70[0-9][0-9] WORKING: BUY 12 MSFT LIMIT 400.00 DAY\n"));
    EXPECT_THAT(sent[1].err, HasSubstr("Sized: 12 shares: notional 5,000.00 / 400.00\n"));
    std::map<std::string, int> quantities;
    for (const auto& record : orders_sent()) {
        const json body = json::parse(record.at("body").get<std::string>());
        quantities[body.at("legs")[0].at("symbol")] = body.at("quantity");
    }
    EXPECT_EQ(quantities, (std::map<std::string, int>{{"AAPL", 600}, {"MSFT", 12}}));
    const auto lines = journal_lines(state.path());
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& line : lines) {
        const json& request = line.at("request");
        if (request.at("symbol") == "AAPL")
            EXPECT_EQ(request.at("risk"), json::parse(R"({"override": "max_order_shares: 600 > 500"})")) << line;
        else
            EXPECT_FALSE(request.contains("risk")) << line;
    }

    // The day's P&L drops below minus the limit: close/cancel only.
    sim.control({{"metrics", {{"dayNetPl", -1500.0}}}});
    auto losing = trader.run_all({
        {config, {"order", "buy", "NVDA", "1", "--limit", "875", "--yes"}, env},
        {config, {"order", "close", "TSLA", "--yes"}, env},
        {config, {"order", "cancel", "5550001", "--yes"}, env},
        {config, {"order", "risk"}, env},
    });
    EXPECT_EQ(losing[0].status, 1) << losing[0].err;
    EXPECT_THAT(losing[0].err,
                HasSubstr("Error: refused by risk limit daily_loss_limit: day P&L -1,500.00 < -1,000.00 "
                          "(close/cancel only)\n"));
    EXPECT_EQ(losing[1].status, 0) << losing[1].err;
    EXPECT_THAT(losing[1].out, HasSubstr(": BUY 50 TSLA MARKET DAY"));
    EXPECT_EQ(losing[2].status, 0) << losing[2].err;
    EXPECT_THAT(losing[2].out, HasSubstr("Order 5550001 CANCELED: BUY 100 MSFT LIMIT 402.15 DAY\n"));
    EXPECT_EQ(losing[3].status, 0) << losing[3].err;
    EXPECT_THAT(losing[3].out, HasSubstr("Risk limits for account D1001\n"));
    EXPECT_THAT(losing[3].out, HasSubstr("\nmax_order_shares       500\n"));
    EXPECT_THAT(losing[3].out, testing::ContainsRegex("\nmax_order_notional     [0-9,.]+ \\(buying power\\)\n"));
    EXPECT_THAT(losing[3].out, testing::ContainsRegex(
                                   "\ndaily_loss_limit       1,000.00 +day P&L -1,500.00 \\(close/cancel only\\)\n"));
    EXPECT_THAT(losing[3].out, testing::ContainsRegex("\nmax_orders_per_minute  30 +[23] in the last 60 s\n"));
    EXPECT_THAT(losing[3].out, testing::ContainsRegex("\nAAPL +[0-9,]+ +600 +200 "));
    EXPECT_EQ(orders_sent().size(), 2u);
    EXPECT_EQ(sim.requests_to("/api/positions/close").size(), 1u);
    EXPECT_EQ(sim.requests_to("/api/orders/cancel").size(), 1u);
    const auto outcomes = outcomes_by_request(journal_lines(state.path()));
    EXPECT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes.count("place BUY NVDA"), 0u);
}

// ---------------------------------------------------------------------------------------------
// Interactive Brokers

const json kIbkrScenario = json::parse(R"json({
  "managed_accounts": ["DU111"],
  "next_valid_id": 500,
  "reject_symbols": {"HALT": "Trading in HALT is halted"},
  "account_summary": [{"account": "DU111", "tag": "AvailableFunds", "value": "45000", "currency": "USD"}],
  "positions": [
    {"account": "DU111", "contract": {"conId": 265598, "symbol": "AAPL", "secType": "STK"}, "position": "100", "avgCost": 187.25},
    {"account": "DU111", "contract": {"conId": 76792991, "symbol": "TSLA", "secType": "STK"}, "position": "-7", "avgCost": 12.5}
  ],
  "open_orders": [
    {"orderId": 11, "contract": {"conId": 265598, "symbol": "AAPL", "secType": "STK", "exchange": "SMART", "currency": "USD"},
     "order": {"action": "BUY", "totalQuantity": 100, "orderType": "LMT", "lmtPrice": 10.5, "tif": "GTC", "account": "DU111"},
     "orderState": {"status": "Submitted"},
     "status": {"status": "Submitted", "filled": 0, "remaining": 100, "avgFillPrice": 0}}
  ],
  "contract_details": {
    "AAPL": [{"contract": {"conId": 265598, "symbol": "AAPL", "secType": "STK", "exchange": "SMART", "primaryExchange": "NASDAQ", "currency": "USD", "multiplier": ""},
              "minTick": 0.01, "longName": "APPLE INC"}]
  }
})json");

struct IbkrRun {
    std::vector<std::string> args;
    int client_id;
    std::string extra_toml = {};  // appended to the configuration
};

ProcessResult run_ibkr(const tws_test::SimGateway& gateway, const std::filesystem::path& state_home,
                       const IbkrRun& run) {
    TempDir dir;
    const std::string toml = "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
                             "gateway_address = \"" + gateway.address() + "\"\nclient_id = " +
                             std::to_string(run.client_id) + "\n\n[account]\nallow_live = false\n" + run.extra_toml;
    const auto config = dir.write("config.toml", toml);
    std::vector<std::string> argv = {QUORVANE_CLI_PATH, "--config", config.string()};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    return run_process(argv, {{"HOME", dir.path().string()},
                              {"XDG_STATE_HOME", state_home.string()},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-no-bus"},
                              {"QUORVANE_DEBUG", "\x01unset"}});
}

TEST(OrderIbkr, PlaceCancelCloseRefusalsAndJournal) {
    TempDir state;
    tws_test::SimGateway gateway(kIbkrScenario);
    json silent_scenario = kIbkrScenario;
    silent_scenario["place_order_echo"] = false;
    tws_test::SimGateway silent(silent_scenario);
    tws_test::SimGateway dropping(silent_scenario);
    json filling_scenario = kIbkrScenario;
    filling_scenario["fill_on_place"] = {{"price", 189.14}, {"delay_ms", 100}};
    tws_test::SimGateway filling(filling_scenario);

    const std::vector<IbkrRun> table = {
        {{"order", "buy", "aapl", "10", "--limit", "187.23", "--yes"}, 41},
        {{"order", "sell", "AAPL", "5", "--yes", "-o", "json"}, 42},
        {{"order", "cancel", "11", "--yes"}, 43},
        {{"order", "cancel", "999", "--yes"}, 44},
        {{"order", "close", "TSLA", "--half", "--yes"}, 45},
        {{"order", "close", "NOPE", "--yes"}, 46},
        {{"order", "buy", "AAPL", "1", "--stop", "100", "--yes"}, 47},
        {{"order", "buy", "AAPL", "3", "--limit", "187.2", "--dry-run"}, 48},
        {{"order", "buy", "AAPL", "0", "--yes"}, 49},
        {{"order", "buy", "AAPL", "1"}, 50},
        {{"order", "buy", "HALT", "4", "--limit", "5", "--yes"}, 52},
    };
    std::vector<std::future<ProcessResult>> pending;
    for (const auto& run : table)
        pending.push_back(std::async(std::launch::async, [&, run] { return run_ibkr(gateway, state.path(), run); }));
    auto no_echo = std::async(std::launch::async, [&] {
        return run_ibkr(silent, state.path(), {{"order", "buy", "MSFT", "2", "--yes"}, 51});
    });
    auto fill = std::async(std::launch::async, [&] {
        return run_ibkr(filling, state.path(), {{"order", "buy", "AAPL", "5", "--yes"}, 53});
    });
    auto drop = std::async(std::launch::async, [&] {
        return run_ibkr(dropping, state.path(), {{"order", "buy", "MSFT", "6", "--yes"}, 54});
    });
    EXPECT_TRUE(dropping.wait_for("place_order"));
    dropping.control(R"({"drop": true})");
    std::vector<ProcessResult> runs;
    for (auto& p : pending) runs.push_back(p.get());
    const ProcessResult unanswered = no_echo.get();
    const ProcessResult filled = fill.get();
    const ProcessResult dropped = drop.get();

    // LIMIT buy typed in small letters: the symbol goes out in capitals, the order id from the
    // gateway's stream.
    EXPECT_EQ(runs[0].status, 0) << runs[0].err;
    EXPECT_THAT(runs[0].out, testing::MatchesRegex("Order [0-9]+ WORKING: BUY 10 AAPL LIMIT 187.23 DAY\n"));
    // MARKET sell as JSON.
    EXPECT_EQ(runs[1].status, 0) << runs[1].err;
    const json sold = json::parse(runs[1].out);
    EXPECT_EQ(sold.at("outcome"), "accepted");
    EXPECT_EQ(sold.at("type"), "MARKET");
    EXPECT_EQ(sold.at("side"), "SELL");
    EXPECT_EQ(sold.at("account"), "DU111");
    // Cancel accepted, and refused by the gateway (10147).
    EXPECT_EQ(runs[2].status, 0) << runs[2].err;
    EXPECT_EQ(runs[2].out, "Order 11 CANCELLED: BUY 100 AAPL LIMIT 10.5 GTC\n");
    EXPECT_EQ(runs[3].status, 1) << runs[3].err;
    EXPECT_THAT(runs[3].out, testing::MatchesRegex("Cancel of order 999 refused: TWS error 10147: .+\n"));
    // Half of a short position: a BUY of 3.
    EXPECT_EQ(runs[4].status, 0) << runs[4].err;
    EXPECT_THAT(runs[4].out, testing::MatchesRegex("Order [0-9]+ WORKING: BUY 3 TSLA MARKET DAY\n"));
    // No position; stop order refused before anything; dry run; zero quantity; no terminal.
    EXPECT_EQ(runs[5].status, 1);
    EXPECT_THAT(runs[5].err, HasSubstr("No open position in NOPE"));
    EXPECT_EQ(runs[6].status, 1);
    EXPECT_THAT(runs[6].err, HasSubstr("Unsupported order type: STOP_MARKET"));
    EXPECT_THAT(runs[6].err, Not(HasSubstr("Connecting")));
    EXPECT_EQ(runs[7].status, 0) << runs[7].err;
    EXPECT_THAT(runs[7].out, HasSubstr("placeOrder BUY 3 AAPL (STK SMART USD) LMT 187.20 DAY account DU111"));
    EXPECT_EQ(runs[8].status, 2);
    EXPECT_THAT(runs[8].err, HasSubstr("invalid quantity '0'"));
    EXPECT_EQ(runs[9].status, 2);
    EXPECT_THAT(runs[9].err, HasSubstr("--yes"));
    // Rejected by the gateway (error 201 naming the order).
    EXPECT_EQ(runs[10].status, 1) << runs[10].err;
    EXPECT_THAT(runs[10].out, testing::MatchesRegex("Order [0-9]+ REJECTED: BUY 4 HALT LIMIT 5.00 DAY\n"));
    EXPECT_THAT(runs[10].err, HasSubstr("Rejected: TWS error 201: "));
    EXPECT_THAT(runs[10].err, HasSubstr("Trading in HALT is halted"));
    // Sent, never echoed: the gateway's order id is named.
    EXPECT_EQ(unanswered.status, 1) << unanswered.err;
    EXPECT_THAT(unanswered.err, testing::ContainsRegex("sent \\(order [0-9]+\\), but no confirmation arrived within 10 s — "
                                                       "check `quorvane-cli orders` before sending again"));
    // Filled on cue: the fill and its price; the journal's outcome line carries them.
    EXPECT_EQ(filled.status, 0) << filled.err;
    EXPECT_THAT(filled.out, testing::MatchesRegex("Order [0-9]+ FILLED: BUY 5 AAPL MARKET DAY, 5 @ 189.14\n"));
    // The connection dropped during the wait: told at once, not after the whole wait.
    EXPECT_EQ(dropped.status, 1) << dropped.err;
    EXPECT_THAT(dropped.err, HasSubstr("sent, but the outcome is unknown (the connection to the broker ended before a "
                                       "confirmation arrived)"));
    EXPECT_THAT(dropped.err, Not(HasSubstr("within 10 s")));

    // Exactly the four orders and two cancels reached the gateway, once each.
    std::vector<std::string> placed;
    for (const auto& record : gateway.records_of("place_order"))
        placed.push_back(record.at("order").at("action").get<std::string>() + " " +
                         record.at("contract").at("symbol").get<std::string>() + " " +
                         record.at("order").at("orderType").get<std::string>());
    std::sort(placed.begin(), placed.end());
    EXPECT_EQ(placed, (std::vector<std::string>{"BUY AAPL LMT", "BUY HALT LMT", "BUY TSLA MKT", "SELL AAPL MKT"}));
    std::vector<int> cancelled;
    for (const auto& record : gateway.records_of("cancel_order")) cancelled.push_back(record.at("orderId"));
    std::sort(cancelled.begin(), cancelled.end());
    EXPECT_EQ(cancelled, (std::vector<int>{11, 999}));
    EXPECT_EQ(silent.records_of("place_order").size(), 1u);

    const auto all_lines = journal_lines(state.path());
    EXPECT_EQ(all_lines.size(), 18u);
    // The fill's and the dropped order's lines apart (they share their keys with others).
    std::vector<json> lines;
    for (const auto& line : all_lines) {
        const json& request = line.at("request");
        const bool buy5 = request.value("symbol", "") == "AAPL" && request.value("side", "") == "BUY" &&
                          request.value("quantity", 0.0) == 5;
        const bool buy6 = request.value("symbol", "") == "MSFT" && request.value("quantity", 0.0) == 6;
        if (buy5 && line.at("kind") == "outcome") {
            EXPECT_EQ(line.at("status"), "FILLED");
            EXPECT_EQ(line.at("filledQuantity"), 5);
            EXPECT_EQ(line.at("averagePrice"), 189.14);
        }
        if (buy6 && line.at("kind") == "outcome") {
            EXPECT_EQ(line.at("outcome"), "unknown");
            EXPECT_FALSE(line.contains("filledQuantity"));
        }
        if (!buy5 && !buy6) lines.push_back(line);
    }
    EXPECT_EQ(lines.size(), 14u);
    const std::map<std::string, std::string> expected{
        {"place BUY AAPL", "accepted/WORKING"}, {"place SELL AAPL", "accepted/WORKING"},
        {"cancel AAPL11", "accepted/CANCELLED"}, {"cancel 999", "rejected/REJECTED"},
        {"close BUY TSLA", "accepted/WORKING"},  {"place BUY MSFT", "unknown/"},
        {"place BUY HALT", "rejected/REJECTED"},
    };
    EXPECT_EQ(outcomes_by_request(lines), expected);
    const std::string journal = file_text(state.path() / "quorvane" / "orders.jsonl");
    EXPECT_THAT(journal, HasSubstr("\"broker\":\"ibkr\",\"account\":\"DU111\""));
}

// ---------------------------------------------------------------------------------------------
// The confirmation at a terminal

// `order` at a terminal with standard error sent to a file, on a Live account of each broker: the
// confirmation and its question still appear on the terminal, the Live warning in bold red as
// colour (not as the text "\x1b[1;31m"), and the file gets the diagnostics but not the question.
// The trader answers "n": nothing is sent.
TEST(OrderConfirmation, LiveWarningInColourOnTheTerminalWhateverStandardErrorLeadsTo) {
    Trader trader;
    TempDir state;
    json dxtrade_scenario = json::parse(file_text(fixture_path("dxtrade/order_entry.json")));
    // The fixture's account, made a live one.
    std::function<void(json&)> make_live = [&](json& node) {
        if (node.is_object()) {
            if (node.contains("paperMoney")) node["paperMoney"] = false;
            for (auto& [key, value] : node.items()) make_live(value);
        } else if (node.is_array()) {
            for (auto& value : node) make_live(value);
        }
    };
    make_live(dxtrade_scenario);
    DxTradeSim dxtrade(dxtrade_scenario);
    json ibkr_scenario = kIbkrScenario;
    ibkr_scenario["managed_accounts"] = json::array({"U222"});
    tws_test::SimGateway gateway(ibkr_scenario);
    const std::string ibkr_config =
        state.write("ibkr.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
                                 "gateway_address = \"" + gateway.address() + "\"\n\n[account]\nallow_live = true\n")
            .string();

    struct Run {
        std::string config;
        std::string account;
        std::filesystem::path err;
    };
    const Run runs[] = {{trader.config(dxtrade.base_url(), "D1001", true), "D1001", state.path() / "dxtrade.err"},
                        {ibkr_config, "U222", state.path() / "ibkr.err"}};
    std::vector<std::unique_ptr<PtyProcess>> terminals;
    for (const auto& run : runs) {
        auto env = trader.keyring().environment();
        env["XDG_STATE_HOME"] = state.path().string();
        env["TERM"] = "xterm";
        env["NO_COLOR"] = "\x01unset";
        env["QUORVANE_DEBUG"] = "\x01unset";
        terminals.push_back(std::make_unique<PtyProcess>(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>'" + run.err.string() + "'",
                                     QUORVANE_CLI_PATH, "-c", run.config, "order", "buy", "AAPL", "1", "--limit", "10"},
            env));
    }
    for (size_t i = 0; i < std::size(runs); ++i) {
        PtyProcess& terminal = *terminals[i];
        ASSERT_TRUE(terminal.wait_for("Send? [y/N] ")) << terminal.output();
        terminal.type("n\n");
        EXPECT_EQ(terminal.wait_exit(), 1) << terminal.output();
        const std::string& shown = terminal.output();
        EXPECT_THAT(shown, HasSubstr("\x1b[1;31mLIVE ACCOUNT: this request acts with real money\x1b[0m\r\n")) << shown;
        EXPECT_THAT(shown, HasSubstr("  Account:       " + runs[i].account + " (\x1b[1;31mLIVE\x1b[0m)\r\n")) << shown;
        EXPECT_THAT(shown, HasSubstr("\r\nSend? [y/N] ")) << shown;
        EXPECT_THAT(shown, HasSubstr("Limit price:   10.00")) << shown;
        EXPECT_THAT(shown, Not(HasSubstr("\\x1b"))) << shown;
        const std::string err = file_text(runs[i].err);
        EXPECT_THAT(err, HasSubstr("Connecting to ")) << err;
        EXPECT_THAT(err, HasSubstr("Not sent.")) << err;
        EXPECT_THAT(err, Not(HasSubstr("Send?"))) << err;
        EXPECT_THAT(err, Not(HasSubstr("LIVE ACCOUNT"))) << err;
    }
    EXPECT_TRUE(dxtrade.requests_to("/api/orders/single").empty());
    EXPECT_TRUE(gateway.records_of("place_order").empty());
    EXPECT_FALSE(std::filesystem::exists(state.path() / "quorvane" / "orders.jsonl"));
}

// A close with part of the short already working to close, typed prices off the tick, quantities
// in plain digits and beyond the maximum. The daily loss limit reads the gateway's day P&L (its P&L
// subscription), not the account summary's open P&L of every day.
TEST(OrderIbkr, WorkingClosesTicksAndQuantities) {
    TempDir state;
    json scenario = kIbkrScenario;
    scenario["account_summary"].push_back({{"account", "DU111"}, {"tag", "UnrealizedPnL"}, {"value", "5000"}, {"currency", "USD"}});
    scenario["pnl"] = json::array({{{"dailyPnL", -1500.0}, {"unrealizedPnL", 5000.0}, {"realizedPnL", -20.0}}});
    scenario["open_orders"].push_back(json::parse(R"json(
      {"orderId": 12, "contract": {"conId": 76792991, "symbol": "TSLA", "secType": "STK", "exchange": "SMART", "currency": "USD"},
       "order": {"action": "BUY", "totalQuantity": 4, "orderType": "LMT", "lmtPrice": 12.0, "tif": "DAY", "account": "DU111"},
       "orderState": {"status": "Submitted"},
       "status": {"status": "Submitted", "filled": 0, "remaining": 4, "avgFillPrice": 0}})json"));
    tws_test::SimGateway gateway(scenario);
    const std::vector<IbkrRun> table = {
        {{"order", "close", "TSLA", "--dry-run"}, 61},
        {{"order", "close", "TSLA", "--qty", "4", "--yes"}, 62},
        {{"order", "close", "TSLA", "--yes"}, 63},
        {{"order", "buy", "AAPL", "10", "--limit", "187.234", "--yes"}, 64},
        {{"order", "buy", "aapl", "1000000000", "--limit", "187.2", "--tif", "Ioc", "--dry-run"}, 65},
        {{"order", "buy", "AAPL", "1000000001", "--yes"}, 66},
        {{"order", "buy", "AAPL", "2.5", "--yes"}, 67},
        {{"order", "buy", "A\xc2\x9b" "B", "1", "--yes"}, 68},
        {{"order", "buy", "A\xff", "1", "--yes"}, 69},
        {{"order", "sell", "MSFT", "1000000000", "--yes"}, 70},
        {{"order", "buy", "AAPL", "1", "--limit", "187.2", "--yes"}, 71, "\n[risk]\ndaily_loss_limit = 1000\n"},
        {{"order", "risk"}, 72, "\n[risk]\ndaily_loss_limit = 1000\n"},
    };
    // The close that sends (run 2) goes last: its order would be working to close for the others.
    std::vector<std::future<ProcessResult>> pending;
    for (std::size_t i = 0; i < table.size(); ++i)
        if (i != 2)
            pending.push_back(
                std::async(std::launch::async, [&, run = table[i]] { return run_ibkr(gateway, state.path(), run); }));
    std::vector<ProcessResult> runs;
    for (auto& p : pending) runs.push_back(p.get());
    runs.insert(runs.begin() + 2, run_ibkr(gateway, state.path(), table[2]));

    // 7 short, 4 of it already working to close: 3 is what is left, and the trader is told so.
    EXPECT_EQ(runs[0].status, 0) << runs[0].err;
    EXPECT_THAT(runs[0].out, HasSubstr("7 short, 4 already working to close: BUY 3\nBUY 3 TSLA MARKET DAY\n"));
    EXPECT_THAT(runs[0].out, HasSubstr("placeOrder BUY 3 TSLA (STK SMART USD) MKT DAY account DU111"));
    EXPECT_EQ(runs[1].status, 1) << runs[1].err;
    EXPECT_THAT(runs[1].err, HasSubstr("Error: 7 short, 4 already working to close: cannot close 4, at most 3\n"));
    EXPECT_EQ(runs[2].status, 0) << runs[2].err;
    EXPECT_THAT(runs[2].out, testing::MatchesRegex("Order [0-9]+ WORKING: BUY 3 TSLA MARKET DAY\n"));
    // Off the tick: refused after connecting (the tick is the instrument's), nothing sent.
    EXPECT_EQ(runs[3].status, 2) << runs[3].err;
    EXPECT_THAT(runs[3].err,
                HasSubstr("Error: limit price 187.234 is not a multiple of the tick 0.01: use 187.23 or 187.24\n"));
    // The maximum in plain digits, the symbol in capitals, the time in force in any case.
    EXPECT_EQ(runs[4].status, 0) << runs[4].err;
    EXPECT_THAT(runs[4].out, HasSubstr("BUY 1000000000 AAPL LIMIT 187.20 IOC\n"));
    EXPECT_THAT(runs[4].out, HasSubstr("placeOrder BUY 1000000000 AAPL (STK SMART USD) LMT 187.20 IOC account DU111"));
    // Usage errors before connecting.
    const struct {
        std::size_t run;
        const char* error;
    } refused[] = {
        {5, "Error: invalid quantity '1000000001': more than the maximum of 1000000000 shares in one order\n"},
        {6, "Error: invalid quantity '2.5': fractional shares are not supported: use a whole number\n"},
        {7, "Error: the symbol holds a control character\n"},
        {8, "Error: the symbol is not valid UTF-8\n"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(runs[r.run].status, 2) << runs[r.run].err;
        EXPECT_THAT(runs[r.run].err, HasSubstr(r.error));
        EXPECT_THAT(runs[r.run].err, Not(HasSubstr("Connecting")));
    }

    EXPECT_EQ(runs[10].status, 1) << runs[10].err;
    EXPECT_THAT(runs[10].err, HasSubstr("Error: refused by risk limit daily_loss_limit: day P&L -1,500.00 < -1,000.00 "
                                        "(close/cancel only)\n"));
    EXPECT_EQ(runs[11].status, 0) << runs[11].err;
    EXPECT_THAT(runs[11].out, testing::ContainsRegex("daily_loss_limit +1,000.00 +day P&L -1,500.00"));
    EXPECT_EQ(runs[9].status, 0) << runs[9].err;
    EXPECT_THAT(runs[9].out, testing::MatchesRegex("Order [0-9]+ WORKING: SELL 1000000000 MSFT MARKET DAY\n"));

    // Only the rest of the close and the large sell reached the gateway, their quantities in plain
    // digits on the wire and in the journal.
    std::map<std::string, std::string> placed;
    for (const auto& record : gateway.records_of("place_order"))
        placed[record.at("order").at("action").get<std::string>() + " " +
               record.at("contract").at("symbol").get<std::string>()] = record.at("order").at("totalQuantity");
    EXPECT_EQ(placed, (std::map<std::string, std::string>{{"BUY TSLA", "3"}, {"SELL MSFT", "1000000000"}}));
    EXPECT_EQ(journal_lines(state.path()).size(), 4u);
    const std::string journal = file_text(state.path() / "quorvane" / "orders.jsonl");
    EXPECT_THAT(journal, HasSubstr("\"quantity\":3,"));
    EXPECT_THAT(journal, HasSubstr("\"quantity\":1000000000,"));
}

}  // namespace
}  // namespace quorvane::test
