// The trading keys of the full-screen interface: what each handler proposes for the selected row
// (prices from the quote, the offset and the tick), what it refuses, and the desk that sends a
// confirmed order on its own thread and reports the outcome. A fake broker handle; no network.
#include <poll.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fake_broker.hpp"
#include "support/live_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tui/controller.hpp"
#include "tui/trading.hpp"
#include "tui/view_model.hpp"

namespace qc = quorvane::core;
using namespace quorvane::cli::tui;
using quorvane::test::FakeBrokerHandle;

namespace {

// A handle whose place, cancel and close are answered like the platform does (the order's id).
class AnsweringHandle : public FakeBrokerHandle {
public:
    // Notes the order as one line, for example "BUY 10 AAPL LIMIT 190.23 DAY", with "-" in place
    // of a missing limit price. The unnamed parameters are ignored, so a stop price would not show
    // in the record.
    qc::Result<std::string> place_order(const std::string& symbol, const std::string& side, double quantity,
                                        const std::string& order_type, std::optional<double> limit,
                                        std::optional<double>, const std::string& time_in_force,
                                        std::optional<std::string>, std::optional<std::string>) override {
        // The session calls this from its own thread while the test polls placed_orders, hence the
        // lock around the list.
        std::lock_guard lock(mutex_);
        placed.push_back(fmt::format("{} {} {} {} {} {}", side, quantity, symbol, order_type,
                                     limit ? fmt::format("{}", *limit) : "-", time_in_force));
        // The id 7001 is the one that order_report and the rejections below use, which ties those
        // events to the order placed here. Every call returns the same id.
        return std::string(R"({"orderId": 7001, "orderChainId": 7001, "orderCode": "SIM-7001"})");
    }
    // Returns a copy made under the lock, so the caller can compare or count it while the session
    // goes on placing.
    std::vector<std::string> placed_orders() const {
        std::lock_guard lock(mutex_);
        return placed;
    }

private:
    // Mutable because the const reader placed_orders has to lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> placed;
};

// A negative quantity is a short position, as with TSLA at -50. Only the code part of the position
// key is filled.
qc::Position position(const std::string& symbol, double quantity, const std::string& code) {
    qc::Position p;
    p.symbol = symbol;
    p.quantity = quantity;
    p.costBasis = 100.0;
    p.positionKey = qc::PositionKey{std::nullopt, code};
    return p;
}

// An empty bid or ask stands for a side with no price yet, which the handlers have to refuse when
// they need that side.
qc::LiveQuote quote(const std::string& symbol, std::optional<double> bid, std::optional<double> ask,
                    bool delayed = false) {
    qc::LiveQuote q;
    q.symbol = symbol;
    q.bid = bid;
    q.ask = ask;
    q.delayed = delayed;
    return q;
}

qc::Instrument instrument(const std::string& symbol, double tick) {
    qc::Instrument i;
    i.symbol = symbol;
    i.priceIncrement = tick;
    return i;
}

// A connected paper account D1001: positions AAPL 201 and TSLA -50, one working MSFT order, a
// watchlist; quotes for AAPL, MSFT (delayed) and NOASK (a bid only); every tick known but NVDA's.
qc::LiveView trading_view() {
    qc::LiveView view;
    qc::Account account;
    account.id = "D1001";
    account.paperMoney = true;
    view.state.current_account = account;
    // Row numbers in the cases below follow this order: AAPL is row 0, TSLA row 1. TSLA has no
    // quote on purpose, for the "no quote" refusals.
    view.state.positions = {position("AAPL", 201, "AAPL-LONG"), position("TSLA", -50, "TSLA-SHORT")};
    qc::Order order;
    order.orderId = "5550001";
    order.orderChainId = "5550001";
    order.instrument = "MSFT";
    order.side = "BUY";
    order.type = "LIMIT";
    order.quantity = 10;
    order.limitPrice = 401.5;
    order.status = "WORKING";
    order.tif = "GTC";
    view.state.orders = {order};
    // NVDA is left out here though it has a quote, so its price step has to be looked up. COARSE
    // has the 0.05 tick that makes rounding visible.
    view.state.instruments = {instrument("AAPL", 0.01), instrument("MSFT", 0.01), instrument("TSLA", 0.01),
                              instrument("NOASK", 0.01), instrument("COARSE", 0.05)};
    view.quotes["AAPL"] = quote("AAPL", 190.1, 190.2);
    // Delayed, so a proposal for MSFT has to say "(delayed quote)" after its price.
    view.quotes["MSFT"] = quote("MSFT", 400.0, 400.1, true);
    view.quotes["NOASK"] = quote("NOASK", 12.5, std::nullopt);
    view.quotes["COARSE"] = quote("COARSE", 50.1, 50.2);
    view.quotes["NVDA"] = quote("NVDA", 875.2, 875.3);
    // Watchlist rows by index: MSFT 0, NOASK 1, COARSE 2, NVDA 3. Inserting a symbol before the
    // end would shift the rows the cases select; a test that needs one more appends it as row 4.
    view.symbols = {"MSFT", "NOASK", "COARSE", "NVDA"};
    // Proposals depend on this: with the link at Reconnecting the same press is refused even
    // though a handle is given.
    view.link = qc::LinkState::Connected;
    view.ever_connected = true;
    return view;
}

// The selection is kept per pane, indexed by the pane's enum value; just the given pane's row is
// set.
UiState ui_at(Pane pane, size_t row) {
    UiState ui;
    ui.pane = pane;
    ui.selected[static_cast<size_t>(pane)] = row;
    return ui;
}

// Calls the handler directly by its action name, past the key handling and the confirmation mode.
// The handle may be null, which the handlers treat as no connection.
std::expected<Proposal, std::string> press(const ActionTable& table, const qc::HotkeyBinding& binding,
                                           const qc::LiveView& view, const UiState& ui,
                                           const std::shared_ptr<qc::BrokerHandle>& handle) {
    // The row is worked out from the same view that the handler gets, so symbol, quote and
    // position belong together.
    ActionRequest request{binding, view, selected_row(ui, view), handle};
    return table.at(binding.action)(request);
}

// The text of what a press proposes, or "refused: " and why.
std::string outcome_text(const std::expected<Proposal, std::string>& result) {
    // Reads the proposal without calling its send, so checking a text places nothing.
    return result ? result->text : "refused: " + result.error();
}

bool wait_readable(int fd, int milliseconds) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) == 1;
}

