/*
 * Decides whether an order may go out under the configured risk limits, and turns a sizing rule
 * into a whole number of shares. check_risk works from the figures handed to it: it gathers the
 * breaches first, then lets at most one named limit pass and refuses on the first breach left.
 * orders_in_window counts recent orders from journal entries, whose timestamps journal_time_ms
 * turns into milliseconds. size_order applies a rule such as parse_sizing_rule reads, rounds down
 * and then caps the result. No state is kept between calls, and share and money limits are
 * compared with one shared tolerance.
 */
#include "quorvane/core/risk.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "quorvane/core/text.hpp"

namespace quorvane::core {

namespace {

// Figures that agree to this relative tolerance count as equal, so that 100 × 187.2 is "at" 18,720.
constexpr double kTolerance = 1e-9;

// The scale is at least 1, so the slack does not shrink to nothing for a limit near 0. Against
// 18,720 it is about 0.0000187: 18,720.00001 still passes and 18,720.01 exceeds.
bool exceeds(double value, double limit) { return value > limit + kTolerance * std::max(1.0, std::fabs(limit)); }


// A price of 0 is treated like a missing one, so a quote side without a real bid or ask counts as
// no quote.
bool usable(const std::optional<double>& value) { return value && std::isfinite(*value) && *value > 0; }

// The first group takes the leading digits that leave a multiple of three behind: "1234567" has 7
// % 3 = 1 and becomes "1,234,567". It expects bare digits, so callers take off the sign and the
// decimals first.
std::string group_digits(std::string digits) {
    std::string out;
    const size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
    out += digits.substr(0, first);
    for (size_t i = first; i < digits.size(); i += 3) out += "," + digits.substr(i, 3);
    return out;
}

// A price as the order shows it: two decimals, or more when the price has them.
std::string price_text(double value) {
    // The rounded text is read back to see whether anything was lost: 187.2 survives as "187.20",
    // while 0.1234 would return as 0.12 and so keeps its own digits.
    const std::string two = fmt::format("{:.2f}", value);
    if (std::fabs(std::stod(two) - value) < 1e-9) return two;
    return shortest_number(value);
}

// Adds up signed quantities, so several rows of one symbol net out: +100 and -40 give 60. A row
// without a symbol is matched by its position code, and one with neither is skipped. No match
// gives 0, the same as a flat position.
double position_in(const std::vector<Position>& positions, const std::string& symbol) {
    double total = 0.0;
    for (const auto& position : positions) {
        const std::optional<std::string>& name =
            position.symbol ? position.symbol
                            : (position.positionKey ? position.positionKey->positionCode : std::optional<std::string>());
        if (!name || ascii_upper(*name) != ascii_upper(symbol)) continue;
        if (position.quantity && std::isfinite(*position.quantity)) total += *position.quantity;
    }
    return total;
}

bool is_stop(const OrderRequest& request) {
    return request.order_type == "STOP_MARKET" || request.order_type == "STOP_LIMIT";
}

// One check's failure before overrides: the limit and the figures.
struct Breach {
    // A view of one of the limit-name constants, not a copy, so the name must outlive the breach.
    std::string_view limit;
    std::string figures;
};

}  // namespace

// Serves both as the set check_override_name accepts and as the list in its error text. A new
// limit that may be overridden has to be added here, or an override naming it is refused as
// unknown.
std::vector<std::string_view> overridable_limits() {
    return {kLimitOrderShares, kLimitOrderNotional, kLimitPriceCollar, kLimitPositionShares, kLimitPositionNotional,
            kLimitOrdersPerMinute, kLimitRequireQuote};
}

// Returns nothing when the name may be overridden, and otherwise the message to show. The two
// fixed limits are tested first so that they get their own message instead of being called
// unknown.
std::optional<std::string> check_override_name(std::string_view name) {
    if (name == kLimitDailyLoss || name == kLimitStopSide)
        return fmt::format("the risk limit {} cannot be overridden", name);
    for (auto known : overridable_limits())
        if (known == name) return std::nullopt;
    std::string names;
    for (auto known : overridable_limits()) names += (names.empty() ? "" : ", ") + std::string(known);
    return fmt::format("unknown risk limit '{}' for --override-risk (one of: {})", name, names);
}

// Null means there was neither an override nor a note. A refusal is not part of this JSON, so a
// refused order can give null as well.
nlohmann::json RiskVerdict::journal_json() const {
    if (!overridden && notes.empty()) return nullptr;
    nlohmann::json out = nlohmann::json::object();
    if (overridden) out["override"] = *overridden;
    if (!notes.empty()) out["notes"] = notes;
    return out;
}

std::string money_text(double value) {
    // Infinity and NaN format without a dot, and the `substr` at the dot below would throw on
    // them.
    if (!std::isfinite(value)) return shortest_number(value);
    std::string text = fmt::format("{:.2f}", std::fabs(value));
    const auto dot = text.find('.');
    // The sign is decided after rounding, so -0.001 gives "0.00" rather than "-0.00", while
    // -1234.5 gives "-1,234.50".
    std::string sign = value < 0 && text != "0.00" ? "-" : "";
    return sign + group_digits(text.substr(0, dot)) + text.substr(dot);
}

std::string shares_text(double value) {
    if (!std::isfinite(value)) return shortest_number(value);
    // Whole numbers below 1e15 in size are grouped, as in "12,500"; fractions and larger values go
    // to shortest_number without commas.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        std::string digits = fmt::format("{:.0f}", std::fabs(value));
        return (value < 0 ? "-" : "") + group_digits(digits);
    }
    return shortest_number(value);
}

