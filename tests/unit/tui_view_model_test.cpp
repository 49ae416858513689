/*
 * Drives the terminal interface without a terminal: hand-made account and market views go through
 * build_frame, and the resulting text, colour roles and cursor are compared with exact
 * expectations. Broker updates enter through apply_update and keys through handle_key; both change
 * a UiState, which build_frame then draws together with the LiveView and a fixed clock. The
 * helpers at the top build one shared sample screen, so changing a figure there shifts the
 * expected text of many tests below. An order goes from a key to an ActionTable handler to a
 * waiting Proposal, and is sent when Enter confirms it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tui/controller.hpp"
#include "tui/view_model.hpp"

namespace qc = quorvane::core;
using namespace quorvane::cli::tui;

namespace {

// Leaves positionKey at its default, so position_symbol has to take the name from symbol. A cost
// basis of nullopt means unknown, which is not the same as a cost of zero.
qc::Position position(const std::string& symbol, double quantity, std::optional<double> cost_basis) {
    qc::Position p;
    p.symbol = symbol;
    p.quantity = quantity;
    p.costBasis = cost_basis;
    return p;
}

// Each price is optional because the tests depend on a missing side or a missing last price being
// told apart from a price of zero.
qc::LiveQuote quote(const std::string& symbol, std::optional<double> bid, std::optional<double> ask,
                    std::optional<double> last, bool delayed = false) {
    qc::LiveQuote q;
    q.symbol = symbol;
    q.bid = bid;
    q.ask = ask;
    q.last = last;
    q.delayed = delayed;
    return q;
}

// Has no parameter for the stop price or the reject reason; a test that needs one sets it on the
// returned order, as sample_view does for O-2.
qc::Order order(const std::string& id, const std::string& symbol, const std::string& side, const std::string& type,
                double quantity, std::optional<double> limit, const std::string& status, const std::string& tif) {
    qc::Order o;
    o.orderId = id;
    o.instrument = symbol;
    o.side = side;
    o.type = type;
    o.quantity = quantity;
    o.limitPrice = limit;
    o.status = status;
    o.tif = tif;
    return o;
}

// Paper and live accounts get the same id, code and currency, so a test that swaps one for the
// other changes nothing but the badge.
qc::Account account(bool paper) {
    qc::Account a;
    a.id = "D1001";
    a.accountCode = "DEMO-1001";
    a.paperMoney = paper;
    a.currency = "USD";
    return a;
}

// A connected paper account with two positions (one without a quote), two working orders and a
// watchlist of three symbols, data 4.2 s old.
qc::LiveView sample_view() {
    qc::LiveView view;
    view.state.current_account = account(true);
    qc::AccountMetrics metrics;
    metrics.equity = 125430.55;
    metrics.availableFunds = 87654.32;
    metrics.openPl = -1234.5;
    metrics.dayClosedPl = 310.25;
    view.state.metrics = metrics;
    view.state.positions = {position("AAPL", 200, 189.06), position("TSLA", -50, 250.0)};
    view.state.orders = {order("O-1", "MSFT", "BUY", "LIMIT", 10, 401.5, "WORKING", "GTC"),
                         order("O-2", "AAPL", "SELL", "STOP", 100, std::nullopt, "WORKING", "DAY")};
    view.state.orders[1].stopPrice = 180;
    view.quotes["AAPL"] = quote("AAPL", 190.1, 190.2, 190.15);
    view.quotes["MSFT"] = quote("MSFT", 400.0, 400.1, 400.05, true);
    // The order here is the order of the watchlist rows. KeysMoveQuitPromptAndHelp relies on it:
    // row 1 has to be AAPL.
    view.symbols = {"MSFT", "AAPL", "ZZZZ"};
    view.symbol_status["ZZZZ"] = "unknown symbol";
    // The status text alone would show as a warning; being listed here as well is what makes the
    // note of ZZZZ an error.
    view.symbol_refused = {"ZZZZ"};
    view.link = qc::LinkState::Connected;
    view.ever_connected = true;
    // Read against kClock: 10000 - 5800 = 4200 ms, which the header cuts to whole seconds and
    // shows as "data 4s".
    view.last_data_ms = 5800;
    return view;
}

UiState sample_ui() {
    UiState ui;
    ui.broker = "Dxtrade";
    ui.pane_chosen = true;
    // The first last price seen is the base of the watchlist's Change and Chg% columns. AAPL:
    // 190.15 - 189.50 = +0.65, and 0.65 / 189.50 = +0.34%. MSFT: 400.05 - 401.00 = -0.95, which is
    // -0.24%.
    ui.first_last["AAPL"] = 189.5;
    ui.first_last["MSFT"] = 401.0;
    add_message(ui, "09:30:01", "connected");
    add_message(ui, "09:30:02", "ZZZZ: unknown symbol", true);
    return ui;
}

// A fixed time keeps the expected screens stable. The text is drawn at the right of the header;
// the number is in milliseconds and is what ages and the connecting time are measured from.
const Clock kClock{"09:30:05", 10000};

// Returns the first match from the top of the screen, so a text that appears twice is found at its
// upper place. The text has to lie within a single span. The pointer refers into the frame, which
// must outlive it, and is null when nothing matches.
const Span* span_with(const Frame& frame, const std::string& text) {
    for (const auto& line : frame.lines)
        for (const auto& span : line.spans)
            if (span.text.find(text) != std::string::npos) return &span;
    return nullptr;
}

}  // namespace

TEST(TuiViewModel, Figures) {
    struct Case {
        std::string got;
        const char* want;
    };
    // Prices keep at least two decimals and round to four at most, so 190.123456 gives 190.1235,
    // while a quantity of 1e-7 keeps all seven. A negative amount that rounds to zero loses its
    // minus sign, and values that are absent or not finite become an empty string. Ages are cut,
    // not rounded: 59999 ms is still 59s, and 125000 ms is 125 s, hence 2m05s.
    const Case cases[] = {
        {format_price(187.25), "187.25"},
        {format_price(10), "10.00"},
        {format_price(1.0825), "1.0825"},
        {format_price(0.0005), "0.0005"},
        {format_price(190.123456), "190.1235"},
        {format_price(-0.0000001), "0.00"},
        {format_price(std::nullopt), ""},
        {format_price(NAN), ""},
        {format_quantity(100), "100"},
        {format_quantity(0.5), "0.5"},
        {format_quantity(-100), "-100"},
        {format_quantity(0), "0"},
        {format_quantity(1e-7), "0.0000001"},
        {format_quantity(std::nullopt), ""},
        {format_money(125430.55), "125430.55"},
        {format_money(345, true), "+345.00"},
        {format_money(-12.75, true), "-12.75"},
        {format_money(0, true), "0.00"},
        {format_money(-0.001, true), "0.00"},
        {format_money(INFINITY), ""},
        {format_money(std::nullopt, true), ""},
        {format_age(0), "0s"},
        {format_age(59999), "59s"},
        {format_age(125000), "2m05s"},
        {format_age(3720000), "1h02m"},
        {format_age(-1), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The result is (price - cost basis) * quantity, with the last price preferred: (190.15 - 189.06)
// * 200 = 218. Without a last price the middle, 190.20, gives 1.14 * 200 = 228. The comparisons
// allow a tiny tolerance because these decimals have no exact binary form.
TEST(TuiViewModel, ProfitAndLossComesFromTheLiveQuote) {
    const auto long_position = position("AAPL", 200, 189.06);
    const auto last = quote("AAPL", 190.0, 190.4, 190.15);
    const auto no_last = quote("AAPL", 190.0, 190.4, std::nullopt);
    const auto bid_only = quote("AAPL", 190.0, std::nullopt, std::nullopt);
    EXPECT_NEAR(*unrealised_pnl(long_position, &last), 218.0, 1e-9);
    EXPECT_NEAR(*unrealised_pnl(long_position, &no_last), 228.0, 1e-9);  // the middle of bid and ask
    // One side of the market is not enough for a middle price, so the result is empty rather than
    // an estimate from the bid. A missing quote or a missing cost basis ends the same way.
    EXPECT_FALSE(unrealised_pnl(long_position, &bid_only));
    EXPECT_FALSE(unrealised_pnl(long_position, nullptr));
    EXPECT_FALSE(unrealised_pnl(position("AAPL", 200, std::nullopt), &last));
    // The quote passed here is AAPL's: the function uses the quote it is handed and does not
    // compare symbols, so picking the right one is up to the caller. (190.15 - 250) * -50 =
    // 2992.5.
    EXPECT_NEAR(*unrealised_pnl(position("TSLA", -50, 250), &last), 2992.5, 1e-9);  // short: gains as it falls
}

TEST(TuiViewModel, PositionSymbolFallsBackToTheInstrumentThenTheCode) {
    qc::AppState state;
    qc::Instrument instrument;
    instrument.id = "1001";
    instrument.symbol = "AAPL";
    state.instruments.push_back(instrument);
    qc::Position p;
    // The first part of the key is looked up among the instrument ids; the second part is the text
    // used when that lookup finds nothing, as with 9999 below.
    p.positionKey = qc::PositionKey{"1001", "AAPL-LONG"};
    EXPECT_EQ(position_symbol(p, state), "AAPL");
    p.positionKey = qc::PositionKey{"9999", "XYZ-LONG"};
    EXPECT_EQ(position_symbol(p, state), "XYZ-LONG");
    // The same unmatched key stays in place, which shows that a symbol on the position itself
    // comes before both fallbacks.
    p.symbol = "XYZ";
    EXPECT_EQ(position_symbol(p, state), "XYZ");
    EXPECT_EQ(position_symbol(qc::Position{}, state), "?");
}

TEST(TuiViewModel, ThemeChoice) {
    struct Case {
        std::optional<std::string> name;
        bool no_color;
        Theme theme;
        std::optional<std::string> note;
    };
    // Names are matched with their case, so "Light" is unknown. The no-colour flag forces Mono
    // whatever the name, but an unknown name still produces its note. The escape byte in the last
    // name comes out as "?", which keeps a name taken from outside from sending a control sequence
    // to the terminal.
    const Case cases[] = {
        {std::nullopt, false, Theme::Dark, std::nullopt},
        {"dark", false, Theme::Dark, std::nullopt},
        {"light", false, Theme::Light, std::nullopt},
        {"mono", false, Theme::Mono, std::nullopt},
        {"solarized", false, Theme::Dark, "unknown theme \"solarized\" (dark, light, mono): using dark"},
        {"Light", false, Theme::Dark, "unknown theme \"Light\" (dark, light, mono): using dark"},
        {"light", true, Theme::Mono, std::nullopt},
        {"x\x1b[2J", true, Theme::Mono, "unknown theme \"x?[2J\" (dark, light, mono): using dark"},
    };
    for (const auto& c : cases) {
        const auto choice = choose_theme(c.name, c.no_color);
        EXPECT_EQ(choice.theme, c.theme) << c.name.value_or("(none)");
        EXPECT_EQ(choice.note, c.note) << c.name.value_or("(none)");
    }
}

TEST(TuiViewModel, WholeScreenAt80x24) {
    const Frame frame = build_frame(sample_view(), sample_ui(), kClock, 80, 24);
    ASSERT_EQ(frame.lines.size(), 24u);
    // frame.text() drops the blanks at the end of each row, while the text() of a single line
    // keeps them; that is why the clock ends the first row here. TSLA has no quote, so its price
    // cells are blank and the total holds AAPL alone: 200 * 190.15 = 38030.00.
    EXPECT_EQ(frame.text(),
              " Dxtrade D1001 (DEMO-1001)  Paper  USD  connected  data 4s             09:30:05\n"
              " Equity 125430.55  Avail  87654.32  Broker open P&L  -1234.50  Realised  +310.25\n"
              "> Positions (2)\n"
              " Symbol      Qty Cost Basis      Last       Bid       Ask  Mkt Value   Unrl P&L\n"
              ">AAPL        200     189.06    190.15    190.10    190.20   38030.00    +218.00\n"
              " TSLA        -50     250.00\n"
              " Total                                    (1 of 2 quoted)   38030.00    +218.00\n"
              "  Working orders (2)\n"
              " Symbol   Side Type           Qty     Price      Stop Status       TIF  Order\n"
              " MSFT     BUY  LIMIT           10    401.50           WORKING      GTC  O-1\n"
              " AAPL     SELL STOP           100              180.00 WORKING      DAY  O-2\n"
              "  Watchlist (3)\n"
              " Symbol         Bid       Ask      Last    Change    Chg%\n"
              " MSFT        400.00    400.10    400.05     -0.95  -0.24% delayed\n"
              " AAPL        190.10    190.20    190.15     +0.65  +0.34%\n"
              " ZZZZ                                                     unknown symbol\n"
              "  Messages\n"
              " 09:30:01 connected\n"
              " 09:30:02 ZZZZ: unknown symbol\n"
              "\n"
              "\n"
              "\n"
              "\n"
              " q quit  ? help  Tab pane  j/k move  a add symbol  d remove symbol");
    // Every line fits the width; the selected row is marked for drawing too.
    for (const auto& line : frame.lines) {
        // Counts characters instead of bytes by skipping UTF-8 continuation bytes, those of the
        // form 10xxxxxx. A dash stored in three bytes therefore counts as one cell.
        size_t cells = 0;
        for (char c : line.text()) cells += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        EXPECT_LE(cells, 80u) << line.text();
    }
    EXPECT_TRUE(frame.lines[4].selected);
    EXPECT_FALSE(frame.lines[5].selected);
    // The terminal cursor is placed only while text is being typed, so the normal screen has none.
    EXPECT_FALSE(frame.cursor);
}

TEST(TuiViewModel, ColoursAreRoles) {
    // The lookups below depend on reading order: "connected" also stands in the messages, but the
    // header's span comes first and is the one whose role is checked.
    const Frame frame = build_frame(sample_view(), sample_ui(), kClock, 80, 24);
    EXPECT_EQ(span_with(frame, "Paper")->role, Role::PaperBadge);
    EXPECT_EQ(span_with(frame, "+218.00")->role, Role::Positive);
    EXPECT_EQ(span_with(frame, "-1234.50")->role, Role::Negative);
    EXPECT_EQ(span_with(frame, "-0.95")->role, Role::Negative);
    EXPECT_EQ(span_with(frame, "delayed")->role, Role::Warning);
    EXPECT_EQ(span_with(frame, "connected")->role, Role::Good);
    EXPECT_EQ(span_with(frame, "ZZZZ: unknown symbol")->role, Role::Bad);
    EXPECT_EQ(span_with(frame, "> Positions")->role, Role::TitleActive);
    EXPECT_EQ(span_with(frame, "  Watchlist")->role, Role::Title);

    auto live = sample_view();
    live.state.current_account = account(false);
    const Frame live_frame = build_frame(live, sample_ui(), kClock, 80, 24);
    // The null check has to stop the test here, because the next line dereferences the result.
    ASSERT_NE(span_with(live_frame, " LIVE "), nullptr);
    EXPECT_EQ(span_with(live_frame, " LIVE ")->role, Role::LiveBadge);
    EXPECT_EQ(span_with(live_frame, "Paper"), nullptr);
}

TEST(TuiViewModel, HeaderShowsTheConnectionState) {
    struct Case {
        qc::LinkState link;
        std::optional<std::string> reason;
        std::optional<int> attempt;
        const char* text;
        Role role;
    };
    const Case cases[] = {
        {qc::LinkState::Connected, std::nullopt, std::nullopt, "connected", Role::Good},
        {qc::LinkState::Lost, "socket closed", std::nullopt, "connection lost: socket closed", Role::Bad},
        {qc::LinkState::Reconnecting, "connection refused", 3, "reconnecting #3: connection refused", Role::Warning},
        {qc::LinkState::Ended, std::nullopt, std::nullopt, "ended", Role::Bad},
    };
    // Each case starts from a fresh sample view, so no reason or attempt number carries over from
    // the case before.
    for (const auto& c : cases) {
        auto view = sample_view();
        view.link = c.link;
        view.reason = c.reason;
        view.attempt = c.attempt;
        const Frame frame = build_frame(view, sample_ui(), kClock, 100, 30);
        const Span* span = span_with(frame, c.text);
        ASSERT_NE(span, nullptr) << c.text << "\n" << frame.text();
        EXPECT_EQ(span->role, c.role) << c.text;
        // The header is padded to the full width with the clock at its right end, even when the
        // state text grows. Counting bytes works here because this header holds ASCII only.
        EXPECT_EQ(frame.lines[0].text().size(), 100u);
        EXPECT_TRUE(frame.lines[0].text().ends_with(" 09:30:05 "));
    }
}

TEST(TuiViewModel, AbsentFiguresAreBlankNeverZero) {
    auto view = sample_view();
    // The metrics object is present but its fields are unset, which is different from having no
    // metrics at all. Only equity then gets a figure; the other labels keep their place and stay
    // blank.
    view.state.metrics = qc::AccountMetrics{};
    view.state.metrics->equity = 1000;
    view.state.current_account->currency.reset();
    // Zero stands for no data received yet, so the header leaves out the age altogether instead of
    // showing the 10 s since the clock's zero.
    view.last_data_ms = 0;
    view.quotes.clear();
    const Frame frame = build_frame(view, sample_ui(), kClock, 80, 24);
    const std::string text = frame.text();
    EXPECT_NE(text.find(" Equity   1000.00  Avail            Broker open P&L            Realised\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n>AAPL        200     189.06\n TSLA        -50     250.00\n Total\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("data"), std::string::npos);
    EXPECT_EQ(text.find("USD"), std::string::npos);
}

// The positions' total sums the positions that have a quote and says so when that is not all of
// them; with none quoted it stays blank.
TEST(TuiViewModel, PartialTotalSaysHowManyPositionsItHolds) {
    // The added MSFT position is worth 10 * 400.05 = 4000.50 and gains 10 * (400.05 - 395) =
    // 50.50. With AAPL that makes 42030.50 and +268.50, the figures of the first case.
    auto view = sample_view();
    view.state.positions.push_back(position("MSFT", 10, 395.0));
    struct Case {
        const char* name;
        std::vector<std::string> quoted;
        const char* total;
    };
    const Case cases[] = {
        {"two of three", {"AAPL", "MSFT"}, " Total                                    (2 of 3 quoted)   42030.50    +268.50"},
        {"all three", {"AAPL", "MSFT", "TSLA"}, " Total                                                      29530.50    +268.50"},
        {"none", {}, " Total"},
    };
    for (const auto& c : cases) {
        auto shown = view;
        shown.quotes.clear();
        // TSLA is not quoted in the sample, so it gets a made-up quote whose last price equals its
        // cost basis. The short position then takes 50 * 250 = 12500 off the value, giving
        // 29530.50, and adds nothing to the profit.
        for (const auto& symbol : c.quoted) shown.quotes[symbol] = view.quotes.contains(symbol) ? view.quotes.at(symbol) : quote(symbol, 249.0, 251.0, 250.0);
        const std::string text = build_frame(shown, sample_ui(), kClock, 80, 24).text();
        // The line breaks on both sides make this a match of the whole row, so in the "none" case
        // nothing may follow the word Total.
        EXPECT_NE(text.find("\n" + std::string(c.total) + "\n"), std::string::npos) << c.name << "\n" << text;
    }
    const Frame frame = build_frame(view, sample_ui(), kClock, 80, 24);
    EXPECT_EQ(span_with(frame, "(2 of 3 quoted)")->role, Role::Warning);
}

// Delayed data is marked "delayed" wherever the symbol's prices show, as a warning; a refusal of
// the broker is an error; another notice stays a warning. With room, the header adds the day's net P&L.
TEST(TuiViewModel, DelayedDataIsAWarningAndARefusalAnError) {
    auto view = sample_view();
    // MSFT is delayed as well but is not held as a position, so the title of the positions pane
    // names AAPL alone.
    view.quotes["AAPL"].delayed = true;                        // a position and a watchlist row
    // MSFT has both a delayed quote and a status text. Its row is expected to show the single word
    // "delayed", so the long broker text must not take its place.
    view.symbol_status["MSFT"] = "TWS error 10090: Part of requested market data is not subscribed.";
    view.symbols.push_back("IBM");
    // IBM gets a status but is not added to symbol_refused, which is the difference between the
    // warning checked for its row and the error checked for ZZZZ.
    view.symbol_status["IBM"] = "TWS error 10197: No market data during competing live session";
    view.state.metrics->dayNetPl = -20.5;
    const Frame frame = build_frame(view, sample_ui(), kClock, 100, 30);
    const std::string text = frame.text();
    EXPECT_NE(text.find("\n> Positions (2)  delayed: AAPL\n"), std::string::npos) << text;
    EXPECT_EQ(span_with(frame, "  delayed: AAPL")->role, Role::Warning);
    EXPECT_NE(text.find("\n MSFT        400.00    400.10    400.05     -0.95  -0.24% delayed\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n AAPL        190.10    190.20    190.15     +0.65  +0.34% delayed\n"), std::string::npos) << text;
    for (const char* note : {"ZZZZ", "IBM"}) ASSERT_NE(span_with(frame, note), nullptr) << note;
    // The note is the last span of a watchlist row, so back() reaches its role even where a long
    // text has been cut to fit 80 columns.
    const Frame at80 = build_frame(view, sample_ui(), kClock, 80, 24);
    for (const auto& line : at80.lines) {
        const std::string row = line.text();
        if (row.starts_with(" ZZZZ ")) {
            EXPECT_EQ(line.spans.back().role, Role::Bad) << row;
        }
        if (row.starts_with(" IBM ")) {
            EXPECT_EQ(line.spans.back().role, Role::Warning) << row;
        }
        if (row.starts_with(" MSFT ") && row.ends_with("delayed")) {
            EXPECT_EQ(line.spans.back().role, Role::Warning);
        }
    }
    // The figures row already fills 80 columns. The day's net figure adds 19 more, 99 in all, so
    // it fits at 100 columns and is left out at 80.
    EXPECT_NE(text.find(" Realised   +310.25  Day net    -20.50\n"), std::string::npos) << text;
    EXPECT_EQ(at80.text().find("Day net"), std::string::npos) << at80.text();
}

TEST(TuiViewModel, SmallTerminalGetsANotice) {
    // The first two sizes miss the 80x24 minimum by a single column and a single row, so either
    // shortfall alone must bring up the notice.
    for (auto [width, height] : {std::pair{79, 24}, std::pair{80, 23}, std::pair{60, 20}, std::pair{10, 3}}) {
        const Frame frame = build_frame(sample_view(), sample_ui(), kClock, width, height);
        const std::string want =
            std::string("Terminal too small (") + std::to_string(width) + "x" + std::to_string(height) + ")\nNeeds 80x24; q quits";
        // The notice itself is cut to the width, each line on its own. At 10 columns it becomes
        // "Terminal t" over "Needs 80x2".
        std::string cut;
        for (const auto& line : {std::string("Terminal too small (") + std::to_string(width) + "x" +
                                     std::to_string(height) + ")",
                                 std::string("Needs 80x24; q quits")})
            cut += (cut.empty() ? "" : "\n") + line.substr(0, static_cast<size_t>(width));
        EXPECT_EQ(frame.text(), cut) << width << "x" << height;
    }
}

TEST(TuiViewModel, ConnectingScreenShowsTheStep) {
    qc::LiveView view;
    UiState ui;
    ui.broker = "Dxtrade";
    ui.connecting_line = "Connecting to https://demo.example/ (Dxtrade)...";
    ui.progress = "[connect] push channel handshake";
    // With the clock at 10000 ms, a start at 3000 ms gives the 7s drawn under the step.
    ui.connect_started_ms = 3000;
    Frame frame = build_frame(view, ui, kClock, 80, 24);
    ASSERT_EQ(frame.lines.size(), 24u);
    // The name and state take 19 cells and the clock with its blanks 10, which leaves 51 blanks in
    // a row of 80.
    EXPECT_EQ(frame.lines[0].text(), " Dxtrade connecting" + std::string(51, ' ') + " 09:30:05 ");
    // The three lines are centred: this one is 48 characters long, so (80 - 48) / 2 = 16 blanks go
    // before it.
    EXPECT_EQ(frame.lines[11].text(), "                Connecting to https://demo.example/ (Dxtrade)...");
    EXPECT_EQ(frame.lines[12].text(), "                        [connect] push channel handshake");
    EXPECT_EQ(frame.lines[13].text(), "                                       7s");
    EXPECT_EQ(frame.lines[23].text(), " q quit");
    ui.progress.clear();  // no step written yet
    frame = build_frame(view, ui, kClock, 80, 24);
    EXPECT_EQ(frame.lines[12].text(), "                             waiting for the broker");
}

TEST(TuiViewModel, SelectionScrollsIntoView) {
    auto view = sample_view();
    view.state.positions.clear();
    for (int i = 0; i < 30; ++i) view.state.positions.push_back(position("S" + std::to_string(i), 1, 1));
    UiState ui = sample_ui();
    // Index 0 of selected belongs to the positions pane, 1 to the orders and 2 to the watchlist.
    ui.selected[0] = 29;
    const Frame frame = build_frame(view, ui, kClock, 80, 24);
    const std::string text = frame.text();
    EXPECT_NE(text.find("\n>S29 "), std::string::npos) << text;
    EXPECT_EQ(text.find("\n S0 "), std::string::npos) << text;
    EXPECT_NE(text.find("> Positions (30)"), std::string::npos);
    ASSERT_EQ(frame.lines.size(), 24u);
    // Beyond the end clamps to the last row.
    ui.selected[0] = 99;
    // A remembered index may outlast its rows when the list shrinks, so it is limited to the last
    // row, 30 - 1 = 29, when it is read. With no rows at all there is no index to give, and the
    // result is empty.
    EXPECT_EQ(*selected_index(ui, view, Pane::Positions), 29u);
    EXPECT_EQ(*selected_row(ui, view).symbol, "S29");
    EXPECT_FALSE(selected_index(ui, qc::LiveView{}, Pane::Positions));
}

TEST(TuiViewModel, HelpListsConfiguredKeysAsWritten) {
    UiState ui = sample_ui();
    // The fields are the key as written, the action, the quantity and the offset. The last two
    // entries are broken on purpose, one in its key and one in its action: they have to stay in
    // the list with their reason instead of vanishing.
    ui.hotkeys = resolve_hotkeys({{"Shift+!", "limit_buy", 1.0, std::nullopt},
                                  {"Alt+1", "limit_sell", 1.0, 0.05},
                                  {"Shift+C", "close_half", std::nullopt, std::nullopt},
                                  {"Hyper+z", "limit_buy", 3.0, std::nullopt},
                                  {"F9", "teleport", std::nullopt, std::nullopt}});
    // With close_half as the only available action, limit_buy counts as known but not available
    // yet, while teleport is unknown. For Hyper+z the unreadable key is the reason given, although
    // its action is not available either.
    ui.available_actions = {"close_half"};
    ui.mode = Mode::Help;
    // The line for Hyper+z is 103 characters long, so the usual 80 columns would cut off its
    // reason.
    const std::string text = build_frame(sample_view(), ui, kClock, 120, 30).text();
    for (const char* line : {
             "\n  q, Ctrl-C       quit (q closes this help first)\n",
             "\n  x               cancel the selected working order  (not available yet)\n",
             "\n  Shift+!         limit_buy  quantity 1  (not available yet)\n",
             "\n  Alt+1           limit_sell  quantity 1  offset 0.05  (not available yet)\n",
             "\n  Shift+C         close_half\n",
             "\n  Hyper+z         limit_buy  quantity 3  (not available: cannot read the key: unknown modifier \"Hyper\")\n",
             "\n  F9              teleport  (not available: unknown action)\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_TRUE(text.ends_with("\n ?, Esc or q close this help"));
}

TEST(TuiViewModel, UpdatesBecomeShortMessages) {
    struct Case {
        qc::LiveUpdate update;
        const char* text;
        bool error;
    };
    auto connection = [](qc::LinkState link, std::optional<std::string> reason, std::optional<int> attempt) {
        qc::LiveUpdate u;
        u.kind = qc::LiveUpdate::Kind::Connection;
        u.link = link;
        u.reason = std::move(reason);
        u.attempt = attempt;
        return u;
    };
    qc::LiveUpdate symbol_error;
    symbol_error.kind = qc::LiveUpdate::Kind::SymbolError;
    symbol_error.symbol = "ZZZZ";
    symbol_error.message = "no such symbol";
    qc::LiveUpdate rejected;
    rejected.kind = qc::LiveUpdate::Kind::OrderRejected;
    rejected.symbol = "AAPL";
    rejected.order_id = "501";
    rejected.message = "insufficient funds";
    // The wording of the error belongs to Error::display(), so this case has a null text in the
    // table and the loop builds the expected message from the error itself.
    qc::LiveUpdate ended;
    ended.kind = qc::LiveUpdate::Kind::Ended;
    ended.error = qc::Error::websocket("refused");
    const Case cases[] = {
        {connection(qc::LinkState::Connected, std::nullopt, std::nullopt), "connected", false},

        {connection(qc::LinkState::Lost, "socket closed", std::nullopt), "connection lost: socket closed", true},
        {connection(qc::LinkState::Reconnecting, "refused", 4), "reconnecting #4: refused", false},
        {symbol_error, "ZZZZ: no such symbol", true},
        {rejected, "order 501 AAPL rejected: insufficient funds", true},
        {ended, nullptr, true},
    };
    // The first connection is "connected"; each later one a reconnection.
    {
        // One UiState is kept for all three updates because it remembers that a connection was
        // made. The attempt number is added only when the update carries one.
        UiState ui;
        apply_update(ui, connection(qc::LinkState::Connected, std::nullopt, std::nullopt), "t");
        apply_update(ui, connection(qc::LinkState::Connected, std::nullopt, 2), "t");
        apply_update(ui, connection(qc::LinkState::Connected, std::nullopt, std::nullopt), "t");
        ASSERT_EQ(ui.messages.size(), 3u);
        EXPECT_EQ(ui.messages[0].text, "connected");
        EXPECT_EQ(ui.messages[1].text, "reconnected (attempt 2)");
        EXPECT_EQ(ui.messages[2].text, "reconnected");
        // The first picture counts as the first connection too.
        UiState fresh;
        // The snapshot alone writes "connected", so the Connection update after it has to read as
        // a reconnection.
        qc::LiveUpdate snapshot;
        snapshot.state = std::make_shared<qc::AppState>();
        apply_update(fresh, snapshot, "t");
        apply_update(fresh, connection(qc::LinkState::Connected, std::nullopt, std::nullopt), "t");
        ASSERT_EQ(fresh.messages.size(), 2u);
        EXPECT_EQ(fresh.messages[0].text, "connected");
        EXPECT_EQ(fresh.messages[1].text, "reconnected");
    }
    // A fresh UiState for each case keeps the Connected case a first connection and lets
    // messages[0] be the one message that the update produced.
    for (const auto& c : cases) {
        UiState ui;
        apply_update(ui, c.update, "10:00:00");
        ASSERT_EQ(ui.messages.size(), 1u);
        if (c.text) EXPECT_EQ(ui.messages[0].text, c.text);
        else EXPECT_EQ(ui.messages[0].text, "session ended: " + c.update.error->display());
        EXPECT_EQ(ui.messages[0].error, c.error) << ui.messages[0].text;
        EXPECT_EQ(ui.messages[0].time, "10:00:00");
    }
}

TEST(TuiViewModel, OrderOutcomesAndFirstPrices) {
    UiState ui;
    qc::LiveUpdate snapshot;
    snapshot.kind = qc::LiveUpdate::Kind::Snapshot;
    auto state = std::make_shared<qc::AppState>();
    // Order 11 becomes known through the snapshot with status WORKING, which is what the later
    // order updates are compared with.
    state->orders = {order("11", "AAPL", "BUY", "LIMIT", 100, 10.5, "WORKING", "GTC")};
    snapshot.state = state;
    apply_update(ui, snapshot, "t");
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, "connected");
    ui.messages.clear();
    EXPECT_EQ(ui.pane, Pane::Watchlist);  // no positions: the watchlist has the selection
    EXPECT_TRUE(ui.pane_chosen);

    qc::LiveUpdate orders;
    orders.kind = qc::LiveUpdate::Kind::Orders;
    orders.orders = {order("11", "AAPL", "BUY", "LIMIT", 100, 10.5, "WORKING", "GTC")};
    apply_update(ui, orders, "t");
    EXPECT_TRUE(ui.messages.empty());  // nothing changed
    // A changed status is what triggers a message; the identical list before it wrote none.
    orders.orders[0].status = "FILLED";
    apply_update(ui, orders, "t");
    // This list replaces the earlier one. Order 12 is reported although it was never seen working,
    // and the disappearance of order 11 writes nothing, so two messages remain in total.
    orders.orders = {order("12", "MSFT", "SELL", "LIMIT", 5, 400, "REJECTED", "DAY")};
    orders.orders[0].rejectReason = "market closed";
    apply_update(ui, orders, "t");
    ASSERT_EQ(ui.messages.size(), 2u);
    EXPECT_EQ(ui.messages[0].text, "order 11 AAPL BUY 100 LIMIT: FILLED");
    EXPECT_FALSE(ui.messages[0].error);
    EXPECT_EQ(ui.messages[1].text, "order 12 MSFT SELL 5 LIMIT: REJECTED (market closed)");
    EXPECT_TRUE(ui.messages[1].error);

    qc::LiveUpdate q;
    q.kind = qc::LiveUpdate::Kind::Quote;
    // A quote without a last price must not set the base for the Change column. The first real
    // last price, 1.5, does, and the later 1.7 leaves it alone; otherwise the change would be
    // measured from a moving base.
    q.quote = quote("AAPL", 1, 2, std::nullopt);
    apply_update(ui, q, "t");
    EXPECT_FALSE(ui.first_last.contains("AAPL"));
    q.quote.last = 1.5;
    apply_update(ui, q, "t");
    q.quote.last = 1.7;
    apply_update(ui, q, "t");
    EXPECT_EQ(ui.first_last.at("AAPL"), 1.5);

    // Adds five more messages than the log holds. The oldest ones are dropped, and the newest,
    // numbered kMaxMessages + 4 because counting starts at 0, stays at the back.
    for (size_t i = 0; i < kMaxMessages + 5; ++i) add_message(ui, "t", std::to_string(i));
    EXPECT_EQ(ui.messages.size(), kMaxMessages);
    EXPECT_EQ(ui.messages.back().text, std::to_string(kMaxMessages + 4));
}

TEST(TuiController, KeysMoveQuitPromptAndHelp) {
    const auto view = sample_view();
    UiState ui = sample_ui();
    // An empty table is enough here, since none of the keys pressed below needs an action handler.
    const ActionTable none;
    auto press = [&](const KeyEvent& key) { return handle_key(ui, view, key, none, nullptr, "t"); };

    press(named_key(Key::Down));
    EXPECT_EQ(ui.selected[0], 1u);
    press(char_key(U'j'));
    EXPECT_EQ(ui.selected[0], 1u);  // stays on the last row
    press(char_key(U'k'));
    EXPECT_EQ(ui.selected[0], 0u);
    press(named_key(Key::Tab));
    EXPECT_EQ(ui.pane, Pane::Orders);
    press(named_key(Key::Tab));
    EXPECT_EQ(ui.pane, Pane::Watchlist);
    press(named_key(Key::Tab));
    EXPECT_EQ(ui.pane, Pane::Positions);
    // Shift+Tab from the first pane wraps round to the last, just as Tab on the watchlist went
    // back to the positions.
    press(named_key(Key::BackTab));
    EXPECT_EQ(ui.pane, Pane::Watchlist);

    // Help: q closes it before it quits.
    press(char_key(U'?'));
    EXPECT_EQ(ui.mode, Mode::Help);
    EXPECT_FALSE(press(char_key(U'q')).quit);
    EXPECT_EQ(ui.mode, Mode::Normal);
    press(char_key(U'?'));
    press(named_key(Key::Escape));
    EXPECT_EQ(ui.mode, Mode::Normal);

    // The add-symbol prompt: typed, corrected, upper-cased; Esc cancels.
    press(char_key(U'a'));
    for (char32_t c : std::u32string(U"msfx")) press(char_key(c));
    press(named_key(Key::Backspace));
    press(char_key(U't'));
    EXPECT_EQ(build_frame(view, ui, kClock, 80, 24).lines[23].text(), " Add symbol (Enter adds, Esc cancels): msft");
    // Row 23 is the last of 24. The prompt text takes 39 cells and "msft" 4 more, so the cursor
    // stands at column 43, right behind the typed text.
    EXPECT_EQ(build_frame(view, ui, kClock, 80, 24).cursor, (std::pair{23, 43}));
    EXPECT_FALSE(press(char_key(U'q')).quit);  // typed into the prompt
    // Removes the q that was just typed, so that Enter submits "msft". The upper-casing happens on
    // Enter; the prompt shows the letters as they were typed.
    press(named_key(Key::Backspace));
    auto added = press(named_key(Key::Enter));
    EXPECT_EQ(added.add_symbol, "MSFT");
    EXPECT_EQ(ui.mode, Mode::Normal);
    press(char_key(U'a'));
    press(char_key(U'x'));
    EXPECT_FALSE(press(named_key(Key::Escape)).add_symbol);
    EXPECT_EQ(ui.mode, Mode::Normal);

    // d removes the selected watchlist symbol, and only there.
    ui.pane = Pane::Watchlist;
    // Row 1 of the watchlist is AAPL, after MSFT.
    ui.selected[2] = 1;
    EXPECT_EQ(press(char_key(U'd')).remove_symbol, "AAPL");
    ui.pane = Pane::Orders;
    EXPECT_FALSE(press(char_key(U'd')).remove_symbol);
    EXPECT_EQ(ui.messages.back().text, "d removes a watchlist symbol: Tab to the watchlist first");

    EXPECT_TRUE(press(char_key(U'q')).quit);
    // Ctrl-C has to quit even with the help open, where q would only close it.
    ui.mode = Mode::Help;
    EXPECT_TRUE(press(ctrl_key('c')).quit);
    EXPECT_TRUE(press(ctrl_key('l')).redraw_all);
}

TEST(TuiController, TradingKeysGoThroughTheActionTableAndAConfirmation) {
    const auto view = sample_view();
    UiState ui = sample_ui();
    ui.hotkeys = resolve_hotkeys(qc::default_hotkeys());
    int sent = 0;
    std::string seen_symbol;
    ActionTable actions;
    // The handler only prepares the order: it returns the text to confirm and a function that
    // sends it. Since sent is counted inside that inner function, it shows whether the order
    // really went out and not just that the key was handled.
    actions["limit_buy"] = [&](const ActionRequest& request) -> std::expected<Proposal, std::string> {
        seen_symbol = request.row.symbol.value_or("");
        // An error in place of a proposal means there is nothing to confirm. The controller puts
        // the action's name before the text and logs it as an error, as the TSLA step at the end
        // checks.
        if (!request.view.quotes.contains(seen_symbol)) return std::unexpected("no quote for " + seen_symbol);
        return Proposal{"BUY " + quorvane::cli::tui::format_quantity(request.binding.quantity) + " " + seen_symbol + " LIMIT 190.20",
                        [&] {
                            ++sent;
                            return std::string("order sent");
                        }};
    };
    auto press = [&](const KeyEvent& key) { return handle_key(ui, view, key, actions, nullptr, "t"); };

    press(char_key(U'C'));  // close_half has no handler yet
    EXPECT_EQ(ui.messages.back().text, "Shift+C: close_half is not available yet");
    press(char_key(U'x'));
    EXPECT_EQ(ui.messages.back().text, "x: cancel_order is not available yet");

    press(char_key(U'!'));
    // The handler got the symbol from the selected row of the positions pane, AAPL in the sample.
    EXPECT_EQ(seen_symbol, "AAPL");
    ASSERT_EQ(ui.mode, Mode::Confirm);
    const Frame frame = build_frame(view, ui, kClock, 80, 24);
    EXPECT_EQ(frame.lines[23].text(), " Paper  BUY 1 AAPL LIMIT 190.20  Enter sends, Esc drops");
    EXPECT_EQ(frame.lines[23].spans[0].role, Role::PaperBadge);
    EXPECT_FALSE(press(char_key(U'q')).quit);  // other keys wait for Enter or Esc
    press(named_key(Key::Escape));
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(ui.mode, Mode::Normal);
    EXPECT_EQ(ui.messages.back().text, "not sent: BUY 1 AAPL LIMIT 190.20");

    press(char_key(U'@'));
    press(named_key(Key::Enter));
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(ui.messages.back().text, "order sent");
    // The proposal has to be gone once it is sent, or it would still be waiting after its order
    // went out.
    EXPECT_FALSE(ui.pending);

    ui.selected[0] = 1;  // TSLA: no quote
    press(char_key(U'!'));
    EXPECT_EQ(ui.mode, Mode::Normal);
    EXPECT_EQ(ui.messages.back().text, "limit_buy: no quote for TSLA");
    EXPECT_TRUE(ui.messages.back().error);
}

// At 80 columns a long order keeps the words that say what Enter and Esc do: its own text loses its
// end (marked "..."), on a paper and on a live account; a short one shows in full.
TEST(TuiViewModel, ConfirmationKeepsItsKeysAt80Columns) {
    struct Case {
        bool paper;
        std::string order;
        std::string footer;
    };
    // The ending takes 24 cells and the paper badge with its blanks 8, which leaves 48 for the
    // order: 45 characters and the three dots. The live badge is one cell shorter, so 46
    // characters fit and the cut falls after the blank. The last order has 42 characters and needs
    // no cut.
    const Case cases[] = {
        {true, "close half: SELL 100 AAPL MARKET DAY, account D1001",
         " Paper  close half: SELL 100 AAPL MARKET DAY, account...  Enter sends, Esc drops"},
        {false, "close half: SELL 100 AAPL MARKET DAY, account D1001",
         " LIVE  close half: SELL 100 AAPL MARKET DAY, account ...  Enter sends, Esc drops"},
        {true, "cancel order 123456789012: BUY 1000000 VERYLONGSYMBOL LIMIT 1234.5678 GTC, account DEMO-1001",
         " Paper  cancel order 123456789012: BUY 1000000 VERYLO...  Enter sends, Esc drops"},
        {true, "BUY 1 AAPL LIMIT 190.20 DAY, account D1001",
         " Paper  BUY 1 AAPL LIMIT 190.20 DAY, account D1001  Enter sends, Esc drops"},
    };
    for (const auto& c : cases) {
        qc::LiveView view = sample_view();
        view.state.current_account = account(c.paper);
        UiState ui = sample_ui();
        ui.mode = Mode::Confirm;
        // Only the drawing is tested, so the proposal is put in place directly and its send
        // function does nothing.
        ui.pending = Proposal{c.order, [] { return std::string(); }};
        const Frame frame = build_frame(view, ui, kClock, 80, 24);
        EXPECT_EQ(frame.lines[23].text(), c.footer);
        EXPECT_LE(frame.lines[23].text().size(), 80u);
        EXPECT_EQ(frame.lines[23].spans[0].role, c.paper ? Role::PaperBadge : Role::LiveBadge);
    }
}

// While an order waits, Esc drops it, and so does every chord that starts with Esc (Esc then a key
// within the Esc delay reads as Alt+key, Esc then Enter as Alt+Enter): a later Enter sends nothing.
TEST(TuiController, EscAndChordsStartingWithEscDropTheWaitingOrder) {
    const auto view = sample_view();
    // Declared outside the loop, so a send in one round also fails the check of the rounds after
    // it.
    int sent = 0;
    ActionTable actions;
    actions["limit_buy"] = [&](const ActionRequest&) -> std::expected<Proposal, std::string> {
        return Proposal{"BUY 1 AAPL LIMIT 190.20", [&] {
                            ++sent;
                            return std::string("order sent");
                        }};
    };
    // These three chords are named keys with the Alt flag set by hand; for plain characters the
    // second argument of char_key does the same.
    KeyEvent alt_enter = named_key(Key::Enter);
    alt_enter.alt = true;
    KeyEvent alt_up = named_key(Key::Up);
    alt_up.alt = true;
    KeyEvent alt_escape = named_key(Key::Escape);
    alt_escape.alt = true;
    // Alt+j, Alt+1 and Alt+Up might mean something else on the normal screen. While an order waits
    // they must drop it, and Alt+Enter must not be taken for the Enter that sends.
    for (const KeyEvent& drop : {named_key(Key::Escape), char_key(U'j', true), char_key(U'1', true), alt_enter, alt_up,
                                 alt_escape}) {
        UiState ui = sample_ui();
        ui.hotkeys = resolve_hotkeys(qc::default_hotkeys());
        auto press = [&](const KeyEvent& key) { return handle_key(ui, view, key, actions, nullptr, "t"); };
        press(char_key(U'!'));
        ASSERT_EQ(ui.mode, Mode::Confirm);
        press(drop);
        EXPECT_EQ(ui.mode, Mode::Normal) << key_name(drop);
        EXPECT_FALSE(ui.pending) << key_name(drop);
        EXPECT_EQ(ui.messages.back().text, "not sent: BUY 1 AAPL LIMIT 190.20") << key_name(drop);
        // The mode and the empty proposal were checked above; this Enter proves the result that
        // matters, that a dropped order cannot be sent afterwards.
        press(named_key(Key::Enter));
        EXPECT_EQ(sent, 0) << key_name(drop);
    }
}
