// The account reports' -o json and -o csv from the built quorvane-cli against the simulated DXtrade
// platform and the simulated TWS gateway, read back by independent readers: Python's json module
// (NaN and Infinity refused) and its csv module (strict quoting).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/dxtrade_e2e_support.hpp"
#include "unit/tws_sim.hpp"

namespace quorvane::test {
namespace {

using testing::ElementsAre;

// Python parses the document and writes it back compactly, keys in the document's order, one line
// per element when the document is an array. A parse failure ends the script with status 1.
constexpr const char* kReadJson = R"py(
import json, sys
def refuse(name):
    raise ValueError("not JSON: " + name)
document = json.loads(sys.stdin.buffer.read().decode("utf-8"), parse_constant=refuse)
items = document if isinstance(document, list) else [document]
for item in items:
    print(json.dumps(item, separators=(",", ":"), ensure_ascii=False))
)py";

// Python reads the CSV with the RFC 4180 rules (strict: a stray quote fails) and writes each row
// as a JSON array of its fields.
constexpr const char* kReadCsv = R"py(
import csv, io, json, sys
text = sys.stdin.buffer.read().decode("utf-8")
for row in csv.reader(io.StringIO(text, newline=""), strict=True):
    print(json.dumps(row, ensure_ascii=False))
)py";