// A configured limit replaces the buying power altogether, even when it is the larger of the two.
// The empty label marks the configured one, and check_risk relies on that: the labelled cap does
// not apply to an order that only reduces a position.
std::optional<NotionalCap> order_notional_cap(const RiskConfig& limits, const std::optional<AccountMetrics>& metrics) {
    if (limits.max_order_notional) return NotionalCap{*limits.max_order_notional, ""};
    if (metrics && metrics->stockBuyingPower && std::isfinite(*metrics->stockBuyingPower))
        return NotionalCap{*metrics->stockBuyingPower, "buying power"};
    return std::nullopt;
}

// Takes the day's net P&L when it is known, else the closed part plus the open part, where one
// missing part counts as 0. With neither part the result is empty, which is not the same as a P&L
// of 0.
std::optional<double> day_pl(const std::optional<AccountMetrics>& metrics, const std::vector<Position>& positions,
                             const std::vector<std::pair<std::string, RiskQuote>>& quotes) {
    auto finite = [](const std::optional<double>& v) { return v && std::isfinite(*v); };
    if (metrics && finite(metrics->dayNetPl)) return *metrics->dayNetPl;
    bool known = false;
    double realised = 0.0;
    if (metrics && finite(metrics->dayClosedPl)) {
        realised = *metrics->dayClosedPl;
        known = true;
    }
    std::optional<double> open;
    // The day's open figure is preferred and the overall open P&L stands in for it. The positions
    // are valued only when both are missing.
    if (metrics && finite(metrics->dayOpenPl)) open = metrics->dayOpenPl;
    else if (metrics && finite(metrics->openPl)) open = metrics->openPl;
    if (!open) {
        // What the positions make against their cost basis at the quotes (the bid for a long, the
        // ask for a short: what closing would fetch).
        for (const auto& position : positions) {
            if (!position.symbol || !finite(position.quantity) || !finite(position.costBasis)) continue;
            for (const auto& [symbol, quote] : quotes) {
                if (ascii_upper(symbol) != ascii_upper(*position.symbol)) continue;
                const std::optional<double> mark = *position.quantity >= 0 ? quote.bid : quote.ask;
                const std::optional<double> price = usable(mark) ? mark : quote.last;
                if (!usable(price)) continue;
                // The signed quantity serves both directions, and the cost basis is taken per
                // share. Long 100 at 50 with a bid of 49 gives 100 × -1 = -100; short 100 at 50
                // with an ask of 51 gives -100 × 1 = -100. `open` stays empty until a first
                // position is priced, so missing quotes are not taken for a result of 0.
                open = open.value_or(0.0) + *position.quantity * (*price - *position.costBasis);
            }
        }
    }
    if (!known && !open) return std::nullopt;
    return realised + open.value_or(0.0);
}

