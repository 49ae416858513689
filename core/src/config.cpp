/*
 * Reads the TOML configuration into a Config and writes a Config back as TOML. Config::load finds
 * the path, has Config::read fetch and check the bytes, and then hands the result to
 * migrate_credentials; read passes its text to Config::parse, which leaves the records to
 * read_config. There one TomlReader holds the first fault, and once it is set the later lookups
 * yield nothing, so a single test at the end decides the outcome. config_to_toml has to produce
 * what read_config accepts, so a new key needs a change in both.
 */
#include "quorvane/core/config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

#include "quorvane/core/connect.hpp"
#include "quorvane/core/credentials.hpp"
#include "quorvane/core/debug.hpp"
#include "quorvane/core/order_flow.hpp"
#include "quorvane/core/risk.hpp"
#include "quorvane/core/text.hpp"

namespace quorvane::core {

const char* display_name(BrokerType type) { return connector(type).display_name; }
// This name goes into the file as broker_type, so parse_broker_type has to accept it on the next
// load.
const char* file_text(BrokerType type) { return connector(type).name; }

// Bindings for a file without a "hotkeys" key. The third value is the quantity and the fourth the
// price offset; the two close actions carry neither.
std::vector<HotkeyBinding> default_hotkeys() {
    return {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
}

// Fails when HOME is unset or not valid UTF-8; whether the file exists is not looked at.
Result<std::filesystem::path> default_config_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !is_valid_utf8(home)) return fail(Error::config("Cannot determine home directory"));
    return std::filesystem::path(home) / ".config" / "quorvane" / "config.toml";
}

namespace {

// Reading a parsed TOML document into the records; the first fault is kept as the reason.
class TomlReader {
public:
    // Empty means no fault so far. Every writer tests ok() first, so the message names the first
    // problem and not one that follows from it.
    std::string fault;

    bool ok() const { return fault.empty(); }

    static std::string where(const toml::node& node) {
        const auto& source = node.source();
        if (source.begin.line == 0) return "";
        return fmt::format(" at line {}, column {}", source.begin.line, source.begin.column);
    }

    static const char* type_name(const toml::node& node) {
        switch (node.type()) {
            case toml::node_type::string: return "string";
            case toml::node_type::integer: return "integer";
            case toml::node_type::floating_point: return "float";
            case toml::node_type::boolean: return "boolean";
            case toml::node_type::table: return "table";
            case toml::node_type::array: return "array";
            // Dates, times and date-times share this name.
            default: return "date/time";
        }
    }

    void wrong_type(const std::string& key, const toml::node& node, const char* expected) {
        if (ok()) fault = fmt::format("invalid type: {}, expected {} for key `{}`{}", type_name(node), expected, key,
                                      where(node));
    }

    void missing(const std::string& key, const std::string& table) {
        if (!ok()) return;
        if (table.empty()) fault = fmt::format("missing field `{}`", key);
        else fault = fmt::format("missing field `{}` in `{}`", key, table);
    }

    // An absent result means either that the key is missing or that a fault was recorded, now or
    // earlier; callers tell the two apart with ok(). `key` is looked up in the table, while `name`
    // is the full path shown in messages, such as "broker.base_url".
    std::optional<std::string> text(const toml::table& table, const char* key, const std::string& name) {
        const toml::node* node = table.get(key);
        if (!node || !ok()) return std::nullopt;
        if (auto value = node->as_string()) return value->get();
        wrong_type(name, *node, "a string");
        return std::nullopt;
    }

    std::optional<bool> boolean(const toml::table& table, const char* key, const std::string& name) {
        const toml::node* node = table.get(key);
        if (!node || !ok()) return std::nullopt;
        if (auto value = node->as_boolean()) return value->get();
        wrong_type(name, *node, "a boolean");
        return std::nullopt;
    }

    template <typename Int>
    std::optional<Int> integer(const toml::table& table, const char* key, const std::string& name,
                               const char* expected) {
        // TOML integers arrive as int64_t and are narrowed only after a range check: 3000000000
        // for an int32_t is a fault, not a wrapped number.
        const toml::node* node = table.get(key);
        if (!node || !ok()) return std::nullopt;
        if (auto value = node->as_integer()) {
            int64_t v = value->get();
            if (v >= 0 || std::numeric_limits<Int>::is_signed) {
                if constexpr (std::numeric_limits<Int>::is_signed) {
                    if (v >= std::numeric_limits<Int>::min() && v <= std::numeric_limits<Int>::max())
                        return static_cast<Int>(v);
                } else {
                    // Only the sign was checked, which is enough for uint64_t because it holds
                    // every non-negative int64_t. A narrower unsigned type would need an upper
                    // limit here.
                    return static_cast<Int>(v);
                }
            }
            if (ok())
                fault = fmt::format("invalid value: integer `{}`, expected {} for key `{}`{}", v, expected, name,
                                    where(*node));
            return std::nullopt;
        }
        wrong_type(name, *node, expected);
        return std::nullopt;
    }

