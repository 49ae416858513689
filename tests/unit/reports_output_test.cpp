// The account reports as JSON and CSV (report_output.cpp), the CSV writer they share with
// order-history (csv.cpp), and the -o/--output option of the four report commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "cli.hpp"
#include "commands.hpp"
#include "csv.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qc = quorvane::core;
using namespace quorvane::cli;
using nlohmann::ordered_json;

namespace {

// Pins down the text of the status, positions, orders and accounts reports in JSON and CSV, and
// how the command line chooses between formats. Two builders make the account states, one full of
// awkward values and one sparse, and a default AppState stands for no data; the render functions
// are called on these directly. The expected strings depend on the exact values in the builders,
// so a change there must be carried into several tests. The CSV writer is then tested alone on
// hand-made rows. The option tests at the end use the parser in process and then the built program
// as a child process.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A DXtrade-like snapshot: every kind of value the reports carry.
qc::AppState dxtrade_state() {
    qc::AppState state;
    qc::Account current{"D1001", "R-1001", true, "CASH", std::vector<std::string>{"STOCK", "OPTION"}, "USD"};
    state.current_account = current;
    // D7 and D8 keep apart values that are easily confused: D7 has a paper flag of false and no
    // asset types, D8 has no paper flag and an empty list of asset types.
    state.accounts = {current, qc::Account{"D7", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt},
                      qc::Account{"D8", "C,8", std::nullopt, std::nullopt, std::vector<std::string>{}, std::nullopt}};
    qc::AccountMetrics metrics;
    metrics.equity = 1234.5;
    metrics.openPl = -0.1 - 0.2;  // -0.30000000000000004: no rounding to the table's decimals
    // JSON has no NaN, so this comes out as null, and as an empty cell in CSV, just like a metric
    // that was not set.
    metrics.availableFunds = kNaN;
    // Zero is a value and must not look absent: 0.0 in JSON and 0 in CSV, where the unset
    // maintenanceMargin gives null and an empty cell.
    metrics.initialMargin = 0;
    state.metrics = metrics;

    qc::Position full;
    full.uid = "P1";
    full.accountId = "D1001";
    full.positionKey = qc::PositionKey{"501", "AAPL"};
    full.quantity = 200;
    full.cost = 37812.125;
    // This is 37812.125 / 200; its six decimals must come through without rounding.
    full.costBasis = 189.060625;
    full.time = 1714572202123;
    // Free-form JSON: it stays a nested object in the JSON report but becomes one cell of compact
    // text in CSV.
    full.takeProfit = qc::Json::parse(R"({"price": 210.5, "type": "LIMIT"})");
    full.symbol = "AAPL";
    qc::Position odd;  // a comma in the symbol, an infinite cost, NaN quantity, no position key
    odd.uid = "P2";
    odd.symbol = "BRK,B";
    odd.quantity = kNaN;
    odd.cost = -kInfinity;
    // Large enough for the two formats to differ: JSON prints 1e+21, CSV writes out all the
    // digits.
    odd.costBasis = 1e21;
    state.positions = {full, odd};

    qc::Order with_leg;
    with_leg.account = "D1001";
    with_leg.orderId = "1";
    with_leg.type = "LIMIT";
    with_leg.instrument = "MSFT";
    with_leg.status = "WORKING";
    with_leg.side = "BUY";
    with_leg.finalStatus = false;
    // The leg is filled by position: instrument, position effect, price, leg ratio, quantity,
    // filled quantity, remaining quantity, average price. The order's own quantity and price stay
    // unset, so they must print as absent and not be taken from the leg.
    with_leg.legs = std::vector<qc::OrderLeg>{qc::OrderLeg{"MSFT", "OPEN", 402.15, 1, 100, 0, 100, std::nullopt}};
    with_leg.version = 3;
    qc::Order without_legs;
    without_legs.orderId = "2";
    // The quotes force the CSV cell to be quoted, with each inner quote doubled.
    without_legs.instrument = "say \"hi\"";
    without_legs.quantity = 50;
    without_legs.limitPrice = 12.5;
    state.orders = {with_leg, without_legs};
    return state;
}

// What the Interactive Brokers connector leaves: accounts with only id, code, currency and the paper
// flag, no metrics, orders without legs.
qc::AppState ibkr_state() {
    qc::AppState state;
    qc::Account paper{"DU111", "DU111", true, std::nullopt, std::nullopt, "USD"};
    state.current_account = paper;
    state.accounts = {paper, qc::Account{"U222", "U222", false, std::nullopt, std::nullopt, "USD"}};
    return state;
}

}  // namespace