RiskVerdict check_risk(const RiskInput& input, const RiskConfig& limits,
                       const std::optional<std::string>& override_limit) {
    // A verdict left as it is here, with no refusal, override or note, means that the order passes
    // without remark.
    RiskVerdict verdict;
    const OrderRequest& request = input.request;
    // Actions other than placing, and orders marked CLOSING, leave before any limit is looked at,
    // the order rate included. A reducing order without that mark is still checked.
    if (request.action != OrderRequest::Action::Place || request.position_effect == "CLOSING") return verdict;

    const bool buy = request.side == "BUY";
    const std::string side = buy ? "BUY" : "SELL";
    const double quantity = request.quantity;
    // A buy would pay the ask and a sell would get the bid, so each is measured against that side.
    const std::optional<double> side_quote =
        input.quote ? (buy ? input.quote->ask : input.quote->bid) : std::optional<double>();
    const bool have_quote = usable(side_quote);
    const char* quote_word = buy ? "ask" : "bid";

    // The price the order is worth at: its limit, its stop, else the quote's side.
    std::optional<double> price;
    // The limit is looked at first, so a stop-limit order is valued at its limit and not at its
    // stop.
    if (request.limit_price) price = request.limit_price->value;
    else if (request.stop_price) price = request.stop_price->value;
    else if (have_quote) price = side_quote;

    std::vector<Breach> breaches;
    // An order without a price of its own (a market order) is unpriced without a quote.
    bool quote_missing = !price;

    const int64_t per_minute = limits.max_orders_per_minute.value_or(kDefaultOrdersPerMinute);
    // The count must not include the order being checked, hence the + 1: with a limit of 10, nine
    // earlier orders let this one through and ten do not.
    if (input.orders_last_minute + 1 > per_minute)
        breaches.push_back({kLimitOrdersPerMinute, fmt::format("{} > {} (orders in the last {} s)",
                                                               input.orders_last_minute + 1, per_minute,
                                                               kOrderRateWindow.count())});

    // Positive is long, negative is short. Against -100, a buy of up to 100 only reduces; a buy of
    // 150 would turn the position to +50 and so counts as opening.
    const double position = position_in(input.positions, request.symbol);
    // Whether the order opens or adds to a position (rather than only reducing one).
    const bool opening = buy ? (position >= 0 || exceeds(quantity, -position))
                             : (position <= 0 || exceeds(quantity, position));
    if (limits.daily_loss_limit) {
        const auto pl = day_pl(input.metrics, input.positions, input.position_quotes);
        // The loss is the P&L negated: with a limit of 500, a day at -500 may still open positions
        // and one at -500.01 may not. Orders that only reduce a position are let past this limit.
        if (opening && pl && exceeds(-*pl, *limits.daily_loss_limit))
            breaches.push_back({kLimitDailyLoss, fmt::format("day P&L {} < {} (close/cancel only)", money_text(*pl),
                                                             money_text(-*limits.daily_loss_limit))});
    }

    // A buy stop has to lie above the ask and a sell stop below the bid. With an ask of 100, a buy
    // stop at 100 is a breach, because being equal is not being beyond; 100.05 passes.
    if (is_stop(request) && request.stop_price) {
        const double stop = request.stop_price->value;
        if (!have_quote) {
            quote_missing = true;
        } else if (buy ? !exceeds(stop, *side_quote) : !exceeds(*side_quote, stop)) {
            breaches.push_back({kLimitStopSide, fmt::format("{} stop {} at or {} the {} {} would trigger at once",
                                                            buy ? "buy" : "sell", price_text(stop),
                                                            buy ? "below" : "above", quote_word,
                                                            price_text(*side_quote))});
        }
    }

    if (limits.max_order_shares && exceeds(quantity, *limits.max_order_shares))
        breaches.push_back({kLimitOrderShares,
                            fmt::format("{} > {}", shares_text(quantity), shares_text(*limits.max_order_shares))});

    // The buying power bounds what an order may open; an order that only reduces a position uses none.
    if (auto cap = order_notional_cap(limits, input.metrics); cap && (opening || cap->label.empty())) {
        // Without a price there is no notional to compare. The gap is only marked here and settled
        // once, after the other checks.
        if (!price) {
            quote_missing = true;
        } else if (const double notional = quantity * *price; exceeds(notional, cap->value)) {
            breaches.push_back({kLimitOrderNotional,
                                fmt::format("{} > {}{}", money_text(notional), money_text(cap->value),
                                            cap->label.empty() ? "" : " (" + cap->label + ")")});
        }
    }

    // Only the plain LIMIT type is held to the collar; a STOP_LIMIT order does not enter here
    // although it has a limit price.
    if (request.order_type == "LIMIT" && request.limit_price) {
        if (!have_quote) {
            quote_missing = true;
        } else {
            const double limit = request.limit_price->value;
            // How far the limit goes past the quote, in the direction that costs the customer: a
            // buy at 101 against an ask of 100 gives 1. A buy at 99 gives -1, which stays within
            // any allowance of 0 or more.
            const double through = buy ? limit - *side_quote : *side_quote - limit;
            const double pct = limits.price_collar_pct.value_or(kDefaultCollarPct);
            const double abs = limits.price_collar_abs.value_or(kDefaultCollarAbs);
            // The wider allowance holds, so the absolute one matters for low prices. With 2% and
            // 0.50, a quote of 200 allows max(4, 0.50) = 4, and a quote of 10 allows max(0.20,
            // 0.50) = 0.50.
            const double allowed = std::max(*side_quote * pct / 100.0, abs);
            if (exceeds(through, allowed))
                breaches.push_back(
                    {kLimitPriceCollar,
                     fmt::format("{} > {} ({} limit {} {} the {} {}; allowed the greater of {}% and {})",
                                 money_text(through), money_text(allowed), buy ? "buy" : "sell", price_text(limit),
                                 buy ? "above" : "below", quote_word, price_text(*side_quote), shortest_number(pct),
                                 money_text(abs))});
        }
    }

    if (limits.max_position_shares || limits.max_position_notional) {
        // Works out the position as if the working orders on this side and this order all filled:
        // position 100, working buys 50 and a buy of 200 make 350.
        const double working = working_quantity(input.orders, request.symbol, side);
        const double projected = buy ? position + working + quantity : position - working - quantity;
        // Exposure is the size on the order's own side. Selling 300 from a long 100 projects to
        // -200, an exposure of 200; selling 40 leaves +60, an exposure of -60, which is under any
        // limit of 0 or more.
        const double exposure = buy ? projected : -projected;
        const std::string parts = fmt::format("position {}, working {} {}, this order {}", shares_text(position),
                                              buy ? "buys" : "sells", shares_text(working), shares_text(quantity));
        if (limits.max_position_shares && exceeds(exposure, *limits.max_position_shares))
            breaches.push_back({kLimitPositionShares, fmt::format("{} > {} ({})", shares_text(exposure),
                                                                  shares_text(*limits.max_position_shares), parts)});
        if (limits.max_position_notional) {
            if (!price) {
                quote_missing = true;
            } else if (exposure > 0 && exceeds(exposure * *price, *limits.max_position_notional)) {
                breaches.push_back({kLimitPositionNotional,
                                    fmt::format("{} > {} ({} shares at {})", money_text(exposure * *price),
                                                money_text(*limits.max_position_notional), shares_text(exposure),
                                                price_text(*price))});
            }
        }
    }

    // However many checks lacked a quote, it is reported once, as a breach or as a note. Being the
    // last breach added, it is named in the refusal only when no other limit stops the order
    // first.
    if (quote_missing) {
        if (limits.require_quote.value_or(false))
            breaches.push_back({kLimitRequireQuote, fmt::format("no quote for {}", request.symbol)});
        else
            verdict.notes.emplace_back(kNoQuoteNote);
    }

    for (const auto& breach : breaches) {
        // An override covers only the limit it names, and check_override_name keeps the daily loss
        // and stop side limits out of its reach. If shares and notional both fail and the override
        // names shares, the shares breach is recorded as overridden and the notional breach still
        // refuses.
        const bool may_pass = override_limit && *override_limit == breach.limit && !check_override_name(breach.limit);
        if (may_pass && !verdict.overridden) {
            verdict.overridden = fmt::format("{}: {}", breach.limit, breach.figures);
            continue;
        }
        // `overridden` may already be set at this point, so an override in the verdict does not by
        // itself mean that the order passed; the refusal decides.
        verdict.refused_limit = std::string(breach.limit);
        verdict.refusal = fmt::format("refused by risk limit {}: {}", breach.limit, breach.figures);
        return verdict;
    }
    return verdict;
}

