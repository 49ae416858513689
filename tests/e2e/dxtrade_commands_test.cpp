// quorvane-cli's request commands (lookup, locate, order-history, probe-history) against the
// simulated DXtrade platform: what the trader reads on both output streams, the exit status, and
// the requests the platform received. Every run pays a full connect (several seconds), so each
// test starts its runs at once; runs whose answers arrive as pushes get a simulator of their own,
// because a push goes to every open connection of a simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "e2e/dxtrade_e2e_support.hpp"
#include "support/pty_process.hpp"

namespace quorvane::test {
namespace {

using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;

// What a command wrote to standard error after the connection was made: its plain lines, and the
// messages of its time-stamped log lines.
struct CommandErr {
    // Lines from which unstamped() gets no message, kept whole and in the order written. The tests
    // compare this list exactly, so a stray line from the command fails them.
    std::vector<std::string> lines;
    // Only the text that unstamped() returns is kept, so expectations need not know when the run
    // took place.
    std::vector<std::string> logs;
};

// Splits standard error into lines, skips everything up to and including the cookie-key line of
// the connect, and sorts the rest by whether unstamped() finds a message in it. The order within
// each list is kept, but how plain and log lines interleaved is lost.
CommandErr command_err(const ProcessResult& run) {
    CommandErr out;
    std::vector<std::string> all;
    std::istringstream in(run.err);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    // Stays 0 when the cookie-key line never appears. The whole error output is then returned, so
    // a run that failed while connecting shows its reason in the failed comparison.
    size_t start = 0;
    // There is no break, so the last matching line wins. With matches at indexes 3 and 7, start
    // ends as 8.
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].find("[connect] Final cookie keys: ") != std::string::npos) start = i + 1;
    for (size_t i = start; i < all.size(); ++i) {
        if (std::string message = unstamped(all[i]); !message.empty()) out.logs.push_back(message);
        else out.lines.push_back(all[i]);
    }
    return out;
}

// Several simulators playing the same scenario.
std::vector<std::unique_ptr<DxTradeSim>> simulators(const std::string& fixture, size_t count) {
    // Held by pointer, so growth of the vector moves only the pointers and each simulator stays at
    // its address while runs talk to it.
    std::vector<std::unique_ptr<DxTradeSim>> sims;
    for (size_t i = 0; i < count; ++i) sims.push_back(std::make_unique<DxTradeSim>(fixture_path(fixture)));
    return sims;
}

// Keeps the order of the records. A record without a path yields an empty string instead of being
// dropped, so it still shows up in an exact comparison.
std::vector<std::string> paths_of(const std::vector<json>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record.value("path", ""));
    return out;
}

// ---------------------------------------------------------------------------------------------
// lookup, and the locate commands without any short-locate data

