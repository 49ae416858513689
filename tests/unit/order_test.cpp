// The order commands' checks and texts (cli/src/order_text.cpp) and the order flow
// (core/src/order_flow.cpp) with a scripted broker handle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "order_text.hpp"
#include "quorvane/core/order_flow.hpp"
#include "support/temp_dir.hpp"

namespace quorvane {
namespace {

using core::OrderOutcome;
using core::OrderRequest;
using testing::HasSubstr;
using testing::Not;

// ---- Checks of the words ----

TEST(OrderChecks, Numbers) {
    static const std::string kTooLong(400, '9');
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"100", 100},   {"2.5", 2.5},  {"187.20", 187.2}, {".5", 0.5},     {"5.", 5},
        {"0", {}},      {"0.0", {}},   {"-1", {}},        {"+1", {}},      {"1e3", {}},
        {"abc", {}},    {"", {}},      {".", {}},         {"1.2.3", {}},   {" 1", {}},
        {"inf", {}},    {"nan", {}},   {"1,5", {}},       {kTooLong.c_str(), {}},
    };
    for (const auto& c : cases) {
        auto parsed = cli::parse_positive_number(c.text, "quantity");
        if (c.value) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(*parsed, *c.value) << c.text;
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
    EXPECT_EQ(cli::parse_positive_number("abc", "limit price").error(),
              "invalid limit price 'abc': expected a positive number");
    EXPECT_EQ(cli::parse_positive_number("0", "quantity").error(), "invalid quantity '0': it must be greater than zero");
}

TEST(OrderChecks, SymbolsAndOrderIds) {
    EXPECT_TRUE(cli::check_symbol("AAPL"));
    EXPECT_TRUE(cli::check_symbol("BRK.B"));
    EXPECT_EQ(cli::check_symbol("").error(), "the symbol is empty");
    for (const char* bad : {"AA\nPL", "\x1b[31m", "A\tB", "A\x7f"})
        EXPECT_EQ(cli::check_symbol(bad).error(), "the symbol holds a control character") << bad;
    EXPECT_TRUE(cli::check_order_id("4711"));
    EXPECT_FALSE(cli::check_order_id(""));
    EXPECT_FALSE(cli::check_order_id("47 11"));
    EXPECT_FALSE(cli::check_order_id("47\n"));
}

TEST(OrderChecks, YesAnswers) {
    for (const char* yes : {"y", "Y", "yes", "YES", " yes ", "Yes\r"}) EXPECT_TRUE(cli::is_yes(yes)) << yes;
    for (const char* no : {"", "n", "no", "yy", "sure", "y e s"}) EXPECT_FALSE(cli::is_yes(no)) << no;
}

// ---- Prices ----

TEST(OrderPrices, RoundedToTheTickInDecimal) {
    const struct {
        double price, tick;
        const char* text;
        double value;
    } cases[] = {
        {187.2, 0.01, "187.20", 187.2},      {187.234, 0.01, "187.23", 187.23}, {187.235001, 0.01, "187.24", 187.24},
        {201.03, 0.05, "201.05", 201.05},    {200.02, 0.05, "200.00", 200.0},   {0.285, 0.005, "0.285", 0.285},
        {10.13, 0.25, "10.25", 10.25},       {99.6, 1, "100", 100},             {1.23456, 0.0001, "1.2346", 1.2346},
        {187.2, 0, "187.20", 187.2},         {187.2, -1, "187.20", 187.2},      {0.1 + 0.2, 0.01, "0.30", 0.3},
    };
    for (const auto& c : cases) {
        auto rounded = core::round_to_tick(c.price, c.tick);
        ASSERT_TRUE(rounded) << c.price;
        EXPECT_EQ(rounded->text, c.text) << c.price << " @ " << c.tick;
        EXPECT_EQ(rounded->value, c.value) << c.price << " @ " << c.tick;
    }
    EXPECT_EQ(core::round_to_tick(0.004, 0.01).error().message(), "price 0.004 rounds to zero at the tick 0.01");
    EXPECT_FALSE(core::round_to_tick(1e300, 0.01));
    EXPECT_FALSE(core::round_to_tick(-1, 0.01));
    EXPECT_FALSE(core::round_to_tick(std::numeric_limits<double>::infinity(), 0.01));
    EXPECT_EQ(core::tick_decimals(0.01), 2);
    EXPECT_EQ(core::tick_decimals(0.005), 3);
    EXPECT_EQ(core::tick_decimals(1), 0);
    EXPECT_EQ(core::tick_decimals(0.25), 2);
}

// ---- Requests ----

core::Position position(const std::string& symbol, double quantity, const std::string& code = "") {
    core::Position p;
    p.symbol = symbol;
    p.quantity = quantity;
    if (!code.empty()) p.positionKey = core::PositionKey{std::nullopt, code};
    return p;
}

TEST(OrderRequests, CloseFindsThePositionAndItsSide) {
    core::AppState state;
    state.positions = {position("AAPL", 101, "PC-A"), position("TSLA", -7, "PC-T"), position("ONE", 1, "PC-1"),
                       position("ZERO", 0, "PC-0")};
    const struct {
        const char* broker;
        const char* symbol;
        std::optional<double> quantity;
        bool half;
        const char* side;
        double amount;
        bool platform;
    } cases[] = {
        {"dxtrade", "AAPL", {}, false, "SELL", 101, true},  {"dxtrade", "AAPL", {}, true, "SELL", 50, false},
        {"dxtrade", "aapl", 10, false, "SELL", 10, false},  {"dxtrade", "AAPL", 101, false, "SELL", 101, true},
        {"dxtrade", "TSLA", {}, true, "BUY", 3, false},     {"dxtrade", "ONE", {}, true, "SELL", 1, true},
        {"ibkr", "AAPL", {}, false, "SELL", 101, false},    {"ibkr", "TSLA", {}, false, "BUY", 7, false},
    };
    for (const auto& c : cases) {
        auto request = core::close_request(state, c.broker, c.symbol, c.quantity, c.half);
        ASSERT_TRUE(request) << c.symbol;
        EXPECT_EQ(request->action, OrderRequest::Action::Close);
        EXPECT_EQ(request->side, c.side) << c.symbol;
        EXPECT_EQ(request->quantity, c.amount) << c.symbol << (c.half ? " half" : "");
        EXPECT_EQ(request->platform_close, c.platform) << c.symbol;
        EXPECT_EQ(request->order_type, "MARKET");
        EXPECT_EQ(request->position_effect.has_value(), std::string(c.broker) == "dxtrade");
    }
    EXPECT_EQ(core::close_request(state, "dxtrade", "NOPE", {}, false).error().message(), "No open position in NOPE");
    EXPECT_EQ(core::close_request(state, "dxtrade", "ZERO", {}, false).error().message(), "No open position in ZERO");
    EXPECT_EQ(core::close_request(state, "ibkr", "TSLA", 8, false).error().message(),
              "The position in TSLA is 7 shares; cannot close 8");
}

TEST(OrderRequests, TypesJournalFormsAndBrokerLimits) {
    auto price = [](const char* text, double value) { return core::TickPrice{value, text}; };
    const auto market = core::place_request("BUY", "AAPL", 100, {}, {}, "DAY");
    const auto limit = core::place_request("SELL", "AAPL", 2.5, price("187.20", 187.2), {}, "GTC");
    const auto stop = core::place_request("SELL", "AAPL", 1, {}, price("180.00", 180), "DAY");
    const auto stop_limit = core::place_request("BUY", "AAPL", 1, price("181.00", 181), price("180.00", 180), "IOC");
    EXPECT_EQ(core::describe_request(market), "BUY 100 AAPL MARKET DAY");
    EXPECT_EQ(core::describe_request(limit), "SELL 2.5 AAPL LIMIT 187.20 GTC");
    EXPECT_EQ(core::describe_request(stop), "SELL 1 AAPL STOP_MARKET stop 180.00 DAY");
    EXPECT_EQ(core::describe_request(stop_limit), "BUY 1 AAPL STOP_LIMIT 181.00 stop 180.00 IOC");

    EXPECT_EQ(core::request_json(limit), nlohmann::json::parse(R"({"action":"place","symbol":"AAPL","side":"SELL",
        "quantity":2.5,"type":"LIMIT","limitPrice":187.2,"timeInForce":"GTC"})"));
    core::AppState state;
    EXPECT_EQ(core::request_json(core::cancel_request("7", state)),
              nlohmann::json::parse(R"({"action":"cancel","orderId":"7"})"));

    EXPECT_FALSE(core::unsupported_by_broker("dxtrade", stop));
    EXPECT_FALSE(core::unsupported_by_broker("ibkr", limit));
    EXPECT_EQ(core::unsupported_by_broker("ibkr", stop)->message(), "Unsupported order type: STOP_MARKET");
    EXPECT_EQ(core::unsupported_by_broker("ibkr", stop_limit)->message(), "Unsupported order type: STOP_LIMIT");
    EXPECT_EQ(core::unsupported_by_broker("ibkr", core::cancel_request("x1", state))->message(), "Invalid order ID: x1");
}

// ---- Texts ----

TEST(OrderTexts, ConfirmationShowsEverythingAndLiveStandsOut) {
    const auto request = core::place_request("BUY", "AAPL", 100, core::TickPrice{187.2, "187.20"}, {}, "DAY");
    EXPECT_EQ(cli::confirmation_text(request, "D1001", false, false),
              "Place order:\n"
              "  Side:          BUY\n"
              "  Quantity:      100\n"
              "  Symbol:        AAPL\n"
              "  Type:          LIMIT\n"
              "  Limit price:   187.20\n"
              "  Time in force: DAY\n"
              "  Account:       D1001 (Paper)");
    const std::string live = cli::confirmation_text(request, "U222", true, false);
    EXPECT_THAT(live, testing::StartsWith("LIVE ACCOUNT: this request acts with real money\n"));
    EXPECT_THAT(live, HasSubstr("  Account:       U222 (LIVE)"));
    const std::string coloured = cli::confirmation_text(request, "U222", true, true);
    EXPECT_THAT(coloured, HasSubstr("U222 (\x1b[1;31mLIVE\x1b[0m)"));
    EXPECT_THAT(cli::confirmation_text(request, "D1", false, true), Not(HasSubstr("\x1b[")));

    core::AppState state;
    core::Order known;
    known.orderId = known.orderChainId = "4711";
    known.side = "SELL";
    known.quantity = -10;
    known.instrument = "MSFT";
    known.type = "LIMIT";
    known.limitPrice = 402.15;
    known.tif = "GTC";
    state.orders = {known};
    const auto cancel = core::cancel_request("4711", state);
    EXPECT_THAT(cli::confirmation_text(cancel, "D1", false, false),
                HasSubstr("Cancel order 4711:\n  Side:          SELL\n  Quantity:      10\n  Symbol:        MSFT"));
    EXPECT_THAT(cli::confirmation_text(core::cancel_request("9", state), "D1", false, false),
                HasSubstr("9 (not among the open orders this session knows)"));
}

TEST(OrderTexts, OutcomeLinesAndJson) {
    const auto request = core::place_request("BUY", "AAPL", 100, core::TickPrice{187.2, "187.20"}, {}, "DAY");
    OrderOutcome working;
    working.kind = OrderOutcome::Kind::Accepted;
    working.status = "WORKING";
    working.order_id = "4711";
    EXPECT_EQ(cli::outcome_line(request, working), "Order 4711 WORKING: BUY 100 AAPL LIMIT 187.20 DAY");
    OrderOutcome refused;
    refused.kind = OrderOutcome::Kind::Rejected;
    refused.status = "REJECTED";
    refused.reason = "Insufficient buying power";
    EXPECT_EQ(cli::outcome_line(request, refused), "Order REJECTED: BUY 100 AAPL LIMIT 187.20 DAY");

    const auto json = nlohmann::json::parse(cli::outcome_json(request, refused, "D1001"));
    EXPECT_EQ(json.at("outcome"), "rejected");
    EXPECT_EQ(json.at("status"), "REJECTED");
    EXPECT_EQ(json.at("rejectReason"), "Insufficient buying power");
    EXPECT_EQ(json.at("limitPrice"), 187.2);
    EXPECT_EQ(json.at("account"), "D1001");
    EXPECT_TRUE(json.at("orderChainId").is_null());
    EXPECT_EQ(json.size(), 26u);  // the 25 keys of an order as `orders -o json` writes it, plus "outcome"

    core::AppState state;
    state.positions = {position("AAPL", 100, "PC-A")};
    auto close = core::close_request(state, "dxtrade", "AAPL", {}, false);
    OrderOutcome closed;
    closed.kind = OrderOutcome::Kind::Accepted;
    closed.status = "CLOSED";
    EXPECT_EQ(cli::outcome_line(*close, closed), "Position AAPL CLOSED: SELL 100 AAPL MARKET DAY");
}

TEST(OrderTexts, JournalRenderings) {
    std::vector<core::JournalEntry> entries(2);
    entries[0] = {"2026-01-15T14:30:05.123Z", "intent", "0f8fad5b-d9cb-469f-a165-70867728950e", "dxtrade", "D1001",
                  nlohmann::json::parse(R"({"action":"place","symbol":"AAPL","side":"BUY","quantity":100,
                                            "type":"LIMIT","limitPrice":187.2,"timeInForce":"DAY"})"),
                  std::nullopt};
    entries[1] = {"2026-01-16T09:00:00.000Z", "outcome", "0f8fad5b-d9cb-469f-a165-70867728950e", "dxtrade", "D1001",
                  entries[0].request, core::JournalOutcome{"rejected", "REJECTED", "halted", "5003"}};
    EXPECT_EQ(cli::render_journal_table(entries),
              "TIME (UTC)           ID        BROKER   ACCOUNT  KIND     REQUEST                       RESULT\n"
              "2026-01-15 14:30:05  0f8fad5b  dxtrade  D1001    intent   BUY 100 AAPL LIMIT 187.2 DAY\n"
              "2026-01-16 09:00:00  0f8fad5b  dxtrade  D1001    outcome  BUY 100 AAPL LIMIT 187.2 DAY  "
              "rejected REJECTED order 5003: halted\n");
    EXPECT_EQ(cli::journal_since(entries, std::string("2026-01-16")).size(), 1u);
    EXPECT_EQ(cli::journal_since(entries, std::string("2026-01-15")).size(), 2u);
    EXPECT_EQ(cli::journal_request_text(nlohmann::json::parse(R"({"action":"cancel","orderId":"7"})")), "cancel 7");
    const auto csv = cli::render_journal_csv(entries);
    EXPECT_THAT(csv, testing::StartsWith("time,kind,id,broker,account,request,outcome,status,reason,orderId\n"));
    EXPECT_THAT(csv, HasSubstr(",rejected,REJECTED,halted,5003\n"));
    const auto json = nlohmann::json::parse(cli::render_journal_json(entries));
    ASSERT_EQ(json.size(), 2u);
    EXPECT_TRUE(json[0].at("outcome").is_null());
    EXPECT_EQ(json[1].at("reason"), "halted");
}