// Gives milliseconds since the Unix epoch, or nothing when the text has another shape.
// "1970-01-02T00:00:01.500Z" is one day plus 1.5 s, so 86,401,500.
std::optional<int64_t> journal_time_ms(const std::string& time) {
    // YYYY-MM-DDTHH:MM:SS.mmmZ
    if (time.size() != 24 || time[4] != '-' || time[7] != '-' || time[10] != 'T' || time[13] != ':' ||
        time[16] != ':' || time[19] != '.' || time[23] != 'Z')
        return std::nullopt;
    auto field = [&time](size_t at, size_t length) -> std::optional<int> {
        int value = 0;
        auto [end, error] = std::from_chars(time.data() + at, time.data() + at + length, value);
        // The number must fill its whole field: "1x" would otherwise read as 1.
        if (error != std::errc() || end != time.data() + at + length) return std::nullopt;
        return value;
    };
    auto year = field(0, 4), month = field(5, 2), day = field(8, 2), hour = field(11, 2), minute = field(14, 2),
         second = field(17, 2), milli = field(20, 3);
    if (!year || !month || !day || !hour || !minute || !second || !milli) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    // ok() turns away dates such as 30 February. Second 60 is let through for a leap second and
    // comes out as the first second of the next minute.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const auto days = std::chrono::sys_days{date}.time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(days).count() +
           ((*hour * 60LL + *minute) * 60LL + *second) * 1000LL + *milli;
}