    std::optional<double> number(const toml::table& table, const char* key, const std::string& name) {
        const toml::node* node = table.get(key);
        if (!node || !ok()) return std::nullopt;
        if (auto value = node->as_floating_point()) return value->get();
        // Whole numbers count as well, so `quantity = 2` reads as 2.0 and needs no decimal point.
        if (auto value = node->as_integer()) return static_cast<double>(value->get());
        wrong_type(name, *node, "f64");
        return std::nullopt;
    }

    // A number that must be finite and at least `minimum` (above it when `strict`).
    std::optional<double> bounded(const toml::table& table, const char* key, const std::string& name, double minimum,
                                  bool strict) {
        // TOML allows nan and inf as numbers and number() lets them through; the finite test here
        // refuses them. With a minimum of 0, the value 0 fails when `strict` and passes otherwise,
        // and -1 fails in both cases.
        auto value = number(table, key, name);
        if (!value) return std::nullopt;
        if (std::isfinite(*value) && (strict ? *value > minimum : *value >= minimum)) return value;
        if (ok())
            fault = fmt::format("invalid value: {}, expected a {} number for key `{}`{}", toml_number_text(*value),
                                strict ? "positive" : "non-negative", name, where(*table.get(key)));
        return std::nullopt;
    }

    static std::string toml_number_text(double value) {
        if (std::isnan(value)) return "nan";
        if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
        return debug_number(value);
    }