// XDG_STATE_HOME pointed at a temporary folder for the test's lifetime.
class StateHome {
public:
    // Construct this before the desk and session of a test. Locals are destroyed in reverse order,
    // so anything they still journal while shutting down lands in the temporary folder and not in
    // the user's own journal.
    StateHome() {
        // Copied into a string before setenv, since the pointer from getenv may not outlive the
        // change.
        if (const char* old = std::getenv("XDG_STATE_HOME")) previous_ = old;
        ::setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);
    }
    // Runs before dir_ is removed, so the variable does not point at a deleted folder. A variable
    // that was unset before is unset again rather than left empty.
    ~StateHome() {
        if (previous_) ::setenv("XDG_STATE_HOME", previous_->c_str(), 1);
        else ::unsetenv("XDG_STATE_HOME");
    }
    // Reads the file afresh on each call. A missing file gives an empty list, which is how the
    // tests check that nothing was journalled; a line that is not JSON throws and fails the test.
    std::vector<nlohmann::json> journal() const {
        std::vector<nlohmann::json> lines;
        std::ifstream in(dir_.path() / "quorvane" / "orders.jsonl");
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

private:
    quorvane::test::TempDir dir_;
    // Empty when the variable was not set at all, which differs from set to an empty text.
    std::optional<std::string> previous_;
};

}  // namespace