// Counts the account's intents whose action is anything but a cancel, so cancels do not use up the
// order rate. An entry is left out when its request has no action in text form or its time cannot
// be read.
int64_t orders_in_window(const std::vector<JournalEntry>& entries, const std::string& account, int64_t now_ms) {
    // The start of the window is itself outside: a line stamped exactly one window ago no longer
    // counts.
    const int64_t from = now_ms - std::chrono::duration_cast<std::chrono::milliseconds>(kOrderRateWindow).count();
    int64_t count = 0;
    for (const auto& entry : entries) {
        if (entry.kind != "intent" || entry.account != account || !entry.request.is_object()) continue;
        const auto action = entry.request.find("action");
        if (action == entry.request.end() || !action->is_string() || *action == "cancel") continue;
        const auto at = journal_time_ms(entry.time);
        // A line stamped ahead of this clock (another process's clock, a step) counts too.
        if (at && *at > from) ++count;
    }
    return count;
}

// ---- sizing ----

Result<SizingRule> parse_sizing_rule(std::string_view text) {
    const auto fault = [] {
        return fail(Error::config(
            "expected a number, \"risk:AMOUNT\", \"notional:AMOUNT\" or \"position:FRACTION\""));
    };
    // A bare number has no colon and is refused here although the message mentions it, so a caller
    // that accepts plain quantities must read them before calling this.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return fault();
    const std::string_view word = text.substr(0, colon);
    const std::string_view number = text.substr(colon + 1);
    double amount = 0.0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), amount);
    // The whole tail must be a number, so "risk:500x" fails. from_chars can also read "inf" and
    // "nan", which is why finiteness is tested besides being above zero.
    if (number.empty() || error != std::errc() || end != number.data() + number.size() || !std::isfinite(amount) ||
        !(amount > 0))
        return fault();
    SizingRule rule;
    rule.amount = amount;
    // A position rule is a share of what is held, so it stops at 1: "position:0.5" is half, and
    // "position:1.5" falls through to the fault like an unknown word.
    if (word == "risk") rule.kind = SizingRule::Kind::Risk;
    else if (word == "notional") rule.kind = SizingRule::Kind::Notional;
    else if (word == "position" && amount <= 1.0) rule.kind = SizingRule::Kind::Position;
    else return fault();
    return rule;
}

