// The JSON lines of `watch`, written straight into the output buffer: the same members, order and
// number forms as the reports' JSON documents (report_output.cpp, core::order_to_json) dumped
// compactly, without building them as JSON values first.
#include "watch_lines.hpp"

#include "commands.hpp"
#include "json_writer.hpp"

namespace quorvane::cli {
namespace {

// Appends one watch update to the caller's string as a single line of JSON. Each line function
// opens an object on the buffer, lets begin_line put "type" and "time" first, adds its own
// members, and finishes with end_line. Nested records go into the same buffer: member() writes a
// key and hands back the string for its value, so that value must be complete before the outer
// object takes its next member. The buffer is not cleared here, so lines pile up in call order
// until the caller empties it.
void begin_line(JsonObjectWriter& line, std::string_view type, std::string_view time) {
    line.text("type", type).text("time", time);
}

// The object has to be closed before the line feed goes out, or a reader splitting on line feeds
// would get a record without its closing brace.
void end_line(std::string& out, JsonObjectWriter& line) {
    line.close();
    out += '\n';
}

}  // namespace

// Adds no line feed, because the object is nested under "metrics" both in a status and in a
// metrics line.
void append_metrics_json(std::string& out, const core::AccountMetrics& m) {
    JsonObjectWriter j(out);
    j.number("availableFunds", m.availableFunds)
        .number("openPl", m.openPl)
        .number("equity", m.equity)
        .number("initialMargin", m.initialMargin)
        .number("maintenanceMargin", m.maintenanceMargin)
        .number("netLiquidation", m.netLiquidation)
        .number("cashWithoutLoan", m.cashWithoutLoan)
        .number("stockBuyingPower", m.stockBuyingPower)
        .number("settledFunds", m.settledFunds)
        .number("dayClosedPl", m.dayClosedPl)
        .number("dayNetPl", m.dayNetPl)
        .number("dayOpenPl", m.dayOpenPl);
    j.close();
}

void append_status_json(std::string& out, const core::AppState& state) {
    const auto& account = state.current_account;
    JsonObjectWriter j(out);
    // Both branches write the same four keys in the same order, so a reader finds them with or
    // without an account. A key added to one branch belongs in the other too.
    if (account) {
        j.text("accountId", account->id)
            .text("accountCode", account->accountCode)
            .text("type", account_type_word(*account))
            .text("currency", account->currency);
    } else {
        j.null("accountId").null("accountCode").null("type").null("currency");
    }
    // The argument is evaluated before the call's body runs, so the key is in the buffer before
    // the nested object opens.
    if (state.metrics) append_metrics_json(j.member("metrics"), *state.metrics);
    else j.null("metrics");
    // Counts come from the vectors themselves: two positions and no orders give 2 and 0, never
    // null. In a snapshot line they match the lengths of the arrays that follow, since both read
    // the same state.
    append_json_unsigned(j.member("positionCount"), state.positions.size());
    append_json_unsigned(j.member("orderCount"), state.orders.size());
    j.close();
}

void append_position_json(std::string& out, const core::Position& p) {
    JsonObjectWriter j(out);
    j.text("uid", p.uid).text("accountId", p.accountId);
    if (p.positionKey) {
        JsonObjectWriter key(j.member("positionKey"));
        key.text("instrumentId", p.positionKey->instrumentId).text("positionCode", p.positionKey->positionCode);
        // Both writers share one buffer, so this close must come before the next member of j;
        // otherwise "quantity" would land inside positionKey.
        key.close();
    } else {
        j.null("positionKey");
    }
    j.number("quantity", p.quantity)
        .number("cost", p.cost)
        .number("costBasis", p.costBasis)
        .number("openCost", p.openCost)
        .number("marginRate", p.marginRate)
        .integer("time", p.time)
        .integer("modifiedTime", p.modifiedTime)
        .text("userLogin", p.userLogin);
    // An absent take-profit or stop-loss keeps its key with null, so the set of members does not
    // vary between positions.
    if (p.takeProfit) append_json_value(j.member("takeProfit"), *p.takeProfit);
    else j.null("takeProfit");
    if (p.stopLoss) append_json_value(j.member("stopLoss"), *p.stopLoss);
    else j.null("stopLoss");
    j.text("symbol", p.symbol);
    j.close();
}

void append_order_json(std::string& out, const core::Order& o) {
    JsonObjectWriter j(out);
    j.text("account", o.account)
        .text("orderId", o.orderId)
        .text("orderCode", o.orderCode)
        .integer("version", o.version)
        .text("clientOrderId", o.clientOrderId)
        .text("actionCode", o.actionCode)
        .integer("legCount", o.legCount)
        .text("type", o.type)
        .text("instrument", o.instrument)
        .text("status", o.status)
        .boolean("finalStatus", o.finalStatus)
        .text("side", o.side)
        .text("tif", o.tif);
    // Absent legs become null while a present but empty list becomes [], so the two cases stay
    // distinct for the reader.
    if (o.legs) {
        // The array is built by hand on the shared buffer. The reference is to the string object,
        // so it stays valid when the text grows, but j must not be used until the closing bracket
        // is written.
        std::string& legs = j.member("legs");
        legs += '[';
        bool first = true;
        for (const auto& leg : *o.legs) {
            // The comma goes before each leg except the first: two legs give [{...},{...}] with no
            // trailing comma.
            if (!first) legs += ',';
            first = false;
            JsonObjectWriter l(legs);
            l.text("instrument", leg.instrument)
                .text("positionEffect", leg.positionEffect)
                .number("price", leg.price)
                .number("legRatio", leg.legRatio)
                .number("quantity", leg.quantity)
                .number("filledQuantity", leg.filledQuantity)
                .number("remainingQuantity", leg.remainingQuantity)
                .number("averagePrice", leg.averagePrice);
            // Closed on every pass, so that the next comma or the bracket falls outside this leg's
            // object.
            l.close();
        }
        legs += ']';
    } else {
        j.null("legs");
    }
    j.text("issueTime", o.issueTime)
        .text("transactionTime", o.transactionTime)
        .text("orderChainId", o.orderChainId)
        .number("quantity", o.quantity)
        .number("limitPrice", o.limitPrice)
        .number("averagePrice", o.averagePrice)
        .number("filledQuantity", o.filledQuantity)
        .number("remainingQuantity", o.remainingQuantity)
        .text("rejectReason", o.rejectReason)
        .text("timeInForce", o.timeInForce)
        .number("stopPrice", o.stopPrice);
    j.close();
}

// Keeps the vector's order and separates by index: no comma at 0, one before each later element.
// An empty vector gives [].
void append_positions_json(std::string& out, const std::vector<core::Position>& positions) {
    out += '[';
    for (size_t i = 0; i < positions.size(); ++i) {
        if (i) out += ',';
        append_position_json(out, positions[i]);
    }
    out += ']';
}

void append_orders_json(std::string& out, const std::vector<core::Order>& orders) {
    out += '[';
    for (size_t i = 0; i < orders.size(); ++i) {
        if (i) out += ',';
        append_order_json(out, orders[i]);
    }
    out += ']';
}

void append_quote_json_line(std::string& out, const core::LiveQuote& quote, std::string_view time) {
    JsonObjectWriter line(out);
    begin_line(line, "quote", time);
    // A quote whose delayed flag is absent is written as false, so the line does not tell
    // "unknown" from "not delayed".
    line.text("symbol", quote.symbol)
        .number("bid", quote.bid)
        .number("ask", quote.ask)
        .number("last", quote.last)
        .number("bidSize", quote.bidSize)
        .number("askSize", quote.askSize)
        .boolean("delayed", quote.delayed.value_or(false));
    end_line(out, line);
}

void append_snapshot_json_line(std::string& out, const core::AppState& state, std::string_view time) {
    JsonObjectWriter line(out);
    begin_line(line, "snapshot", time);
    // Status, positions and orders all come from one state, and each nested call finishes its
    // value before the next key is written.
    append_status_json(line.member("status"), state);
    append_positions_json(line.member("positions"), state.positions);
    append_orders_json(line.member("orders"), state.orders);
    end_line(out, line);
}

void append_connection_json_line(std::string& out, core::LinkState link, const std::optional<std::string>& reason,
                                 const std::optional<int>& attempt, std::string_view time) {
    JsonObjectWriter line(out);
    begin_line(line, "connection", time);
    line.text("state", core::to_string(link)).text("reason", reason);
    // Tests whether a number is present, not its value: attempt 0 is written as 0, and only an
    // absent one as null.
    if (attempt) append_json_integer(line.member("attempt"), *attempt);
    else line.null("attempt");
    end_line(out, line);
}

void append_positions_json_line(std::string& out, const std::vector<core::Position>& positions, std::string_view time) {
    JsonObjectWriter line(out);
    begin_line(line, "positions", time);
    // Writes the whole vector it is given, so an empty one still produces a line, with
    // "positions":[].
    append_positions_json(line.member("positions"), positions);
    end_line(out, line);
}

void append_orders_json_line(std::string& out, const std::vector<core::Order>& orders, std::string_view time) {
    JsonObjectWriter line(out);
    begin_line(line, "orders", time);
    append_orders_json(line.member("orders"), orders);
    end_line(out, line);
}

void append_metrics_json_line(std::string& out, const std::optional<core::AccountMetrics>& metrics,
                              std::string_view time) {
    JsonObjectWriter line(out);
    begin_line(line, "metrics", time);
    if (metrics) append_metrics_json(line.member("metrics"), *metrics);
    else line.null("metrics");
    end_line(out, line);
}

// The message and time views must not point into the output string, as appending can reallocate it
// and leave them dangling.
void append_error_json_line(std::string& out, const std::optional<std::string>& symbol, std::string_view message,
                            std::string_view time) {
    JsonObjectWriter line(out);
    begin_line(line, "error", time);
    line.text("symbol", symbol).text("message", message);
    end_line(out, line);
}

}  // namespace quorvane::cli