TEST(ReportOutput, StatusJson) {
    // The comparison is on the whole text, so key order, the two-space indent and the final
    // newline all count. The type is derived from paperMoney, and the two counts are the sizes of
    // positions and orders.
    EXPECT_EQ(render_status_json(dxtrade_state()), R"({
  "accountId": "D1001",
  "accountCode": "R-1001",
  "type": "Paper",
  "currency": "USD",
  "metrics": {
    "availableFunds": null,
    "openPl": -0.30000000000000004,
    "equity": 1234.5,
    "initialMargin": 0.0,
    "maintenanceMargin": null,
    "netLiquidation": null,
    "cashWithoutLoan": null,
    "stockBuyingPower": null,
    "settledFunds": null,
    "dayClosedPl": null,
    "dayNetPl": null,
    "dayOpenPl": null
  },
  "positionCount": 2,
  "orderCount": 2
}
)");
    // Interactive Brokers without metrics; an account whose paper flag is absent is Live.
    auto ibkr = ibkr_state();
    ibkr.current_account->paperMoney.reset();
    // A missing code must print as null and not fall back to the id, which is still DU111.
    ibkr.current_account->accountCode.reset();
    EXPECT_EQ(render_status_json(ibkr), R"({
  "accountId": "DU111",
  "accountCode": null,
  "type": "Live",
  "currency": "USD",
  "metrics": null,
  "positionCount": 0,
  "orderCount": 0
}
)");
    // With no current account the type is null, not Live: Live needs an account that merely lacks
    // the flag.
    EXPECT_EQ(render_status_json(qc::AppState{}), R"({
  "accountId": null,
  "accountCode": null,
  "type": null,
  "currency": null,
  "metrics": null,
  "positionCount": 0,
  "orderCount": 0
}
)");
}

TEST(ReportOutput, StatusCsv) {
    // Nested keys become dotted column names. The twelve metrics columns are there even when the
    // state has no metrics, so the columns do not shift between accounts.
    const std::string header =
        "accountId,accountCode,type,currency,metrics.availableFunds,metrics.openPl,metrics.equity,"
        "metrics.initialMargin,metrics.maintenanceMargin,metrics.netLiquidation,metrics.cashWithoutLoan,"
        "metrics.stockBuyingPower,metrics.settledFunds,metrics.dayClosedPl,metrics.dayNetPl,metrics.dayOpenPl,"
        "positionCount,orderCount\n";
    EXPECT_EQ(render_status_csv(dxtrade_state()),
              header + "D1001,R-1001,Paper,USD,,-0.30000000000000004,1234.5,0,,,,,,,,,2,2\n");
    EXPECT_EQ(render_status_csv(ibkr_state()), header + "DU111,DU111,Paper,USD,,,,,,,,,,,,,0,0\n");
    // The row is written even without an account: four account cells and twelve metrics cells, all
    // empty, then the two counts as 0.
    EXPECT_EQ(render_status_csv(qc::AppState{}), header + ",,,,,,,,,,,,,,,,0,0\n");
}

TEST(ReportOutput, PositionsJson) {
    // An unset field, a NaN quantity and an infinite cost all become null, and no key is left out.
    // Floating-point values keep a decimal part (200.0), while the time prints as an integer.
    EXPECT_EQ(render_positions_json(dxtrade_state()), R"([
  {
    "uid": "P1",
    "accountId": "D1001",
    "positionKey": {
      "instrumentId": "501",
      "positionCode": "AAPL"
    },
    "quantity": 200.0,
    "cost": 37812.125,
    "costBasis": 189.060625,
    "openCost": null,
    "marginRate": null,
    "time": 1714572202123,
    "modifiedTime": null,
    "userLogin": null,
    "takeProfit": {
      "price": 210.5,
      "type": "LIMIT"
    },
    "stopLoss": null,
    "symbol": "AAPL"
  },
  {
    "uid": "P2",
    "accountId": null,
    "positionKey": null,
    "quantity": null,
    "cost": null,
    "costBasis": 1e+21,
    "openCost": null,
    "marginRate": null,
    "time": null,
    "modifiedTime": null,
    "userLogin": null,
    "takeProfit": null,
    "stopLoss": null,
    "symbol": "BRK,B"
  }
]
)");
    EXPECT_EQ(render_positions_json(qc::AppState{}), "[]\n");
}