// Table of presses against fixed views. Each expected text is the whole confirmation or the whole
// refusal, so a change to wording, price or order of checks shows up here.
TEST(TuiHotkeys, ProposalsAndRefusalsForTheSelectedRow) {
    auto desk = std::make_shared<TradingDesk>();
    const ActionTable table = trading_actions(desk);
    auto dxtrade = std::make_shared<FakeBrokerHandle>();
    // The name selects the broker's rules: on dxtrade a whole close is its own kind of request, on
    // ibkr it is a plain market order.
    dxtrade->name = "dxtrade";
    auto ibkr = std::make_shared<FakeBrokerHandle>();
    ibkr->name = "ibkr";
    const qc::LiveView view = trading_view();
    // A copy that differs in one field alone, so the refusal can have no other cause.
    qc::LiveView reconnecting = view;
    reconnecting.link = qc::LinkState::Reconnecting;
    qc::LiveView no_account = view;
    no_account.state.current_account.reset();

    // The fields are key, action, quantity and offset. The offset moves the price towards filling:
    // up from the ask for a buy, down from the bid for a sell.
    const qc::HotkeyBinding buy10{"Shift+!", "limit_buy", 10.0, 0.03};
    const qc::HotkeyBinding buy1{"Shift+@", "limit_buy", 1.0, std::nullopt};
    const qc::HotkeyBinding sell2{"Alt+1", "limit_sell", 2.0, 0.05};
    // A negative offset turns this round: 50.20 - 0.02 = 50.18 for COARSE, a bid below the ask,
    // which becomes 50.15 on the 0.05 tick.
    const qc::HotkeyBinding buy_under{"Alt+7", "limit_buy", 10.0, -0.02};
    // For COARSE this gives 50.10 - 0.03 = 50.07, off the tick, so the sell goes up to 50.10 and
    // not down to 50.05.
    const qc::HotkeyBinding sell_off{"Alt+8", "limit_sell", 2.0, 0.03};
    // An offset larger than the price itself: the NOASK bid of 12.5 less 20 is -7.5, which has to
    // be refused.
    const qc::HotkeyBinding sell_far{"Alt+9", "limit_sell", 1.0, 20.0};
    // A missing quantity and a quantity of 0 are refused alike, with the key named so the user can
    // find the binding.
    const qc::HotkeyBinding no_quantity{"Alt+2", "limit_buy", std::nullopt, std::nullopt};
    const qc::HotkeyBinding zero_quantity{"Alt+3", "limit_sell", 0.0, std::nullopt};
    const qc::HotkeyBinding half{"Shift+C", "close_half", std::nullopt, std::nullopt};
    const qc::HotkeyBinding whole{"Shift+X", "close_position", std::nullopt, std::nullopt};
    const qc::HotkeyBinding cancel{"x", "cancel_order", std::nullopt, std::nullopt};

    // Binding and view are references to the locals above, which have to outlive the table; the
    // UiState is held by value.
    struct Case {
        const char* what;
        const qc::HotkeyBinding& binding;
        const qc::LiveView& view;
        UiState ui;
        std::shared_ptr<qc::BrokerHandle> handle;
        std::string want;
    };
    // Worked prices: AAPL buys at 190.20 + 0.03 = 190.23 and sells at 190.10 - 0.05 = 190.05.
    // COARSE at 50.20 + 0.03 = 50.23 goes down to 50.20. Half of 201 shares is 100.5, sent as 100;
    // half of a short of 50 is a buy of 25. The MSFT order row has no position behind it, so a
    // close there is refused although a cancel works.
    const Case cases[] = {
        // Prices: ask + offset, bid - offset, the tick in decimal.
        {"buy at ask + offset", buy10, view, ui_at(Pane::Positions, 0), dxtrade,
         "BUY 10 AAPL LIMIT 190.23 DAY, account D1001"},
        {"buy without offset", buy1, view, ui_at(Pane::Positions, 0), dxtrade, "BUY 1 AAPL LIMIT 190.20 DAY, account D1001"},
        {"sell at bid - offset", sell2, view, ui_at(Pane::Positions, 0), ibkr, "SELL 2 AAPL LIMIT 190.05 DAY, account D1001"},
        {"a watchlist row, delayed", buy1, view, ui_at(Pane::Watchlist, 0), dxtrade,
         "BUY 1 MSFT LIMIT 400.10 DAY (delayed quote), account D1001"},
        {"an order row's symbol", sell2, view, ui_at(Pane::Orders, 0), dxtrade,
         "SELL 2 MSFT LIMIT 399.95 DAY (delayed quote), account D1001"},
        // Off the 0.05 tick: a buy rounds down, a sell up, never worse than ask + offset / bid - offset.
        {"buy rounded down to a 0.05 tick", buy10, view, ui_at(Pane::Watchlist, 2), dxtrade,
         "BUY 10 COARSE LIMIT 50.20 DAY, account D1001"},
        {"buy below the ask stays below it", buy_under, view, ui_at(Pane::Watchlist, 2), dxtrade,
         "BUY 10 COARSE LIMIT 50.15 DAY, account D1001"},
        {"sell on a 0.05 tick", sell2, view, ui_at(Pane::Watchlist, 2), dxtrade,
         "SELL 2 COARSE LIMIT 50.05 DAY, account D1001"},
        {"sell rounded up to a 0.05 tick", sell_off, view, ui_at(Pane::Watchlist, 2), dxtrade,
         "SELL 2 COARSE LIMIT 50.10 DAY, account D1001"},
        // Nothing to price from.
        {"no quote", buy1, view, ui_at(Pane::Positions, 1), dxtrade, "refused: no quote for TSLA yet: nothing proposed"},
        {"no ask", buy1, view, ui_at(Pane::Watchlist, 1), dxtrade, "refused: no ask for NOASK yet: nothing proposed"},
        {"a sell price below zero", sell_far, view, ui_at(Pane::Watchlist, 1), dxtrade,
         "refused: limit price -7.5 is not a positive number: nothing proposed"},
        {"no quantity", no_quantity, view, ui_at(Pane::Positions, 0), dxtrade,
         "refused: Alt+2 has no positive quantity in the configuration: not available"},
        {"quantity 0", zero_quantity, view, ui_at(Pane::Positions, 0), dxtrade,
         "refused: Alt+3 has no positive quantity in the configuration: not available"},
        {"no connection", buy1, view, ui_at(Pane::Positions, 0), nullptr, "refused: not connected to the broker: nothing proposed"},
        {"reconnecting", whole, reconnecting, ui_at(Pane::Positions, 0), dxtrade,
         "refused: not connected to the broker: nothing proposed"},
        {"no account yet", buy1, no_account, ui_at(Pane::Positions, 0), dxtrade,
         "refused: no account chosen yet: nothing proposed"},
        // Closes as `order close [--half]`.
        {"whole close on DXtrade", whole, view, ui_at(Pane::Positions, 0), dxtrade,
         "close the whole position in AAPL: SELL 201 AAPL MARKET DAY, account D1001"},
        {"half close, rounded down", half, view, ui_at(Pane::Positions, 0), dxtrade,
         "close half: SELL 100 AAPL MARKET DAY, account D1001"},
        {"half of a short", half, view, ui_at(Pane::Positions, 1), ibkr, "close half: BUY 25 TSLA MARKET DAY, account D1001"},
        {"whole close on IBKR is an order", whole, view, ui_at(Pane::Positions, 0), ibkr,
         "close: SELL 201 AAPL MARKET DAY, account D1001"},
        {"an order row's symbol has no position", whole, view, ui_at(Pane::Orders, 0), dxtrade,
         "refused: No open position in MSFT: nothing proposed"},
        {"no position", half, view, ui_at(Pane::Watchlist, 1), dxtrade, "refused: No open position in NOASK: nothing proposed"},
        // Cancel: only an order row.
        {"cancel an order", cancel, view, ui_at(Pane::Orders, 0), dxtrade,
         "cancel order 5550001: BUY 10 MSFT LIMIT 401.5 GTC, account D1001"},
        {"cancel on a position row", cancel, view, ui_at(Pane::Positions, 0), dxtrade,
         "refused: x cancels a working order: Tab to the working orders and select one"},
        {"cancel on a watchlist row", cancel, view, ui_at(Pane::Watchlist, 0), dxtrade,
         "refused: x cancels a working order: Tab to the working orders and select one"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_text(press(table, c.binding, c.view, c.ui, c.handle)), c.want) << c.what;
    }
    // None of these looked anything up or sent anything.
    EXPECT_TRUE(dxtrade->calls().empty());
    // Every symbol priced above has its tick in the view, so no instrument had to be asked for.
    EXPECT_TRUE(ibkr->calls().empty());

    // IBKR order ids are numbers: a cancel of another id is refused as the command refuses it.
    qc::LiveView odd = view;
    // Only the chain id is changed; orderId is still the number 5550001. The refusal names O-1, so
    // the chain id is what a cancel sends.
    odd.state.orders[0].orderChainId = "O-1";
    EXPECT_EQ(outcome_text(press(table, cancel, odd, ui_at(Pane::Orders, 0), ibkr)), "refused: Invalid order ID: O-1");
}