// ---- The flow with a scripted handle ----

class ScriptedHandle : public core::BrokerHandle {
public:
    std::function<core::Result<std::string>()> on_place;
    std::function<core::Result<std::string>()> on_cancel;
    std::function<core::Result<std::string>()> on_close;
    std::vector<std::string> calls;

    core::Result<std::string> place_order(const std::string& symbol, const std::string& side, double quantity,
                                          const std::string& type, std::optional<double> limit, std::optional<double>,
                                          const std::string& tif, std::optional<std::string> effect,
                                          std::optional<std::string>) override {
        calls.push_back(fmt::format("place {} {} {} {} {} {} {}", side, quantity, symbol, type,
                                    limit ? fmt::format("{}", *limit) : "-", tif, effect.value_or("-")));
        return on_place ? on_place() : core::Result<std::string>("{}");
    }
    core::Result<std::string> cancel_order(const std::string& account, const std::string& id) override {
        calls.push_back("cancel " + account + " " + id);
        return on_cancel ? on_cancel() : core::Result<std::string>("{}");
    }
    core::Result<std::string> close_position(const std::string& code, const std::string& symbol) override {
        calls.push_back("close " + code + " " + symbol);
        return on_close ? on_close() : core::Result<std::string>("{}");
    }
    core::Result<std::vector<core::SymbolSuggest>> search_symbol(const std::string&) override { return {}; }
    core::Result<core::Instrument> get_instrument_info(const std::string&) override {
        return core::fail(core::Error::http("none"));
    }
    core::Result<void> switch_account(const std::string&) override { return {}; }
    std::string broker_name() const override { return "dxtrade"; }
};

