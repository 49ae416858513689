/*
 * Checks what a trader typed for an order, words the confirmation and the result, and renders the
 * order journal for the terminal, CSV or JSON. The checks return either the usable value or the
 * text of the refusal. A request that passes on is shown by confirmation_text, the answer is read
 * by is_yes, and the outcome becomes one JSON object in outcome_json. On the journal side,
 * journal_since narrows the entries, which then go to one of three renderers; the CSV and JSON
 * ones share entry_json, while the table builds its own cells. The functions keep no state between
 * calls.
 */
#include "order_text.hpp"

#include "quorvane/core/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "csv.hpp"
#include "quorvane/core/debug.hpp"
#include "table.hpp"

namespace quorvane::cli {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Takes an unsigned char on purpose: where plain char is signed, a byte such as 0xC3 would be
// negative, fall below 0x20 and count as a control character.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The code points of well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF), or
// nothing when the text is not.
std::optional<std::vector<char32_t>> utf8_code_points(std::string_view text) {
    std::vector<char32_t> points;
    // The loop has no step of its own; i moves on by a whole sequence at the end of the body, so
    // text[i] is a lead byte on every pass.
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the length: 110 means two bytes, 1110 three, 11110
        // four. A stray continuation byte (10xxxxxx) matches none of them and yields 0. The test
        // after it also refuses a sequence cut off by the end of the text, before the inner loop
        // could read past it.
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || i + length > text.size()) return std::nullopt;
        char32_t point = length == 1 ? lead : length == 2 ? (lead & 0x1f) : length == 3 ? (lead & 0x0f) : (lead & 0x07);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return std::nullopt;
            // Six payload bits per continuation byte: C3 A9 starts with 0x03 and becomes (0x03 <<
            // 6) | 0x29 = 0xE9.
            point = (point << 6) | (next & 0x3f);
        }
        // Indexed by length: the smallest code point that needs that many bytes. C0 AF decodes to
        // 0x2F at length 2, which is below 0x80, so it is refused as overlong.
        static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < kShortest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return std::nullopt;
        points.push_back(point);
        i += length;
    }
    return points;
}


// A missing member, a non-object or a value that is neither text nor number gives an empty text,
// so an incomplete journal line still renders. Callers read empty as absent.
std::string text_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    if (it == object.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return core::plain_number(it->get<double>());
    return "";
}


}  // namespace

// Works in two passes: a scan that admits digits and dots, then the conversion. The scan comes
// first because it is stricter about form than from_chars, and the refuse lambda picks the wording
// for whatever fails.
std::expected<double, std::string> parse_positive_number(std::string_view text, std::string_view what) {
    auto refuse = [&] {
        // A number in another form (1e300, +5) is named as such: it is a number, just not one written
        // the way an order takes it.
        double other = 0.0;
        // The default format accepts an exponent, so 1e300 converts and gets the hint about plain
        // digits. For abc nothing converts, and -5 converts but is not above zero; both get the
        // general text.
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), other);
        if (error == std::errc() && end == text.data() + text.size() && other > 0)
            return std::unexpected(
                fmt::format("invalid {} '{}': expected a positive number in plain digits (no exponent)", what, text));
        return std::unexpected(fmt::format("invalid {} '{}': expected a positive number", what, text));
    };
    // Digits with at most one decimal point and at least one digit; no sign, no exponent, no blanks.
    std::size_t digits = 0, dots = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') ++digits;
        else if (c == '.') ++dots;
        else return refuse();
    }
    // Refuses an empty text, a lone dot and 1.2.3. Forms such as .5 and 5. hold a digit and one
    // dot and go on to the conversion.
    if (digits == 0 || dots > 1) return refuse();
    double value = 0.0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    // The scan does not limit the length, so several hundred digits can still exceed the range of
    // a double; from_chars reports that as an error here.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return refuse();
    // Zero is well formed, so 0 and 0.00 get this far and are told apart from text that is no
    // number.
    if (!(value > 0)) return std::unexpected(fmt::format("invalid {} '{}': it must be greater than zero", what, text));
    return value;
}

