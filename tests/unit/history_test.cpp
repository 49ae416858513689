/*
 * Checks the order history commands from date text to printed output. The date tests cover
 * parsing, the conversion of New York days into UTC millisecond bounds, and the rendering of
 * instants; the render tests fix the exact table, CSV and JSON output. The command tests then run
 * run_order_history and run_probe_history against a fake session, whose request hook pushes events
 * as the broker's answer while stdout, stderr and exit status are captured. Events pushed before
 * the run stand for leftovers from before the request, so the place where a test pushes decides
 * how the command treats them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "commands.hpp"
#include "dates.hpp"
#include "request_text.hpp"
#include "support/fake_broker.hpp"

namespace qc = quorvane::core;
using namespace quorvane::cli;
using quorvane::test::make_fake_session;
using quorvane::test::run_captured;
using std::chrono::milliseconds;
using testing::HasSubstr;

namespace {

// Sets TZ for the lifetime of the object (the machine-local zone of the process).
class ScopedTimeZone {
public:
    // Copies the old value before setenv, because the pointer from getenv may not survive the
    // change. The zone is process-wide, so no other thread should be reading local time while an
    // object of this class lives.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Puts back the exact earlier state: a variable that was unset is removed again, as an empty
    // TZ would not mean the same as none. The second tzset makes the C library pick up the
    // restored zone.
    ~ScopedTimeZone() {
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was not set at all, which differs from TZ being set to an empty text.
    std::optional<std::string> old_;
};

std::chrono::system_clock::time_point at_ms(int64_t ms) { return std::chrono::system_clock::time_point{milliseconds{ms}}; }

// Builds an order with just its two times and its symbol; the other fields stay absent, so a test
// sees how missing values are rendered unless it fills them in.
qc::Order order_at(std::optional<std::string> transaction, std::optional<std::string> issue, std::string symbol) {
    qc::Order order;
    order.transactionTime = std::move(transaction);
    order.issueTime = std::move(issue);
    order.instrument = std::move(symbol);
    return order;
}

const date::time_zone& new_york() {
    const date::time_zone* zone = new_york_zone();
    EXPECT_NE(zone, nullptr);
    return *zone;
}

// The heading line plus the rule of 96 hyphens, each with its line break. Tests that need the
// heading alone cut at the first line break.
const std::string kTableHeader =
    "Time                 Symbol     Side     Type      Qty      Limit       Fill   Filled     Status\n" +
    std::string(96, '-') + "\n";

}  // namespace

TEST(HistoryDates, ParseReasons) {
    using E = DateParseError;
    // The rows depend on how far the parser gets before it stops. Fields have a fixed width:
    // 2024-03-1 ends one digit early and is TooShort, while 2024-3-10 has a hyphen where the
    // second month digit belongs and is Invalid. In 12024-03-10 the fifth character is a digit
    // where the hyphen belongs, so a longer year is Invalid too and not TooLong.
    struct Case {
        const char* text;
        std::optional<E> error;
    } cases[] = {
        {"2024-03-10", std::nullopt},
        {"2024-02-29", std::nullopt},
        {"0000-01-01", std::nullopt},
        // Each field is range-checked as soon as it is read, before anything after it.
        {"2024-13-01", E::OutOfRange},
        {"2024-00-10", E::OutOfRange},
        {"2024-01-32", E::OutOfRange},
        {"2024-01-00", E::OutOfRange},
        {"2024-13-01x", E::OutOfRange},
        // All fields in range, but the calendar has no such day.
        {"2024-02-30", E::Impossible},
        {"2023-02-29", E::Impossible},
        {"2024-04-31", E::Impossible},
        // The text ends before the form is complete.
        {"", E::TooShort},
        {"2024", E::TooShort},
        {"2024-", E::TooShort},
        {"2024-03", E::TooShort},
        {"2024-03-", E::TooShort},
        {"2024-03-1", E::TooShort},
        {"202", E::TooShort},
        // Something follows a complete date; reported before the date's existence is checked.
        {"2024-03-10x", E::TooLong},
        {"2024-03-10 ", E::TooLong},
        {"2024-03-100", E::TooLong},
        {"2024-02-30x", E::TooLong},
        // A character where a digit or the hyphen belongs.
        {"abc", E::Invalid},
        {"2024/03/10", E::Invalid},
        {"24-03-10", E::Invalid},
        {"20240310", E::Invalid},
        {"2024-3-10", E::Invalid},
        {" 2024-03-10", E::Invalid},
        {"+2024-03-10", E::Invalid},
        {"12024-03-10", E::Invalid},
        {"\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x94-03-10", E::Invalid},  // full-width digits
    };
    for (const auto& c : cases) {
        auto parsed = parse_date(c.text);
        if (c.error) {
            // Stops the test here if the text was accepted, since the next line reads the error
            // and a successful result has none.
            ASSERT_FALSE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed.error(), *c.error) << c.text;
        } else {
            EXPECT_TRUE(parsed.has_value()) << c.text;
        }
    }
    auto parsed = parse_date("2024-03-10");
    // The loop checks just that valid texts are accepted; this checks that year, month and day
    // land in the right places.
    EXPECT_EQ(*parsed, date::year{2024} / 3 / 10);
}

// These texts become part of the messages that order_history_bounds returns, so a change here also
// changes what the command prints for a bad date. NotEnough has no row in the parse table above
// and is covered by its text alone.
TEST(HistoryDates, ReasonTexts) {
    using E = DateParseError;
    EXPECT_EQ(reason_text(E::OutOfRange), "input is out of range");
    EXPECT_EQ(reason_text(E::Impossible), "no possible date and time matching input");
    EXPECT_EQ(reason_text(E::NotEnough), "input is not enough for unique date and time");
    EXPECT_EQ(reason_text(E::Invalid), "input contains invalid characters");
    EXPECT_EQ(reason_text(E::TooShort), "premature end of input");
    EXPECT_EQ(reason_text(E::TooLong), "trailing input");
}

// Local times are written as midnight plus minutes, so 150 stands for 02:30 and 90 for 01:30. A
// local time that the clocks skip has no instant and gives no value, and one that occurs twice
// gives the earlier instant; callers must handle the empty result.
TEST(HistoryDates, LocalTimesAcrossDaylightSavingChanges) {
    using namespace std::chrono;
    const auto& ny = new_york();
    // 2024-03-10 02:30 does not exist in New York (clocks jump from 02:00 to 03:00).
    EXPECT_EQ(local_to_epoch_ms(ny, date::local_days{date::year{2024} / 3 / 10} + minutes{150}), std::nullopt);
    // 2024-11-03 01:30 occurs twice; the earlier instant (EDT) is taken: 05:30 UTC.
    EXPECT_EQ(local_to_epoch_ms(ny, date::local_days{date::year{2024} / 11 / 3} + minutes{90}),
              std::optional<int64_t>(1730611800000));
    // In Sao Paulo 2018-11-04 began at 01:00: that midnight never existed.
    const date::time_zone* sao_paulo = date::locate_zone("America/Sao_Paulo");
    // Here the skipped time is midnight itself, so even a plain calendar date can lack a start in
    // some zones.
    EXPECT_EQ(local_to_epoch_ms(*sao_paulo, date::local_days{date::year{2018} / 11 / 4}), std::nullopt);
}

// A date names a whole New York day: from is its midnight, and to is the last millisecond before
// the next midnight. The day is therefore not always 24 hours long. 2024-03-10 runs from 05:00 UTC
// to just before 04:00 UTC, which is 23 hours, and 2024-11-03 runs from 04:00 UTC to just before
// 05:00 UTC, which is 25. Adding a fixed 24 hours would break both rows.
TEST(HistoryDates, Bounds) {
    const auto now = at_ms(1714650000123);  // 2024-05-02 11:40:00.123 UTC
    const auto today = date::year{2024} / 5 / 2;
    struct Case {
        // Without from, the range starts at New York midnight of the given today; without to, it
        // ends at now, milliseconds included.
        std::optional<std::string> from, to;
        std::string from_text, to_text;
    } cases[] = {
        {std::nullopt, std::nullopt, "2024-05-02 04:00:00 UTC", "2024-05-02 11:40:00.123 UTC"},
        {"2024-03-10", "2024-03-10", "2024-03-10 05:00:00 UTC", "2024-03-11 03:59:59.999 UTC"},
        {"2024-11-03", "2024-11-03", "2024-11-03 04:00:00 UTC", "2024-11-04 04:59:59.999 UTC"},
        {"2024-01-15", "2024-05-02", "2024-01-15 05:00:00 UTC", "2024-05-03 03:59:59.999 UTC"},
        // The bounds are not compared with each other.
        {"2024-06-01", "2024-05-01", "2024-06-01 04:00:00 UTC", "2024-05-02 03:59:59.999 UTC"},
    };
    for (const auto& c : cases) {
        // The clock reading and the date are passed in, so the expected bounds hold on whatever
        // day and in whatever zone the test runs.
        auto bounds = order_history_bounds(c.from, c.to, now, today);
        ASSERT_TRUE(bounds.has_value()) << c.from_text;
        EXPECT_EQ(format_utc_bound(bounds->from), c.from_text);
        EXPECT_EQ(format_utc_bound(bounds->to), c.to_text);
    }
}

// A bad from adds the expected form to the message and a bad to does not, so the two wordings must
// be kept apart. When both are bad, as with abc and 2024-13-01, from is reported and to is not
// mentioned.
TEST(HistoryDates, BoundFailures) {
    const auto now = at_ms(1714650000000);
    const auto today = date::year{2024} / 5 / 2;
    struct Case {
        std::optional<std::string> from, to;
        std::string message;
    } cases[] = {
        {"2024-02-30", std::nullopt,
         "Invalid date '2024-02-30': no possible date and time matching input (expected YYYY-MM-DD)"},
        {std::nullopt, "2024-02-30", "Invalid date '2024-02-30': no possible date and time matching input"},
        {"abc", "2024-13-01", "Invalid date 'abc': input contains invalid characters (expected YYYY-MM-DD)"},
        {"2024-05-01", "2024-05", "Invalid date '2024-05': premature end of input"},
    };
    for (const auto& c : cases) {
        auto bounds = order_history_bounds(c.from, c.to, now, today);
        ASSERT_FALSE(bounds.has_value()) << c.message;
        EXPECT_EQ(bounds.error(), c.message);
    }
}

TEST(HistoryDates, Renderings) {
    EXPECT_EQ(format_utc_bound(0), "1970-01-01 00:00:00 UTC");
    // One millisecond before the epoch must round down to the previous second and show .999;
    // truncating toward zero would give the wrong second. Whole seconds, as in the line before,
    // are printed without a fraction.
    EXPECT_EQ(format_utc_bound(-1), "1969-12-31 23:59:59.999 UTC");
    EXPECT_EQ(format_utc_bound(1714708799999), "2024-05-03 03:59:59.999 UTC");
    // The extreme values give an empty text, so the function has an answer for each end of the
    // 64-bit range.
    EXPECT_EQ(format_utc_bound(INT64_MAX), "");
    EXPECT_EQ(format_utc_bound(INT64_MIN), "");
    // Both instants are New York midnights, one at 04:00 UTC in summer and one at 05:00 UTC in
    // winter, so the offset and the abbreviation have to follow the date.
    EXPECT_EQ(format_new_york(new_york(), 1714536000000), "2024-05-01 00:00:00 EDT");
    EXPECT_EQ(format_new_york(new_york(), 1705294800000), "2024-01-15 00:00:00 EST");
}

TEST(HistoryDates, TodayAndNowAreMachineLocal) {
    {
        // Each zone lives in its own block, so the earlier TZ is restored before the next one is
        // set.
        ScopedTimeZone zone("Asia/Tokyo");
        // 20:00 UTC on 1 May is already 2 May in Tokyo while New York still has 1 May.
        EXPECT_EQ(local_date(at_ms(1714593600000)), date::year{2024} / 5 / 2);
        // The fraction is printed with nine digits, and the next block shows that its zeros are
        // kept.
        EXPECT_EQ(format_local_now(at_ms(1714593600000) + std::chrono::nanoseconds{123456789}),
                  "2024-05-02 05:00:00.123456789 +09:00");
    }
    {
        // An offset of two and a half hours west checks the sign and the minutes together: 20:00
        // UTC becomes 17:30 with -02:30.
        ScopedTimeZone zone("America/St_Johns");
        EXPECT_EQ(format_local_now(at_ms(1714593600000)), "2024-05-01 17:30:00.000000000 -02:30");
    }
}

TEST(HistoryRender, SortIsStableByTimeText) {
    std::vector<qc::Order> orders = {
        order_at("2024-05-01T15:00:00Z", std::nullopt, "C"),
        order_at(std::nullopt, "2024-05-01T14:00:00Z", "B"),  // issue time stands in
        order_at(std::nullopt, std::nullopt, "NONE1"),
        order_at("2024-05-01T14:03:22.123Z", "2024-05-01T09:00:00Z", "A1"),
        order_at("2024-05-01T14:03:22.123Z", std::nullopt, "A2"),
        order_at(std::nullopt, std::nullopt, "NONE2"),
    };
    // The key is the transaction time, else the issue time, else nothing, and orders without a
    // time come first. A1 and A2 share a key and must keep their input order; the earlier issue
    // time of A1 is ignored because it has a transaction time.
    sort_history(orders);
    std::vector<std::string> symbols;
    for (const auto& order : orders) symbols.push_back(*order.instrument);
    EXPECT_THAT(symbols, testing::ElementsAre("NONE1", "NONE2", "B", "A1", "A2", "C"));
}

// The three rows cover a full order, an empty one and one with oversized values. The time is cut
// after the seconds, so .123Z disappears, and prices are rounded to two decimals, 187.456 giving
// 187.46. Missing texts show as a question mark and a missing time, price or filled quantity as
// two hyphens, but a missing quantity shows as 0.0.
TEST(HistoryRender, Table) {
    qc::Order full = order_at("2024-05-01T14:03:22.123Z", std::nullopt, "AAPL");
    full.side = "BUY";
    full.type = "LIMIT";
    full.quantity = 100;
    full.limitPrice = 187.5;
    full.averagePrice = 187.456;
    full.filledQuantity = 100;
    full.status = "FILLED";
    qc::Order bare;  // every field absent
    // Values wider than their column are not cut; they push the rest of the row to the right. The
    // quantity 1234567.25 lies exactly halfway between two one-decimal values and is printed as
    // 1234567.2.
    qc::Order wide = order_at("2024-05-01", std::nullopt, "VERYLONGSYMBOL");
    wide.status = "PARTIALLY_FILLED";
    wide.quantity = 1234567.25;

    EXPECT_EQ(render_history_table({full, bare, wide}),
              kTableHeader +
                  "2024-05-01T14:03:22  AAPL        BUY    LIMIT    100.0     187.50     187.46    100.0     FILLED\n"
                  "--                   ?             ?        ?      0.0         --         --       --          ?\n"
                  "2024-05-01           VERYLONGSYMBOL      ?        ? 1234567.2         --         --       -- "
                  "PARTIALLY_FILLED\n");
}

TEST(HistoryRender, CsvQuotesOnlyFieldsThatNeedIt) {
    struct Case {
        std::string symbol;
        std::string field;
    } cases[] = {
        {"AAPL", "AAPL"},
        {"BRK,B", "\"BRK,B\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"", ""},
    };
    for (const auto& c : cases) {
        qc::Order order = order_at("2024-05-01T14:03:22Z", std::nullopt, c.symbol);
        // The same text goes into the symbol and the last column, so the quoting is checked in the
        // middle and at the end of a row. A comma, a quote or a line break of either kind causes
        // quoting, and a quote inside is doubled. An empty text stays empty and looks the same as
        // an absent field.
        order.orderChainId = c.symbol;
        EXPECT_EQ(render_history_csv({order}),
                  "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n"
                  "2024-05-01T14:03:22Z," +
                      c.field + ",,,,,,,,," + c.field + "\n")
            << c.symbol;
    }
}

// CSV keeps more detail than the table: the time is written whole, and prices have four decimals,
// so 410.51234 becomes 410.5123. Quantities have one decimal. The issue time fills the time column
// when there is no transaction time.
TEST(HistoryRender, CsvValues) {
    qc::Order order = order_at(std::nullopt, "2024-05-01T09:30:00Z", "MSFT");
    order.side = "SELL";
    order.type = "LIMIT";
    order.status = "FILLED";
    order.quantity = 10;
    order.limitPrice = 410.5;
    order.averagePrice = 410.51234;
    order.filledQuantity = 10;
    order.timeInForce = "GTC";
    order.orderChainId = "77";
    qc::Order with_tif = order;
    // The copy has both fields set, and tif wins over timeInForce; the first order shows
    // timeInForce standing in when tif is absent.
    with_tif.tif = "DAY";
    EXPECT_EQ(render_history_csv({order, with_tif}),
              "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n"
              "2024-05-01T09:30:00Z,MSFT,SELL,LIMIT,FILLED,10.0,410.5000,410.5123,10.0,GTC,77\n"
              "2024-05-01T09:30:00Z,MSFT,SELL,LIMIT,FILLED,10.0,410.5000,410.5123,10.0,DAY,77\n");
}

TEST(HistoryRender, Json) {
    qc::Order order = order_at("2024-05-01T14:03:22Z", std::nullopt, "AAPL");
    order.orderId = "123456789";
    order.quantity = 1;
    // An empty list of legs is written as [], while an absent one would be null like the other
    // missing fields.
    order.legs = std::vector<qc::OrderLeg>{};
    order.createdTime = 5;  // never written
    // The whole text is compared, so the order of the keys, the indentation and the final line
    // break are all fixed. Absent fields are written as null and not left out, and the missing
    // issue time is not filled from the transaction time.
    EXPECT_EQ(render_history_json({order}),
              R"([
  {
    "account": null,
    "orderId": "123456789",
    "orderCode": null,
    "version": null,
    "clientOrderId": null,
    "actionCode": null,
    "legCount": null,
    "type": null,
    "instrument": "AAPL",
    "status": null,
    "finalStatus": null,
    "side": null,
    "tif": null,
    "legs": [],
    "issueTime": null,
    "transactionTime": "2024-05-01T14:03:22Z",
    "orderChainId": null,
    "quantity": 1.0,
    "limitPrice": null,
    "averagePrice": null,
    "filledQuantity": null,
    "remainingQuantity": null,
    "rejectReason": null,
    "timeInForce": null
  }
]
)");
}

TEST(HistoryRender, JsonKeepsOrdersWithIllFormedText) {
    // A malformed byte in one text must not cost the whole output.
    qc::Order order = order_at("2024-05-01T14:03:22Z", std::nullopt, "AB\xff");
    // The byte 0xff cannot occur in UTF-8 and is replaced by U+FFFD, whose encoding is ef bf bd.
    // The second order shows that the records after the damaged one are still written.
    const std::string json = render_history_json({order, order_at("2024-05-02T00:00:00Z", std::nullopt, "OK")});
    EXPECT_THAT(json, HasSubstr("\"instrument\": \"AB\xef\xbf\xbd\""));
    EXPECT_THAT(json, HasSubstr("\"instrument\": \"OK\""));
}

namespace {

qc::events::Orders orders_event(std::string account, std::vector<qc::Order> orders) {
    return qc::events::Orders{std::move(account), std::move(orders)};
}

// Cuts the two history waits to 30 ms, so tests that reach the deadline finish quickly; the other
// waits keep their defaults.
RequestWaits short_waits() {
    RequestWaits waits;
    waits.order_history = milliseconds{30};
    waits.probe_history = milliseconds{30};
    return waits;
}

}  // namespace

TEST(HistoryCommand, CollectsSortsAndPrintsEveryOrderAfterTheRequest) {
    auto fake = make_fake_session();
    // Pushed before the command runs, so it counts as a leftover. QUEUED must not appear in the
    // output or in the count of three.
    fake.stream->push(orders_event("A", {order_at("2024-03-10T01:00:00Z", std::nullopt, "QUEUED")}));
    // The hook runs inside the request, so what it pushes arrives after the old events have been
    // drained. The disconnect at its end finishes the collection, and the orders received until
    // then are still printed.
    fake.handle->on_request_order_history = [&](int64_t, int64_t) -> qc::Result<void> {
        qc::Order late = order_at("2024-03-10T15:00:00Z", std::nullopt, "LATE");
        qc::Order early = order_at("2024-03-10T14:00:00Z", std::nullopt, "EARLY");
        fake.stream->push(orders_event("A", {late}));
        fake.stream->push(qc::events::Idle{});
        fake.stream->push(orders_event("OTHER", {early, early}));  // any account, duplicates kept
        fake.stream->push(qc::events::AccountSwitched{"B"});
        fake.stream->disconnect();
        return {};
    };
    command::OrderHistory args{std::nullopt, "2024-03-10", "2024-03-10", "csv"};
    auto run = run_captured([&] { return run_order_history(fake.session, args, short_waits()); });

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err,
              "Requesting order history: 2024-03-10 05:00:00 UTC to 2024-03-11 03:59:59.999 UTC (ET)\n"
              "3 orders found.\n");
    // Orders go to stdout and progress to stderr, so the CSV can be redirected without stray
    // lines. The two EARLY rows come first although LATE arrived before them.
    EXPECT_EQ(run.out,
              "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n"
              "2024-03-10T14:00:00Z,EARLY,,,,,,,,,\n"
              "2024-03-10T14:00:00Z,EARLY,,,,,,,,,\n"
              "2024-03-10T15:00:00Z,LATE,,,,,,,,,\n");
    // The request carries the same bounds as the message on stderr, in milliseconds. They are
    // 82799999 ms apart, one less than 23 hours, because the clocks change on that day.
    EXPECT_THAT(fake.handle->calls(), testing::ElementsAre("request_order_history(1710046800000, 1710129599999)"));
}

// The names csv and json count in lower case alone; the other texts tried here, CSV and Json
// included, give the table and no error.
TEST(HistoryCommand, OutputFormatIsMatchedExactly) {
    struct Case {
        std::string output;
        std::string first_line;
    } cases[] = {
        {"table", kTableHeader.substr(0, kTableHeader.find('\n') + 1)},
        {"CSV", kTableHeader.substr(0, kTableHeader.find('\n') + 1)},
        {"Json", kTableHeader.substr(0, kTableHeader.find('\n') + 1)},
        {"whatever", kTableHeader.substr(0, kTableHeader.find('\n') + 1)},
        {"csv", "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n"},
        {"json", "[\n"},
    };
    for (const auto& c : cases) {
        auto fake = make_fake_session();
        fake.handle->on_request_order_history = [&](int64_t, int64_t) -> qc::Result<void> {
            fake.stream->push(orders_event("A", {order_at("2024-03-10T15:00:00Z", std::nullopt, "X")}));
            fake.stream->disconnect();
            return {};
        };
        command::OrderHistory args{std::nullopt, "2024-03-10", std::nullopt, c.output};
        auto run = run_captured([&] { return run_order_history(fake.session, args, short_waits()); });
        EXPECT_EQ(run.status, 0);
        // Comparing the first line is enough to tell the formats apart, because the render tests
        // already check their full content.
        EXPECT_EQ(run.out.substr(0, c.first_line.size()), c.first_line) << c.output;
    }
}

TEST(HistoryCommand, NothingArrivesAfterTheRequest) {
    // An Orders event queued before the request is drained; the wait then runs to its deadline.
    auto fake = make_fake_session();
    fake.stream->push(orders_event("A", {order_at("2024-03-10T01:00:00Z", std::nullopt, "QUEUED")}));
    fake.handle->on_request_order_history = [&](int64_t, int64_t) -> qc::Result<void> {
        // An Orders event without orders counts as no result. Finding nothing is reported on
        // stderr and still ends with status 0, so scripts must not take that status to mean that
        // rows were printed.
        fake.stream->push(orders_event("A", {}));
        return {};
    };
    command::OrderHistory args{std::nullopt, "2024-03-10", "2024-03-11", "table"};
    auto run = run_captured([&] { return run_order_history(fake.session, args, short_waits()); });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Requesting order history: 2024-03-10 05:00:00 UTC to 2024-03-12 03:59:59.999 UTC (ET)\n"
              "No orders found for the specified date range.\n");
}

// Each row stops the command at a different step, and the recorded calls show how far it got. A
// refused account switch ends before the dates are looked at, bad dates end before anything is
// requested, and a stream that fails to start ends after the request line is printed but before
// the request is made. Nothing is written to stdout in these cases, and the status is 1.
TEST(HistoryCommand, Failures) {
    struct Case {
        std::string name;
        command::OrderHistory args;
        std::function<void(quorvane::test::FakeSession&)> setup;
        std::string err;
        std::vector<std::string> calls;
    } cases[] = {
        {"switch refused",
         {"ACC9", std::nullopt, std::nullopt, "table"},
         [](auto& fake) {
             fake.handle->on_switch_account = [](const std::string&) -> qc::Result<void> {
                 return qc::fail(qc::Error::http("no such account"));
             };
         },
         "Failed to switch to account ACC9: HTTP error: no such account\n",
         {"switch_account(ACC9)"}},
        {"bad from",
         {std::nullopt, "2024-02-30", "2024-03-01", "table"},
         [](auto&) {},
         "Invalid date '2024-02-30': no possible date and time matching input (expected YYYY-MM-DD)\n",
         {}},
        {"bad to",
         {std::nullopt, "2024-03-01", "2024-02-30", "table"},
         [](auto&) {},
         "Invalid date '2024-02-30': no possible date and time matching input\n",
         {}},
        {"stream does not start",
         {std::nullopt, "2024-03-10", "2024-03-10", "table"},
         [](auto& fake) { fake.stream->fail_start(qc::Error::websocket("refused")); },
         "Requesting order history: 2024-03-10 05:00:00 UTC to 2024-03-11 03:59:59.999 UTC (ET)\n"
         "Failed to start WS stream: WebSocket error: refused\n",
         {}},
        {"request refused",
         {"ACC1", "2024-03-10", "2024-03-10", "table"},
         [](auto& fake) {
             fake.handle->on_request_order_history = [](int64_t, int64_t) -> qc::Result<void> {
                 return qc::fail(qc::Error::http("boom"));
             };
         },
         "Switched to account ACC1\n"
         "Requesting order history: 2024-03-10 05:00:00 UTC to 2024-03-11 03:59:59.999 UTC (ET)\n"
         "Request failed: HTTP error: boom\n",
         {"switch_account(ACC1)", "request_order_history(1710046800000, 1710129599999)"}},
    };
    for (auto& c : cases) {
        // A new session for each row keeps the recorded calls and the hooks of one case out of the
        // next.
        auto fake = make_fake_session();
        c.setup(fake);
        auto run = run_captured([&] { return run_order_history(fake.session, c.args, short_waits()); });
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
        EXPECT_EQ(fake.handle->calls(), c.calls) << c.name;
    }
}

TEST(ProbeHistory, DumpsOrdersEventsAndNamesTheOthers) {
    qc::AppState state;
    qc::Order known = order_at(std::nullopt, std::nullopt, "AAPL");
    known.status = "WORKING";
    known.orderChainId = "42";
    // The orders already held in the state are printed as handshake lines. The blank second order
    // shows that symbol, status and chain each fall back to a question mark.
    state.orders = {known, qc::Order{}};
    auto fake = make_fake_session(state);
    // Queued before the request, this event is reported with its count alone, and the Idle after
    // it leaves no line.
    fake.stream->push(orders_event("A", {known, known}));
    fake.stream->push(qc::events::Idle{});
    fake.handle->on_request_order_history = [&](int64_t, int64_t) -> qc::Result<void> {
        qc::Order answer;
        answer.orderId = "7";
        fake.stream->push(qc::events::Idle{});
        fake.stream->push(orders_event("ACC", {answer}));
        // An event that is neither Orders nor Idle is named by a number on stderr. It does not end
        // the listening, as the Orders event after it is still printed.
        fake.stream->push(qc::events::ShortLocateDestinations{{"D1"}});
        fake.stream->push(orders_event("ACC", {}));
        fake.stream->disconnect();
        return {};
    };
    auto run = run_captured([&] { return run_probe_history(fake.session, short_waits()); });

    EXPECT_EQ(run.status, 0);
    // The pattern must match the whole of stderr. Times depend on the moment of the run, so they
    // are matched by shape: the start is a midnight in New York's EST or EDT, and the end is the
    // machine's local time with nine decimals and a numeric offset.
    EXPECT_THAT(run.err,
                testing::MatchesRegex("Orders from WS handshake: 2\n"
                                      "  \\[handshake\\] AAPL WORKING chain=42\n"
                                      "  \\[handshake\\] \\? \\? chain=\\?\n"
                                      "\\[pre-POST ws\\] got 2 orders\n"
                                      "POST /api/orders/historyToOrders from=[0-9]+ to=[0-9]+ "
                                      "\\([0-9-]+ 00:00:00 E[SD]T -> [0-9-]+ [0-9:]+\\.[0-9]{9} [+-][0-9]{2}:[0-9]{2}\\)\n"
                                      "POST sent, listening for WS response...\n"
                                      "\\[ws\\] other event: Discriminant\\(7\\)\n"
                                      "\\[ws\\] disconnected\n"));
    qc::Order answer;
    answer.orderId = "7";
    // The order in the history's layout: the record's JSON form without the later stopPrice.
    auto history_json = qc::order_to_json(answer);
    history_json.erase("stopPrice");
    const std::string order_json = pretty_json(history_json);
    // Each Orders event gets its own header, even with a count of 0, and the total adds up the
    // orders, not the events.
    EXPECT_EQ(run.out, "=== ORDERS event: account=ACC count=1 ===\n" + order_json +
                           "\n"
                           "=== ORDERS event: account=ACC count=0 ===\n"
                           "Total orders received: 1\n");
    EXPECT_THAT(order_json, HasSubstr("\n  \"orderId\": \"7\",\n"));
}

TEST(ProbeHistory, RequestsTodayFromNewYorkMidnightToNow) {
    ScopedTimeZone zone("Asia/Tokyo");
    auto fake = make_fake_session();
    // The hook stores the requested bounds here. It never disconnects, so the run ends at the
    // shortened deadline.
    int64_t from = 0, to = 0;
    fake.handle->on_request_order_history = [&](int64_t f, int64_t t) -> qc::Result<void> {
        from = f;
        to = t;
        return {};
    };
    // Taken before the run, so the command's own clock reading cannot be earlier; that is why the
    // end of the range is checked with a lower limit and not for equality.
    const auto before = std::chrono::system_clock::now();
    auto run = run_captured([&] { return run_probe_history(fake.session, short_waits()); });
    EXPECT_EQ(run.status, 0);
    auto today = local_date(before);  // Tokyo's date, which may be a day ahead of New York's
    // The date comes from the machine's zone, but its midnight is taken in New York.
    EXPECT_EQ(from, *local_to_epoch_ms(new_york(), date::local_days{today}));
    EXPECT_GE(to, epoch_ms(before));
    // The 10s belongs to the expected wording; the wait in this test is 30 ms.
    EXPECT_EQ(run.out, "No ORDERS events received within 10s after POST.\n");
    EXPECT_THAT(run.err, testing::Not(HasSubstr("disconnected")));
}

TEST(ProbeHistory, RequestRefused) {
    auto fake = make_fake_session();
    fake.handle->on_request_order_history = [](int64_t, int64_t) -> qc::Result<void> {
        return qc::fail(qc::Error::http("HTTP 500 from https://x/api/orders/historyToOrders: oops"));
    };
    auto run = run_captured([&] { return run_probe_history(fake.session, short_waits()); });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The middle of the text holds the bounds, which change with the clock, so the fixed beginning
    // and end are checked separately.
    EXPECT_THAT(run.err, testing::StartsWith("Orders from WS handshake: 0\nPOST /api/orders/historyToOrders from="));
    EXPECT_THAT(run.err, testing::EndsWith(
                             "\nPOST failed: HTTP error: HTTP 500 from https://x/api/orders/historyToOrders: oops\n"));
    // The line about listening may appear only after the request has succeeded; a refusal ends the
    // command with status 1 before that.
    EXPECT_THAT(run.err, testing::Not(HasSubstr("POST sent")));
}