namespace {

// The session the keys send through in the tests below: account D1001 (paper) on `handle`.
std::unique_ptr<quorvane::test::OneConnectionSession> desk_session(const std::shared_ptr<qc::BrokerHandle>& handle) {
    qc::AppState state;
    qc::Account account;
    account.id = "D1001";
    account.paperMoney = true;
    state.current_account = account;
    return std::make_unique<quorvane::test::OneConnectionSession>(handle, std::move(state));
}

// The message-line texts of the session's updates, until an order's outcome (or 5 s).
std::vector<DeskMessage> outcome_messages(quorvane::test::OneConnectionSession& live, TradingDesk& desk) {
    // Returns what was collected even when the wait ends without an outcome, so callers check the
    // count before reading an entry.
    std::vector<DeskMessage> messages;
    // The predicate has a second job: each update it sees is handed to the desk, and the desk's
    // messages are gathered. The outcome update itself is passed on before the wait ends, so its
    // message is included.
    live.wait_for([&](const qc::LiveUpdate& update) {
        for (auto& message : desk.on_update(update)) messages.push_back(std::move(message));
        return update.kind == qc::LiveUpdate::Kind::OrderOutcome;
    });
    return messages;
}

bool is_sent(const qc::LiveUpdate& update) { return update.kind == qc::LiveUpdate::Kind::OrderSent; }

// A report on order 7001, the id that AnsweringHandle gives out. With the default of 0 the filled
// quantity is left untouched, as in a report with no fill yet.
qc::Order order_report(const std::string& status, double filled = 0, std::optional<double> price = std::nullopt) {
    qc::Order order;
    order.orderId = order.orderChainId = "7001";
    order.instrument = "AAPL";
    order.side = "BUY";
    order.quantity = 10;
    order.status = status;
    if (filled > 0) order.filledQuantity = filled;
    order.averagePrice = price;
    return order;
}

}  // namespace

// A symbol whose step the state does not know: the first press queues a lookup on the session's
// thread and says so; once known, the price uses it. A failed lookup gives 0.01.
TEST(TuiHotkeys, PriceStepLookedUpOffTheKeyPress) {
    // NVDA is answered with a step of 0.25 and ZZZ with an error, which covers a found and a
    // failed lookup in one run.
    auto handle = std::make_shared<FakeBrokerHandle>();
    handle->name = "dxtrade";
    handle->on_get_instrument_info = [](const std::string& symbol) -> qc::Result<qc::Instrument> {
        if (symbol == "NVDA") return instrument("NVDA", 0.25);
        return qc::fail(qc::Error::http("HTTP 404 from x: not found"));
    };
    auto live = desk_session(handle);
    auto desk = std::make_shared<TradingDesk>();
    // The desk needs the session before the first press, because the lookup is queued there.
    desk->attach(&live->session());
    const ActionTable table = trading_actions(desk);
    qc::LiveView view = trading_view();
    // The ask of 10.118 is off the 0.01 default, so the later price of 10.11 shows that the
    // default step was really applied.
    view.quotes["ZZZ"] = quote("ZZZ", 10.111, 10.118);
    view.symbols.push_back("ZZZ");
    const qc::HotkeyBinding buy{"Shift+!", "limit_buy", 3.0, std::nullopt};

    // The press gives no price guessed from a default step; it refuses and asks for a second press
    // once the step is known.
    EXPECT_EQ(outcome_text(press(table, buy, view, ui_at(Pane::Watchlist, 3), handle)),
              "refused: looking up the price step of NVDA: press the key again in a moment");
    desk->prefetch_ticks(view);  // ZZZ too; the known ones are not asked again
    std::optional<double> nvda, zzz;
    // The lookups finish on another thread, so this polls up to 500 times at 10 ms, about 5 s,
    // until both steps are there.
    for (int i = 0; i < 500 && (!nvda || !zzz); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        nvda = desk->tick(view.state, "NVDA");
        zzz = desk->tick(view.state, "ZZZ");
    }
    // Both values have to be present before they are dereferenced.
    ASSERT_TRUE(nvda && zzz);
    EXPECT_EQ(*nvda, 0.25);
    // The failed lookup also leaves a result, so ZZZ does not stay stuck at "looking up".
    EXPECT_EQ(*zzz, qc::kDefaultTick);
    // The ask of 875.30 rounded down to a 0.25 step is 875.25.
    EXPECT_EQ(outcome_text(press(table, buy, view, ui_at(Pane::Watchlist, 3), handle)),
              "BUY 3 NVDA LIMIT 875.25 DAY, account D1001");
    EXPECT_EQ(outcome_text(press(table, buy, view, ui_at(Pane::Watchlist, 4), handle)),
              "BUY 3 ZZZ LIMIT 10.11 DAY, account D1001");
    const auto calls = handle->calls();
    // NVDA was asked for by the press and again by prefetch_ticks, yet one call went out. The same
    // holds for ZZZ: a failed lookup is remembered and not repeated.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "get_instrument_info(NVDA)"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "get_instrument_info(ZZZ)"), 1);
    EXPECT_EQ(calls.size(), 2u);
}