std::expected<double, std::string> parse_order_quantity(std::string_view text) {
    auto quantity = parse_positive_number(text, "quantity");
    if (!quantity) return quantity;
    // The share rules look at the parsed value, so abc is refused as a number first and 2.5 is
    // refused here, with the core's reason after the typed text.
    if (auto problem = core::quantity_problem(*quantity))
        return std::unexpected(fmt::format("invalid quantity '{}': {}", text, *problem));
    return quantity;
}

std::expected<void, std::string> check_symbol(std::string_view symbol) {
    if (symbol.empty()) return std::unexpected(std::string("the symbol is empty"));
    for (unsigned char c : symbol)
        if (is_control(c)) return std::unexpected(std::string("the symbol holds a control character"));
    // Nothing can be sent with a symbol that is not UTF-8 (the payloads are JSON); the C1 controls
    // (U+0080 to U+009F) steer terminals like the C0 ones.
    const auto points = utf8_code_points(symbol);
    if (!points) return std::unexpected(std::string("the symbol is not valid UTF-8"));
    // This range has to be tested on code points, not bytes: U+00C0 is encoded as C3 80, and its
    // second byte lies between 0x80 and 0x9F although the character is an ordinary letter.
    for (char32_t point : *points)
        if (point >= 0x80 && point <= 0x9f) return std::unexpected(std::string("the symbol holds a control character"));
    return {};
}

std::expected<void, std::string> check_order_id(std::string_view order_id) {
    if (order_id.empty()) return std::unexpected(std::string("the order id is empty"));
    for (unsigned char c : order_id)
        if (is_control(c) || c == ' ') return std::unexpected(std::string("the order id holds a blank or control character"));
    return {};
}

std::string confirmation_text(const core::OrderRequest& request, const std::string& account_id, bool live,
                              bool emphasis) {
    // Without emphasis both marks are empty, so the lines below are built the same way with or
    // without colour.
    const std::string on = emphasis ? "\x1b[1;31m" : "";
    const std::string off = emphasis ? "\x1b[0m" : "";
    // Every text from outside (the trader's words, the broker's order fields) is made safe for the
    // terminal here; the colour codes around the Live marks are the tool's own and stay codes.
    auto safe = [](std::string_view text) { return core::terminal_safe(text); };
    std::vector<std::string> lines;
    if (live) lines.push_back(on + "LIVE ACCOUNT: this request acts with real money" + off);
    // The label is padded to 15 characters after two blanks, so values start in one column. The
    // value is escaped here, which means that colour codes must not be passed through row.
    auto row = [&](const char* name, const std::string& value) { lines.push_back(fmt::format("  {:<15}{}", name, safe(value))); };
    auto order_rows = [&](const std::string& side, const std::string& quantity, const std::string& symbol,
                          const std::string& type, const std::optional<std::string>& limit,
                          const std::optional<std::string>& stop, const std::string& tif) {
        row("Side:", side);
        row("Quantity:", quantity);
        row("Symbol:", symbol);
        row("Type:", type);
        if (limit) row("Limit price:", *limit);
        if (stop) row("Stop price:", *stop);
        row("Time in force:", tif);
    };
    switch (request.action) {
        case core::OrderRequest::Action::Place: lines.push_back("Place order:"); break;
        case core::OrderRequest::Action::Cancel: lines.push_back(fmt::format("Cancel order {}:", safe(request.order_id))); break;
        case core::OrderRequest::Action::Close:
            lines.push_back(request.platform_close
                                ? fmt::format("Close the whole position in {} (the platform's close):", safe(request.symbol))
                                : fmt::format("Close {} of the position in {} (a MARKET order):",
                                              core::plain_number(request.quantity), safe(request.symbol)));
            if (!request.close_note.empty())
                lines.push_back(fmt::format("  {}: {} {}", request.close_note, request.side,
                                            core::plain_number(request.quantity)));
            break;
    }
    // A cancel describes the order being cancelled, taken from what the session knows of it; the
    // other actions describe the request itself.
    if (request.action == core::OrderRequest::Action::Cancel) {
        if (const auto& order = request.known_order) {
            // Fields the known order lacks show as a question mark. The sign of the quantity is
            // dropped, so -100 shows as 100 beside the side's own row. No stop price is passed on,
            // so a cancel has no such row.
            order_rows(order->side.value_or("?"), order->quantity ? core::plain_number(std::fabs(*order->quantity)) : "?",
                       order->instrument.value_or("?"), order->type.value_or("?"),
                       order->limitPrice ? std::optional(core::plain_number(*order->limitPrice)) : std::nullopt, std::nullopt,
                       order->tif.value_or("?"));
        } else {
            row("Order:", request.order_id + " (not among the open orders this session knows)");
        }
    } else {
        // Prices are shown from the text kept in the request, not formatted again from the number.
        order_rows(request.side, core::plain_number(request.quantity), request.symbol, request.order_type,
                   request.limit_price ? std::optional(request.limit_price->text) : std::nullopt,
                   request.stop_price ? std::optional(request.stop_price->text) : std::nullopt,
                   request.time_in_force);
        if (request.position_effect) row("Position:", *request.position_effect);
    }
    // Built by hand instead of through row, because row would escape the colour codes around the
    // Live mark. The width of 15 must match the one in row.
    lines.push_back(live ? fmt::format("  {:<15}{} ({}LIVE{})", "Account:", safe(account_id), on, off)
                         : fmt::format("  {:<15}{} (Paper)", "Account:", safe(account_id)));
    std::string text;
    for (const auto& line : lines) {
        // The line feed goes before every line but the first, so the text ends without one.
        if (!text.empty()) text += "\n";
        text += line;
    }
    return text;
}