core::Order order_of(const std::string& id, const std::string& symbol, const std::string& side, double quantity,
                     const std::string& status) {
    core::Order order;
    order.orderId = order.orderChainId = id;
    order.instrument = symbol;
    order.side = side;
    order.quantity = quantity;
    order.status = status;
    return order;
}

// A source that hands out the events in order, then reports a time-out (or the end).
core::OrderEventSource source(std::vector<core::BrokerEvent> events, bool end = false) {
    auto queue = std::make_shared<std::vector<core::BrokerEvent>>(std::move(events));
    auto next = std::make_shared<size_t>(0);
    return [queue, next, end](std::chrono::steady_clock::duration) {
        if (*next < queue->size()) return core::Received{core::RecvStatus::Event, (*queue)[(*next)++]};
        return core::Received{end ? core::RecvStatus::Disconnected : core::RecvStatus::Timeout, std::nullopt};
    };
}

struct FlowCase {
    const char* name;
    std::function<void(ScriptedHandle&)> script;
    std::vector<core::BrokerEvent> events;
    OrderOutcome::Kind kind;
    std::string status;
    std::string order_id;
    std::string reason;
};

TEST(OrderFlow, OutcomesOfAPlacedOrder) {
    const std::vector<core::Order> known = {order_of("1", "AAPL", "BUY", 100, "WORKING")};
    const std::vector<FlowCase> cases = {
        {"answer names the id", [](ScriptedHandle& h) { h.on_place = [] { return core::Result<std::string>(R"({"orderId":4711})"); }; },
         {core::events::Orders{"D1", {order_of("1", "AAPL", "BUY", 100, "WORKING"), order_of("4711", "AAPL", "BUY", 100, "WORKING")}}},
         OrderOutcome::Kind::Accepted, "WORKING", "4711", ""},
        {"recognised by its words", nullptr,
         {core::events::Orders{"D1", {order_of("1", "AAPL", "BUY", 100, "FILLED"), order_of("9", "AAPL", "SELL", 100, "WORKING"),
                                      order_of("8", "AAPL", "BUY", -100, "FILLED")}}},
         OrderOutcome::Kind::Accepted, "FILLED", "8", ""},
        {"rejected in the stream", nullptr,
         {[] { auto o = order_of("8", "AAPL", "BUY", 100, "REJECTED"); o.rejectReason = "halted"; return core::events::Orders{"D1", {o}}; }()},
         OrderOutcome::Kind::Rejected, "REJECTED", "8", "halted"},
        {"rejected by a message", nullptr, {core::events::OrderRejected{"K9", "aapl", "no shares"}},
         OrderOutcome::Kind::Rejected, "REJECTED", "K9", "no shares"},
        {"pending then rejected", [](ScriptedHandle& h) { h.on_place = [] { return core::Result<std::string>("{\"orderId\":\"8\"}"); }; },
         {core::events::Orders{"D1", {order_of("8", "AAPL", "BUY", 100, "PENDING")}}, core::events::OrderRejected{"8", "", "201"}},
         OrderOutcome::Kind::Rejected, "REJECTED", "8", "201"},
        {"pending only", nullptr, {core::events::Orders{"D1", {order_of("8", "AAPL", "BUY", 100, "PENDING")}}},
         OrderOutcome::Kind::Accepted, "PENDING", "8", ""},
        {"refused in a 200 answer", [](ScriptedHandle& h) { h.on_place = [] { return core::Result<std::string>(core::fail(core::Error::http("REJECTED: closed market"))); }; },
         {}, OrderOutcome::Kind::Rejected, "REJECTED", "", "closed market"},
        {"refused with 400", [](ScriptedHandle& h) { h.on_place = [] { return core::Result<std::string>(core::fail(core::Error::http(R"(HTTP 400 from http://x:1/api/orders/single: {"message":"bad qty"})"))); }; },
         {}, OrderOutcome::Kind::Rejected, "REJECTED", "", "bad qty"},
        {"server error: unknown", [](ScriptedHandle& h) { h.on_place = [] { return core::Result<std::string>(core::fail(core::Error::http("HTTP 502 from http://x/api: gateway"))); }; },
         {}, OrderOutcome::Kind::Unknown, "", "", "HTTP error: HTTP 502 from http://x/api: gateway"},
        {"connection cut: unknown", [](ScriptedHandle& h) { h.on_place = [] { return core::Result<std::string>(core::fail(core::Error::http("Server returned nothing"))); }; },
         {}, OrderOutcome::Kind::Unknown, "", "", "HTTP error: Server returned nothing"},
        {"nothing arrives", nullptr, {core::events::Orders{"D1", {order_of("1", "AAPL", "BUY", 100, "FILLED")}}},
         OrderOutcome::Kind::Unknown, "", "", ""},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto handle = std::make_shared<ScriptedHandle>();
        if (c.script) c.script(*handle);
        core::OrderSubmission submission(handle, dir.path() / "orders.jsonl", "D1",
                                         core::place_request("BUY", "AAPL", 100, {}, {}, "DAY"), known);
        submission.set_wait(std::chrono::milliseconds(50));
        auto outcome = core::run_order_request(submission, source(c.events));
        ASSERT_TRUE(outcome) << c.name;
        EXPECT_EQ(outcome->kind, c.kind) << c.name;
        EXPECT_EQ(outcome->status, c.status) << c.name;
        EXPECT_EQ(outcome->order_id, c.order_id) << c.name;
        EXPECT_EQ(outcome->reason, c.reason) << c.name;
        EXPECT_EQ(outcome->timed_out, std::string(c.name) == "nothing arrives") << c.name;
        EXPECT_EQ(handle->calls, (std::vector<std::string>{"place BUY 100 AAPL MARKET - DAY -"})) << c.name;
        auto journal = core::read_journal(dir.path() / "orders.jsonl");
        ASSERT_TRUE(journal);
        ASSERT_EQ(journal->entries.size(), 2u) << c.name;
        EXPECT_EQ(journal->entries[1].outcome->outcome, core::to_string(c.kind)) << c.name;
        // Sent once: a second send is refused.
        EXPECT_FALSE(submission.send());
        EXPECT_EQ(handle->calls.size(), 1u);
    }
}

