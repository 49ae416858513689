// Differential fuzzing of the push-message reader: the simdjson reader against the former
// nlohmann reader (fuzz/legacy/), fed the same input. Both must give the same tracking id, the
// same messages (and so the same broker events) for whole frames and for frames fed to a
// FrameAssembler in two parts, and the same verdict on a single envelope text. Any difference
// aborts.
//
// Inputs are used as they are, except those whose first byte is 0xF8 or above (never the start of
// UTF-8 text): their remaining bytes drive a generator of envelopes that follow the message
// schemas, with wrong types, nulls, repeated keys, unknown keys, edge-case numbers and strings,
// deep nesting and "|" mixed in, so that the readers get past the parse into every body reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/types.hpp"
#include "legacy/legacy_reader.hpp"

using namespace quorvane::core;
using namespace quorvane::core::dxtrade;

namespace {

// ---- Generator ----

class Bytes {
public:
    // Borrows the fuzzer's buffer, which must stay alive while the generator runs.
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // Past the end of the input it goes on with a fixed sequence made from the position, so a
    // short input still gives a full frame and the same input gives the same frame. Position 10,
    // for example, yields 1317 mod 256 = 37. The position keeps growing, which exhausted() relies
    // on.
    uint8_t next() { return pos_ < size_ ? data_[pos_++] : static_cast<uint8_t>(pos_++ * 131 + 7); }
    // True for about one byte in one_in. The argument must not be zero, and above 256 just the
    // byte 0 would match.
    bool chance(unsigned one_in) { return next() % one_in == 0; }
    // Joins two bytes, so that tables with more than 256 entries would be reachable too, and
    // returns an index below n. For n = 0 it returns 0 and takes no bytes.
    size_t pick(size_t n) { return n ? (next() | (next() << 8)) % n : 0; }
    // Allows 4096 made-up bytes past the end before it asks the frame loop to stop.
    bool exhausted() const { return pos_ > size_ + 4096; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Selects the branch of value() that writes a field. Rec and ListRec follow the record pointer, so
// a field of these kinds must have one; Any and Null both lead to any_value().
enum class K { S, F, I, B, Any, MapS, ListS, Rec, ListRec, Null };

// Schema and Field refer to each other, so Field is declared first; a std::vector member may name
// a type that is not complete yet.
struct Field;
struct Schema {
    std::vector<Field> fields;
};
struct Field {
    const char* key;
    K kind;
    // Stays null for kinds without a nested schema.
    const Schema* record = nullptr;
};

// A schema that others point to has to be defined above them, as the leg is above the order.
const Schema kLeg{{{"instrument", K::S}, {"positionEffect", K::S}, {"price", K::F}, {"legRatio", K::F},
                   {"quantity", K::F}, {"filledQuantity", K::F}, {"remainingQuantity", K::F}, {"averagePrice", K::F}}};
// The kind says which value table is usual, not what a reader accepts: value() still swaps in
// other types, so orderId also arrives as a string now and then.
const Schema kOrder{{{"account", K::S},         {"orderId", K::I},         {"orderCode", K::S},
                     {"version", K::I},         {"clientOrderId", K::S},   {"actionCode", K::S},
                     {"legCount", K::I},        {"type", K::S},            {"instrument", K::S},
                     {"status", K::S},          {"finalStatus", K::B},     {"side", K::S},
                     {"tif", K::S},             {"legs", K::ListRec, &kLeg}, {"issueTime", K::S},
                     {"transactionTime", K::S}, {"orderChainId", K::S},    {"quantity", K::F},
                     {"limitPrice", K::F},      {"averagePrice", K::F},    {"filledQuantity", K::F},
                     {"remainingQuantity", K::F}, {"rejectReason", K::S},  {"timeInForce", K::S},
                     {"instruments", K::Any},   {"createdTime", K::I},     {"modifiedTime", K::I},
                     {"lastFillTime", K::I}}};
const Schema kPositionKey{{{"instrumentId", K::I}, {"positionCode", K::S}}};
const Schema kPosition{{{"uid", K::S}, {"accountId", K::S}, {"positionKey", K::Rec, &kPositionKey},
                        {"quantity", K::F}, {"cost", K::F}, {"costBasis", K::F}, {"openCost", K::F},
                        {"marginRate", K::F}, {"time", K::I}, {"modifiedTime", K::I}, {"userLogin", K::S},
                        {"takeProfit", K::Any}, {"stopLoss", K::Any}, {"symbol", K::S}}};
const Schema kInstrument{{{"id", K::I}, {"symbol", K::S}, {"description", K::S}, {"type", K::S}, {"subtype", K::S},
                          {"currency", K::S}, {"currencyPrecision", K::I}, {"precision", K::I}, {"pipsSize", K::F},
                          {"quantityIncrement", K::F}, {"quantityPrecision", K::I}, {"priceIncrement", K::F},
                          {"lotSize", K::F}, {"multiplier", K::F}, {"open", K::B}, {"tradingHours", K::S},
                          {"additionalFields", K::MapS}}};
const Schema kMetrics{{{"availableFunds", K::F}, {"openPl", K::F}, {"equity", K::F}, {"initialMargin", K::F},
                       {"maintenanceMargin", K::F}, {"netLiquidation", K::F}, {"cashWithoutLoan", K::F},
                       {"stockBuyingPower", K::F}, {"settledFunds", K::F}, {"dayClosedPl", K::F},
                       {"dayNetPl", K::F}, {"dayOpenPl", K::F}}};
const Schema kAccount{{{"id", K::I}, {"accountCode", K::S}, {"paperMoney", K::B}, {"cashType", K::S},
                       {"tradeAssetTypes", K::ListS}, {"currency", K::S}}};
const Schema kAccounts{{{"currentAccount", K::Rec, &kAccount}, {"availableAccounts", K::ListRec, &kAccount}}};
const Schema kMetricsBody{{{"allMetrics", K::Rec, &kMetrics}}};
const Schema kSwitched{{{"accountId", K::S}}};
const Schema kSettings{{{"settings", K::MapS}}};
const Schema kRouteGroup{{{"STOCK", K::S}, {"OPTION", K::S}}};
// The key 10233 is the same number that envelope() writes as its fixed accountId.
const Schema kRouteGroups{{{"10233", K::Rec, &kRouteGroup}, {"10234", K::Rec, &kRouteGroup}}};
const Schema kRoutes{{{"defaultRoutes", K::Rec, &kRouteGroups}}};
const Schema kParameters{{{"orderStatus", K::S}, {"rejectReason", K::S}, {"symbol", K::S}, {"orderKey", K::S},
                          {"orderCode", K::S}}};
const Schema kNotice{{{"messageCategory", K::S}, {"parameters", K::Rec, &kParameters}}};
const Schema kQuote{{{"symbol", K::S}, {"bid", K::F}, {"ask", K::F}, {"markPrice", K::F}, {"date", K::I}}};
const Schema kTrade{{{"symbol", K::S}, {"last", K::F}, {"volume", K::I}, {"quantity", K::I}, {"time", K::I},
                     {"lastDirection", K::I}}};
// dayLow is drawn from the strings while the prices around it are numbers, so text such as "1.5"
// or "NaN" turns up where a price is named.
const Schema kSummary{{{"symbol", K::S}, {"dayHigh", K::F}, {"dayLow", K::S}, {"dayOpen", K::F},
                       {"dayClosePrice", K::F}, {"prevDayClose", K::F}, {"openInterest", K::I}, {"quantity", K::I}}};
const Schema kExchange{{{"exchangeCode", K::S}, {"size", K::I}}};
const Schema kLevel{{{"price", K::F}, {"size", K::I}, {"marketMakerTOs", K::ListRec, &kExchange}}};
const Schema kBookSymbol{{{"symbol", K::S}, {"modelFilter", K::S}}};
const Schema kBook{{{"orderBookSymbol", K::Rec, &kBookSymbol}, {"bids", K::ListRec, &kLevel},
                    {"asks", K::ListRec, &kLevel}}};
const Schema kTapeEntry{{{"time", K::I}, {"exchangeCode", K::S}, {"price", K::F}, {"size", K::F}, {"type", K::S}}};
const Schema kTape{{{"symbol", K::S}, {"list", K::ListRec, &kTapeEntry}}};
const Schema kDestinations{{{"destinationCodes", K::ListS}}};
const Schema kLocateOrder{{{"orderId", K::I}, {"accountId", K::S}, {"accountCode", K::S}, {"createdTime", K::I},
                           {"state", K::S}, {"symbol", K::S}, {"requestedQuantity", K::I}, {"offerQuantity", K::I},
                           {"filledQuantity", K::I}, {"offerPrice", K::F}, {"fillPrice", K::F}, {"totalPrice", K::F},
                           {"provider", K::S}, {"expiresIn", K::I}, {"rejectReason", K::S}}};
// Serves four message types in the table below, so a field added here reaches all of them.
const Schema kLocateUpdate{{{"id", K::S}, {"requestId", K::S}, {"symbol", K::S}, {"requestedQuantity", K::I},
                            {"quantity", K::I}, {"destination", K::S}, {"status", K::S}, {"availableQuantity", K::I},
                            {"rate", K::F}, {"ratePerShare", K::F}, {"totalCost", K::F}, {"expiresAt", K::S},
                            {"expirationTime", K::I}, {"createdTime", K::I}, {"message", K::S}}};

// Ties a type name to the shape of its body: one record, or a list of them.
struct MessageKind {
    const char* type;
    K body;
    const Schema* record;
};
// envelope() picks a row from here, so a new message type needs a row and a schema before it is
// generated under its own name.
const MessageKind kKinds[] = {
    {"ACCOUNTS", K::Rec, &kAccounts},
    {"ACCOUNT_SWITCHED", K::Rec, &kSwitched},
    {"ACCOUNT_METRICS", K::Rec, &kMetricsBody},
    {"ORDERS", K::ListRec, &kOrder},
    {"POSITIONS", K::ListRec, &kPosition},
    {"INSTRUMENTS", K::ListRec, &kInstrument},
    {"QUOTE", K::ListRec, &kQuote},
    {"TRADE", K::ListRec, &kTrade},
    {"SUMMARY", K::ListRec, &kSummary},
    {"SHORT_LOCATE_DESTINATIONS", K::Rec, &kDestinations},
    {"SHORT_LOCATE_ORDER", K::ListRec, &kLocateOrder},
    {"SHORT_LOCATE_UPDATE", K::Rec, &kLocateUpdate},
    {"SHORT_LOCATE_QUOTE", K::Rec, &kLocateUpdate},
    {"SHORT_LOCATE_STATUS", K::Rec, &kLocateUpdate},
    {"SHORT_LOCATE_REQUEST", K::Rec, &kLocateUpdate},
    {"CMEG_DEFAULT_BROKERAGE_ROUTING", K::Rec, &kRoutes},
    {"USER_SETTINGS", K::Rec, &kSettings},
    {"LADDER", K::ListRec, &kBook},
    {"TIME_AND_SALE", K::ListRec, &kTape},
    {"MESSAGE", K::ListRec, &kNotice},
    {"NEWS_HEADLINE", K::Rec, &kQuote},
};

// Holds the limits of 32-bit and 64-bit integers and the values one past them, where one reader
// could wrap, round or refuse differently from the other. "00", "01" and "-" are not valid JSON
// numbers, so the verdict on broken input is exercised too.
const char* const kIntegers[] = {"0", "-0", "1", "-1", "42", "1700000000123", "-1500", "2147483647", "2147483648",
                                 "-2147483649", "9223372036854775807", "-9223372036854775808", "9223372036854775808",
                                 "18446744073709551615", "18446744073709551616", "-9223372036854775809",
                                 "123456789012345678901234567890", "-123456789012345678901234567890", "100",
                                 "00", "01", "-", "10000000000000000000000"};
// 1e400 is beyond the range of a double and 1e-400 falls below it, while "1." and ".5" break the
// JSON grammar.
const char* const kFloats[] = {"1.5",  "3.0",     "-0.0",   "0.1",    "1e5",   "1E5",    "1e-400", "1e400",
                               "-1e400", "0.1e-2", "1.7976931348623157e308", "4.9e-324", "189.52", "1.", ".5",
                               "1e+2", "-12.25", "2.5", "1.0e0", "123456789.123456789"};
// These are JSON texts with their quotes, inserted as they stand. Among them are lone surrogate
// escapes, raw bytes that are not valid UTF-8, a raw control character, and strings holding "|" or
// a brace, which must not be taken for frame or object boundaries.
const char* const kStrings[] = {"\"\"",        "\"AAPL\"",      "\"NaN\"",          "\"nan\"",       "\"1.5\"",
                                "\"abc\"",     "\"+3\"",        "\"-nan\"",         "\"inf\"",       "\"1e999\"",
                                "\"ORDER\"",   "\"MM\"",        "\"TRADE_LOG\"",    "\"REJECTED\"",  "\"A|B\"",
                                "\"\\u0041\"", "\"\\ud800\\udc00\"", "\"\\ud800\"", "\"\\udc00\"",   "\"\xff\"",
                                "\"\xc3\"",    "\"\xc3\xa9\"",  "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\x01\"",
                                "\"LOCATE_OFFER_RECEIVED\"", "\"AVAILABLE\"", "\"DAY\"", "\"\\u0000\"",
                                "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"{\"", "\"}\""};
const char* const kKeys[] = {"type", "body", "accountId", "symbol", "id", "x", "price", "size", "a\\u0062", "\\u0074ype"};

// Declared early because object() and value() call each other. The default for key belongs here
// and must not be repeated at the definition.
std::string value(Bytes& in, K kind, const Schema* record, int depth, const char* key = "");

// The words some readers look for, so that their paths are taken often.
const char* preferred(std::string_view key) {
    // The returned words carry their own quotes, since value() puts them into the JSON unchanged.
    if (key == "messageCategory") return "\"TRADE_LOG\"";
    if (key == "orderStatus") return "\"REJECTED\"";
    if (key == "rejectReason") return "\"No buying power\"";
    if (key == "modelFilter") return "\"ORDER\"";
    if (key == "state") return "\"LOCATE_FILLED\"";
    if (key == "status") return "\"AVAILABLE\"";
    return nullptr;
}

// Writes a value of a random type, whatever the schema wanted. Beyond depth 6 the choice is cut to
// the first five cases, which are scalars, and that ends the recursion.
std::string any_value(Bytes& in, int depth) {
    switch (in.pick(depth > 6 ? 5 : 8)) {
        case 0: return "null";
        case 1: return in.chance(2) ? "true" : "false";
        case 2: return kIntegers[in.pick(std::size(kIntegers))];
        case 3: return kFloats[in.pick(std::size(kFloats))];
        case 4: return kStrings[in.pick(std::size(kStrings))];
        case 5: {
            std::string out = "[";
            for (size_t i = 0, n = in.pick(4); i < n; ++i) out += (i ? "," : "") + any_value(in, depth + 1);
            return out + "]";
        }
        case 6: {
            std::string out = "{";
            for (size_t i = 0, n = in.pick(4); i < n; ++i) {
                // Keys are drawn independently, so the same key can occur twice in one object.
                out += (i ? ",\"" : "\"") + std::string(kKeys[in.pick(std::size(kKeys))]) + "\":" + any_value(in, depth + 1);
            }
            return out + "}";
        }
        default: {
            // Deep nesting around the limit of 128 levels.
            const size_t levels = 60 + in.pick(12);
            std::string out, closing;
            for (size_t i = 0; i < levels; ++i) {
                // A round adds one level or two, so 60 to 71 rounds give between 60 and 142
                // levels, on both sides of the limit.
                if (in.chance(2)) {
                    out += "[";
                    // Closers go in at the front, so they end up in the reverse order of the
                    // openers: "[" followed by {"k":[ closes with "]}]".
                    closing.insert(0, "]");
                } else {
                    out += "{\"k\":[";
                    closing.insert(0, "]}");
                }
            }
            return out + "1" + closing;
        }
    }
}

// Builds the members as finished texts first, which lets the steps below repeat and reorder them
// without regard to their content.
std::string object(Bytes& in, const Schema& schema, int depth) {
    std::vector<std::string> members;
    for (const Field& field : schema.fields) {
        // Leaves out about a quarter of the fields, so that readers meet missing keys.
        if (in.chance(4)) continue;
        members.push_back("\"" + std::string(field.key) + "\":" + value(in, field.kind, field.record, depth + 1, field.key));
    }
    // The copy has the same value as the original, so what differs between readers is whether they
    // notice the repeat.
    if (!members.empty() && in.chance(24)) members.push_back(members[in.pick(members.size())]);  // a repeated key
    if (in.chance(12)) members.push_back("\"unknownKey\":" + any_value(in, depth + 1));
    // A partial shuffle from the end: about a third of the positions swap with one at or before
    // them, so many objects keep most of the schema order.
    for (size_t i = members.size(); i > 1; --i) {
        if (in.chance(3)) std::swap(members[i - 1], members[in.pick(i)]);
    }
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
    return out + "}";
}

std::string value(Bytes& in, K kind, const Schema* record, int depth, const char* key) {
    // Beyond depth 12 nested schemas stop, as any_value() gives scalars there. The one-in-ten
    // chance is where wrong types come from.
    if (depth > 12 || in.chance(10)) {
        return any_value(in, depth);
    }
    if (in.chance(14)) return "null";
    switch (kind) {
        case K::S:
            // Half of the time a key with a known word gets that word; the other half still tests
            // it with arbitrary strings.
            if (const char* word = preferred(key); word && in.chance(2)) return word;
            return kStrings[in.pick(std::size(kStrings))];
        case K::F: return in.chance(2) ? kFloats[in.pick(std::size(kFloats))] : kIntegers[in.pick(std::size(kIntegers))];
        case K::I: return kIntegers[in.pick(std::size(kIntegers))];
        case K::B: return in.chance(2) ? "true" : "false";
        case K::Any:
        case K::Null: return any_value(in, depth);
        case K::MapS: {
            std::string out = "{";
            for (size_t i = 0, n = in.pick(4); i < n; ++i) {
                // Up to three entries share the keys k0 to k2, so repeats are common, and about
                // one value in six may be something other than a string.
                out += (i ? ",\"k" : "\"k") + std::to_string(in.pick(3)) + "\":" +
                       (in.chance(6) ? any_value(in, depth + 1) : kStrings[in.pick(std::size(kStrings))]);
            }
            return out + "}";
        }
        case K::ListS: {
            std::string out = "[";
            for (size_t i = 0, n = in.pick(4); i < n; ++i) {
                out += (i ? "," : "") + std::string(kStrings[in.pick(std::size(kStrings))]);
            }
            return out + "]";
        }
        case K::Rec: return object(in, *record, depth);
        case K::ListRec: {
            std::string out = "[";
            for (size_t i = 0, n = in.pick(4); i < n; ++i) out += (i ? "," : "") + object(in, *record, depth + 1);
            return out + "]";
        }
    }
    return "null";
}

// Wraps a body in the outer object with type and accountId. Small chances break it on purpose: a
// wrong type value, a missing body, a repeated or extra member, or text around the braces.
std::string envelope(Bytes& in) {
    const MessageKind& kind = kKinds[in.pick(std::size(kKinds))];
    std::vector<std::string> members;
    members.push_back(in.chance(16) ? "\"type\":" + any_value(in, 1) : "\"type\":\"" + std::string(kind.type) + "\"");
    if (!in.chance(3)) members.push_back("\"accountId\":" + (in.chance(2) ? std::string("10233") : any_value(in, 1)));
    // No key is passed for the body, so no preferred word applies to it.
    if (!in.chance(12)) members.push_back("\"body\":" + value(in, kind.body, kind.record, 1));
    if (in.chance(24)) members.push_back(members[in.pick(members.size())]);
    if (in.chance(10)) members.push_back("\"extra\":" + any_value(in, 1));
    // Mixes the members so that body can come before type, when a reader does not yet know which
    // record to expect.
    for (size_t i = members.size(); i > 1; --i) {
        if (in.chance(2)) std::swap(members[i - 1], members[in.pick(i)]);
    }
    // The first variant starts with a UTF-8 byte order mark, the second with a space.
    std::string out = in.chance(20) ? "\xEF\xBB\xBF{" : (in.chance(10) ? " {" : "{");
    for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
    out += in.chance(10) ? "} " : "}";
    // Text after the closing brace makes the envelope invalid JSON.
    if (in.chance(40)) out += "x";
    return out;
}

std::string generated_frame(Bytes& in) {
    std::string frame;
    // The length 36 is that of the id that follows, written like the length prefix of a message.
    if (in.chance(6)) frame += "36|6b1f3a2e-9c4d-4e8f-a1b2-c3d4e5f60718|";
    // One to three messages; a run that is far past its input stops early.
    for (size_t i = 0, n = 1 + in.pick(3); i < n && !in.exhausted(); ++i) {
        std::string message = envelope(in);
        // The prefix counts bytes, not characters, and is left out half of the time so that both
        // forms are read.
        if (in.chance(2)) frame += std::to_string(message.size()) + "|";
        frame += message;
        // Messages are separated by "|" in all cases, while after the last one it appears by
        // chance.
        if (in.chance(3) || i + 1 < n) frame += "|";
    }
    // The new length is below the old one, so at least one byte goes, and the frame can become
    // empty.
    if (in.chance(8) && frame.size() > 2) frame.resize(in.pick(frame.size()));  // an unfinished tail
    return frame;
}

// ---- Comparison ----

[[noreturn]] void differ(const char* what, std::string_view input) {
    // The precision bounds the output to 4000 bytes and is needed because the view does not have
    // to end in a zero byte. Printing stops at a zero byte inside the input, so the size is given
    // as well.
    std::fprintf(stdout, "DIFFERENCE in %s for input of %zu bytes:\n%.*s\n", what, input.size(),
                 static_cast<int>(std::min<size_t>(input.size(), 4000)), input.data());
    // abort() need not flush stdio buffers, and without this the report could be lost.
    std::fflush(stdout);
    std::abort();
}

// Takes copies because the conversion consumes the messages. It compares the number of events and
// their variant index, not their contents.
bool same_events(std::vector<DxTradeMessage> a, std::vector<DxTradeMessage> b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto ea = into_broker_events(std::move(a[i]));
        auto eb = into_broker_events(std::move(b[i]));
        if (ea.size() != eb.size()) return false;
        for (size_t j = 0; j < ea.size(); ++j) {
            if (ea[j].index() != eb[j].index()) return false;
        }
    }
    return true;
}

// With DIFF_STATS set in the environment, counts of the message variants seen are printed at exit
// (to see that the generator reaches every reader).
struct Stats {
    // Read once, when the global object is built before any input is handled.
    bool on = std::getenv("DIFF_STATS") != nullptr;
    size_t frames = 0, pieces_read = 0;
    // One counter per variant alternative, indexed by message.index().
    size_t variants[std::variant_size_v<DxTradeMessage>] = {};
    // Runs when the program exits normally. A run ended by differ() prints no counts, because
    // abort() does not run destructors.
    ~Stats() {
        if (!on) return;
        std::fprintf(stderr, "frames %zu, messages %zu; by variant:", frames, pieces_read);
        for (size_t count : variants) std::fprintf(stderr, " %zu", count);
        std::fprintf(stderr, "\n");
    }
};
Stats stats;

// Counts the messages of the first argument alone. An input without differences passes here three
// times, once as a whole and once for each part, so the frame count grows by three per input.
bool same_parse(const FrameParse& a, const FrameParse& b) {
    if (stats.on) {
        ++stats.frames;
        for (const auto& message : a.messages) {
            ++stats.pieces_read;
            ++stats.variants[message.index()];
        }
    }
    // The event check comes last, so events are built just for messages that already compare
    // equal.
    return a.tracking_id == b.tracking_id && a.messages == b.messages && same_events(a.messages, b.messages);
}

// One comparison of everything for one frame; false on a difference.
bool compare(std::string_view frame, size_t cut, const char** what) {
    // cut must not exceed the frame size, or substr() throws.
    if (!same_parse(parse_atmosphere_frame(frame), legacy::parse_atmosphere_frame(frame))) {
        *what = "parse_atmosphere_frame";
        return false;
    }
    FrameAssembler ours;
    legacy::FrameAssembler theirs;
    // Both assemblers get the same part before they are compared. pending() is checked after each
    // feed, so a difference in what is held back shows even when no message came out. A cut at
    // either end gives one empty part.
    for (std::string_view part : {frame.substr(0, cut), frame.substr(cut)}) {
        if (!same_parse(ours.feed(part), theirs.feed(part)) || ours.pending() != theirs.pending()) {
            *what = "FrameAssembler";
            return false;
        }
    }
    // Reads the frame as one bare envelope, with no splitting. Frames with a length prefix or
    // several messages are useful here too, since both readers must agree on refusing them.
    auto a = parse_envelope(frame);
    auto b = legacy::parse_envelope(frame);
    // Compares success against failure; the error texts may differ.
    if (a.has_value() != b.has_value()) {
        *what = "parse_envelope verdict";
        return false;
    }
    if (a) {
        // For a faulty body just the presence of the fault has to match, not its wording.
        if (a->type != b->type || a->accountId != b->accountId || a->body != b->body ||
            a->body_fault.has_value() != b->body_fault.has_value()) {
            *what = "parse_envelope fields";
            return false;
        }
        // Both envelopes are moved from here, so this has to follow the field comparison.
        if (std::move(*a).into_message() != legacy::into_message(std::move(*b))) {
            *what = "into_message";
            return false;
        }
    }
    return true;
}

}  // namespace

// The entry point that libFuzzer calls once per input. Equal results return 0, and a difference
// ends the process through differ().
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Declared outside the branch because frame may point into it until the end of the function.
    std::string generated;
    std::string_view frame(reinterpret_cast<const char*>(data), size);
    // The size test comes first, so an empty input is not indexed. The byte that selects the
    // generator is not passed on to it.
    if (size > 0 && data[0] >= 0xF8) {
        Bytes in(data + 1, size - 1);
        generated = generated_frame(in);
        frame = generated;
    }
    // Takes the cut from the input, so a finding repeats with the same split. The + 1 allows a cut
    // at the very end and avoids a modulo by zero for an empty frame: with 10 bytes and data[1] =
    // 25 the cut is 25 mod 11 = 3, giving parts of 3 and 7 bytes.
    const size_t cut = size == 0 ? 0 : (size > 1 ? data[1] : data[0]) % (frame.size() + 1);
    const char* what = "";
    try {
        // The current time enters short-locate requests: a difference that goes away on a second
        // try was a second boundary, not a difference of the readers.
        if (!compare(frame, cut, &what) && !compare(frame, cut, &what)) differ(what, frame);
    } catch (...) {
        // An exception from either reader counts as a difference, even if both would throw.
        differ("exception", frame);
    }
    return 0;
}