TEST(DxCommandsLookup, DetailsBorrowStatusAndFailuresPerSymbol) {
    Trader trader;
    DxTradeSim sim(fixture_path("dxtrade/commands_lookup.json"));
    // Needed on its own because the error messages quote the full URL, and the simulator's address
    // is known only once it exists.
    const std::string base = sim.base_url();
    const std::string config = trader.config(base, "D1001");
    // Results come back in the order of this list, so runs[0] is the lookup and runs[4] the
    // request for 10 shares. The five runs can share one simulator because none of them waits for
    // a push.
    auto runs = trader.run_all({
        {config, {"lookup", "aapl", "msft", "nothing", "badsearch", "badjson", "nodetail", "a&b", "htb0", "htbf",
                  "etb1", "maybe", "caps", "blank", "noflag", "nofields", "straße"}},
        {config, {"locate", "destinations"}},
        {config, {"locate", "list"}},
        {config, {"locate", "request", "xyz", "0"}},
        {config, {"locate", "request", "xyz", "10"}},
    });

    const auto& lookup = runs[0];
    // Four of the sixteen symbols run into an error or an empty result, yet the status is 0: a
    // failure for one symbol neither stops the lookup nor changes its exit status.
    EXPECT_EQ(lookup.status, 0) << lookup.err;
    // The blank line is a separator between symbols, printed even when a symbol has no block of
    // its own. Sixteen symbols thus give fifteen blank lines, four of them in a row between MSFTX
    // and NODETAIL. NODETAIL still gets its heading and description, which come from the search,
    // although its details request fails.
    EXPECT_EQ(lookup.out,
              "=== AAPL ===\n"
              "Description: Apple Inc.\n"
              "Type:        STOCK\n"
              "Exchange:    NASDAQ\n"
              "Borrow:      ETB (Easy to Borrow)\n"
              "Qty Incr:    1\n"
              "Price Incr:  0.01\n"
              "Multiplier:  100\n"
              "Market Open: Yes\n"
              "\n"
              // Only the first of three suggestions is shown; the details are those of MSFT.
              "=== MSFTX ===\n"
              "Type:        ETF\n"
              "Borrow:      ETB (Easy to Borrow)\n"
              "Qty Incr:    0.5\n"
              "Market Open: No\n"
              "\n"  // NOTHING: no results
              "\n"  // BADSEARCH: search failed
              "\n"  // BADJSON: unreadable answer
              "\n"
              "=== NODETAIL ===\n"
              "Description: Details missing\n"
              "\n"
              "=== A&B ===\n"
              "Borrow:      HTB (Hard to Borrow)\n"
              "Multiplier:  1\n"
              "\n"
              "=== HTB0 ===\n"
              "Borrow:      HTB (Hard to Borrow)\n"
              "\n"
              "=== HTBF ===\n"
              "Borrow:      HTB (Hard to Borrow)\n"
              "\n"
              "=== ETB1 ===\n"
              "Borrow:      ETB (Easy to Borrow)\n"
              "\n"
              "=== MAYBE ===\n"
              "Borrow:      maybe (raw)\n"
              "\n"
              "=== CAPS ===\n"
              "Borrow:      TRUE (raw)\n"
              "\n"
              "=== BLANK ===\n"
              "Borrow:       (raw)\n"
              "\n"
              "=== NOFLAG ===\n"
              "Borrow:      --\n"
              "\n"
              "=== NOFIELDS ===\n"
              "Borrow:      --\n"
              "Price Incr:  0.0001\n"
              "\n"
              "=== STRASSE ===\n"
              "Borrow:      --\n");
    const auto err = command_err(lookup);
    // An ASSERT, because the lines below index into the list and would read past its end if a
    // message were missing.
    ASSERT_EQ(err.lines.size(), 4u) << lookup.err;
    EXPECT_EQ(err.lines[0], "No results for 'NOTHING'");
    // The message is built from the status, the full URL with its query, and then the body of the
    // answer.
    EXPECT_EQ(err.lines[1], "Symbol search failed for 'BADSEARCH': HTTP error: HTTP 500 from " + base +
                                "/api/suggest/multiasset?text=BADSEARCH&instrumentTypes=STOCK&instrumentTypes=ETF"
                                "&groupBy=NONE: search is down");
    // Only the start is compared, which leaves the JSON reader's own wording after it free to
    // differ.
    EXPECT_THAT(err.lines[2],
                testing::StartsWith("Symbol search failed for 'BADJSON': IO error: Failed to read JSON: "));
    EXPECT_EQ(err.lines[3], "Instrument info failed for 'NODETAIL': HTTP error: HTTP 404 from " + base +
                                "/api/instruments/info?symbol=NODETAIL&timezoneOffset=-300&withExDividends=true: "
                                "not found");

    // Upper-cased symbols, in command-line order; details for the typed symbol, never for a
    // suggestion's; query values percent-encoded.
    const std::string search_tail = "&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE";
    const std::string info_tail = "&timezoneOffset=-300&withExDividends=true";
    std::vector<std::string> expected;
    // The list holds the symbols as they appear in the URL: "a&b" becomes A%26B, and "straße"
    // becomes STRASSE because upper-casing turns ß into SS. Sixteen searches and thirteen details
    // requests make 29 entries.
    for (const std::string symbol : {"AAPL", "MSFT", "NOTHING", "BADSEARCH", "BADJSON", "NODETAIL", "A%26B", "HTB0",
                                     "HTBF", "ETB1", "MAYBE", "CAPS", "BLANK", "NOFLAG", "NOFIELDS", "STRASSE"}) {
        // Search and details are appended in pairs, so the comparison also demands that one symbol
        // is finished before the next one is searched.
        expected.push_back("/api/suggest/multiasset?text=" + symbol + search_tail);
        // Without a usable search result no details are requested. NODETAIL is not excluded here:
        // its details request is sent and only then answered with 404.
        if (symbol != "NOTHING" && symbol != "BADSEARCH" && symbol != "BADJSON")
            expected.push_back("/api/instruments/info?symbol=" + symbol + info_tail);
    }
    // The simulator also records the connect traffic of all five runs. Keeping just these two path
    // prefixes leaves the lookup's own requests, still in arrival order.
    std::vector<std::string> asked;
    for (const auto& path : paths_of(sim.records_of("http")))
        if (path.rfind("/api/suggest/", 0) == 0 || path.rfind("/api/instruments/", 0) == 0) asked.push_back(path);
    // Comparing whole vectors catches a missing, repeated, extra or reordered request alike.
    EXPECT_EQ(asked, expected);

    // No short-locate data in this session.
    EXPECT_EQ(runs[1].status, 0) << runs[1].err;
    // An empty list is an ordinary answer for the two listing commands: status 0 and a message on
    // standard output. The request below needs a destination, so for it the same lack is an error,
    // with status 1 and a message on standard error.
    EXPECT_EQ(runs[1].out, "No short locate destinations available.\n");
    EXPECT_EQ(runs[2].status, 0) << runs[2].err;
    EXPECT_EQ(runs[2].out, "No short locate requests.\n");
    // The quantity is checked before the destinations.
    EXPECT_EQ(runs[3].status, 1);
    EXPECT_EQ(runs[3].out, "");
    // This session has no destinations either, so getting the quantity message for "0" is what
    // proves which check runs first.
    EXPECT_THAT(command_err(runs[3]).lines, ElementsAre("Quantity must be a positive number."));
    EXPECT_EQ(runs[4].status, 1);
    EXPECT_EQ(runs[4].out, "");
    EXPECT_THAT(command_err(runs[4]).lines,
                ElementsAre("No short locate destinations available. Cannot submit request."));
    // Covers all five runs: the listing commands read what the session already holds, and both
    // requests were refused before anything was sent.
    EXPECT_THAT(sim.requests_to("/api/shortlocate/"), IsEmpty());
}