    // Gives nullptr for a missing table as well as for a key of another type; only the second sets
    // the fault. The pointer refers into `parent` and is valid no longer than the parsed document.
    const toml::table* table(const toml::table& parent, const char* key) {
        const toml::node* node = parent.get(key);
        if (!node || !ok()) return nullptr;
        if (auto t = node->as_table()) return t;
        wrong_type(key, *node, "a table");
        return nullptr;
    }
};

// "`dxtrade` or `ibkr`": the broker names as the file's parse error lists them.
std::string expected_broker_names() {
    const auto rows = connectors();
    std::string names;
    // Two names are joined as "`a` or `b`", three as "`a`, `b` or `c`".
    for (size_t i = 0; i < rows.size(); ++i)
        names += fmt::format("{}`{}`", i == 0 ? "" : i + 1 == rows.size() ? " or " : ", ", rows[i].name);
    return names;
}

Result<Config> read_config(const toml::table& root, const std::string& path) {
    TomlReader r;
    Config config;
    // Captures the reader by reference, so the message holds the fault as it is at the time of the
    // call.
    auto parse_failure = [&] { return fail(Error::config(fmt::format("Failed to parse {}: {}", path, r.fault))); };

    const toml::table* broker = r.table(root, "broker");
    // Must come before the missing test: a "broker" key that is not a table also gives nullptr and
    // already has its own fault.
    if (!r.ok()) return parse_failure();
    if (!broker) {
        r.missing("broker", "");
        return parse_failure();
    }
    // The key may be left out, and the record's initial type then stays. An unknown name is a
    // fault, not a fallback to that type.
    if (auto type = r.text(*broker, "broker_type", "broker.broker_type")) {
        if (auto parsed = parse_broker_type(*type)) config.broker.broker_type = *parsed;
        else if (r.ok())
            r.fault = fmt::format("unknown variant `{}`, expected {} for key `broker.broker_type`{}", *type,
                                  expected_broker_names(), TomlReader::where(*broker->get("broker_type")));
    }
    auto base_url = r.text(*broker, "base_url", "broker.base_url");
    // The ok() test keeps a base_url of the wrong type from being treated as a missing one.
    if (r.ok() && !base_url) r.missing("base_url", "broker");
    if (base_url) config.broker.base_url = *base_url;
    config.broker.gateway_address = r.text(*broker, "gateway_address", "broker.gateway_address");
    config.broker.client_id = r.integer<int32_t>(*broker, "client_id", "broker.client_id", "i32");
    config.broker.username = r.text(*broker, "username", "broker.username");
    config.broker.password = r.text(*broker, "password", "broker.password");

    // Without the table the record keeps its initial values; the value_or defaults apply only when
    // the table is there and the key is not.
    if (const toml::table* account = r.table(root, "account")) {
        config.account.id = r.text(*account, "id", "account.id");
        // Live accounts need an explicit true; a table without the key means false.
        config.account.allow_live = r.boolean(*account, "allow_live", "account.allow_live").value_or(false);
    }
    if (const toml::table* tui = r.table(root, "tui")) {
        config.tui.refresh_ms = r.integer<uint64_t>(*tui, "refresh_ms", "tui.refresh_ms", "u64").value_or(100);
        config.tui.debug_log = r.text(*tui, "debug_log", "tui.debug_log");
    }

    if (const toml::table* risk = r.table(root, "risk")) {
        RiskConfig& limits = config.risk;
        // Set even for an empty [risk] table, so that config_to_toml writes the table again and
        // the difference from no table at all is kept.
        limits.present = true;
        limits.max_order_shares = r.bounded(*risk, "max_order_shares", "risk.max_order_shares", 0.0, true);
        limits.max_order_notional = r.bounded(*risk, "max_order_notional", "risk.max_order_notional", 0.0, true);
        // The two collars accept 0, while the size, notional and loss limits must be above it.
        limits.price_collar_pct = r.bounded(*risk, "price_collar_pct", "risk.price_collar_pct", 0.0, false);
        limits.price_collar_abs = r.bounded(*risk, "price_collar_abs", "risk.price_collar_abs", 0.0, false);
        limits.max_position_shares = r.bounded(*risk, "max_position_shares", "risk.max_position_shares", 0.0, true);
        limits.max_position_notional =
            r.bounded(*risk, "max_position_notional", "risk.max_position_notional", 0.0, true);
        limits.daily_loss_limit = r.bounded(*risk, "daily_loss_limit", "risk.daily_loss_limit", 0.0, true);
        limits.max_orders_per_minute =
            r.integer<int64_t>(*risk, "max_orders_per_minute", "risk.max_orders_per_minute", "a positive integer");
        // The int64_t range admits zero and negative numbers, so the lower limit of 1 is tested
        // separately.
        if (limits.max_orders_per_minute && *limits.max_orders_per_minute < 1 && r.ok())
            r.fault = fmt::format("invalid value: integer `{}`, expected a positive integer for key "
                                  "`risk.max_orders_per_minute`{}",
                                  *limits.max_orders_per_minute, TomlReader::where(*risk->get("max_orders_per_minute")));
        // Stays optional instead of defaulting to false, so a key that was left out can be told
        // from one set to false.
        limits.require_quote = r.boolean(*risk, "require_quote", "risk.require_quote");
    }

    if (const toml::table* session = r.table(root, "session")) {
        config.session.present = true;
        config.session.idle_timeout =
            r.integer<uint64_t>(*session, "idle_timeout", "session.idle_timeout", "u64").value_or(900);
        config.session.auto_start = r.boolean(*session, "auto_start", "session.auto_start").value_or(false);
    }

    // A list that is present replaces the default bindings completely, even when it is empty;
    // nothing is merged. After an earlier fault the other branch runs, but its result is dropped
    // with the rest of the config.
    if (const toml::node* hotkeys = root.get("hotkeys"); hotkeys && r.ok()) {
        const toml::array* list = hotkeys->as_array();
        if (!list) {
            r.wrong_type("hotkeys", *hotkeys, "an array of tables");
        } else {
            // Stops after the entry in which a fault appears. That entry may be pushed half
            // filled, but it never reaches the caller because the function then returns the
            // failure.
            for (size_t i = 0; i < list->size() && r.ok(); ++i) {
                const toml::node& element = *list->get(i);
                const toml::table* entry = element.as_table();
                if (!entry) {
                    r.wrong_type(fmt::format("hotkeys[{}]", i), element, "a table");
                    break;
                }
                // Positions count from 0: the second binding's key is named "hotkeys[1].key".
                const std::string prefix = fmt::format("hotkeys[{}]", i);
                HotkeyBinding binding;
                auto key = r.text(*entry, "key", prefix + ".key");
                auto action = r.text(*entry, "action", prefix + ".action");
                if (r.ok() && !key) r.missing("key", prefix);
                if (r.ok() && !action) r.missing("action", prefix);
                binding.key = key.value_or("");
                binding.action = action.value_or("");
                // The TOML type decides the meaning: a string is a sizing rule, a number a fixed
                // quantity. At most one of quantity_rule and quantity is set.
                if (const toml::node* quantity = entry->get("quantity"); quantity && quantity->as_string()) {
                    const std::string& text = quantity->as_string()->get();
                    if (auto rule = parse_sizing_rule(text); rule) {
                        // The rule is parsed only to check it; the text itself is stored, so it
                        // can be written back unchanged.
                        binding.quantity_rule = text;
                    } else if (r.ok()) {
                        r.fault = fmt::format("invalid value: string \"{}\", {} for key `{}.quantity`{}", text,
                                              rule.error().message(), prefix, TomlReader::where(*quantity));
                    }
                } else {
                    binding.quantity = r.number(*entry, "quantity", prefix + ".quantity");
                    // A quantity that cannot go out in an order is refused here, not clamped at a key
                    // press; zero or less leaves the hotkey unavailable, as the screen shows.
                    if (binding.quantity && !(*binding.quantity <= 0)) {
                        // The negated comparison also brings NaN here, because NaN <= 0 is false;
                        // a plain `> 0` would let it skip the check.
                        if (auto problem = quantity_problem(*binding.quantity); problem && r.ok())
                            r.fault = fmt::format("invalid value: quantity {} for key `{}.quantity`{}: {}",
                                                  shortest_number(*binding.quantity), prefix,
                                                  TomlReader::where(*entry->get("quantity")), *problem);
                    }
                }
                // The price offset may have either sign, unlike the stop offset below, which must
                // be above zero.
                binding.price_offset = r.number(*entry, "price_offset", prefix + ".price_offset");
                binding.stop_offset = r.bounded(*entry, "stop_offset", prefix + ".stop_offset", 0.0, true);
                config.hotkeys.push_back(std::move(binding));
            }
        }
    } else {
        config.hotkeys = default_hotkeys();
    }
    config.theme = r.text(root, "theme", "theme");

    // Covers every lookup since the broker table was found. Until this point the config may hold
    // defaults in place of faulty values, so it must not be handed out earlier.
    if (!r.ok()) return parse_failure();
    return config;
}

// ENOENT, for example, gives "No such file or directory (os error 2)". Pass errno on before
// another call can change it.
std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

}  // namespace