TEST(ReportOutput, PositionsCsv) {
    // positionKey is spread over two columns, whereas takeProfit and stopLoss get one each,
    // because their contents have no fixed keys here.
    const std::string header =
        "uid,accountId,positionKey.instrumentId,positionKey.positionCode,quantity,cost,costBasis,openCost,marginRate,"
        "time,modifiedTime,userLogin,takeProfit,stopLoss,symbol\n";
    // P2 has no position key, so both of its columns are empty and the later cells keep their
    // places. The comma in BRK,B makes that cell quoted.
    EXPECT_EQ(render_positions_csv(dxtrade_state()),
              header +
                  "P1,D1001,501,AAPL,200,37812.125,189.060625,,,1714572202123,,,"
                  "\"{\"\"price\"\":210.5,\"\"type\"\":\"\"LIMIT\"\"}\",,AAPL\n"
                  "P2,,,,,,1000000000000000000000,,,,,,,,\"BRK,B\"\n");
    // Without positions the header still comes out, so a reader finds the column names even with
    // no rows.
    EXPECT_EQ(render_positions_csv(qc::AppState{}), header);
}

TEST(ReportOutput, OrdersHaveTheOrderHistoryJsonShape) {
    const auto state = dxtrade_state();
    // The history's shape with stopPrice appended as the last key.
    auto with_stop = ordered_json::parse(render_history_json(state.orders));
    // ordered_json keeps insertion order, so the new key lands last. A sorting JSON type would
    // place it elsewhere and the text comparison below would fail.
    for (auto& order : with_stop) order["stopPrice"] = nullptr;
    // dump(2) ends without a newline, while the report ends with one.
    EXPECT_EQ(render_orders_json(state), with_stop.dump(2) + "\n");
    // The comparison above only ties this report to the history's rendering; these checks tie it
    // to the values in the state.
    const auto parsed = ordered_json::parse(render_orders_json(state));
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0]["legs"][0]["price"], 402.15);
    EXPECT_EQ(parsed[1]["legs"], nullptr);
    EXPECT_EQ(parsed[1]["quantity"], 50.0);
    EXPECT_EQ(parsed[1]["limitPrice"], 12.5);
    EXPECT_EQ(render_orders_json(qc::AppState{}), "[]\n");
}

TEST(ReportOutput, OrdersCsv) {
    const std::string header =
        "account,orderId,orderCode,version,clientOrderId,actionCode,legCount,type,instrument,status,finalStatus,side,"
        "tif,legs,issueTime,transactionTime,orderChainId,quantity,limitPrice,averagePrice,filledQuantity,"
        "remainingQuantity,rejectReason,timeInForce,stopPrice\n";
    // The legs share one cell of compact JSON, where numbers keep the JSON form (100.0), while
    // plain cells drop the empty fraction (50). The second order has no legs, so its cell is
    // empty.
    EXPECT_EQ(render_orders_csv(dxtrade_state()),
              header +
                  "D1001,1,,3,,,,LIMIT,MSFT,WORKING,false,BUY,,"
                  "\"[{\"\"instrument\"\":\"\"MSFT\"\",\"\"positionEffect\"\":\"\"OPEN\"\",\"\"price\"\":402.15,"
                  "\"\"legRatio\"\":1.0,\"\"quantity\"\":100.0,\"\"filledQuantity\"\":0.0,"
                  "\"\"remainingQuantity\"\":100.0,\"\"averagePrice\"\":null}]\",,,,,,,,,,,\n"
                  ",2,,,,,,,\"say \"\"hi\"\"\",,,,,,,,,50,12.5,,,,,,\n");
    EXPECT_EQ(render_orders_csv(qc::AppState{}), header);
}

