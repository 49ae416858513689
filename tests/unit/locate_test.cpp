/*
 * Exercises the short-locate commands in two layers: first the functions that turn state and
 * requests into text, then run_locate against a fake session. A command test scripts the fake
 * through its handle callbacks and stream, runs the command under run_captured, and compares exit
 * status, output, error text and recorded handle calls. Timing matters for requests: an update
 * counts only when it is pushed from within the request callback, not when it was queued earlier.
 * Progress goes to standard error, so standard output holds the result alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands.hpp"
#include "support/fake_broker.hpp"

namespace qc = quorvane::core;
using namespace quorvane::cli;
using quorvane::test::FakeSession;
using quorvane::test::make_fake_session;
using quorvane::test::run_captured;
using std::chrono::milliseconds;

namespace {

qc::ShortLocateRequest locate(std::string id, std::string symbol, int64_t quantity, qc::ShortLocateStatus status,
                              std::optional<qc::ShortLocateQuote> quote = std::nullopt) {
    qc::ShortLocateRequest request;
    request.id = std::move(id);
    request.symbol = std::move(symbol);
    request.requestedQuantity = quantity;
    request.status = status;
    request.quote = std::move(quote);
    return request;
}

// Given by position: expiry, available quantity, rate per share, total cost. The cost 12.5 has to
// be printed with two decimals, as 12.50.
const qc::ShortLocateQuote kQuote{"2024-05-01T15:00:00Z", 100, 0.0125, 12.5};

qc::events::ShortLocateUpdate update(qc::ShortLocateRequest request) { return {std::move(request)}; }

// Shortens only the wait for a quote, so a case that runs into the deadline costs 30 ms; the other
// waits keep their defaults.
RequestWaits short_waits() {
    RequestWaits waits;
    waits.locate_request = milliseconds{30};
    return waits;
}

command::Locate request_command(std::string symbol, int64_t quantity,
                                std::optional<std::string> destination = std::nullopt) {
    return command::Locate{command::locate::Request{std::move(symbol), quantity, std::move(destination)}};
}

}  // namespace

TEST(LocateRender, Destinations) {
    qc::AppState state;
    EXPECT_EQ(render_locate_destinations(state), "No short locate destinations available.\n");
    state.short_locate_destinations = {"LOCATOR1", "HTB-DESK"};
    EXPECT_EQ(render_locate_destinations(state),
              "=== Short Locate Destinations ===\n"
              "  LOCATOR1\n"
              "  HTB-DESK\n");
}

// The id is cut to 12 characters, so 0c9f3a1e-5b7d-... shows as 0c9f3a1e-5b7. A symbol is not cut:
// the 11 characters of LONGSYMBOLX overrun their column and push the rest of that row to the
// right. Without a quote the last three columns show dashes.
TEST(LocateRender, List) {
    qc::AppState state;
    EXPECT_EQ(render_locate_list(state), "No short locate requests.\n");
    state.short_locates = {
        locate("0c9f3a1e-5b7d-4e2a-9c1b-6f8d2e4a7b3c", "XYZ", 1000, qc::ShortLocateStatus::Quoted, kQuote),
        locate("short", "LONGSYMBOLX", 5, qc::ShortLocateStatus::Pending),
    };
    EXPECT_EQ(render_locate_list(state),
              "ID           Symbol     ReqQty     Status     AvailQty   Rate/Share  TotalCost\n" +
                  std::string(76, '-') +
                  "\n"
                  "0c9f3a1e-5b7 XYZ          1000     Quoted          100       0.0125      12.50\n"
                  "short        LONGSYMBOLX        5    Pending           --           --         --\n");
}

// The quoted request ends with the two commands the user can type next, built from its id. The
// pending one has no quote, so its text stops after the status.
TEST(LocateRender, Result) {
    EXPECT_EQ(render_locate_result(locate("L-1", "Abc", 100, qc::ShortLocateStatus::Quoted, kQuote)),
              "=== Short Locate Result ===\n"
              "ID:          L-1\n"
              "Symbol:      Abc\n"
              "Requested:   100 shares\n"
              "Status:      Quoted\n"
              "Available:   100 shares\n"
              "Rate/Share:  $0.0125\n"
              "Total Cost:  $12.50\n"
              "Expires:     2024-05-01T15:00:00Z\n"
              "\n"
              "To accept:  quorvane-cli locate accept L-1\n"
              "To decline: quorvane-cli locate decline L-1\n");
    EXPECT_EQ(render_locate_result(locate("L-2", "XYZ", 7, qc::ShortLocateStatus::Pending)),
              "=== Short Locate Result ===\n"
              "ID:          L-2\n"
              "Symbol:      XYZ\n"
              "Requested:   7 shares\n"
              "Status:      Pending\n");
}

// Both listings are answered from the state the session already holds: the handle gets no call and
// the stream is not started.
TEST(LocateCommand, ListingCommandsReadTheState) {
    qc::AppState state;
    state.short_locate_destinations = {"D1"};
    auto fake = make_fake_session(state);
    auto destinations = run_captured(
        [&] { return run_locate(fake.session, command::Locate{command::locate::Destinations{}}, short_waits()); });
    auto list =
        run_captured([&] { return run_locate(fake.session, command::Locate{command::locate::List{}}, short_waits()); });
    EXPECT_EQ(destinations.status, 0);
    EXPECT_EQ(destinations.out, "=== Short Locate Destinations ===\n  D1\n");
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "No short locate requests.\n");
    EXPECT_TRUE(fake.handle->calls().empty());
    EXPECT_FALSE(fake.stream->started());
}

// Walks one wait through several events. ABCD and AB share letters with ABC but are other symbols,
// and Idle carries no request, so all three are passed over. Abc matches because case is ignored,
// so L-1 ends the wait and L-2 behind it must not show up.
TEST(LocateCommand, RequestEndsAtTheFirstUpdateForTheSymbol) {
    qc::AppState state;
    state.short_locate_destinations = {"D1", "D2"};
    auto fake = make_fake_session(state);
    // The events are queued while the request is being submitted, because updates already waiting
    // before it do not count. The lambda holds the fake by reference, so the fake must outlive the
    // run.
    fake.handle->on_request_short_locate = [&](const std::string&, int64_t, const std::string&) -> qc::Result<void> {
        fake.stream->push(update(locate("L-0", "ABCD", 100, qc::ShortLocateStatus::Quoted, kQuote)));
        fake.stream->push(qc::events::Idle{});
        fake.stream->push(update(locate("L-0", "AB", 100, qc::ShortLocateStatus::Quoted, kQuote)));
        fake.stream->push(update(locate("L-1", "Abc", 100, qc::ShortLocateStatus::Quoted, kQuote)));
        fake.stream->push(update(locate("L-2", "ABC", 100, qc::ShortLocateStatus::Declined)));
        return {};
    };
    auto run = run_captured([&] { return run_locate(fake.session, request_command("abc", 100), short_waits()); });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err,
              "Using destination: D1\n"
              "Requesting short locate: ABC x 100 shares via D1...\n"
              "Waiting for quote (up to 30s)...\n");
    EXPECT_EQ(run.out, render_locate_result(locate("L-1", "Abc", 100, qc::ShortLocateStatus::Quoted, kQuote)));
    EXPECT_THAT(fake.handle->calls(), testing::ElementsAre("request_short_locate(ABC, 100, D1)"));
}

// Status 1 means that no request was placed: bad quantity, no destination, a stream that does not
// start, or a refusal by the handle. Once the request is in, the command ends with 0, even on a
// disconnect or a timeout without a quote.
TEST(LocateCommand, RequestOutcomes) {
    struct Case {
        std::string name;
        command::Locate args;
        qc::AppState state;
        std::function<void(FakeSession&)> setup;
        int status;
        std::string out;
        std::string err;
        std::vector<std::string> calls;
    };
    qc::AppState with_destination;
    with_destination.short_locate_destinations = {"D1"};
    const auto pending = locate("L-9", "XYZ", 50, qc::ShortLocateStatus::Pending);
    // Makes a setup that answers during the request: it installs a callback that runs push and
    // reports success. push is captured by value because the parameter is gone when the callback
    // runs; the session is held by reference and must live until the command returns.
    auto answering = [](std::function<void(FakeSession&)> push) {
        return [push](FakeSession& fake) {
            fake.handle->on_request_short_locate = [&fake, push](const std::string&, int64_t,
                                                                 const std::string&) -> qc::Result<void> {
                push(fake);
                return {};
            };
        };
    };
    // A quantity of 0 with no destination in the state reports the quantity, so that check comes
    // first. A destination option is sent as typed without looking in the state, while the symbol
    // is upper-cased, xyz to XYZ. Where setup installs no callback, the fake still records the
    // call but refuses it.
    Case cases[] = {
        {"quantity is checked first", request_command("XYZ", 0), {}, [](FakeSession&) {}, 1, "",
         "Quantity must be a positive number.\n", {}},
        {"negative quantity", request_command("XYZ", -5, "D9"), with_destination, [](FakeSession&) {}, 1, "",
         "Quantity must be a positive number.\n", {}},
        {"no destination known", request_command("XYZ", 50), {}, [](FakeSession&) {}, 1, "",
         "No short locate destinations available. Cannot submit request.\n", {}},
        {"destination option is taken as typed", request_command("xyz", 50, "any-desk"), {},
         answering([&](FakeSession& fake) { fake.stream->push(update(pending)); }), 0,
         render_locate_result(pending),
         "Requesting short locate: XYZ x 50 shares via any-desk...\nWaiting for quote (up to 30s)...\n",
         {"request_short_locate(XYZ, 50, any-desk)"}},
        {"update queued before the request never ends the wait", request_command("XYZ", 50), with_destination,
         [&](FakeSession& fake) {
             // Matches XYZ but is queued before the command runs, so it must be dropped; the
             // disconnect during the request then ends the wait with nothing on standard output.
             fake.stream->push(update(pending));
             answering([](FakeSession& f) { f.stream->disconnect(); })(fake);
         },
         0, "",
         "Using destination: D1\nRequesting short locate: XYZ x 50 shares via D1...\n"
         "Waiting for quote (up to 30s)...\nWS disconnected.\n",
         {"request_short_locate(XYZ, 50, D1)"}},
        {"no matching update before the deadline", request_command("XYZ", 50), with_destination,
         answering([](FakeSession& fake) {
             // XY is only the start of XYZ, so it is no match and the wait runs out its 30 ms.
             fake.stream->push(update(locate("L-1", "XY", 50, qc::ShortLocateStatus::Quoted, kQuote)));
         }),
         0, "",
         "Using destination: D1\nRequesting short locate: XYZ x 50 shares via D1...\n"
         "Waiting for quote (up to 30s)...\nTimed out waiting for locate quote.\n",
         {"request_short_locate(XYZ, 50, D1)"}},
        {"handle without short locates", request_command("XYZ", 50), with_destination, [](FakeSession&) {}, 1, "",
         "Using destination: D1\nRequesting short locate: XYZ x 50 shares via D1...\n"
         "Request failed: HTTP error: Short locate not supported\n",
         {"request_short_locate(XYZ, 50, D1)"}},
        {"stream does not start", request_command("XYZ", 50), with_destination,
         [](FakeSession& fake) { fake.stream->fail_start(qc::Error::websocket("handshake refused")); }, 1, "",
         "Using destination: D1\nRequesting short locate: XYZ x 50 shares via D1...\n"
         "Failed to start WS stream: WebSocket error: handshake refused\n",
         {}},
    };
    // Each case gets its own session, so recorded calls and queued events do not carry over. The
    // empty call list of the stream that does not start shows the order inside the command: it
    // starts the stream first and submits the request after.
    for (auto& c : cases) {
        auto fake = make_fake_session(c.state);
        c.setup(fake);
        auto run = run_captured([&] { return run_locate(fake.session, c.args, short_waits()); });
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
        EXPECT_EQ(fake.handle->calls(), c.calls) << c.name;
    }
}

// Ids go to the handle and into the messages unchanged: l-1 with its trailing space is neither
// trimmed nor upper-cased, hence the two spaces before "declined". With refuse set, both callbacks
// stay unset and the fake answers with an error.
TEST(LocateCommand, AcceptAndDecline) {
    struct Case {
        command::Locate args;
        bool refuse;
        int status;
        std::string out;
        std::string err;
        std::string call;
    } cases[] = {
        {{command::locate::Accept{"L-1"}}, false, 0, "Locate L-1 accepted.\n", "", "accept_short_locate(L-1)"},
        {{command::locate::Decline{"l-1 "}}, false, 0, "Locate l-1  declined.\n", "", "decline_short_locate(l-1 )"},
        {{command::locate::Accept{"L-2"}}, true, 1, "", "Failed to accept locate L-2: HTTP error: Short locate not supported\n",
         "accept_short_locate(L-2)"},
        {{command::locate::Decline{"L-3"}}, true, 1, "",
         "Failed to decline locate L-3: HTTP error: Short locate not supported\n", "decline_short_locate(L-3)"},
    };
    for (const auto& c : cases) {
        auto fake = make_fake_session();
        if (!c.refuse) {
            fake.handle->on_accept_short_locate = [](const std::string&) -> qc::Result<void> { return {}; };
            fake.handle->on_decline_short_locate = [](const std::string&) -> qc::Result<void> { return {}; };
        }
        auto run = run_captured([&] { return run_locate(fake.session, c.args, short_waits()); });
        EXPECT_EQ(run.status, c.status) << c.call;
        EXPECT_EQ(run.out, c.out) << c.call;
        EXPECT_EQ(run.err, c.err) << c.call;
        EXPECT_THAT(fake.handle->calls(), testing::ElementsAre(c.call));
        // Accepting and declining do not wait for an update, so neither starts the stream.
        EXPECT_FALSE(fake.stream->started());
    }
}