// Works on the text alone; `path` serves only to name the source in messages. The library's syntax
// error is caught here and becomes a Result, in the same "Failed to parse" form as the faults of
// read_config.
Result<Config> Config::parse(const std::string& text, const std::string& path) {
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        return fail(Error::config(fmt::format("Failed to parse {}: {} at line {}, column {}", path, e.description(),
                                              e.source().begin.line, e.source().begin.column)));
    }
    return read_config(root, path);
}

Result<std::filesystem::path> config_path(const std::optional<std::string>& given_path) {
    // A given path is used as it stands, with no expansion and no check that it exists.
    if (given_path) return std::filesystem::path(*given_path);
    return default_config_path();
}

Result<Config> Config::load(const std::optional<std::string>& given_path) {
    auto path = config_path(given_path);
    if (!path) return fail(path.error());
    // Has to succeed before the credentials step, so a file that cannot be read or parsed leads to
    // no migration. Callers that want the contents without that step use read directly.
    auto config = read(*path);
    if (!config) return config;

    std::filesystem::path rewrite_path = *path;
    const std::string shown = path->string();
    if (shown.empty() || !is_valid_utf8(shown)) {
        if (auto default_path = default_config_path()) rewrite_path = *default_path;
    }
    migrate_credentials(*config, rewrite_path);
    return config;
}

Result<Config> Config::read(const std::filesystem::path& path) {
    const std::string shown = path.string();

    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return fail(Error::config(fmt::format("Config file not found: {}. Copy config.example.toml to {}", shown, shown)));
    }

    std::string text;
    // On Linux a directory can be opened for reading and fails only when it is read, so it is
    // turned away here with a clear reason.
    if (S_ISDIR(info.st_mode)) {
        return fail(Error::config(fmt::format("Failed to read {}: {}", shown, os_error_text(EISDIR))));
    }
    {
        // Binary mode hands the bytes on unchanged for the UTF-8 check and the parser.
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            return fail(Error::config(fmt::format("Failed to read {}: {}", shown, os_error_text(errno)))
                            .with_cause(Error::Cause::Io));
        }
        std::ostringstream buffer;
        buffer << file.rdbuf();
        // Tests the file's own state and not the buffer's: copying an empty file sets the fail bit
        // on `buffer`, although nothing went wrong. Such a file goes on as empty text and ends as
        // a missing `broker` field.
        if (file.bad()) {
            return fail(Error::config(fmt::format("Failed to read {}: {}", shown, os_error_text(EIO)))
                            .with_cause(Error::Cause::Io));
        }
        text = buffer.str();
    }
    if (!is_valid_utf8(text)) {
        return fail(Error::config(fmt::format("Failed to read {}: stream did not contain valid UTF-8", shown)));
    }

    return parse(text, shown);
}