// Enter hands the order to the session: the intent is journalled, the request goes out once, a
// second key is refused while the outcome is awaited, the outcome comes from the session's stream
// as an update, and the outcome line is journalled.
TEST(TuiHotkeys, ConfirmedOrderIsSentOnceAndItsOutcomeReported) {
    // Three orders go through one desk in turn: one accepted, one rejected, one cut off by
    // closing. Each leaves an intent and an outcome in the journal, which the indices at the end
    // rely on.
    StateHome state;
    auto handle = std::make_shared<AnsweringHandle>();
    handle->name = "dxtrade";
    auto live = desk_session(handle);
    auto desk = std::make_shared<TradingDesk>();
    desk->attach(&live->session());
    const ActionTable table = trading_actions(desk);
    const qc::LiveView view = trading_view();
    const qc::HotkeyBinding buy{"Shift+!", "limit_buy", 10.0, 0.03};

    // Pressing only builds the proposal; the order leaves when send is called.
    auto proposal = press(table, buy, view, ui_at(Pane::Positions, 0), handle);
    ASSERT_TRUE(proposal);
    // Events before the send belong to no order.
    live->stream().push(qc::events::OrderRejected{"", "AAPL", "old news"});
    // Waits until the session has passed the old rejection on, so it is surely before the send and
    // cannot be taken for this order's answer.
    live->wait_for([](const qc::LiveUpdate& u) { return u.kind == qc::LiveUpdate::Kind::OrderRejected; });

    // send returns at once with a line for the user; the result arrives later through on_update.
    EXPECT_EQ(proposal->send(), "sending BUY 10 AAPL LIMIT 190.23 DAY, account D1001; the outcome follows here");
    EXPECT_TRUE(desk->busy());
    // From here until the outcome the desk takes no second order, so a key pressed twice cannot
    // double the position.
    EXPECT_EQ(outcome_text(press(table, buy, view, ui_at(Pane::Positions, 0), handle)),
              "refused: an order is still waiting for its outcome");
    // submit checks for itself as well, so a proposal made before the first send would also be
    // stopped at this point.
    EXPECT_EQ(desk->submit(qc::place_request("BUY", "AAPL", 1, std::nullopt, std::nullopt, "DAY"), 0, "").text,
              "not sent: an order is still waiting for its outcome");
    // The request has left; no outcome yet.
    for (const auto& update : live->wait_for(is_sent)) EXPECT_TRUE(desk->on_update(update).empty());

    // Sent after the request has left, so this report confirms it. The report has no price; the
    // message takes the order's description from the request.
    live->stream().push(qc::events::Orders{"D1001", {order_report("WORKING")}});
    auto messages = outcome_messages(*live, *desk);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Order 7001 WORKING: BUY 10 AAPL LIMIT 190.23 DAY");
    EXPECT_FALSE(messages[0].error);
    EXPECT_FALSE(desk->busy());
    // One entry: the refused second press and the refused submit did not reach the broker.
    EXPECT_EQ(handle->placed_orders(), std::vector<std::string>{"BUY 10 AAPL LIMIT 190.23 DAY"});

    // The intent comes first and both lines share an id, which lets a reader of the journal pair
    // an order with what became of it.
    const auto lines = state.journal();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("kind"), "intent");
    EXPECT_EQ(lines[0].at("account"), "D1001");
    EXPECT_EQ(lines[0].at("request").at("limitPrice"), 190.23);
    EXPECT_EQ(lines[1].at("kind"), "outcome");
    EXPECT_EQ(lines[1].at("id"), lines[0].at("id"));
    EXPECT_EQ(lines[1].at("outcome"), "accepted");
    EXPECT_EQ(lines[1].at("orderId"), "7001");

    // A refusal arrives as a rejection; the message says why.
    auto sell = press(table, {"Alt+1", "limit_sell", 2.0, 0.05}, view, ui_at(Pane::Positions, 0), handle);
    ASSERT_TRUE(sell);
    sell->send();
    // The reason in this event has to reach the message line, after the dash.
    live->stream().push(qc::events::OrderRejected{"7001", "AAPL", "Symbol is not tradable"});
    messages = outcome_messages(*live, *desk);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Order 7001 REJECTED: SELL 2 AAPL LIMIT 190.05 DAY — Symbol is not tradable");
    EXPECT_TRUE(messages[0].error);

    // Closing the interface while an order waits: its outcome is journalled as unknown.
    auto again = press(table, buy, view, ui_at(Pane::Positions, 0), handle);
    ASSERT_TRUE(again);
    again->send();
    // Without this wait the desk might stop before the request had left, and the count of three
    // placed orders below would not hold.
    live->wait_for(is_sent);
    desk->stop();
    live->session().stop();
    // Read after the session has stopped, so the last outcome has been written. Intents are at 0,
    // 2 and 4, outcomes at 1, 3 and 5.
    const auto all = state.journal();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[3].at("outcome"), "rejected");
    EXPECT_EQ(all[5].at("outcome"), "unknown");
    EXPECT_EQ(handle->placed_orders().size(), 3u);
    // A stopped desk refuses for good and gives its own reason, not the one about a waiting order.
    EXPECT_EQ(desk->submit(qc::place_request("BUY", "AAPL", 1, std::nullopt, std::nullopt, "DAY"), 0, "").text,
              "not sent: the interface is closing");
}