// What the platform sends is shown at a terminal with its control characters as \xNN, so that a
// description cannot retitle the window or clear the screen; into a pipe it goes byte for byte.
TEST(DxCommandsLookup, ControlCharactersFromThePlatformShowAsEscapesAtATerminal) {
    Trader trader;
    DxTradeSim sim(fixture_path("dxtrade/commands_lookup.json"));
    const std::string config = trader.config(sim.base_url(), "D1001");
    // ESC ]0; up to BEL sets a terminal's title, and ESC [2J clears the screen. The last two bytes
    // are the UTF-8 form of U+009B, a single control character that stands for ESC [, so a filter
    // that looked only at bytes below 0x20 would miss it.
    const std::string raw = "Evil\x1b]0;pwned\x07 Corp\x1b[2J\xc2\x9b";

    auto piped = trader.run(config, {"lookup", "esc"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, "=== ESC ===\nDescription: " + raw + "\nType:        STOCK\n");

    // Runs the same command on a pseudo-terminal instead of a pipe. The program, the configuration
    // and the symbol are those of the piped run, so the kind of output alone explains the
    // difference.
    PtyProcess terminal({QUORVANE_CLI_PATH, "-c", config, "lookup", "esc"}, {{"QUORVANE_DEBUG", "\x01unset"}});
    EXPECT_EQ(terminal.wait_exit(), 0) << terminal.output();
    // The doubled backslashes expect the visible text \x1b, four characters, in place of the
    // control byte; U+009B is written as its two bytes. The line ends in \r\n because the terminal
    // driver turns a newline into carriage return and newline.
    EXPECT_NE(terminal.output().find("Description: Evil\\x1b]0;pwned\\x07 Corp\\x1b[2J\\xc2\\x9b\r\n"),
              std::string::npos)
        << terminal.output();
    // Searches the whole output, not just the description, so the command may not send escape
    // sequences of its own here either.
    EXPECT_EQ(terminal.output().find('\x1b'), std::string::npos) << terminal.output();
    EXPECT_EQ(terminal.output().find('\x07'), std::string::npos) << terminal.output();
}

// ---------------------------------------------------------------------------------------------
// locate destinations, list, accept and decline

TEST(DxCommandsLocate, ListsAcceptsAndDeclines) {
    Trader trader;
    DxTradeSim sim(fixture_path("dxtrade/commands_locate.json"));
    const std::string base = sim.base_url();
    const std::string config = trader.config(base, "D1001");

    // One row is both the plan for a run and everything expected of it. The rows are turned into
    // runs first and checked in a second loop, so that all of them can run at the same time.
    struct AnswerCase {
        std::vector<std::string> command;
        int status;
        std::string out;
        std::string err;  // the command's one line on standard error, "" for none
        // Path and query exactly as the platform records them, already percent-encoded. The
        // expected POST log line is built from it too.
        std::string path;
        std::string log = "";  // a further log line expected, "" for none
    };
    // The two actions name the id differently in the query: shortLocateOrderId for accept,
    // locateId for decline.
    const std::string accept_at = "/api/shortlocate/accept?accountId=D1001&shortLocateOrderId=";
    const std::string decline_at = "/api/shortlocate/decline?accountId=D1001&locateId=";
    // The failing rows step through the sources of the error text. A reason given by the platform
    // is shown; a rejection without one reads "unknown error". In the E6 rows the body offers no
    // usable message, being an empty one or the plain text "busy", so the status and URL are shown
    // instead and the body goes to the log.
    const std::vector<AnswerCase> cases = {
        {{"locate", "accept", "42"}, 0, "Locate 42 accepted.\n", "", accept_at + "42"},
        // An answer that is not JSON counts as success; the id is sent percent-encoded.
        {{"locate", "accept", "A&B 7"}, 0, "Locate A&B 7 accepted.\n", "", accept_at + "A%26B%207"},
        {{"locate", "accept", "RJ"}, 1, "",
         "Failed to accept locate RJ: HTTP error: Short locate accept rejected: offer expired", accept_at + "RJ"},
        {{"locate", "accept", "E4"}, 1, "", "Failed to accept locate E4: HTTP error: REJECTED: M", accept_at + "E4"},
        {{"locate", "accept", "E5"}, 1, "", "Failed to accept locate E5: HTTP error: REJECTED: LOCATE_GONE",
         accept_at + "E5"},
        {{"locate", "accept", "E6"}, 1, "",
         "Failed to accept locate E6: HTTP error: Short locate accept failed: HTTP 400 from " + base + accept_at + "E6",
         accept_at + "E6",
         "[sls] accept FAILED: HTTP 400 from " + base + accept_at + "E6 body={\"message\":\"\"}"},
        {{"locate", "decline", "42"}, 0, "Locate 42 declined.\n", "", decline_at + "42"},
        {{"locate", "decline", "RJ"}, 1, "",
         "Failed to decline locate RJ: HTTP error: Short locate decline rejected: unknown error", decline_at + "RJ"},
        {{"locate", "decline", "E5"}, 1, "", "Failed to decline locate E5: HTTP error: REJECTED: already declined",
         decline_at + "E5"},
        {{"locate", "decline", "E6"}, 1, "",
         "Failed to decline locate E6: HTTP error: Short locate decline failed: HTTP 503 from " + base + decline_at +
             "E6",
         decline_at + "E6", "[sls] decline FAILED: HTTP 503 from " + base + decline_at + "E6 body=busy"},
    };
    // The two listings come first, which is why the result of cases[i] is found at runs[i + 2].
    // With ten cases this makes twelve runs.
    std::vector<Trader::Run> planned = {{config, {"locate", "destinations"}}, {config, {"locate", "list"}}};
    for (const auto& c : cases) planned.push_back({config, c.command});
    auto runs = trader.run_all(planned);

    EXPECT_EQ(runs[0].status, 0) << runs[0].err;
    EXPECT_EQ(runs[0].out,
              "=== Short Locate Destinations ===\n"
              "  LOC-A\n"
              "  LOC B\n");
    EXPECT_EQ(runs[1].status, 0) << runs[1].err;
    // Columns have a minimum width and long symbols are not cut. The symbol column is 8 wide, so
    // the 11 characters of LONGSYMBOL9 push the rest of that row three places to the right.
    // Missing figures print as "--"; rates have four decimals and totals two.
    EXPECT_EQ(runs[1].out,
              "ID           Symbol     ReqQty     Status     AvailQty   Rate/Share  TotalCost\n"
              "----------------------------------------------------------------------------\n"
              "987654321012 AAPL          100     Quoted          100       0.0125      12.50\n"
              "42           LONGSYMBOL9     5000    Pending           --           --         --\n"
              "-7           XYZ             1     Failed           --           --         --\n"
              "0f8fad5b-d9c ABC           300     Quoted          300       0.0100       3.00\n");
    // Both listings write nothing but log lines to standard error after the connection, so their
    // standard output can be used alone.
    for (size_t i = 0; i < 2; ++i) EXPECT_THAT(command_err(runs[i]).lines, IsEmpty()) << runs[i].err;

    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& run = runs[i + 2];
        // Names the row in a failure message, for example "accept 42"; the line number alone would
        // be the same for every row.
        SCOPED_TRACE(c.command[1] + " " + c.command[2]);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, c.out);
        const auto err = command_err(run);
        if (c.err.empty()) {
            EXPECT_THAT(err.lines, IsEmpty());
        } else {
            EXPECT_THAT(err.lines, ElementsAre(c.err));
        }
        // Expected of successful and failed rows alike, since the line announces the request and
        // not its outcome.
        EXPECT_THAT(err.logs, testing::Contains("[sls] POST " + base + c.path + " (" + c.command[1] + ")"));
        if (!c.log.empty()) {
            EXPECT_THAT(err.logs, testing::Contains(c.log));
        }
        // Cutting at the question mark fetches the requests for this action from all runs, because
        // they share the simulator. The loop below then picks those whose full path, id included,
        // belongs to this row.
        const auto sent = sim.requests_to(c.path.substr(0, c.path.find('?')) + "?");
        int matching = 0;
        for (const auto& record : sent) {
            if (record.value("path", "") != c.path) continue;
            ++matching;
            EXPECT_EQ(record.value("method", ""), "POST");
            // The fallback "x" differs from the expected empty string, so a record that has no
            // body entry at all fails instead of passing as empty.
            EXPECT_EQ(record.value("body", "x"), "");
        }
        // Exactly one: the command did send the request, and a rejected or failed answer did not
        // make it try again.
        EXPECT_EQ(matching, 1);
    }
    EXPECT_THAT(sim.requests_to("/api/shortlocate/issue"), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// locate request

TEST(DxCommandsLocate, RequestWaitsForTheMatchingUpdate) {
    Trader trader;
    // The disconnect closes every push channel of its simulator, so it has one of its own.
    DxTradeSim sim(fixture_path("dxtrade/commands_locate.json"));
    DxTradeSim closing(fixture_path("dxtrade/commands_locate.json"));
    const std::string base = sim.base_url();
    const std::string config = trader.config(base, "D1001");
    // The first five runs share a simulator on purpose, so each of them also receives the updates
    // meant for the others and has to pick out its own symbol.
    auto runs = trader.run_all({
        {config, {"locate", "request", "abc", "100"}},
        {config, {"locate", "request", "pend", "5", "--destination", "XYZ"}},
        {config, {"locate", "request", "slow", "10"}},
        {config, {"locate", "request", "rej", "10"}},
        {config, {"locate", "request", "err", "10"}},
        {trader.config(closing.base_url(), "D1001"), {"locate", "request", "gone", "1"}},
    });

    // The update for ABCD and the one for ABC that came with the session do not end the wait; the
    // first update for Abc after the request does.
    const auto& abc = runs[0];
    EXPECT_EQ(abc.status, 0) << abc.err;
    // The symbol is typed as abc, sent as ABC and answered as Abc, so the match ignores case but
    // takes the whole symbol, as ABCD does not count. The result shows the platform's spelling.
    EXPECT_EQ(abc.out,
              "=== Short Locate Result ===\n"
              "ID:          L-9\n"
              "Symbol:      Abc\n"
              "Requested:   100 shares\n"
              "Status:      Quoted\n"
              "Available:   80 shares\n"
              "Rate/Share:  $0.0125\n"
              "Total Cost:  $12.50\n"
              "Expires:     2024-05-01T20:00:00Z\n"
              "\n"
              "To accept:  quorvane-cli locate accept L-9\n"
              "To decline: quorvane-cli locate decline L-9\n");
    // Without --destination the first destination of the session is used and named. Progress goes
    // to standard error, which leaves standard output to the result.
    EXPECT_THAT(command_err(abc).lines, ElementsAre("Using destination: LOC-A",
                                                    "Requesting short locate: ABC x 100 shares via LOC-A...",
                                                    "Waiting for quote (up to 30s)..."));

    const auto& pend = runs[1];
    EXPECT_EQ(pend.status, 0) << pend.err;
    // A Pending update ends the wait as well as a quote does. The lines for figures it lacks are
    // left out, and so are the accept and decline hints.
    EXPECT_EQ(pend.out,
              "=== Short Locate Result ===\n"
              "ID:          L-P\n"
              "Symbol:      pend\n"
              "Requested:   5 shares\n"
              "Status:      Pending\n");
    // There is no "Using destination" line because the destination was given. XYZ is not among the
    // session's destinations, LOC-A and LOC B, and is accepted all the same.
    EXPECT_THAT(command_err(pend).lines, ElementsAre("Requesting short locate: PEND x 5 shares via XYZ...",
                                                     "Waiting for quote (up to 30s)..."));

    // Updates for the other symbols reach this run too, and are dropped.
    const auto& slow = runs[2];
    EXPECT_EQ(slow.status, 0) << slow.err;
    // A timeout counts as success with empty standard output, so a caller has to look at the
    // output, not the status, to learn whether a quote came.
    EXPECT_EQ(slow.out, "");
    EXPECT_THAT(command_err(slow).lines, ElementsAre("Using destination: LOC-A",
                                                     "Requesting short locate: SLOW x 10 shares via LOC-A...",
                                                     "Waiting for quote (up to 30s)...",
                                                     "Timed out waiting for locate quote."));

    const auto& rej = runs[3];
    EXPECT_EQ(rej.status, 1);
    EXPECT_EQ(rej.out, "");
    // The list stops without "Waiting for quote": a rejected request ends the command at once with
    // status 1.
    EXPECT_THAT(command_err(rej).lines, ElementsAre("Using destination: LOC-A",
                                                    "Requesting short locate: REJ x 10 shares via LOC-A...",
                                                    "Request failed: HTTP error: REJECTED: no shares to borrow"));

    const auto& err = runs[4];
    EXPECT_EQ(err.status, 1);
    EXPECT_EQ(err.out, "");
    const auto err_lines = command_err(err);
    EXPECT_THAT(err_lines.lines,
                ElementsAre("Using destination: LOC-A", "Requesting short locate: ERR x 10 shares via LOC-A...",
                            "Request failed: HTTP error: Short locate issue rejected: unknown error"));
    // The rejection carried no reason, so the same substitute text appears in the log and in the
    // message to the trader.
    EXPECT_THAT(err_lines.logs, testing::Contains("[sls] issue REJECTED by server: unknown error"));

    const auto& gone = runs[5];
    EXPECT_EQ(gone.status, 0) << gone.err;
    EXPECT_EQ(gone.out, "");
    const auto gone_lines = command_err(gone).lines;
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // written.
    ASSERT_FALSE(gone_lines.empty()) << gone.err;
    // Losing the connection ends the wait early, again with status 0 and no result.
    EXPECT_EQ(gone_lines.back(), "WS disconnected.");
    EXPECT_THAT(gone_lines, testing::Not(testing::Contains("Timed out waiting for locate quote.")));

    // The destination is never sent; the account is.
    EXPECT_THAT(paths_of(sim.requests_to("/api/shortlocate/")),
                testing::UnorderedElementsAre("/api/shortlocate/issue?accountId=D1001&symbol=ABC&quantity=100",
                                              "/api/shortlocate/issue?accountId=D1001&symbol=PEND&quantity=5",
                                              "/api/shortlocate/issue?accountId=D1001&symbol=SLOW&quantity=10",
                                              "/api/shortlocate/issue?accountId=D1001&symbol=REJ&quantity=10",
                                              "/api/shortlocate/issue?accountId=D1001&symbol=ERR&quantity=10"));
    // One run used this simulator, so its list is exact. The five runs above arrive in no fixed
    // order, hence the unordered comparison there.
    EXPECT_THAT(paths_of(closing.requests_to("/api/shortlocate/")),
                ElementsAre("/api/shortlocate/issue?accountId=D1001&symbol=GONE&quantity=1"));
}

// ---------------------------------------------------------------------------------------------
// order-history and probe-history

// One history order as the JSON output writes it: every written field, in order, null when absent.
using OrderJson = nlohmann::ordered_json;

// Fills in all 24 keys and takes the values from fields. A key in fields that is not on the list
// is silently ignored, so a misspelt one shows up as null in the expected order.
OrderJson history_order(const json& fields) {
    OrderJson order = OrderJson::object();
    // The order of this list is the order of the output. The tests compare dumped text, and
    // ordered_json writes keys as they were inserted, so moving a key here changes the expected
    // bytes.
    for (const char* key : {"account", "orderId", "orderCode", "version", "clientOrderId", "actionCode", "legCount",
                            "type", "instrument", "status", "finalStatus", "side", "tif", "legs", "issueTime",
                            "transactionTime", "orderChainId", "quantity", "limitPrice", "averagePrice",
                            "filledQuantity", "remainingQuantity", "rejectReason", "timeInForce"})
        order[key] = fields.contains(key) ? OrderJson(fields[key]) : OrderJson(nullptr);
    return order;
}

// The orders of the history scenario's first answer event (account D1001) and its third one (D2002).
OrderJson order_11(const std::string& account) {
    // The account is a parameter because the same order arrives in the events of both accounts.
    // Quantities are written as doubles so that they are dumped as 100.0 and not 100.
    return history_order({{"account", account}, {"orderId", "11"}, {"type", "LIMIT"}, {"instrument", "MSFT"},
                          {"status", "FILLED"}, {"side", "BUY"}, {"tif", "DAY"},
                          {"transactionTime", "2024-03-10T15:30:00.000Z"}, {"orderChainId", "C-11"},
                          {"quantity", 100.0}, {"limitPrice", 402.15}, {"averagePrice", 402.1},
                          {"filledQuantity", 100.0}, {"timeInForce", "DAY"}});
}
OrderJson order_12() {
    // Has an issueTime but no transactionTime, and the table and CSV show the former. Its tif and
    // timeInForce differ, which lets the CSV prove that its tif column is taken from tif: it
    // prints GTC, not DAY. The comma in the chain id exercises the quoting.
    return history_order({{"account", "D1001"}, {"orderId", "12"}, {"type", "STOP_LIMIT"},
                          {"instrument", "LONGSYMBOLNAME"}, {"status", "CANCELLED_BY_USER"}, {"side", "SELL"},
                          {"tif", "GTC"}, {"issueTime", "2024-03-10T14:03:22.123Z"}, {"orderChainId", "C,12"},
                          {"quantity", 2.5}, {"limitPrice", 1234567.891}, {"timeInForce", "DAY"}});
}
// The barest order, with an id and nothing to show. In the table it becomes question marks and
// dashes with a quantity of 0.0, in the CSV an empty row.
OrderJson order_13() { return history_order({{"account", "D1001"}, {"orderId", "13"}}); }
OrderJson order_15() {
    // Shares its time with order 11, so its place between the two copies of that order shows that
    // the sort keeps equal times in arrival order.
    return history_order({{"account", "D2002"}, {"orderId", "15"}, {"type", "MARKET"}, {"instrument", "AAA"},
                          {"status", "FILLED"}, {"side", "BUY"}, {"transactionTime", "2024-03-10T15:30:00.000Z"},
                          {"quantity", 1.0}});
}

// Sorted by time as text (none first), equal times in arrival order, the duplicate kept.
const std::string kHistoryTable =
    "Time                 Symbol     Side     Type      Qty      Limit       Fill   Filled     Status\n"
    "------------------------------------------------------------------------------------------------\n"
    "--                   ?             ?        ?      0.0         --         --       --          ?\n"
    "2024-03-10T14:03:22  LONGSYMBOLNAME   SELL STOP_LIMIT      2.5 1234567.89         --       -- CANCELLED_BY_USER\n"
    "2024-03-10T15:30:00  MSFT        BUY    LIMIT    100.0     402.15     402.10    100.0     FILLED\n"
    "2024-03-10T15:30:00  AAA         BUY   MARKET      1.0         --         --       --     FILLED\n"
    "2024-03-10T15:30:00  MSFT        BUY    LIMIT    100.0     402.15     402.10    100.0     FILLED\n";

// Clocks in New York go forward on this day, so it lasts 23 hours: midnight is 05:00 UTC under
// winter time, and the last millisecond is 03:59:59.999 UTC under summer time. Using one offset
// for both ends would put one of them an hour off.
const std::string kBoundsOf10March = "2024-03-10 05:00:00 UTC to 2024-03-11 03:59:59.999 UTC";

TEST(DxCommandsHistory, OrderHistoryAndProbeHistory) {
    Trader trader;
    // Each answering simulator pushes its orders to every open channel, so every run that gets
    // orders has a simulator of its own; the quiet one never answers with orders.
    auto answering = simulators("dxtrade/commands_history.json", 6);
    DxTradeSim quiet(fixture_path("dxtrade/commands_lookup.json"));
    auto config_of = [&](size_t i) { return trader.config(answering[i]->base_url(), "D1001"); };
    const std::string quiet_config = trader.config(quiet.base_url(), "D1001");
    // Runs 0 to 5 each use the answering simulator of the same index, and runs 6 to 9 share the
    // quiet one. The checks below rely on these positions.
    auto runs = trader.run_all({
        {config_of(0), {"order-history", "--from", "2024-03-10", "--to", "2024-03-10", "--output", "table"}},
        {config_of(1), {"order-history", "--from", "2024-03-10", "--output", "json", "--account", "D1001"}},
        {config_of(2), {"order-history", "--to", "2024-03-10", "--output", "csv"}},
        {config_of(3), {"order-history", "-f", "2024-03-10", "-t", "2024-03-10", "-o", "CSV"}},
        {config_of(4), {"order-history", "-f", "2024-03-10", "-t", "2024-03-10", "-o", "xml"}},
        {config_of(5), {"probe-history"}},
        {quiet_config, {"order-history", "--from", "2024-02-30"}},
        {quiet_config, {"order-history", "--to", "2024-02-30"}},
        {quiet_config, {"order-history"}},
        {quiet_config, {"probe-history"}},
    });

    // Table, JSON and CSV of the same five orders.
    const auto& table = runs[0];
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out, kHistoryTable);
    // Five orders are the three of D1001 and the two of D2002: the command gathers several order
    // events, and not just those of the configured account.
    EXPECT_THAT(command_err(table).lines,
                ElementsAre("Requesting order history: " + kBoundsOf10March + " (ET)", "5 orders found."));
    // The bounds are milliseconds since 1970: 1710046800000 is 2024-03-10 05:00:00 UTC, and
    // 1710129599999 is one millisecond short of 23 hours later.
    EXPECT_THAT(paths_of(answering[0]->requests_to("/api/orders/")),
                ElementsAre("/api/orders/historyToOrders?from=1710046800000&to=1710129599999"));

    const auto& as_json = runs[1];
    EXPECT_EQ(as_json.status, 0) << as_json.err;
    // The sort puts order 13 first as it has no time, then order 12 at 14:03:22, then the three
    // orders of 15:30:00 as they arrived: 11, 15 and 11 again for the other account.
    const OrderJson expected_json =
        OrderJson::array({order_13(), order_12(), order_11("D1001"), order_15(), order_11("D2002")});
    EXPECT_EQ(as_json.out, expected_json.dump(2) + "\n");
    const auto json_err = command_err(as_json).lines;
    ASSERT_EQ(json_err.size(), 3u) << as_json.err;
    // The switch is reported even though the configuration was made for the same account. Choosing
    // an account does not filter the result: the orders of D2002 are still in the JSON.
    EXPECT_EQ(json_err[0], "Switched to account D1001");
    // Without --to the end depends on when the test runs, so only its form is checked, with or
    // without milliseconds. The start is still exact.
    EXPECT_THAT(json_err[1],
                MatchesRegex("Requesting order history: 2024-03-10 05:00:00 UTC to [0-9]{4}-[0-9]{2}-[0-9]{2} "
                             "[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{3})? UTC \\(ET\\)"));
    EXPECT_EQ(json_err[2], "5 orders found.");
    const auto json_requests = paths_of(answering[1]->requests_to("/api/orders/"));
    ASSERT_EQ(json_requests.size(), 1u);
    EXPECT_THAT(json_requests[0], MatchesRegex("/api/orders/historyToOrders\\?from=1710046800000&to=[0-9]{13}"));

    // A comma inside a value is quoted, so it cannot shift the columns after it.
    const auto& csv = runs[2];
    EXPECT_EQ(csv.status, 0) << csv.err;
    // The CSV keeps the full time and four decimals where the table cuts both: 1234567.8910 here,
    // 1234567.89 there. Missing values stay empty, so order 13 is ten commas for eleven columns.
    EXPECT_EQ(csv.out,
              "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n"
              ",,,,,,,,,,\n"
              "2024-03-10T14:03:22.123Z,LONGSYMBOLNAME,SELL,STOP_LIMIT,CANCELLED_BY_USER,2.5,1234567.8910,,,GTC,"
              "\"C,12\"\n"
              "2024-03-10T15:30:00.000Z,MSFT,BUY,LIMIT,FILLED,100.0,402.1500,402.1000,100.0,DAY,C-11\n"
              "2024-03-10T15:30:00.000Z,AAA,BUY,MARKET,FILLED,1.0,,,,,\n"
              "2024-03-10T15:30:00.000Z,MSFT,BUY,LIMIT,FILLED,100.0,402.1500,402.1000,100.0,DAY,C-11\n");
    const auto csv_err = command_err(csv).lines;
    ASSERT_EQ(csv_err.size(), 2u) << csv.err;
    // Without --from the start date is left open here. Midnight in New York is 05:00 UTC in winter
    // and 04:00 UTC in summer, so both hours have to pass.
    EXPECT_THAT(csv_err[0], MatchesRegex("Requesting order history: [0-9]{4}-[0-9]{2}-[0-9]{2} 0[45]:00:00 UTC to "
                                         "2024-03-11 03:59:59.999 UTC \\(ET\\)"));
    EXPECT_EQ(csv_err[1], "5 orders found.");

    // Only the exact words json and csv choose a format.
    for (size_t i : {3u, 4u}) {
        // An unknown format is not an error: the run succeeds and prints the table.
        EXPECT_EQ(runs[i].status, 0) << runs[i].err;
        EXPECT_EQ(runs[i].out, kHistoryTable);
    }

    // probe-history: the session's own orders, then every Orders event raw.
    const auto& probe = runs[5];
    EXPECT_EQ(probe.status, 0) << probe.err;
    // Events are printed as they arrive, without sorting, and one without orders still gets its
    // heading. The total is 3 + 2 + 0 = 5.
    std::string expected_probe = "=== ORDERS event: account=D1001 count=3 ===\n";
    for (const auto& order : {order_11("D1001"), order_12(), order_13()}) expected_probe += order.dump(2) + "\n";
    expected_probe += "=== ORDERS event: account=D2002 count=2 ===\n";
    for (const auto& order : {order_15(), order_11("D2002")}) expected_probe += order.dump(2) + "\n";
    expected_probe += "=== ORDERS event: account=D1001 count=0 ===\n";
    expected_probe += "Total orders received: 5\n";
    EXPECT_EQ(probe.out, expected_probe);
    const auto probe_err = command_err(probe).lines;
    ASSERT_EQ(probe_err.size(), 6u) << probe.err;
    // These come from the session itself, before any history is requested, and are not part of the
    // total of 5. An order without symbol, status or chain prints a question mark for each.
    EXPECT_EQ(probe_err[0], "Orders from WS handshake: 2");
    EXPECT_EQ(probe_err[1], "  [handshake] MSFT WORKING chain=CH-1");
    EXPECT_EQ(probe_err[2], "  [handshake] ? ? chain=?");
    // The matches point into probe_err[3] and do not copy it, so that string has to outlive their
    // use in the request check below.
    std::smatch bounds;
    // The two groups capture the bounds in milliseconds. The bracketed times are for the reader:
    // the start has to be a midnight, in either EST or EDT.
    const std::regex post_line(
        "POST /api/orders/historyToOrders from=([0-9]+) to=([0-9]+) \\([0-9]{4}-[0-9]{2}-[0-9]{2} 00:00:00 E[SD]T -> "
        "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]+ [+-][0-9]{2}:[0-9]{2}\\)");
    ASSERT_TRUE(std::regex_match(probe_err[3], bounds, post_line)) << probe_err[3];
    EXPECT_EQ(probe_err[4], "POST sent, listening for WS response...");
    EXPECT_EQ(probe_err[5], "[ws] other event: Discriminant(7)");
    // Uses the captured numbers, so the printed bounds have to be the ones really sent, whatever
    // the time of the run.
    EXPECT_THAT(paths_of(answering[5]->requests_to("/api/orders/")),
                ElementsAre("/api/orders/historyToOrders?from=" + bounds[1].str() + "&to=" + bounds[2].str()));

    // Dates that do not exist: the start with the format hint, the end without.
    EXPECT_EQ(runs[6].status, 1);
    EXPECT_EQ(runs[6].out, "");
    // The reason is matched only as lower-case words, which leaves the date parser's wording open.
    EXPECT_THAT(command_err(runs[6]).lines,
                ElementsAre(MatchesRegex("Invalid date '2024-02-30': [a-z ]+ \\(expected YYYY-MM-DD\\)")));
    EXPECT_EQ(runs[7].status, 1);
    EXPECT_EQ(runs[7].out, "");
    const auto bad_end = command_err(runs[7]).lines;
    ASSERT_EQ(bad_end.size(), 1u) << runs[7].err;
    EXPECT_THAT(bad_end[0], MatchesRegex("Invalid date '2024-02-30': [a-z ]+"));
    // Tells the two messages apart: the pattern above would also accept the word "expected" if it
    // came without brackets.
    EXPECT_THAT(bad_end[0], testing::Not(HasSubstr("expected")));

    // Nothing arrives: the full wait, then the no-orders line and success.
    EXPECT_EQ(runs[8].status, 0) << runs[8].err;
    // Even the table heading is left out when there are no orders, so empty standard output with
    // status 0 means an empty result.
    EXPECT_EQ(runs[8].out, "");
    const auto none = command_err(runs[8]).lines;
    ASSERT_EQ(none.size(), 2u) << runs[8].err;
    EXPECT_THAT(none[0], testing::StartsWith("Requesting order history: "));
    EXPECT_EQ(none[1], "No orders found for the specified date range.");

    EXPECT_EQ(runs[9].status, 0) << runs[9].err;
    // Unlike order-history, which reports an empty result on standard error, probe-history says so
    // on standard output.
    EXPECT_EQ(runs[9].out, "No ORDERS events received within 10s after POST.\n");
    const auto quiet_probe = command_err(runs[9]).lines;
    ASSERT_EQ(quiet_probe.size(), 3u) << runs[9].err;
    // Entry 1 is skipped on purpose in these comparisons: in the answering run that place, after
    // the handshake lines, holds the POST line, whose bounds change with the time of the run.
    EXPECT_EQ(quiet_probe[0], "Orders from WS handshake: 0");
    EXPECT_EQ(quiet_probe[2], "POST sent, listening for WS response...");
    // Both quiet runs sent their request (answered 404, which the history request ignores).
    EXPECT_EQ(quiet.requests_to("/api/orders/historyToOrders?").size(), 2u);
}

}  // namespace
}  // namespace quorvane::test