TEST(ReportOutput, AccountsMarkTheCurrentOne) {
    // The current key comes from comparing the list with the state's current account, so only
    // D1001 is marked. Absent asset types give null, an empty list gives [].
    EXPECT_EQ(render_accounts_json(dxtrade_state()), R"([
  {
    "id": "D1001",
    "accountCode": "R-1001",
    "paperMoney": true,
    "cashType": "CASH",
    "tradeAssetTypes": [
      "STOCK",
      "OPTION"
    ],
    "currency": "USD",
    "current": true
  },
  {
    "id": "D7",
    "accountCode": null,
    "paperMoney": false,
    "cashType": null,
    "tradeAssetTypes": null,
    "currency": null,
    "current": false
  },
  {
    "id": "D8",
    "accountCode": "C,8",
    "paperMoney": null,
    "cashType": null,
    "tradeAssetTypes": [],
    "currency": null,
    "current": false
  }
]
)");
    const std::string header = "id,accountCode,paperMoney,cashType,tradeAssetTypes,currency,current\n";
    // The difference between an absent and an empty list survives in CSV: D7 has an empty cell, D8
    // has []. Likewise an absent paper flag is empty, not false.
    EXPECT_EQ(render_accounts_csv(dxtrade_state()),
              header +
                  "D1001,R-1001,true,CASH,\"[\"\"STOCK\"\",\"\"OPTION\"\"]\",USD,true\n"
                  "D7,,false,,,,false\n"
                  "D8,\"C,8\",,,[],,false\n");
    EXPECT_EQ(render_accounts_csv(ibkr_state()), header +
                                                     "DU111,DU111,true,,,USD,true\n"
                                                     "U222,U222,false,,,USD,false\n");
    // Without a current account no account is current.
    auto detached = ibkr_state();
    // Only the current account is removed; the list stays, so both rows must still appear, each
    // with false.
    detached.current_account.reset();
    EXPECT_EQ(render_accounts_csv(detached), header +
                                                 "DU111,DU111,true,,,USD,false\n"
                                                 "U222,U222,false,,,USD,false\n");
}

TEST(ReportOutput, OutputWordChoosesTheRendering) {
    using Pair = std::string (*)(const qc::AppState&, std::string_view);
    using One = std::string (*)(const qc::AppState&);
    const struct {
        const char* report;
        Pair by_word;
        // Each render function without a suffix is named twice in a row of the table; the pointer
        // type of the member picks the overload, first the one taking the word, then the one
        // taking the state alone.
        One table, csv, json;
    } reports[] = {
        {"status", render_status, render_status, render_status_csv, render_status_json},
        {"positions", render_positions, render_positions, render_positions_csv, render_positions_json},
        {"orders", render_orders, render_orders, render_orders_csv, render_orders_json},
        {"accounts", render_accounts, render_accounts, render_accounts_csv, render_accounts_json},
    };
    // This checks only that a word leads to the right function, for full, sparse and empty states.
    // The CSV and JSON texts themselves are pinned by the tests above.
    for (const auto& state : {dxtrade_state(), ibkr_state(), qc::AppState{}}) {
        for (const auto& r : reports) {
            SCOPED_TRACE(r.report);
            EXPECT_EQ(r.by_word(state, "table"), r.table(state));
            EXPECT_EQ(r.by_word(state, "csv"), r.csv(state));
            EXPECT_EQ(r.by_word(state, "json"), r.json(state));
        }
    }
}

