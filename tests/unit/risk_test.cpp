// The pre-trade risk check and the sizing arithmetic (core/src/risk.cpp): tables of orders at,
// just under and just over each limit, with and without a quote, long and short, and overrides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvane/core/risk.hpp"

namespace quorvane {
namespace {

using core::OrderRequest;
using core::RiskConfig;
using core::RiskInput;
using core::RiskQuote;

// Both prices are optional, and the combination decides the kind of order: neither gives a market
// order, a limit alone a limit order, a stop alone a stop order. The request comes from
// core::place_request, so the rows check what that builder produces and not a hand-filled struct.
OrderRequest order(const std::string& side, double quantity, std::optional<double> limit = {},
                   std::optional<double> stop = {}, const std::string& symbol = "AAPL") {
    // An absent price must stay absent. Turning it into zero would make a market order look like
    // one with a limit of 0.00.
    auto tick = [](std::optional<double> price) -> std::optional<core::TickPrice> {
        if (!price) return std::nullopt;
        // The tick is fixed at one cent. The rows use whole-cent prices such as 110.11 and 110.12,
        // so rounding clears binary noise without moving an order across the limit it is meant to
        // sit on.
        return core::round_to_tick(*price, 0.01).value();
    };
    return core::place_request(side, symbol, quantity, tick(limit), tick(stop), "DAY");
}

// The quantity is signed: 200 is a long, -200 a short. The cost basis is per share, as DayPl
// shows: 100 shares with a basis of 100.0 and a bid of 101.0 give a gain of 100.
core::Position position(const std::string& symbol, double quantity, double cost_basis = 100.0) {
    core::Position p;
    p.symbol = symbol;
    p.quantity = quantity;
    p.costBasis = cost_basis;
    return p;
}

// The quantity is set on the order itself and no legs are filled in. The status can be changed so
// that a row can show an order being left out: in "position over" a CANCELLED buy of 70 adds
// nothing to the 50 working buys.
core::Order working(const std::string& symbol, const std::string& side, double quantity,
                    const std::string& status = "WORKING") {
    core::Order o;
    o.instrument = symbol;
    o.side = side;
    o.quantity = quantity;
    o.status = status;
    return o;
}

// An unset figure is not the same as zero: zero buying power is a limit of 0, while unset buying
// power sets no limit. Rows pass {} to skip to a later figure, so metrics_with({}, -500.0) sets
// the day's net result and leaves buying power unset.
core::AccountMetrics metrics_with(std::optional<double> buying_power, std::optional<double> day_net = {},
                                  std::optional<double> day_closed = {}, std::optional<double> open = {}) {
    core::AccountMetrics m;
    m.stockBuyingPower = buying_power;
    m.dayNetPl = day_net;
    m.dayClosedPl = day_closed;
    m.openPl = open;
    return m;
}

// The bid is 100.00 and the ask 100.10. They differ on purpose, so a check that takes the wrong
// side gives another figure: 100 shares are worth 10,010.00 at the ask but 10,000.00 at the bid.
const RiskQuote kQuote{100.00, 100.10, 100.05};

// Rows fill this by position, so the field order is part of every row. A new field belongs at the
// end with a default; put in the middle it would shift the values after it.
struct Case {
    const char* name;
    OrderRequest request;
    RiskConfig limits;
    // A row that needs a later field has to spell out kQuote again. Writing {} here gives an empty
    // optional, which means no quote, and not this default.
    std::optional<RiskQuote> quote = kQuote;
    std::vector<core::Position> positions = {};
    std::vector<core::Order> orders = {};
    // Without metrics there is no buying power to act as the fallback notional limit, so a row can
    // use a large order without tripping over it.
    std::optional<core::AccountMetrics> metrics = std::nullopt;
    // Counts the orders already sent, without the one being checked. The check adds that one
    // itself: 3 here against a limit of 3 is refused as "4 > 3", while 2 passes.
    int64_t last_minute = 0;
    std::optional<std::string> override_limit = std::nullopt;
    // Expected: "" passes, else the whole refusal text.
    std::string refusal = "";
    // The expected text is the limit's name and figures without the "refused by risk limit"
    // prefix. It stays absent when the named limit was not exceeded, as in "override needless",
    // where 1 share is well under 100.
    std::optional<std::string> overridden = std::nullopt;
    // False is a check too: the notes must then be empty, so an unexpected note fails the row.
    bool no_quote_note = false;
};

// Takes a plain function pointer, which a lambda converts to when it captures nothing; one with
// captures will not compile here. The setter starts from a default RiskConfig, so the built-in
// limits stay in force beside the one it sets.
RiskConfig limits(void (*set)(RiskConfig&)) {
    RiskConfig config;
    set(config);
    return config;
}

TEST(RiskCheck, TableOfLimits) {
    // This is the default configuration and not the absence of limits. It still applies a collar
    // of 10% or 0.50, 30 orders a minute and the stop-side check, and rows using it are refused by
    // each of these.
    const RiskConfig none;
    const auto shares_100 = limits([](RiskConfig& c) { c.max_order_shares = 100; });
    const auto notional_10k = limits([](RiskConfig& c) { c.max_order_notional = 10000; });
    // Working orders on the same side count as if filled. A position of 200, working buys of 50
    // and a new buy of 50 make 300 and pass; a new buy of 51 makes 301. The working sell of 500
    // does not offset a buy. An order that shrinks the position passes even if the rest is still
    // above the limit, as when 100 of 1,000 are sold.
    const auto position_300 = limits([](RiskConfig& c) { c.max_position_shares = 300; });
    // Measures the resulting position, not the order alone: 200 held plus 100 bought at 100.00 is
    // exactly 30,000 and passes, while 101 bought gives 301 shares and 30,100.00.
    const auto position_money = limits([](RiskConfig& c) { c.max_position_notional = 30000; });
    // The limit is given as a positive amount and compared as its negative, so a day result of
    // -500.00 passes and -500.01 is refused. Without a net figure, realised and open results are
    // added: -300 and -250 make -550.
    const auto loss_500 = limits([](RiskConfig& c) { c.daily_loss_limit = 500; });
    const auto rate_3 = limits([](RiskConfig& c) { c.max_orders_per_minute = 3; });
    // Changes what a missing quote does to a market order. By default it adds a note and passes;
    // with this set it is a refusal.
    const auto wants_quote = limits([](RiskConfig& c) { c.require_quote = true; });
    // Both allowances are set because the greater one applies. At an ask of 10.10, 2% is about
    // 0.20, so 0.50 decides: a buy at 10.60 is through by 0.50 and passes, one at 10.61 is through
    // by 0.51 and is refused.
    const auto collar_2pct = limits([](RiskConfig& c) {
        c.price_collar_pct = 2;
        c.price_collar_abs = 0.5;
    });

    // Each row has to isolate one limit although the default checks run as well, so the limit
    // prices mostly sit at 100.0, inside the ask, where the collar has nothing to object to. The
    // reducing rows turn on one share: selling 2,000 from a long of 2,000 only closes it and needs
    // no buying power, but selling 2,001 leaves a short of 1, and then the whole order of
    // 200,100.00 is measured, not just the extra share. The daily loss rows draw the same line at
    // 200 and 201.
    const Case cases[] = {
        // max_order_shares: at, just over; a fractional order above it.
        {"shares at", order("BUY", 100, 100.0), shares_100},
        {"shares over", order("BUY", 101, 100.0), shares_100, kQuote, {}, {}, {}, 0, {},
         "refused by risk limit max_order_shares: 101 > 100"},
        {"shares over, sell", order("SELL", 1500, 100.0), shares_100, kQuote, {}, {}, {}, 0, {},
         "refused by risk limit max_order_shares: 1,500 > 100"},
        // max_order_notional: limit price × quantity; 100 × 100.00 is at 10,000.
        {"notional at", order("BUY", 100, 100.0), notional_10k},
        {"notional just over", order("BUY", 100, 100.01), notional_10k, kQuote, {}, {}, {}, 0, {},
         "refused by risk limit max_order_notional: 10,001.00 > 10,000.00"},
        // A market buy is worth its quantity at the ask, a market sell at the bid.
        {"market buy at the ask", order("BUY", 100), notional_10k, kQuote, {}, {}, {}, 0, {},
         "refused by risk limit max_order_notional: 10,010.00 > 10,000.00"},
        {"market sell at the bid", order("SELL", 100), notional_10k},
        // Without a limit in the file the buying power is the limit, and says so.
        {"buying power over", order("BUY", 1890, 100.0), none, kQuote, {}, {}, metrics_with(120000.0), 0, {},
         "refused by risk limit max_order_notional: 189,000.00 > 120,000.00 (buying power)"},
        {"buying power under", order("BUY", 1199, 100.0), none, kQuote, {}, {}, metrics_with(120000.0)},
        // Selling out of a long uses no buying power; a configured limit still holds for it.
        {"buying power, reducing", order("SELL", 2000, 100.0), none, kQuote, {position("AAPL", 2000)}, {},
         metrics_with(120000.0)},
        {"buying power, flipping", order("SELL", 2001, 100.0), none, kQuote, {position("AAPL", 2000)}, {},
         metrics_with(120000.0), 0, {}, "refused by risk limit max_order_notional: 200,100.00 > 120,000.00 (buying power)"},
        {"configured, reducing", order("SELL", 101, 100.0), notional_10k, kQuote, {position("AAPL", 2000)}, {}, {},
         0, {}, "refused by risk limit max_order_notional: 10,100.00 > 10,000.00"},
        // A market order without a quote has no price: skipped with the note, or refused when asked.
        {"market, no quote", order("BUY", 1000), notional_10k, std::nullopt, {}, {}, {}, 0, {}, "", {}, true},
        {"market, no quote, required", order("BUY", 10), wants_quote, std::nullopt, {}, {}, {}, 0, {},
         "refused by risk limit require_quote: no quote for AAPL"},
        {"limit, no quote", order("BUY", 10, 500.0), none, std::nullopt, {}, {}, {}, 0, {}, "", {}, true},
        // Price collar: 10 % of the ask (10.01) beats 0.50; through by exactly that passes.
        {"collar at", order("BUY", 1, 110.11), none},
        {"collar over", order("BUY", 1, 110.12), none, kQuote, {}, {}, {}, 0, {},
         "refused by risk limit price_collar: 10.02 > 10.01 (buy limit 110.12 above the ask 100.10; allowed the "
         "greater of 10% and 0.50)"},
        {"collar sell at", order("SELL", 1, 90.0), none},
        {"collar sell over", order("SELL", 1, 89.99), none, kQuote, {}, {}, {}, 0, {},
         "refused by risk limit price_collar: 10.01 > 10.00 (sell limit 89.99 below the bid 100.00; allowed the "
         "greater of 10% and 0.50)"},
        // The absolute part wins on a cheap stock: 2 % of 10.00 is 0.20 < 0.50.
        {"collar abs wins", order("BUY", 1, 10.60, {}, "CHEAP"), collar_2pct, RiskQuote{10.00, 10.10, {}}},
        {"collar abs over", order("BUY", 1, 10.61, {}, "CHEAP"), collar_2pct, RiskQuote{10.00, 10.10, {}}, {}, {}, {},
         0, {},
         "refused by risk limit price_collar: 0.51 > 0.50 (buy limit 10.61 above the ask 10.10; allowed the greater "
         "of 2% and 0.50)"},
        // A limit on the passive side is never collared.
        {"passive buy", order("BUY", 1, 50.0), none},
        // The wrong-side stop, both sides; at the quote counts as wrong.
        {"buy stop above ask", order("BUY", 1, {}, 100.11), none},
        {"buy stop at ask", order("BUY", 1, {}, 100.10), none, kQuote, {}, {}, {}, 0, {},
         "refused by risk limit stop_side: buy stop 100.10 at or below the ask 100.10 would trigger at once"},
        {"sell stop below bid", order("SELL", 1, {}, 99.99), none},
        {"sell stop at bid", order("SELL", 1, {}, 100.00), none, kQuote, {}, {}, {}, 0, {},
         "refused by risk limit stop_side: sell stop 100.00 at or above the bid 100.00 would trigger at once"},
        {"stop, no quote", order("SELL", 1, {}, 120.0), none, std::nullopt, {}, {}, {}, 0, {}, "", {}, true},
        // max_position_shares with the working orders of the same side, long and short.
        {"position at", order("BUY", 50, 100.0), position_300, kQuote, {position("AAPL", 200)},
         {working("AAPL", "BUY", 50), working("AAPL", "SELL", 500)}},
        {"position over", order("BUY", 51, 100.0), position_300, kQuote, {position("AAPL", 200)},
         {working("AAPL", "BUY", 50), working("AAPL", "BUY", 70, "CANCELLED")}, {}, 0, {},
         "refused by risk limit max_position_shares: 301 > 300 (position 200, working buys 50, this order 51)"},
        {"short over", order("SELL", 101, 100.0), position_300, kQuote, {position("AAPL", -200)}, {}, {}, 0, {},
         "refused by risk limit max_position_shares: 301 > 300 (position -200, working sells 0, this order 101)"},
        {"reducing a big long", order("SELL", 100, 100.0), position_300, kQuote, {position("AAPL", 1000)}},
        {"other symbol", order("BUY", 300, 100.0), position_300, kQuote, {position("MSFT", 300)}},
        {"position notional at", order("BUY", 100, 100.0), position_money, kQuote, {position("AAPL", 200)}},
        {"position notional over", order("BUY", 101, 100.0), position_money, kQuote, {position("AAPL", 200)}, {},
         {}, 0, {}, "refused by risk limit max_position_notional: 30,100.00 > 30,000.00 (301 shares at 100.00)"},
        // daily_loss_limit: an opening order below minus the limit; at it passes; closing sells pass.
        {"loss at", order("BUY", 1, 100.0), loss_500, kQuote, {}, {}, metrics_with({}, -500.0)},
        {"loss over", order("BUY", 1, 100.0), loss_500, kQuote, {}, {}, metrics_with({}, -500.01), 0, {},
         "refused by risk limit daily_loss_limit: day P&L -500.01 < -500.00 (close/cancel only)"},
        {"loss, realised plus open", order("SELL", 1, 100.0), loss_500, kQuote, {}, {},
         metrics_with({}, {}, -300.0, -250.0), 0, {},
         "refused by risk limit daily_loss_limit: day P&L -550.00 < -500.00 (close/cancel only)"},
        {"loss, reducing a long", order("SELL", 200, 100.0), loss_500, kQuote, {position("AAPL", 200)}, {},
         metrics_with({}, -900.0)},
        {"loss, flipping a long", order("SELL", 201, 100.0), loss_500, kQuote, {position("AAPL", 200)}, {},
         metrics_with({}, -900.0), 0, {},
         "refused by risk limit daily_loss_limit: day P&L -900.00 < -500.00 (close/cancel only)"},
        {"loss, covering a short", order("BUY", 50, 100.0), loss_500, kQuote, {position("AAPL", -50)}, {},
         metrics_with({}, -900.0)},
        {"loss, never overridden", order("BUY", 1, 100.0), loss_500, kQuote, {}, {}, metrics_with({}, -900.0), 0,
         std::string("daily_loss_limit"),
         "refused by risk limit daily_loss_limit: day P&L -900.00 < -500.00 (close/cancel only)"},
        // max_orders_per_minute: the n+1-th is refused.
        {"rate at", order("BUY", 1, 100.0), rate_3, kQuote, {}, {}, {}, 2},
        {"rate over", order("BUY", 1, 100.0), rate_3, kQuote, {}, {}, {}, 3, {},
         "refused by risk limit max_orders_per_minute: 4 > 3 (orders in the last 60 s)"},
        {"rate default 30", order("BUY", 1, 100.0), none, kQuote, {}, {}, {}, 30, {},
         "refused by risk limit max_orders_per_minute: 31 > 30 (orders in the last 60 s)"},
        // Overrides: the named limit passes and is reported; another limit still refuses.
        {"override passes", order("BUY", 1890, 100.0), none, kQuote, {}, {}, metrics_with(120000.0), 0,
         std::string("max_order_notional"), "",
         std::string("max_order_notional: 189,000.00 > 120,000.00 (buying power)")},
        {"override of another limit", order("BUY", 101, 100.0), shares_100, kQuote, {}, {}, {}, 0,
         std::string("max_order_notional"), "refused by risk limit max_order_shares: 101 > 100"},
        {"override, stop side", order("BUY", 1, {}, 99.0), none, kQuote, {}, {}, {}, 0, std::string("stop_side"),
         "refused by risk limit stop_side: buy stop 99.00 at or below the ask 100.10 would trigger at once"},
        {"override needless", order("BUY", 1, 100.0), shares_100, kQuote, {}, {}, {}, 0,
         std::string("max_order_shares")},
    };
    for (const auto& c : cases) {
        // A fresh input for each row keeps positions, orders or metrics of one case from leaking
        // into the next.
        RiskInput input;
        input.request = c.request;
        input.quote = c.quote;
        input.positions = c.positions;
        input.orders = c.orders;
        input.metrics = c.metrics;
        input.orders_last_minute = c.last_minute;
        // Limits and override go in beside the input, so the verdict depends on these three
        // arguments and a row needs no other setup.
        const auto verdict = core::check_risk(input, c.limits, c.override_limit);
        // The whole text is compared, so the name of the limit, both figures, their rounding and
        // the thousands separators are all fixed by these rows. A change of wording in the check
        // has to be made here too.
        EXPECT_EQ(verdict.refusal, c.refusal) << c.name;
        // Ties refused() to the text: a refusal without a reason, or a reason on an order that
        // passes, fails here.
        EXPECT_EQ(verdict.refused(), !c.refusal.empty()) << c.name;
        EXPECT_EQ(verdict.overridden, c.overridden) << c.name;
        EXPECT_EQ(!verdict.notes.empty(), c.no_quote_note) << c.name;
        if (c.no_quote_note) {
            // Fixes the number of notes as well as the wording: several checks may need the quote,
            // yet the note appears once.
            EXPECT_EQ(verdict.notes, std::vector<std::string>{"price not checked: no quote"}) << c.name;
        }
    }
}

// An order that reduces exposure has to get through even when the account is in its worst state,
// or the limits would trap a trader in a losing position. The figures below break several limits
// at once, so a pass can come only from the kind of request.
TEST(RiskCheck, CancelsAndClosesAlwaysPass) {
    RiskConfig strict;
    strict.max_order_shares = 1;
    strict.daily_loss_limit = 1;
    strict.max_orders_per_minute = 1;
    RiskInput input;
    input.metrics = metrics_with(0.0, -10000.0);
    input.orders_last_minute = 100;
    // Closing these 500 shares would exceed the limit of 1 share by far if a close were measured
    // like an opening order.
    input.positions = {position("AAPL", 500)};

    input.request = core::cancel_request("7001", {});
    EXPECT_FALSE(core::check_risk(input, strict, {}).refused());
    // close_request looks up the position in an AppState while check_risk reads it from the input,
    // so both must hold the same one.
    core::AppState state;
    state.positions = input.positions;
    input.request = core::close_request(state, "ibkr", "AAPL", std::nullopt, false).value();
    // Makes sure the request really is a close. Without this, the pass below could come from some
    // other request that happens to be let through.
    EXPECT_EQ(input.request.action, OrderRequest::Action::Close);
    EXPECT_FALSE(core::check_risk(input, strict, {}).refused());
    input.request = core::close_request(state, "dxtrade", "AAPL", std::nullopt, false).value();
    EXPECT_FALSE(core::check_risk(input, strict, {}).refused());
    // An opening order under the same figures is refused (by the first limit checked).
    input.request = order("BUY", 2, 100.0);
    // The order breaks the share limit (2 > 1), the loss limit (-10,000 < -1) and the rate limit
    // (101 > 1). That the rate limit is named shows it is checked before the other two; reordering
    // the checks changes this result.
    EXPECT_EQ(core::check_risk(input, strict, {}).refused_limit, "max_orders_per_minute");
}

TEST(RiskCheck, JournalRecordsOverrideAndNotes) {
    core::RiskVerdict verdict;
    // An order that passed without override or notes yields null, which lets the journal leave the
    // entry out.
    EXPECT_TRUE(verdict.journal_json().is_null());
    verdict.overridden = "max_order_shares: 101 > 100";
    verdict.notes = {"price not checked: no quote"};
    EXPECT_EQ(verdict.journal_json().dump(),
              R"({"notes":["price not checked: no quote"],"override":"max_order_shares: 101 > 100"})");
    // The intent line's request carries it.
    auto request = order("BUY", 101, 100.0);
    // The verdict does not reach the journal by itself: the caller has to copy it into the request
    // before the request is written.
    request.risk = verdict.journal_json();
    EXPECT_EQ(core::request_json(request).at("risk"), verdict.journal_json());
    // With no verdict attached the key is missing altogether, not present with a null value, so
    // readers must test for it.
    EXPECT_FALSE(core::request_json(order("BUY", 1)).contains("risk"));
}

TEST(RiskCheck, OverrideNames) {
    // An empty result means the name may be used with the override; otherwise the result is the
    // message to show.
    EXPECT_EQ(core::check_override_name("max_order_notional"), std::nullopt);
    EXPECT_EQ(core::check_override_name("price_collar"), std::nullopt);
    // Known limits that cannot be overridden get their own message, so the user is not told that
    // the name is misspelt. check_risk enforces the same rule itself: the "never overridden" row
    // passes this name and is still refused.
    EXPECT_EQ(core::check_override_name("daily_loss_limit"), "the risk limit daily_loss_limit cannot be overridden");
    EXPECT_EQ(core::check_override_name("stop_side"), "the risk limit stop_side cannot be overridden");
    // Names are matched one by one, and "all" is no wildcard. The list in the message holds just
    // the limits that can be overridden, so daily_loss_limit and stop_side are absent from it; a
    // new limit that can be overridden must be added here.
    EXPECT_EQ(core::check_override_name("all"),
              "unknown risk limit 'all' for --override-risk (one of: max_order_shares, max_order_notional, "
              "price_collar, max_position_shares, max_position_notional, max_orders_per_minute, require_quote)");
}

// Walks through the sources in order of preference: the reported net figure, then realised plus
// open, then an estimate from positions and quotes.
TEST(RiskCheck, DayPl) {
    const std::vector<std::pair<std::string, RiskQuote>> quotes{{"AAPL", {101.0, 101.2, {}}},
                                                                {"TSLA", {199.0, 200.0, {}}}};
    const std::vector<core::Position> held{position("AAPL", 100, 100.0), position("TSLA", -10, 190.0)};
    // With no metrics and no quotes the result is unknown and stays absent. Zero would claim a
    // flat day.
    EXPECT_EQ(core::day_pl(std::nullopt, held, {}), std::nullopt);
    // The reported net wins although the parts beside it add up to 12.
    EXPECT_EQ(core::day_pl(metrics_with({}, -42.0, 5.0, 7.0), held, quotes), -42.0);
    // Once an open figure is reported, the quotes are not used: 5 + 7 gives 12, and the held
    // positions add nothing.
    EXPECT_EQ(core::day_pl(metrics_with({}, {}, 5.0, 7.0), held, quotes), 12.0);
    // Computed from the quotes: the long at its bid (+100), the short at its ask (-100), plus realised.
    EXPECT_DOUBLE_EQ(*core::day_pl(metrics_with({}, {}, -5.0, {}), held, quotes), -5.0);
    // With no metrics at all the realised part counts as nothing, which leaves 100 × (101.0 −
    // 100.0) = 100.
    EXPECT_DOUBLE_EQ(*core::day_pl(std::nullopt, {position("AAPL", 100, 100.0)}, quotes), 100.0);
}

TEST(RiskCheck, OrdersInWindow) {
    // Fills in just what the count looks at: the time, the kind of line, the account and the
    // action inside the request.
    auto entry = [](const std::string& time, const std::string& kind, const std::string& account,
                    const std::string& action) {
        core::JournalEntry e;
        e.time = time;
        e.kind = kind;
        e.account = account;
        e.request = {{"action", action}};
        return e;
    };
    // The window reaches back 60 s from 14:31:00, and its lower edge is exclusive, so the first
    // two entries below, one millisecond apart, fall on either side of it.
    const int64_t now = *core::journal_time_ms("2026-01-15T14:31:00.000Z");
    // One minute and half a second after the epoch is 60,000 + 500 ms, which shows that the
    // fraction is kept and the time is read as UTC.
    EXPECT_EQ(*core::journal_time_ms("1970-01-01T00:01:00.500Z"), 60500);
    // A space in place of the T, with no fraction and no Z, is rejected and not guessed at, since
    // a time without a zone could be hours off.
    EXPECT_EQ(core::journal_time_ms("2026-01-15 14:31:00"), std::nullopt);
    // The shape is right but the day does not exist. It must be rejected, not rolled over into
    // March.
    EXPECT_EQ(core::journal_time_ms("2026-02-30T14:31:00.000Z"), std::nullopt);
    const std::vector<core::JournalEntry> entries{
        entry("2026-01-15T14:30:00.000Z", "intent", "D1001", "place"),   // exactly 60 s ago: out
        entry("2026-01-15T14:30:00.001Z", "intent", "D1001", "place"),   // in
        entry("2026-01-15T14:30:30.000Z", "outcome", "D1001", "place"),  // outcome lines do not count
        entry("2026-01-15T14:30:40.000Z", "intent", "D1001", "cancel"),  // cancels are not orders
        entry("2026-01-15T14:30:50.000Z", "intent", "D1001", "close"),   // in
        entry("2026-01-15T14:30:55.000Z", "intent", "D2002", "place"),   // another account
        entry("2026-01-15T14:31:05.000Z", "intent", "D1001", "place"),   // ahead of this clock: in
        entry("garbled", "intent", "D1001", "place"),
    };
    // The three are the place at 14:30:00.001, the close at 14:30:50 and the place at 14:31:05. A
    // close uses up the rate even though check_risk lets closes through. The garbled time is
    // skipped without spoiling the count.
    EXPECT_EQ(core::orders_in_window(entries, "D1001", now), 3);
}

TEST(RiskNumbers, Texts) {
    EXPECT_EQ(core::money_text(189000), "189,000.00");
    EXPECT_EQ(core::money_text(-650.5), "-650.50");
    // Rounding comes before grouping; the other way round the separator would be missing from
    // 1,000.00.
    EXPECT_EQ(core::money_text(999.999), "1,000.00");
    // An amount that rounds to zero loses its minus sign, so no "-0.00" is shown.
    EXPECT_EQ(core::money_text(-0.001), "0.00");
    EXPECT_EQ(core::money_text(1234567.891), "1,234,567.89");
    EXPECT_EQ(core::shares_text(1500), "1,500");
    EXPECT_EQ(core::shares_text(-200), "-200");
    // Decimals appear only where there is a fraction, unlike money, which keeps two places.
    EXPECT_EQ(core::shares_text(2.5), "2.5");
    EXPECT_EQ(core::shares_text(100), "100");
}

// ---- sizing ----

TEST(RiskSizing, Rules) {
    // A row without a rule must be rejected. The amounts have to be finite and above zero, and a
    // position fraction may reach 1 but not pass it. Trailing characters as in "5x" are an error,
    // not ignored.
    const struct {
        const char* text;
        std::optional<core::SizingRule> rule;
    } cases[] = {
        {"risk:50", core::SizingRule{core::SizingRule::Kind::Risk, 50}},
        {"notional:5000", core::SizingRule{core::SizingRule::Kind::Notional, 5000}},
        {"position:0.5", core::SizingRule{core::SizingRule::Kind::Position, 0.5}},
        {"position:1", core::SizingRule{core::SizingRule::Kind::Position, 1}},
        {"position:1.5", {}}, {"risk:0", {}},  {"risk:-5", {}}, {"risk:", {}}, {"risk:5x", {}},
        {"risk 50", {}},      {"gamble:5", {}}, {"50", {}},     {"risk:inf", {}}, {"risk:nan", {}},
    };
    for (const auto& c : cases) {
        auto parsed = core::parse_sizing_rule(c.text);
        // ASSERT and not EXPECT, because the lines below read either the value or the error and
        // need to know which is there. It ends the whole test, so later rows do not run after a
        // mismatch.
        ASSERT_EQ(parsed.has_value(), c.rule.has_value()) << c.text;
        if (!parsed) {
            EXPECT_EQ(parsed.error().message(),
                      R"(expected a number, "risk:AMOUNT", "notional:AMOUNT" or "position:FRACTION")");
            continue;
        }
        EXPECT_EQ(*parsed, *c.rule) << c.text;
        // The text must come back exactly as typed, so 0.5 may not turn into 0.50 or 0.500000.
        EXPECT_EQ(core::sizing_rule_text(*parsed), c.text);
    }
}

TEST(RiskSizing, Arithmetic) {
    using Kind = core::SizingRule::Kind;
    const RiskConfig none;
    RiskConfig capped;
    // 50 / 0.50 asks for 100 shares, so this cap of 80 is the one that decides.
    capped.max_order_shares = 80;
    RiskConfig notional_cap;
    // Turned into shares at the entry price and rounded down: 9,000 / 187.20 is 48.07, so 48.
    // Buying power works the same way, with 1,000 / 187.20 giving 5.
    notional_cap.max_order_notional = 9000;
    const struct {
        const char* name;
        core::SizingRule rule;
        double entry;
        // Needed by the risk rule, which divides by the distance to it; notional and position rows
        // leave it empty. The distance counts without its sign, so entry 186.70 with stop 187.20
        // also gives 100 shares. With stop 186.69 the distance is 0.51 and 98.04 becomes 98.
        std::optional<double> stop;
        // Signed like a real position, but sized by its magnitude: half of -50 gives 25, and the
        // text shows 50. Half of 201 is 100.5 and rounds down to 100.
        double position;
        RiskConfig limits;
        std::optional<core::AccountMetrics> metrics;
        std::optional<double> quantity;  // absent: refused with `text`
        std::string text;
    } cases[] = {
        {"risk exact", {Kind::Risk, 50}, 187.20, 186.70, 0, none, {}, 100,
         "100 shares: risk 50.00 / (187.20 − 186.70)"},
        {"risk rounds down", {Kind::Risk, 50}, 187.20, 186.69, 0, none, {}, 98,
         "98 shares: risk 50.00 / (187.20 − 186.69)"},
        {"risk short side", {Kind::Risk, 50}, 186.70, 187.20, 0, none, {}, 100,
         "100 shares: risk 50.00 / (186.70 − 187.20)"},
        {"capped by shares", {Kind::Risk, 50}, 187.20, 186.70, 0, capped, {}, 80,
         "80 shares: risk 50.00 / (187.20 − 186.70), capped by max_order_shares 80"},
        {"capped by notional", {Kind::Risk, 50}, 187.20, 186.70, 0, notional_cap, {}, 48,
         "48 shares: risk 50.00 / (187.20 − 186.70), capped by max_order_notional 9,000.00"},
        {"capped by buying power", {Kind::Risk, 50}, 187.20, 186.70, 0, none, metrics_with(1000.0), 5,
         "5 shares: risk 50.00 / (187.20 − 186.70), capped by buying power 1,000.00"},
        {"zero", {Kind::Risk, 10}, 187.20, 150.00, 0, none, {}, {},
         "the sizing gives 0 shares: risk 10.00 / (187.20 − 150.00)"},
        {"zero by buying power", {Kind::Risk, 50}, 187.20, 186.70, 0, none, metrics_with(100.0), {},
         "the sizing gives 0 shares: risk 50.00 / (187.20 − 186.70), capped by buying power 100.00"},
        {"stop at entry", {Kind::Risk, 50}, 187.20, 187.20, 0, none, {}, {},
         "the stop-loss 187.20 equals the entry 187.20: no quantity from risk 50.00 / (187.20 − 187.20)"},
        {"notional", {Kind::Notional, 5000}, 187.20, {}, 0, none, {}, 26, "26 shares: notional 5,000.00 / 187.20"},
        {"notional exact", {Kind::Notional, 1000}, 10.00, {}, 0, none, {}, 100,
         "100 shares: notional 1,000.00 / 10.00"},
        {"notional zero", {Kind::Notional, 100}, 187.20, {}, 0, none, {}, {},
         "the sizing gives 0 shares: notional 100.00 / 187.20"},
        {"position half", {Kind::Position, 0.5}, 187.20, {}, 201, none, {}, 100, "100 shares: position 201 × 0.5"},
        {"position of a short", {Kind::Position, 0.5}, 187.20, {}, -50, none, {}, 25, "25 shares: position 50 × 0.5"},
        {"position none", {Kind::Position, 0.5}, 187.20, {}, 0, none, {}, {}, "no open position to take 0.5 of"},
        {"position one share", {Kind::Position, 0.5}, 187.20, {}, 1, none, {}, {},
         "the sizing gives 0 shares: position 1 × 0.5"},
    };
    for (const auto& c : cases) {
        // "risk exact" guards the rounding: 187.20 and 186.70 have no exact binary form, so a
        // division that lands just under 100 must not be cut to 99.
        auto sized = core::size_order(c.rule, c.entry, c.stop, c.position, c.limits, c.metrics);
        // Prints the explanation or the error, whichever exists, so a mismatch shows what the
        // sizing did instead.
        ASSERT_EQ(sized.has_value(), c.quantity.has_value()) << c.name << ": " << (sized ? sized->explanation : sized.error().message());
        if (sized) {
            EXPECT_EQ(sized->quantity, *c.quantity) << c.name;
            EXPECT_EQ(sized->explanation, c.text) << c.name;
        } else {
            // A size of 0 comes back as an error and not as a quantity, so a caller cannot go on
            // to place an empty order. The message keeps the arithmetic, including the cap that
            // caused it.
            EXPECT_EQ(sized.error().message(), c.text) << c.name;
        }
    }
}

}  // namespace
}  // namespace quorvane