TEST(OrderFlow, NothingIsSentWhenTheIntentCannotBeJournalled) {
    test::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    auto handle = std::make_shared<ScriptedHandle>();
    core::OrderSubmission submission(handle, dir.path() / "file" / "orders.jsonl", "D1",
                                     core::place_request("BUY", "AAPL", 1, {}, {}, "DAY"), {});
    auto outcome = core::run_order_request(submission, source({}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), core::Error::Kind::IoError);
    EXPECT_TRUE(handle->calls.empty());
}

TEST(OrderFlow, CancelAndWholeClose) {
    test::TempDir dir;
    auto handle = std::make_shared<ScriptedHandle>();
    core::AppState state;
    state.orders = {order_of("4711", "MSFT", "BUY", 10, "WORKING")};
    state.positions = {position("AAPL", 100, "PC-A")};

    core::OrderSubmission cancel(handle, dir.path() / "j", "D1", core::cancel_request("4711", state), state.orders);
    auto cancelled = core::run_order_request(
        cancel, source({core::events::Orders{"D1", {order_of("4711", "MSFT", "BUY", 10, "PENDING_CANCEL")}},
                        core::events::Orders{"D1", {order_of("4711", "MSFT", "BUY", 10, "CANCELLED")}}}));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->kind, OrderOutcome::Kind::Accepted);
    EXPECT_EQ(cancelled->status, "CANCELLED");
    EXPECT_EQ(cli::outcome_line(cancel.request(), *cancelled), "Order 4711 CANCELLED: BUY 10 MSFT ?");

    core::OrderSubmission filled(handle, dir.path() / "j", "D1", core::cancel_request("4711", state), state.orders);
    auto too_late = core::run_order_request(
        filled, source({core::events::Orders{"D1", {order_of("4711", "MSFT", "BUY", 10, "FILLED")}}}));
    EXPECT_EQ(too_late->kind, OrderOutcome::Kind::Rejected);
    EXPECT_EQ(too_late->reason, "the order is already FILLED");

    auto request = core::close_request(state, "dxtrade", "AAPL", {}, false);
    ASSERT_TRUE(request);
    core::OrderSubmission close(handle, dir.path() / "j", "D1", *request, state.orders);
    close.set_wait(std::chrono::milliseconds(200));
    auto closed = core::run_order_request(
        close, source({core::events::Positions{"D1", {position("AAPL", 100, "PC-A")}},
                       core::events::Positions{"D1", {position("TSLA", 1, "PC-T")}}}));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, OrderOutcome::Kind::Accepted);
    EXPECT_EQ(closed->status, "CLOSED");
    EXPECT_EQ(handle->calls[0], "cancel D1 4711");
    EXPECT_EQ(handle->calls[2], "close PC-A AAPL");

    // The stream ends before anything: unknown, and not a time-out.
    core::OrderSubmission cut(handle, dir.path() / "j", "D1", core::place_request("BUY", "X", 1, {}, {}, "DAY"), {});
    auto unknown = core::run_order_request(cut, source({}, /*end=*/true));
    EXPECT_EQ(unknown->kind, OrderOutcome::Kind::Unknown);
    EXPECT_FALSE(unknown->timed_out);
    EXPECT_EQ(unknown->reason, "the connection to the broker ended before a confirmation arrived");
}

}  // namespace
}  // namespace quorvane