TEST(CsvDocument, ColumnsFollowTheKeysAndCellsTheValues) {
    // Only the keys matter here: an object is walked into and its path joined with dots, and a
    // null marks the end of a path, that is, a column.
    const auto columns = ordered_json::parse(R"({"text": null, "nested": {"a": null, "b": {"c": null}}, "n": null,
                                                 "list": null, "flag": null})");
    EXPECT_EQ(csv_document(columns, {}), "text,nested.a,nested.b.c,n,list,flag\n");
    // The first row has a line break, which needs quotes, and the largest unsigned 64-bit integer,
    // which would change if it passed through a double. The third puts a number at nested.b, where
    // the columns expect an object, and leaves keys out. The last is no object at all.
    const std::vector<ordered_json> rows = {
        ordered_json::parse(R"({"text": "a\r\nb", "nested": {"a": -7, "b": {"c": 0.1}}, "n": 18446744073709551615,
                               "list": [1, "x,y"], "flag": true})"),
        ordered_json::parse(R"({"text": "", "nested": null, "n": 1e-7, "list": {}, "flag": false})"),
        ordered_json::parse(R"({"nested": {"b": 5}, "n": 1.5e22})"),
        ordered_json(nullptr),
    };
    // The empty string gives a bare empty cell, the same as null. Numbers never use an exponent:
    // 1e-7 becomes 0.0000001. The misplaced 5 is dropped and nested.b.c stays empty, and the null
    // row still has five commas for its six columns.
    EXPECT_EQ(csv_document(columns, rows), "text,nested.a,nested.b.c,n,list,flag\n"
                                           "\"a\r\nb\",-7,0.1,18446744073709551615,\"[1,\"\"x,y\"\"]\",true\n"
                                           ",,,0.0000001,{},false\n"
                                           ",,,15000000000000000000000,,\n"
                                           ",,,,,\n");
}

TEST(ReportOutputOption, ParsesTableCsvAndJsonAndDefaultsToTable) {
    auto parse = [](std::vector<const char*> words) {
        // The parser takes its arguments as main does, with the program name first.
        words.insert(words.begin(), "quorvane-cli");
        return parse_command_line(static_cast<int>(words.size()), words.data());
    };
    auto output_of = [](const Command& command) {
        return std::visit(
            [](const auto& c) -> std::string {
                if constexpr (requires { std::string(c.output); }) return c.output;
                else return "<none>";
            },
            command);
    };
    for (const char* report : {"status", "positions", "orders", "accounts"}) {
        SCOPED_TRACE(report);
        for (const auto& [words, expected] : std::vector<std::pair<std::vector<const char*>, std::string>>{
                 {{report}, "table"},
                 {{report, "-o", "table"}, "table"},
                 {{report, "-o", "csv"}, "csv"},
                 {{report, "--output", "json"}, "json"},
                 {{report, "--output=json"}, "json"},
             }) {
            auto parsed = parse(words);
            // This has to stop the test on failure, since std::get on the next line throws if the
            // result is not a Cli.
            ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
            EXPECT_EQ(output_of(std::get<Cli>(parsed).command), expected);
        }
        // The variant index tells which command was parsed, so the option must not change it.
        EXPECT_EQ(std::get<Cli>(parse({report, "-o", "csv"})).command.index(),
                  std::get<Cli>(parse({report})).command.index());
    }
}

// An unknown word, a capitalised one included, is a usage error before any configuration is read;
// help names the option and its words.
TEST(ReportOutputOption, UnknownFormatIsAUsageError) {
    quorvane::test::TempDir home;
    // HOME points at a fresh temporary directory, so nothing kept under the real home directory of
    // the person running the tests can affect the child process.
    const std::map<std::string, std::string> env = {{"HOME", home.path().string()}};
    for (const char* report : {"status", "positions", "orders", "accounts"}) {
        // CSV and Json show that case matters. The empty word is passed as a real argument and
        // must be refused, not treated as the default; its message then has two spaces before "not
        // in".
        for (const char* word : {"xml", "CSV", "Json", ""}) {
            SCOPED_TRACE(std::string(report) + " -o '" + word + "'");
            auto run = quorvane::test::run_process({QUORVANE_CLI_PATH, report, "-o", word}, env);
            EXPECT_EQ(run.status, 2);
            // Errors go to standard error alone, so a script reading the report from standard
            // output gets nothing.
            EXPECT_EQ(run.out, "");
            EXPECT_THAT(run.err, testing::StartsWith(std::string("--output: ") + word + " not in {table,csv,json}\n"));
        }
        auto help = quorvane::test::run_process({QUORVANE_CLI_PATH, report, "--help"}, env);
        EXPECT_EQ(help.status, 0);
        // The bracketed word is the default shown by the help, which must agree with the one the
        // parser test expects.
        EXPECT_THAT(help.out, testing::HasSubstr("-o,--output OUTPUT [table]"));
        EXPECT_THAT(help.out, testing::HasSubstr("Output format: table (default), csv, json"));
    }
}