// Writes the "word:amount" form that parse_sizing_rule reads.
std::string sizing_rule_text(const SizingRule& rule) {
    const char* word = rule.kind == SizingRule::Kind::Risk       ? "risk"
                       : rule.kind == SizingRule::Kind::Notional ? "notional"
                                                                 : "position";
    return fmt::format("{}:{}", word, shortest_number(rule.amount));
}

Result<SizedQuantity> size_order(const SizingRule& rule, double entry, std::optional<double> stop,
                                 double position_quantity, const RiskConfig& limits,
                                 const std::optional<AccountMetrics>& metrics) {
    // The entry is a divisor below, and the negated comparison turns away NaN along with zero and
    // negative prices.
    if (!(entry > 0) || !std::isfinite(entry)) return fail(Error::config("no entry price to size the order from"));
    double raw = 0.0;
    std::string how;
    switch (rule.kind) {
        case SizingRule::Kind::Risk: {
            if (!stop || !std::isfinite(*stop)) return fail(Error::config("sizing by risk needs a stop-loss price"));
            // The amount is what a move from entry to stop may lose: 500 with an entry of 50 and a
            // stop of 48 is 500 / 2 = 250 shares. Taking the absolute value lets the stop lie on
            // either side.
            const double distance = std::fabs(entry - *stop);
            how = fmt::format("risk {} / ({} − {})", money_text(rule.amount), price_text(entry), price_text(*stop));
            // Compared relative to the entry, since a distance that is only rounding noise would
            // give an enormous quantity.
            if (distance < kTolerance * entry)
                return fail(Error::config(fmt::format("the stop-loss {} equals the entry {}: no quantity from {}",
                                                      price_text(*stop), price_text(entry), how)));
            raw = rule.amount / distance;
            break;
        }
        case SizingRule::Kind::Notional:
            how = fmt::format("notional {} / {}", money_text(rule.amount), price_text(entry));
            raw = rule.amount / entry;
            break;
        case SizingRule::Kind::Position:
            how = fmt::format("position {} × {}", shares_text(std::fabs(position_quantity)),
                              shortest_number(rule.amount));
            if (position_quantity == 0.0)
                return fail(Error::config("no open position to take " + shortest_number(rule.amount) + " of"));
            // The sign is dropped, so a short position of 80 at 0.25 gives 20 shares.
            raw = std::fabs(position_quantity) * rule.amount;
            break;
    }
    // Rounding down, with a hair of tolerance so that 50 / 0.5 stays 100 however the binary falls.
    double quantity = std::floor(raw * (1 + kTolerance));
    std::string caps;
    // Each cap is rounded down and takes hold only when it is lower than what is left, so the text
    // names the tightest one. With 1,000 shares wanted, a share limit of 800 and a notional limit
    // of 20,000 at 50, the quantity goes to 800 and then to 400, and only the notional limit is
    // named.
    auto cap = [&](double most, const std::string& by) {
        most = std::floor(most * (1 + kTolerance));
        if (most < quantity) {
            // Negative buying power would give a negative quantity; held at 0, it ends in the
            // error below.
            quantity = std::max(0.0, most);
            caps = fmt::format(", capped by {}", by);
        }
    };
    if (limits.max_order_shares) cap(*limits.max_order_shares, fmt::format("max_order_shares {}", shares_text(*limits.max_order_shares)));
    if (limits.max_order_notional)
        cap(*limits.max_order_notional / entry,
            fmt::format("max_order_notional {}", money_text(*limits.max_order_notional)));
    // Here the buying power binds even when a notional limit is configured, unlike in
    // order_notional_cap, so the lower of the two decides.
    if (metrics && metrics->stockBuyingPower && std::isfinite(*metrics->stockBuyingPower))
        cap(*metrics->stockBuyingPower / entry,
            fmt::format("buying power {}", money_text(*metrics->stockBuyingPower)));
    // The quantity is already whole, so this catches 0. The message carries the sum and the cap,
    // to show which of them left nothing.
    if (quantity < 1)
        return fail(Error::config(fmt::format("the sizing gives 0 shares: {}{}", how, caps)));
    return SizedQuantity{quantity, fmt::format("{} shares: {}{}", shares_text(quantity), how, caps)};
}

}  // namespace quorvane::core