namespace {

// Writes a TOML basic string with its quotes, so the result can follow "key = " directly.
std::string toml_string(const std::string& value) {
    std::string out = "\"";
    // As unsigned values the bytes of a UTF-8 sequence are 0x80 or more and are copied as they
    // are; as signed ones they would be negative and fall under the control character test.
    for (unsigned char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string toml_float(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Whole values keep their ".0", so 2 is written as "2.0" and stays a TOML float.
    return debug_number(value);
}

}  // namespace

// Optional values that are unset are left out and so read back as unset. The broker's username and
// password are not written: a config that still carries them loses them in a round trip through
// this text.
std::string config_to_toml(const Config& config) {
    std::string out;
    // Top-level plain keys must precede the tables, or TOML would read them as table members.
    if (config.theme) out += "theme = " + toml_string(*config.theme) + "\n";
    // An empty list must stay empty on the next load, not turn into the default bindings.
    if (config.hotkeys.empty()) out += "hotkeys = []\n";
    // The blank line separates the top-level keys from the first table and is left out when there
    // are none.
    if (!out.empty()) out += "\n";
    out += "[broker]\n";
    out += fmt::format("broker_type = \"{}\"\n", file_text(config.broker.broker_type));
    out += "base_url = " + toml_string(config.broker.base_url) + "\n";
    if (config.broker.gateway_address) out += "gateway_address = " + toml_string(*config.broker.gateway_address) + "\n";
    if (config.broker.client_id) out += fmt::format("client_id = {}\n", *config.broker.client_id);
    out += "\n[account]\n";
    if (config.account.id) out += "id = " + toml_string(*config.account.id) + "\n";
    out += fmt::format("allow_live = {}\n", config.account.allow_live ? "true" : "false");
    out += "\n[tui]\n";
    out += fmt::format("refresh_ms = {}\n", config.tui.refresh_ms);
    if (config.tui.debug_log) out += "debug_log = " + toml_string(*config.tui.debug_log) + "\n";
    // Depends on `present`, not on whether a limit is set: a table without limits still comes out
    // as "[risk]".
    if (const RiskConfig& risk = config.risk; risk.present) {
        out += "\n[risk]\n";
        auto limit = [&out](const char* key, const std::optional<double>& value) {
            if (value) out += fmt::format("{} = {}\n", key, toml_float(*value));
        };
        limit("max_order_shares", risk.max_order_shares);
        limit("max_order_notional", risk.max_order_notional);
        limit("price_collar_pct", risk.price_collar_pct);
        limit("price_collar_abs", risk.price_collar_abs);
        limit("max_position_shares", risk.max_position_shares);
        limit("max_position_notional", risk.max_position_notional);
        limit("daily_loss_limit", risk.daily_loss_limit);
        if (risk.max_orders_per_minute) out += fmt::format("max_orders_per_minute = {}\n", *risk.max_orders_per_minute);
        // The first test asks whether the setting exists, the second reads it, so an explicit
        // false is written too.
        if (risk.require_quote) out += fmt::format("require_quote = {}\n", *risk.require_quote ? "true" : "false");
    }
    if (config.session.present) {
        out += "\n[session]\n";
        out += fmt::format("idle_timeout = {}\n", config.session.idle_timeout);
        out += fmt::format("auto_start = {}\n", config.session.auto_start ? "true" : "false");
    }
    // Each binding becomes one [[hotkeys]] table, and their order in the file is the order of the
    // list. An empty list writes nothing here, which matters because TOML does not allow tables to
    // be appended to the `hotkeys = []` written above.
    for (const auto& hotkey : config.hotkeys) {
        out += "\n[[hotkeys]]\n";
        out += "key = " + toml_string(hotkey.key) + "\n";
        out += "action = " + toml_string(hotkey.action) + "\n";
        // The quotes carry meaning: read_config takes a string as a sizing rule and a bare number
        // as a fixed quantity. Should both be set, the rule is written and the number left out.
        if (hotkey.quantity_rule) out += "quantity = " + toml_string(*hotkey.quantity_rule) + "\n";
        else if (hotkey.quantity) out += "quantity = " + toml_float(*hotkey.quantity) + "\n";
        if (hotkey.price_offset) out += "price_offset = " + toml_float(*hotkey.price_offset) + "\n";
        if (hotkey.stop_offset) out += "stop_offset = " + toml_float(*hotkey.stop_offset) + "\n";
    }
    return out;
}

}  // namespace quorvane::core