bool is_yes(std::string_view answer) {
    while (!answer.empty() && (answer.front() == ' ' || answer.front() == '\t')) answer.remove_prefix(1);
    // A carriage return is dropped at the end, but a line feed is not, so the caller must pass the
    // answer without it. An empty answer matches neither word and counts as no.
    while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\t' || answer.back() == '\r'))
        answer.remove_suffix(1);
    const std::string word = core::ascii_upper(answer);
    return word == "Y" || word == "YES";
}

std::string outcome_json(const core::OrderRequest& request, const core::OrderOutcome& outcome,
                         const std::string& account_id) {
    core::Order order;
    // The order that came with the outcome is the base; for a cancel without one, the known order
    // stands in. The steps below mostly fill gaps, so fields already present win over the request.
    if (outcome.order) order = *outcome.order;
    else if (request.action == core::OrderRequest::Action::Cancel && request.known_order) order = *request.known_order;
    if (!order.account && !account_id.empty()) order.account = account_id;
    if (!outcome.order_id.empty()) {
        if (!order.orderId) order.orderId = outcome.order_id;
        if (!order.orderChainId) order.orderChainId = outcome.order_id;
    }
    // A cancel takes at most the symbol from its request; side, type, quantity and the rest stay
    // as the base order has them.
    if (request.action != core::OrderRequest::Action::Cancel) {
        if (!order.instrument) order.instrument = request.symbol;
        if (!order.side) order.side = request.side;
        if (!order.type) order.type = request.order_type;
        if (!order.quantity) order.quantity = request.quantity;
        if (!order.limitPrice && request.limit_price) order.limitPrice = request.limit_price->value;
        if (!order.tif) order.tif = request.time_in_force;
    } else if (!order.instrument && !request.symbol.empty()) {
        order.instrument = request.symbol;
    }
    if (!order.filledQuantity && outcome.filled_quantity) order.filledQuantity = outcome.filled_quantity;
    if (!order.averagePrice && outcome.average_price) order.averagePrice = outcome.average_price;
    // Unlike the fields above, the outcome's status replaces one already there, since a known
    // order still carries its status from before the cancel.
    if (!outcome.status.empty()) order.status = outcome.status;
    if (outcome.kind == core::OrderOutcome::Kind::Rejected && !outcome.reason.empty()) order.rejectReason = outcome.reason;
    OrderedJson json = core::order_to_json(order);
    json["outcome"] = std::string(core::to_string(outcome.kind));
    // Ill-formed UTF-8 is written as U+FFFD. The default handler would throw, and the outcome of
    // the request would go unreported.
    return json.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::vector<core::JournalEntry> journal_since(const std::vector<core::JournalEntry>& entries,
                                              const std::optional<std::string>& since) {
    if (!since) return entries;
    std::vector<core::JournalEntry> kept;
    // Dates are compared as text, which works because year, month and day have fixed widths: 09
    // sorts before 10. The given day itself is kept, and the entries stay in their order.
    for (const auto& entry : entries)
        if (entry.time.substr(0, 10) >= *since) kept.push_back(entry);
    return kept;
}

std::string journal_request_text(const nlohmann::json& request) {
    const std::string action = text_member(request, "action");
    if (action == "cancel") return "cancel " + text_member(request, "orderId");
    std::string text = fmt::format("{} {} {} {}", text_member(request, "side"), text_member(request, "quantity"),
                                   text_member(request, "symbol"), text_member(request, "type"));
    // Absent prices add nothing. A limit of 187.2 and a stop of 186 add "187.2 stop 186" between
    // the type and the time in force.
    if (auto limit = text_member(request, "limitPrice"); !limit.empty()) text += " " + limit;
    if (auto stop = text_member(request, "stopPrice"); !stop.empty()) text += " stop " + stop;
    text += " " + text_member(request, "timeInForce");
    // The presence of positionCode, whatever its value, marks a close of the whole position. An
    // action other than cancel or close gets no prefix.
    if (action == "close")
        text = (request.contains("positionCode") ? "close (whole) " : "close ") + text;
    return text;
}

namespace {

// A table cell from the journal file (a broker's reason, a symbol): its control characters shown as
// \xNN, tab and line feed included, so that a row stays one line and nothing acts on the terminal.
std::string journal_cell(std::string_view text) {
    std::string safe = core::terminal_safe(text);
    std::string out;
    out.reserve(safe.size());
    for (char c : safe) {
        if (c == '\t') out += "\\x09";
        else if (c == '\n') out += "\\x0a";
        else out += c;
    }
    return out;
}

}  // namespace

// Works in two passes, because a column's width is known once all rows exist. Cells are escaped
// before they are measured, so the widths fit what is shown, and the headings take part as the
// first row.
std::string render_journal_table(const std::vector<core::JournalEntry>& entries) {
    struct Row {
        std::string time, id, broker, account, kind, request, result;
    };
    std::vector<Row> rows;
    rows.push_back({"TIME (UTC)", "ID", "BROKER", "ACCOUNT", "KIND", "REQUEST", "RESULT"});
    for (const auto& entry : entries) {
        Row row;
        // From 19 characters on, the date and the time of day are cut out and the separator at
        // position 10 and anything after the seconds are dropped. A shorter text is shown whole;
        // cutting at position 11 could throw on it.
        row.time = journal_cell(entry.time.size() >= 19 ? entry.time.substr(0, 10) + " " + entry.time.substr(11, 8)
                                                        : entry.time);
        row.id = journal_cell(entry.id.substr(0, 8));
        row.broker = journal_cell(entry.broker);
        row.account = journal_cell(entry.account);
        row.kind = journal_cell(entry.kind);
        row.request = journal_cell(journal_request_text(entry.request));
        // An entry without an outcome keeps an empty result cell.
        if (entry.outcome) {
            const auto& o = *entry.outcome;
            std::string result = o.outcome;
            if (!o.status.empty()) result += " " + o.status;
            if (!o.order_id.empty()) result += " order " + o.order_id;
            // A fill of zero is left out, and the average price is shown just with a fill: 100 at
            // 187.2 adds ", 100 filled @ 187.2".
            if (o.filled_quantity && *o.filled_quantity > 0) {
                result += ", " + core::plain_number(*o.filled_quantity) + " filled";
                if (o.average_price && *o.average_price > 0) result += " @ " + core::plain_number(*o.average_price);
            }
            if (!o.reason.empty()) result += ": " + o.reason;
            row.result = journal_cell(result);
        }
        rows.push_back(std::move(row));
    }
    // Six widths for seven columns: the result comes last and needs no padding. A new column must
    // be added to both cell arrays and the loop bounds as well.
    std::size_t widths[6] = {};
    for (const auto& row : rows) {
        const std::string* cells[6] = {&row.time, &row.id, &row.broker, &row.account, &row.kind, &row.request};
        for (int i = 0; i < 6; ++i) widths[i] = std::max(widths[i], char_count(*cells[i]));
    }
    std::string out;
    for (const auto& row : rows) {
        const std::string* cells[6] = {&row.time, &row.id, &row.broker, &row.account, &row.kind, &row.request};
        std::string line;
        for (int i = 0; i < 6; ++i) line += pad_right(*cells[i], widths[i]) + "  ";
        line += row.result;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

namespace {

// The insertion order here is the member order in the output. Without an outcome its four members
// are null, which differs from an outcome whose status or reason is an empty text.
OrderedJson entry_json(const core::JournalEntry& entry) {
    OrderedJson json = OrderedJson::object();
    json["time"] = entry.time;
    json["kind"] = entry.kind;
    json["id"] = entry.id;
    json["broker"] = entry.broker;
    json["account"] = entry.account;
    // Text is the bridge between the two JSON types. The plain type sorts its keys, so the
    // request's members come out in alphabetical order.
    json["request"] = OrderedJson::parse(entry.request.dump());
    json["outcome"] = entry.outcome ? OrderedJson(entry.outcome->outcome) : OrderedJson(nullptr);
    json["status"] = entry.outcome ? OrderedJson(entry.outcome->status) : OrderedJson(nullptr);
    json["reason"] = entry.outcome ? OrderedJson(entry.outcome->reason) : OrderedJson(nullptr);
    json["orderId"] = entry.outcome ? OrderedJson(entry.outcome->order_id) : OrderedJson(nullptr);
    // Members a later version added to the line follow as they are (never over the ones above).
    if (entry.extra.is_object())
        for (const auto& [key, value] : entry.extra.items())
            if (!json.contains(key)) json[key] = OrderedJson::parse(value.dump());
    return json;
}

}  // namespace

std::string render_journal_csv(const std::vector<core::JournalEntry>& entries) {
    // Just the keys matter here; the nulls make each pair an object member. The names must stay
    // the same as those entry_json writes.
    const OrderedJson columns = {{"time", nullptr},   {"kind", nullptr},    {"id", nullptr},
                                 {"broker", nullptr}, {"account", nullptr}, {"request", nullptr},
                                 {"outcome", nullptr}, {"status", nullptr}, {"reason", nullptr},
                                 {"orderId", nullptr}};
    std::vector<OrderedJson> rows;
    for (const auto& entry : entries) rows.push_back(entry_json(entry));
    return csv_document(columns, rows);
}

std::string render_journal_json(const std::vector<core::JournalEntry>& entries) {
    // The array as dump(2) writes it, one entry at a time, so that no second copy of the journal is
    // built: each object one level in (JSON texts hold no raw line feed, so every line feed starts
    // a line of the object).
    if (entries.empty()) return "[]\n";
    std::string out = "[\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string object = entry_json(entries[i]).dump(2, ' ', false, OrderedJson::error_handler_t::replace);
        out += "  ";
        for (char c : object) {
            out += c;
            if (c == '\n') out += "  ";
        }
        // A comma follows each object but the last: with two entries the first ends in a comma and
        // a line feed, the second in a line feed alone.
        out += i + 1 < entries.size() ? ",\n" : "\n";
    }
    return out + "]\n";
}

}  // namespace quorvane::cli