// A front end on an attached session has no broker handle: the keys propose from the feed's
// capabilities (the broker's rules still apply), and without them nothing is proposed.
TEST(TuiHotkeys, AnAttachedSessionProposesFromTheFeedsCapabilities) {
    // The desk is not attached to a session here: proposing needs the view and the capabilities,
    // and a session comes in only at the send.
    auto desk = std::make_shared<TradingDesk>();
    const ActionTable table = trading_actions(desk);
    qc::LiveView odd = trading_view();
    odd.state.orders[0].orderChainId = "O-1";
    struct Case {
        const char* what;
        // The cases bind this reference to the temporary from trading_view(). Brace initialisation
        // of an aggregate keeps that temporary alive as long as the array; giving Case a
        // constructor would end that and leave the reference dangling.
        const qc::LiveView& view;
        // Empty means that no connection is up, whatever the view says about its link.
        std::optional<qc::BrokerCapabilities> capabilities;
        std::string want;  // the confirmation, or the message line
    };
    const Case cases[] = {
        {"dxtrade", trading_view(), qc::capabilities_of(qc::BrokerType::Dxtrade),
         " Paper  cancel order 5550001: BUY 10 MSFT LIMIT 401.5 GTC, account D1001  Enter sends, Esc drops"},
        {"ibkr refuses an id that is not a number", odd, qc::capabilities_of(qc::BrokerType::Ibkr),
         "cancel_order: Invalid order ID: O-1"},
        {"no connection up", trading_view(), std::nullopt, "cancel_order: not connected to the broker: nothing proposed"},
    };
    for (const auto& c : cases) {
        UiState ui = ui_at(Pane::Orders, 0);
        const KeyEvent x{Key::Char, U'x'};
        // Goes through the real key handling, unlike `press`, so the switch to the confirmation
        // mode is covered too.
        handle_key(ui, c.view, x, table, c.capabilities, "t");
        // The mode tells which way it went: a proposal waits for Enter in Confirm, a refusal
        // leaves its text among the messages.
        if (ui.mode == Mode::Confirm) {
            const Frame frame = build_frame(c.view, ui, Clock{"12:00:00", 0}, 100, 24);
            // The frame is 24 lines high, so index 23 is the bottom line, where the question is
            // shown.
            EXPECT_EQ(frame.lines[23].text(), c.want) << c.what;
        } else {
            ASSERT_FALSE(ui.messages.empty()) << c.what;
            // On this path a refusal is prefixed with the name of the action.
            EXPECT_EQ(ui.messages.back().text, c.want) << c.what;
        }
    }
}

// Enter checks the connection again: gone, or renewed since the order was shown, nothing is sent.
TEST(TuiHotkeys, EnterChecksTheConnectionOfTheMoment) {
    StateHome state;
    auto handle = std::make_shared<AnsweringHandle>();
    handle->name = "dxtrade";
    auto live = desk_session(handle);
    qc::LiveView shown_on_an_older_one = trading_view();
    // A number different from the session's own is enough to count as another connection; which of
    // the two is higher plays no part in this case.
    shown_on_an_older_one.connection = live->session().view().connection + 1;
    struct Case {
        qc::LiveSession* session;
        const qc::LiveView& view;
        const char* want;
    };
    const Case cases[] = {
        {nullptr, trading_view(), "not sent: no connection to the broker"},
        {&live->session(), shown_on_an_older_one,
         "not sent: the connection was renewed since the order was shown; press the key again"},
    };
    for (const auto& c : cases) {
        auto desk = std::make_shared<TradingDesk>();
        // The first case attaches a null session, which stands for no connection at the moment of
        // sending.
        desk->attach(c.session);
        // The view still says Connected and a handle is given, so the press succeeds; the check
        // under test happens in send. The table is a temporary that is gone by then, so the
        // proposal has to carry all that send needs.
        auto proposal = press(trading_actions(desk), {"Shift+!", "limit_buy", 1.0, std::nullopt}, c.view,
                              ui_at(Pane::Positions, 0), handle);
        ASSERT_TRUE(proposal);
        EXPECT_EQ(proposal->send(), c.want);
        // A send that was turned down must not leave the desk waiting, or the next key would be
        // refused as well.
        EXPECT_FALSE(desk->busy());
    }
    // The check comes before both the request and the journal: not even an intent is written for
    // an order that was not sent.
    EXPECT_TRUE(handle->placed_orders().empty());
    EXPECT_TRUE(state.journal().empty());
}