// Feeds a report's raw output to a Python script on stdin and returns what the script prints, one
// string per line. The checks are EXPECT rather than ASSERT, because ASSERT's bare return does not
// compile in a function that returns a value. A failed run therefore still returns its lines, and
// the caller's comparison then fails as well.
std::vector<std::string> read_with_python(const char* script, const ProcessResult& run) {
    EXPECT_EQ(run.status, 0) << run.err;
    // An empty output fails here too, since an empty string does not end with a newline. The CLI
    // therefore has to print something and finish its last line.
    EXPECT_TRUE(run.out.ends_with("\n")) << run.out;
    const auto read = run_process({"/usr/bin/python3", "-c", script}, {}, run.out);
    // A report that Python cannot parse shows up here as a non-zero status. The message carries
    // Python's own error followed by the whole report, so the failing text can be read from the
    // test log.
    EXPECT_EQ(read.status, 0) << read.err << "\n" << run.out;
    std::vector<std::string> lines;
    std::istringstream in(read.out);
    // Splitting on newlines is sound because json.dumps escapes a line break inside a string as
    // \n, so even a CSV field spanning two lines stays on one output line. The final newline adds
    // no empty entry.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// An object gives one string and an array one per element, so an empty array gives none. Key order
// and number form survive the trip: 200.0 comes back as 200.0 and 200 as 200, so the expected
// strings also pin whether a figure is written with a decimal point.
std::vector<std::string> json_items(const ProcessResult& run) { return read_with_python(kReadJson, run); }
// The header comes back as the first row. Each field is a string, whatever it held, so a number
// shows as "200" and a missing value as "". The script keeps json.dumps' default separators here,
// hence the space after each comma in the expected rows, unlike the compact JSON items.
std::vector<std::string> csv_rows(const ProcessResult& run) { return read_with_python(kReadCsv, run); }

// The order matters: both tests run the four reports as JSON first and then as CSV, and pick
// results by index. Index 0 to 3 is JSON and 4 to 7 is CSV, so orders as CSV is 4 + 2 = 6.
// Inserting or moving a report shifts the indexes used in the checks below.
const std::vector<std::string> kReports = {"status", "positions", "orders", "accounts"};

// The nested metrics object is flattened into dotted column names, in the same order as the JSON
// keys. The header is the same for both brokers, so it does not depend on which metrics have a
// value. The text is spaced the way csv_rows returns a row.
const std::string kStatusHeader =
    R"(["accountId", "accountCode", "type", "currency", "metrics.availableFunds", "metrics.openPl", )"
    R"("metrics.equity", "metrics.initialMargin", "metrics.maintenanceMargin", "metrics.netLiquidation", )"
    R"("metrics.cashWithoutLoan", "metrics.stockBuyingPower", "metrics.settledFunds", "metrics.dayClosedPl", )"
    R"("metrics.dayNetPl", "metrics.dayOpenPl", "positionCount", "orderCount"])";
// The position key always takes two columns, even for a position whose key is null in JSON, so the
// rows keep the same width.
const std::string kPositionsHeader =
    R"(["uid", "accountId", "positionKey.instrumentId", "positionKey.positionCode", "quantity", "cost", )"
    R"("costBasis", "openCost", "marginRate", "time", "modifiedTime", "userLogin", "takeProfit", "stopLoss", )"
    R"("symbol"])";
// Unlike the position key, legs is an array of varying length and stays a single column that holds
// JSON text. The columns tif and timeInForce are separate and can differ: the DXtrade rows leave
// both empty, the Interactive Brokers rows fill both.
const std::string kOrdersHeader =
    R"(["account", "orderId", "orderCode", "version", "clientOrderId", "actionCode", "legCount", "type", )"
    R"("instrument", "status", "finalStatus", "side", "tif", "legs", "issueTime", "transactionTime", )"
    R"("orderChainId", "quantity", "limitPrice", "averagePrice", "filledQuantity", "remainingQuantity", )"
    R"("rejectReason", "timeInForce", "stopPrice"])";
// The asset types are an array, so they share one column as JSON text, like the legs of an order.
const std::string kAccountsHeader =
    R"(["id", "accountCode", "paperMoney", "cashType", "tradeAssetTypes", "currency", "current"])";

// The snapshot of tests/fixtures/dxtrade/reports.json (the one the table tests print) in both
// formats: eight runs at once, each against a simulator of its own.
TEST(ReportFormats, DxTradeSnapshotAsJsonAndCsv) {
    Trader trader;
    // The simulators are held by pointer so that growing the vector does not move one whose
    // address is already in a config. They are declared outside the loop because they have to be
    // alive until run_all has finished.
    std::vector<std::unique_ptr<DxTradeSim>> sims;
    std::vector<Trader::Run> runs;
    // Format is the outer loop and report the inner one, which gives the index layout that the
    // checks rely on.
    for (const char* format : {"json", "csv"}) {
        for (const auto& report : kReports) {
            sims.push_back(std::make_unique<DxTradeSim>(fixture_path("dxtrade/reports.json")));
            runs.push_back({trader.config(sims.back()->base_url(), "D1001"), {report, "-o", format}});
        }
    }
    // The results are read by position, in the order in which the runs were added, even though the
    // runs overlap in time.
    const auto results = trader.run_all(runs);

    // A zero and a missing figure stay distinct: the initial margin is 0.0 while the metrics
    // without a value are null. The counts agree with the next two reports, four positions and
    // three orders, so the position without any quantity is counted too.
    EXPECT_THAT(json_items(results[0]),
                ElementsAre(R"({"accountId":"D1001","accountCode":"R-1001","type":"Paper","currency":"USD",)"
                            R"("metrics":{"availableFunds":87654.32,"openPl":-1234.5,"equity":1234.5,)"
                            R"("initialMargin":0.0,"maintenanceMargin":null,"netLiquidation":null,)"
                            R"("cashWithoutLoan":null,"stockBuyingPower":null,"settledFunds":null,)"
                            R"("dayClosedPl":null,"dayNetPl":null,"dayOpenPl":null},"positionCount":4,"orderCount":3})"));
    // Cost and cost basis are reported independently. P4 has quantity 1.5 and basis 8, which would
    // multiply to 12, yet its cost is 10; P2 has a cost but a null basis. P2 also shows that a
    // half-filled key remains an object with a null part, and that its position code is not
    // borrowed as the symbol. P3 is listed although it has no figures at all.
    EXPECT_THAT(json_items(results[1]),
                ElementsAre(R"({"uid":"P1","accountId":"D1001","positionKey":null,"quantity":200.0,"cost":37812.0,)"
                            R"("costBasis":189.06,"openCost":null,"marginRate":null,"time":null,"modifiedTime":null,)"
                            R"("userLogin":null,"takeProfit":null,"stopLoss":null,"symbol":"AAPL"})",
                            R"({"uid":"P2","accountId":"D1001","positionKey":{"instrumentId":null,"positionCode":"ABC"},)"
                            R"("quantity":-100.0,"cost":-12487.5,"costBasis":null,"openCost":null,"marginRate":null,)"
                            R"("time":null,"modifiedTime":null,"userLogin":null,"takeProfit":null,"stopLoss":null,)"
                            R"("symbol":null})",
                            R"({"uid":"P3","accountId":"D1001","positionKey":null,"quantity":null,"cost":null,)"
                            R"("costBasis":null,"openCost":null,"marginRate":null,"time":null,"modifiedTime":null,)"
                            R"("userLogin":null,"takeProfit":null,"stopLoss":null,"symbol":null})",
                            R"({"uid":"P4","accountId":"D1001","positionKey":null,"quantity":1.5,"cost":10.0,)"
                            R"("costBasis":8.0,"openCost":null,"marginRate":null,"time":null,"modifiedTime":null,)"
                            R"("userLogin":null,"takeProfit":null,"stopLoss":null,"symbol":"TWELVECHARSX"})"));
    // The order-history form: every key, legs as they came, no figures moved from the legs.
    EXPECT_THAT(json_items(results[2]),
                ElementsAre(R"({"account":"D1001","orderId":"1","orderCode":null,"version":null,"clientOrderId":null,)"
                            R"("actionCode":null,"legCount":null,"type":"LIMIT","instrument":"MSFT","status":"WORKING",)"
                            R"("finalStatus":null,"side":"BUY","tif":null,"legs":[{"instrument":"MSFT",)"
                            R"("positionEffect":null,"price":402.15,"legRatio":null,"quantity":100.0,)"
                            R"("filledQuantity":null,"remainingQuantity":null,"averagePrice":null}],"issueTime":null,)"
                            R"("transactionTime":null,"orderChainId":null,"quantity":null,"limitPrice":null,)"
                            R"("averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"rejectReason":null,)"
                            R"("timeInForce":null,"stopPrice":null})",
                            R"({"account":"D1001","orderId":"2","orderCode":null,"version":null,"clientOrderId":null,)"
                            R"("actionCode":null,"legCount":null,"type":"LIMIT","instrument":"NOLEGS","status":"WORKING",)"
                            R"("finalStatus":null,"side":"SELL","tif":null,"legs":null,"issueTime":null,)"
                            R"("transactionTime":null,"orderChainId":null,"quantity":50.0,"limitPrice":12.5,)"
                            R"("averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"rejectReason":null,)"
                            R"("timeInForce":null,"stopPrice":null})",
                            R"({"account":"D1001","orderId":"3","orderCode":null,"version":null,"clientOrderId":null,)"
                            R"("actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,)"
                            R"("finalStatus":null,"side":null,"tif":null,"legs":[{"instrument":null,)"
                            R"("positionEffect":null,"price":null,"legRatio":null,"quantity":7.0,"filledQuantity":null,)"
                            R"("remainingQuantity":null,"averagePrice":null}],"issueTime":null,"transactionTime":null,)"
                            R"("orderChainId":null,"quantity":null,"limitPrice":null,"averagePrice":null,)"
                            R"("filledQuantity":null,"remainingQuantity":null,"rejectReason":null,"timeInForce":null,"stopPrice":null})"));
    // The paper flag has three states, and an unknown one stays null instead of turning into
    // false, as D8 shows. Only the account named in the config, D1001, is marked current.
    EXPECT_THAT(json_items(results[3]),
                ElementsAre(R"({"id":"D1001","accountCode":"R-1001","paperMoney":true,"cashType":null,)"
                            R"("tradeAssetTypes":["STOCK","OPTION"],"currency":null,"current":true})",
                            R"({"id":"D7","accountCode":null,"paperMoney":false,"cashType":null,)"
                            R"("tradeAssetTypes":null,"currency":null,"current":false})",
                            R"({"id":"D8","accountCode":"C-8","paperMoney":null,"cashType":null,)"
                            R"("tradeAssetTypes":["STOCK"],"currency":null,"current":false})"));

    // CSV writes numbers in their shortest form, so the 0.0 of the JSON report is "0" here, while
    // a null metric is an empty field. The difference between zero and missing is thus kept in
    // this format as well.
    EXPECT_THAT(csv_rows(results[4]),
                ElementsAre(kStatusHeader, R"(["D1001", "R-1001", "Paper", "USD", "87654.32", "-1234.5", "1234.5", )"
                                           R"("0", "", "", "", "", "", "", "", "", "4", "3"])"));
    // A null key leaves both of its columns empty, and P2's half-filled key leaves only the first
    // one empty. Whole numbers lose their decimal point: 200.0 in JSON is "200" here.
    EXPECT_THAT(csv_rows(results[5]),
                ElementsAre(kPositionsHeader,
                            R"(["P1", "D1001", "", "", "200", "37812", "189.06", "", "", "", "", "", "", "", "AAPL"])",
                            R"(["P2", "D1001", "", "ABC", "-100", "-12487.5", "", "", "", "", "", "", "", "", ""])",
                            R"(["P3", "D1001", "", "", "", "", "", "", "", "", "", "", "", "", ""])",
                            R"(["P4", "D1001", "", "", "1.5", "10", "8", "", "", "", "", "", "", "", "TWELVECHARSX"])"));
    // The legs cell is JSON inside CSV, so its numbers keep the JSON form: 100.0 within the cell,
    // but "50" in the plain quantity column of order 2. The backslashes belong to json.dumps,
    // which escapes the quotes of the field it read; they are not in the CSV field itself. Null
    // legs give an empty field, not the word null.
    EXPECT_THAT(csv_rows(results[6]),
                ElementsAre(kOrdersHeader,
                            R"(["D1001", "1", "", "", "", "", "", "LIMIT", "MSFT", "WORKING", "", "BUY", "", )"
                            R"("[{\"instrument\":\"MSFT\",\"positionEffect\":null,\"price\":402.15,\"legRatio\":null,)"
                            R"(\"quantity\":100.0,\"filledQuantity\":null,\"remainingQuantity\":null,)"
                            R"(\"averagePrice\":null}]", "", "", "", "", "", "", "", "", "", "", ""])",
                            R"(["D1001", "2", "", "", "", "", "", "LIMIT", "NOLEGS", "WORKING", "", "SELL", "", "", "", )"
                            R"("", "", "50", "12.5", "", "", "", "", "", ""])",
                            R"(["D1001", "3", "", "", "", "", "", "", "", "", "", "", "", )"
                            R"("[{\"instrument\":null,\"positionEffect\":null,\"price\":null,\"legRatio\":null,)"
                            R"(\"quantity\":7.0,\"filledQuantity\":null,\"remainingQuantity\":null,)"
                            R"(\"averagePrice\":null}]", "", "", "", "", "", "", "", "", "", "", ""])"));
    // Booleans are written as true and false in lower case, and D8's unknown paper flag is an
    // empty field. The comma between STOCK and OPTION must be quoted by the CLI, or the reader
    // would split the cell in two and the row would not match.
    EXPECT_THAT(csv_rows(results[7]),
                ElementsAre(kAccountsHeader,
                            R"(["D1001", "R-1001", "true", "", "[\"STOCK\",\"OPTION\"]", "", "true"])",
                            R"(["D7", "", "false", "", "", "", "false"])",
                            R"(["D8", "C-8", "", "", "[\"STOCK\"]", "", "false"])"));
}

// The Interactive Brokers snapshot: no metrics beyond the summary's, orders without legs, accounts
// without cash type or asset types.
TEST(ReportFormats, IbkrSnapshotAsJsonAndCsv) {
    // The data is built to catch mix-ups. Available funds exist only for U222, so a figure there
    // for DU111 would have come from the wrong account. The profit row is in BASE while the equity
    // row is in USD, and the report has to say USD. Order 13 has no status block of its own, only
    // the order state.
    const nlohmann::json scenario = nlohmann::json::parse(R"json({
      "managed_accounts": ["DU111", "U222"],
      "next_valid_id": 500,
      "account_summary": [
        {"account": "DU111", "tag": "EquityWithLoanValue", "value": "50000.125", "currency": "USD"},
        {"account": "DU111", "tag": "UnrealizedPnL", "value": "-12.75", "currency": "BASE"},
        {"account": "U222", "tag": "AvailableFunds", "value": "1", "currency": "USD"}
      ],
      "positions": [
        {"account": "DU111", "contract": {"conId": 265598, "symbol": "AAPL", "secType": "STK"}, "position": "100", "avgCost": 187.2512}
      ],
      "open_orders": [
        {"orderId": 11, "contract": {"conId": 265598, "symbol": "AAPL", "secType": "STK", "exchange": "SMART", "currency": "USD"},
         "order": {"action": "BUY", "totalQuantity": 100, "orderType": "LMT", "lmtPrice": 10.5, "tif": "GTC", "account": "DU111"},
         "orderState": {"status": "Submitted"},
         "status": {"status": "Submitted", "filled": 0, "remaining": 100, "avgFillPrice": 0}},
        {"orderId": 13, "contract": {"conId": 272093, "symbol": "MSFT", "secType": "STK", "exchange": "SMART", "currency": "USD"},
         "order": {"action": "SELL", "totalQuantity": 20, "orderType": "STP", "auxPrice": 390, "tif": "DAY", "account": "DU111"},
         "orderState": {"status": "PreSubmitted"}}
      ]
    })json");
    // The gateway has to exist before the config is written, since its address goes into the file,
    // and it has to outlive the eight runs below.
    tws_test::SimGateway sim(scenario);
    TempDir dir;
    // No account is named here, and the reports settle on DU111, the first managed account. The
    // base URL plays no part in reaching the gateway, whose address is given separately.
    const auto config = dir.write("config.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
                                                 "gateway_address = \"" + sim.address() + "\"\nclient_id = 41\n"
                                                 "[account]\nallow_live = false\n");
    std::vector<ProcessResult> results;
    // The runs go one after another because they share one gateway and one client id; TWS does not
    // accept a second connection under an id that is in use. The loops give the same index layout
    // as in the DXtrade test.
    for (const char* format : {"json", "csv"}) {
        for (const auto& report : kReports) {
            // Home is the temporary directory and the session bus address leads nowhere, so the
            // outcome does not depend on the settings or the desktop session of whoever runs the
            // test.
            results.push_back(run_process({QUORVANE_CLI_PATH, "--config", config.string(), report, "-o", format},
                                          {{"HOME", dir.path().string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-no-bus"},
                                           {"QUORVANE_DEBUG", "\x01unset"}}));
        }
    }

    // Metrics the summary does not carry are null; the cost keeps every digit of 100 x 187.2512.
    EXPECT_THAT(json_items(results[0]),
                ElementsAre(R"({"accountId":"DU111","accountCode":"DU111","type":"Paper","currency":"USD",)"
                            R"("metrics":{"availableFunds":null,"openPl":-12.75,"equity":50000.125,"initialMargin":null,)"
                            R"("maintenanceMargin":null,"netLiquidation":null,"cashWithoutLoan":null,)"
                            R"("stockBuyingPower":null,"settledFunds":null,"dayClosedPl":null,"dayNetPl":null,)"
                            R"("dayOpenPl":null},"positionCount":1,"orderCount":2})"));
    // The uid joins the account and the contract id, and the key takes the contract id and the
    // symbol. In decimal the cost would be 18725.12, but the product of the two doubles is
    // 18725.120000000003, so any rounding on the way out would fail this comparison.
    EXPECT_THAT(json_items(results[1]),
                ElementsAre(R"({"uid":"DU111-265598","accountId":"DU111","positionKey":{"instrumentId":"265598",)"
                            R"("positionCode":"AAPL"},"quantity":100.0,"cost":18725.120000000003,"costBasis":187.2512,)"
                            R"("openCost":null,"marginRate":null,"time":null,"modifiedTime":null,"userLogin":null,)"
                            R"("takeProfit":null,"stopLoss":null,"symbol":"AAPL"})"));
    // Broker terms are translated: LMT to LIMIT, STP to STOP, Submitted to WORKING, PreSubmitted
    // to PENDING. The auxiliary price 390 of the stop order becomes its stop price and its limit
    // price stays null. The filled, remaining and average figures are null even for order 11,
    // whose scenario entry has them as 0, 100 and 0. The order id also serves as the chain id.
    EXPECT_THAT(json_items(results[2]),
                ElementsAre(R"({"account":"DU111","orderId":"11","orderCode":null,"version":null,"clientOrderId":null,)"
                            R"("actionCode":null,"legCount":null,"type":"LIMIT","instrument":"AAPL","status":"WORKING",)"
                            R"("finalStatus":null,"side":"BUY","tif":"GTC","legs":null,"issueTime":null,)"
                            R"("transactionTime":null,"orderChainId":"11","quantity":100.0,"limitPrice":10.5,)"
                            R"("averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"rejectReason":null,)"
                            R"("timeInForce":"GTC","stopPrice":null})",
                            R"({"account":"DU111","orderId":"13","orderCode":null,"version":null,"clientOrderId":null,)"
                            R"("actionCode":null,"legCount":null,"type":"STOP","instrument":"MSFT","status":"PENDING",)"
                            R"("finalStatus":null,"side":"SELL","tif":"DAY","legs":null,"issueTime":null,)"
                            R"("transactionTime":null,"orderChainId":"13","quantity":20.0,"limitPrice":null,)"
                            R"("averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"rejectReason":null,)"
                            R"("timeInForce":"DAY","stopPrice":390.0})"));
    // Both managed accounts are listed, including U222, which has no positions or orders. The
    // scenario has no paper flag, so the different values of paperMoney come with the account ids:
    // Interactive Brokers' paper accounts begin with DU.
    EXPECT_THAT(json_items(results[3]),
                ElementsAre(R"({"id":"DU111","accountCode":"DU111","paperMoney":true,"cashType":null,)"
                            R"("tradeAssetTypes":null,"currency":"USD","current":true})",
                            R"({"id":"U222","accountCode":"U222","paperMoney":false,"cashType":null,)"
                            R"("tradeAssetTypes":null,"currency":"USD","current":false})"));

    // The equity keeps its third decimal, 50000.125, so money is not rounded to cents in CSV.
    EXPECT_THAT(csv_rows(results[4]),
                ElementsAre(kStatusHeader, R"(["DU111", "DU111", "Paper", "USD", "", "-12.75", "50000.125", "", "", )"
                                           R"("", "", "", "", "", "", "", "1", "2"])"));
    // The cost has the same digits as in the JSON report, while the quantity 100.0 is shortened to
    // "100": the short form drops only an empty fraction.
    EXPECT_THAT(csv_rows(results[5]),
                ElementsAre(kPositionsHeader, R"(["DU111-265598", "DU111", "265598", "AAPL", "100", )"
                                              R"("18725.120000000003", "187.2512", "", "", "", "", "", "", "", "AAPL"])"));
    // Orders without legs leave that cell empty, and the time in force appears in both of its
    // columns. The limit order fills only the limit price and the stop order only the stop price,
    // the last column.
    EXPECT_THAT(csv_rows(results[6]),
                ElementsAre(kOrdersHeader,
                            R"(["DU111", "11", "", "", "", "", "", "LIMIT", "AAPL", "WORKING", "", "BUY", "GTC", "", "", )"
                            R"("", "11", "100", "10.5", "", "", "", "", "GTC", ""])",
                            R"(["DU111", "13", "", "", "", "", "", "STOP", "MSFT", "PENDING", "", "SELL", "DAY", "", "", )"
                            R"("", "13", "20", "", "", "", "", "", "DAY", "390"])"));
    // Missing asset types give an empty cell rather than an empty JSON array, the same as for D7
    // in the DXtrade test.
    EXPECT_THAT(csv_rows(results[7]), ElementsAre(kAccountsHeader, R"(["DU111", "DU111", "true", "", "", "USD", "true"])",
                                                  R"(["U222", "U222", "false", "", "", "USD", "false"])"));
}

}  // namespace
}  // namespace quorvane::test