// The outcome on the message line is the order's final status with its fill when it follows the
// working report at once, and a lost connection ends the wait when it is reported.
TEST(TuiHotkeys, OutcomeShowsTheFillAndALostConnectionAtOnce) {
    struct Case {
        std::vector<qc::Order> reports;  // none: the connection drops
        const char* want;
    };
    // In the first case the WORKING report alone would already confirm the order; the fill right
    // behind it has to replace that status and add "10 @ 190.21". The second case has no report,
    // so the order was sent but its fate is not known, and the text warns against simply repeating
    // it.
    const Case cases[] = {
        {{order_report("WORKING"), order_report("FILLED", 10, 190.21)},
         "Order 7001 FILLED: BUY 10 AAPL LIMIT 190.23 DAY, 10 @ 190.21"},
        {{},
         "sent, but the outcome is unknown (the connection to the broker ended before a confirmation arrived) — "
         "check `quorvane-cli orders` before sending again"},
    };
    for (const auto& c : cases) {
        // New journal, session and desk for each case, so neither a waiting order nor a dropped
        // connection carries over.
        StateHome state;
        auto handle = std::make_shared<AnsweringHandle>();
        handle->name = "dxtrade";
        auto live = desk_session(handle);
        auto desk = std::make_shared<TradingDesk>();
        desk->attach(&live->session());
        auto proposal = press(trading_actions(desk), {"Shift+!", "limit_buy", 10.0, 0.03}, trading_view(),
                              ui_at(Pane::Positions, 0), handle);
        ASSERT_TRUE(proposal);
        proposal->send();
        if (c.reports.empty()) {
            // The connection drops once the request has left (before it, nothing would be sent).
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // The request leaves on the session's thread, so the test polls for it, for at most 5
            // s.
            while (handle->placed_orders().empty() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_EQ(handle->placed_orders().size(), 1u);
            live->stream().disconnect();
        }
        // One event per report, so the desk sees WORKING and FILLED as separate steps and still
        // gives a single message.
        for (const auto& report : c.reports) live->stream().push(qc::events::Orders{"D1001", {report}});
        // Well within the 10 s outcome wait (outcome_messages gives up after 5 s).
        auto messages = outcome_messages(*live, *desk);
        ASSERT_EQ(messages.size(), 1u) << c.want;
        EXPECT_EQ(messages[0].text, c.want);
    }
}

// Checks the wording alone, with outcomes built by hand and no session. Anything but an accepted
// order is marked as an error.
TEST(TuiHotkeys, OutcomeMessages) {
    const auto request = qc::place_request("BUY", "AAPL", 10, qc::TickPrice{187.21, "187.21"}, std::nullopt, "DAY");
    struct Case {
        qc::OrderOutcome outcome;
        const char* want;
        bool error;
    };
    qc::OrderOutcome accepted;
    accepted.kind = qc::OrderOutcome::Kind::Accepted;
    accepted.status = "WORKING";
    accepted.order_id = "7001";
    // Has neither an order id nor a reason: the text then drops the id and says "no reason given".
    qc::OrderOutcome rejected;
    rejected.kind = qc::OrderOutcome::Kind::Rejected;
    rejected.status = "REJECTED";
    // Leaves `kind` at its default, as `cut` does; both come out as "sent, but" with the outcome
    // open, and timed_out picks the wording about the 10 s.
    qc::OrderOutcome timed_out;
    timed_out.timed_out = true;
    qc::OrderOutcome cut;
    cut.reason = "connection reset";
    const Case cases[] = {
        {accepted, "Order 7001 WORKING: BUY 10 AAPL LIMIT 187.21 DAY", false},
        {rejected, "Order REJECTED: BUY 10 AAPL LIMIT 187.21 DAY — no reason given", true},
        {timed_out, "sent, but no confirmation arrived within 10 s — check `quorvane-cli orders` before sending again", true},
        {cut, "sent, but the outcome is unknown (connection reset) — check `quorvane-cli orders` before sending again", true},
    };
    for (const auto& c : cases) {
        const DeskMessage message = outcome_message(request, c.outcome);
        EXPECT_EQ(message.text, c.want);
        EXPECT_EQ(message.error, c.error) << c.want;
    }
}

TEST(TuiHotkeys, HelpShowsTheTradingKeysAvailable) {
    auto desk = std::make_shared<TradingDesk>();
    UiState ui;
    // The help marks keys by what the table can handle, so the set is filled from the same table
    // the interface would call.
    for (const auto& [action, handler] : trading_actions(desk)) ui.available_actions.insert(action);
    // `x` is not among these four, yet the help has to list it: it comes from the defaults that
    // resolve_hotkeys adds.
    ui.hotkeys = resolve_hotkeys({{"Shift+!", "limit_buy", 1.0, std::nullopt},
                                  {"Alt+1", "limit_sell", 2.0, 0.05},
                                  {"Alt+2", "limit_sell", std::nullopt, 0.05},
                                  {"Shift+C", "close_half", std::nullopt, std::nullopt}});
    ui.mode = Mode::Help;
    const std::string text = build_frame(qc::LiveView{}, ui, Clock{"09:30:05", 0}, 100, 30).text();
    // The line breaks at both ends make each match a whole line, so an extra note after a key's
    // text would fail the test.
    for (const char* line : {
             "\n  x               cancel the selected working order\n",
             "\n  Shift+!         limit_buy  quantity 1\n",
             "\n  Alt+1           limit_sell  quantity 2  offset 0.05\n",
             "\n  Alt+2           limit_sell  offset 0.05  (not available: no positive quantity)\n",
             "\n  Shift+C         close_half\n",
             "\n Each order shows in full with Paper/LIVE; Enter sends it, Esc drops it.\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // That note would mean a key whose action has no handler; with the set filled above there must
    // be none.
    EXPECT_EQ(text.find("not available yet"), std::string::npos) << text;
}

// The keys pass the same risk check as the one-shot order: a refusal is the message line's text
// and nothing is proposed; the sizing rules give the quantity and say how.
TEST(TuiHotkeys, RiskLimitsAndSizing) {
    StateHome state;  // an empty journal: no orders in the last minute
    auto desk = std::make_shared<TradingDesk>();
    qc::RiskConfig limits;
    // Limits low enough for the fixture to reach: 150 per order, and 300 per position against the
    // 201 AAPL already held.
    limits.max_order_shares = 150;
    limits.max_position_shares = 300;
    desk->set_risk_limits(limits);
    const ActionTable table = trading_actions(desk);
    auto dxtrade = std::make_shared<FakeBrokerHandle>();
    dxtrade->name = "dxtrade";
    qc::LiveView view = trading_view();
    qc::LiveView losing = view;
    // The view carries a loss of 2000 for the day; it matters only in the cases that also set a
    // daily limit.
    losing.state.metrics = qc::AccountMetrics{};
    losing.state.metrics->dayNetPl = -2000.0;

    // The price offset is left empty throughout, so each buy is priced at the ask and each sell at
    // the bid, rounded to the tick.
    auto binding = [](const char* key, const char* action, std::optional<double> quantity,
                      std::optional<std::string> rule = std::nullopt, std::optional<double> stop_offset = std::nullopt) {
        qc::HotkeyBinding b{key, action, quantity, std::nullopt};
        b.quantity_rule = std::move(rule);
        b.stop_offset = stop_offset;
        return b;
    };
    const auto buy200 = binding("F1", "limit_buy", 200.0);
    const auto buy120 = binding("F2", "limit_buy", 120.0);
    // The size is the money at risk over the distance to the stop: 50 / 0.5 = 100 shares. The stop
    // lies below a buy, 400.10 - 0.50 = 399.60, and above a sell, 400.00 + 0.50 = 400.50.
    const auto buy_risk = binding("F3", "limit_buy", std::nullopt, "risk:50", 0.5);
    const auto sell_risk = binding("F4", "limit_sell", std::nullopt, "risk:50", 0.5);
    // 5000 / 400.10 is 12.49, cut down to 12 whole shares so the order stays within the amount.
    const auto buy_notional = binding("F5", "limit_buy", std::nullopt, "notional:5000");
    // Half of the 201 AAPL shares is 100.5, cut to 100.
    const auto scale_out = binding("F6", "limit_sell", std::nullopt, "position:0.5");
    // A buy can only scale out of a short. On the long AAPL position it finds nothing to reduce
    // and is refused; on the TSLA short the missing quote stops it first.
    const auto scale_in = binding("F7", "limit_buy", std::nullopt, "position:0.5");
    const auto risk_no_stop = binding("F8", "limit_buy", std::nullopt, "risk:50");
    // 200000 / 50.20 would be over 3900 shares. A size that comes from a rule is cut to
    // max_order_shares and the text says so, while the fixed 200 of buy200 is refused.
    const auto buy_capped = binding("F9", "limit_buy", std::nullopt, "notional:200000");
    // Sells part of a long position, so it reduces the risk and is let through despite the day's
    // loss.
    const auto sell10 = binding("F10", "limit_sell", 10.0);
    // Closes all 201 shares although max_order_shares is 150: a close is not held back by the size
    // limit or by the day's loss.
    const auto whole = binding("Shift+X", "close_position", std::nullopt);

    struct Case {
        const char* what;
        const qc::HotkeyBinding& binding;
        const qc::LiveView& view;
        UiState ui;
        std::string want;
    };
    // buy120 passes the order limit of 150 but would bring AAPL to 201 + 120 = 321, over 300. On
    // MSFT the same order stays within both limits, so in the loss case the daily limit alone
    // refuses it.
    const Case cases[] = {
        {"over max_order_shares", buy200, view, ui_at(Pane::Watchlist, 0),
         "refused: refused by risk limit max_order_shares: 200 > 150"},
        // AAPL: 201 held + 120 > 300.
        {"over max_position_shares", buy120, view, ui_at(Pane::Positions, 0),
         "refused: refused by risk limit max_position_shares: 321 > 300 (position 201, working buys 0, this order "
         "120)"},
        {"risk sizing, buy", buy_risk, view, ui_at(Pane::Watchlist, 0),
         "BUY 100 MSFT LIMIT 400.10 DAY (delayed quote) (100 shares: risk 50.00 / (400.10 − 399.60)), account D1001"},
        {"risk sizing, sell", sell_risk, view, ui_at(Pane::Watchlist, 0),
         "SELL 100 MSFT LIMIT 400.00 DAY (delayed quote) (100 shares: risk 50.00 / (400.00 − 400.50)), account D1001"},
        {"notional sizing", buy_notional, view, ui_at(Pane::Watchlist, 0),
         "BUY 12 MSFT LIMIT 400.10 DAY (delayed quote) (12 shares: notional 5,000.00 / 400.10), account D1001"},
        {"capped by max_order_shares", buy_capped, view, ui_at(Pane::Watchlist, 2),
         "BUY 150 COARSE LIMIT 50.20 DAY (150 shares: notional 200,000.00 / 50.20, capped by max_order_shares 150), "
         "account D1001"},
        {"scaling out of a long", scale_out, view, ui_at(Pane::Positions, 0),
         "SELL 100 AAPL LIMIT 190.10 DAY (100 shares: position 201 × 0.5), account D1001"},
        {"a short without a quote", scale_in, view, ui_at(Pane::Positions, 1),
         "refused: no quote for TSLA yet: nothing proposed"},
        {"no position to scale", scale_in, view, ui_at(Pane::Positions, 0),
         "refused: no open position to take 0.5 of: nothing proposed"},
        {"risk without stop_offset", risk_no_stop, view, ui_at(Pane::Positions, 0),
         "refused: F8 sizes by risk but has no stop_offset in the configuration: not available"},
        // The day's loss: an opening order is refused, a reducing one and a close go through.
        {"loss, opening", buy120, losing, ui_at(Pane::Watchlist, 0),
         "refused: refused by risk limit daily_loss_limit: day P&L -2,000.00 < -1,000.00 (close/cancel only)"},
        {"loss, reducing", sell10, losing, ui_at(Pane::Positions, 0), "SELL 10 AAPL LIMIT 190.10 DAY, account D1001"},
        {"loss, close", whole, losing, ui_at(Pane::Positions, 0),
         "close the whole position in AAPL: SELL 201 AAPL MARKET DAY, account D1001"},
    };
    for (const auto& c : cases) {
        // The description decides the limits: a case whose text starts with "loss" gets the daily
        // limit too. Rewording such a text changes what the case tests.
        if (std::string(c.what).rfind("loss", 0) == 0) {
            qc::RiskConfig with_loss = limits;
            with_loss.daily_loss_limit = 1000;
            desk->set_risk_limits(with_loss);
        } else {
            // The desk is shared by all cases, so the limits are set again each time; otherwise a
            // daily limit would stay on for later ones.
            desk->set_risk_limits(limits);
        }
        EXPECT_EQ(outcome_text(press(table, c.binding, c.view, c.ui, dxtrade)), c.want) << c.what;
    }
    // A refused key sent nothing and journalled nothing.
    EXPECT_TRUE(state.journal().empty());
}
