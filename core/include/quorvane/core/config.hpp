// The configuration file: records, defaults, loading and the TOML text of a rewrite.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/core/error.hpp"

namespace quorvane::core {

enum class BrokerType { Dxtrade, Ibkr };

// "Dxtrade" / "Ibkr", as the connecting line shows them.
const char* display_name(BrokerType type);
// "dxtrade" / "ibkr", as the file spells them.
const char* file_text(BrokerType type);

struct BrokerConfig {
    BrokerType broker_type = BrokerType::Dxtrade;
    std::string base_url;
    std::optional<std::string> gateway_address;
    std::optional<int32_t> client_id;
    std::optional<std::string> username;  // always absent after Config::load returns
    std::optional<std::string> password;  // always absent after Config::load returns
    // Runtime-only credentials; never read from or written to the file.
    std::optional<std::string> session_username;
    std::optional<std::string> session_password;
    friend bool operator==(const BrokerConfig&, const BrokerConfig&) = default;
};

struct AccountConfig {
    std::optional<std::string> id;
    bool allow_live = false;
    friend bool operator==(const AccountConfig&, const AccountConfig&) = default;
};

struct TuiConfig {
    uint64_t refresh_ms = 100;
    std::optional<std::string> debug_log;
    friend bool operator==(const TuiConfig&, const TuiConfig&) = default;
};

struct HotkeyBinding {
    std::string key;
    std::string action;
    std::optional<double> quantity;
    std::optional<double> price_offset;
    // `quantity` given as text instead of a number ("risk:50", "notional:5000", "position:0.5"),
    // kept as written so that the file is written back the same.
    std::optional<std::string> quantity_rule = std::nullopt;
    // With "risk:": the stop's distance below the entry (a buy) or above it (a sell).
    std::optional<double> stop_offset = std::nullopt;
    friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

std::vector<HotkeyBinding> default_hotkeys();

// [risk]: the pre-trade limits as the file gives them; an absent key takes its default
// (core/include/quorvane/core/risk.hpp lists them). Written back only as given.
struct RiskConfig {
    std::optional<double> max_order_shares;
    std::optional<double> max_order_notional;
    std::optional<double> price_collar_pct;
    std::optional<double> price_collar_abs;
    std::optional<double> max_position_shares;
    std::optional<double> max_position_notional;
    std::optional<double> daily_loss_limit;
    std::optional<int64_t> max_orders_per_minute;
    std::optional<bool> require_quote;
    bool present = false;  // the file has a [risk] table (written back even when empty)
    friend bool operator==(const RiskConfig&, const RiskConfig&) = default;
};

// [session]: the local session process (`session start`). Written back only when the file has it.
struct SessionConfig {
    // Seconds the session waits after its last client left (and no order is in flight) before it
    // ends; 0: it never ends on its own.
    uint64_t idle_timeout = 900;
    // `order`, `watch` and `tui` start a session when none runs for their profile.
    bool auto_start = false;
    bool present = false;  // the file has a [session] table
    friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

struct Config {
    BrokerConfig broker;
    AccountConfig account;
    TuiConfig tui;
    std::vector<HotkeyBinding> hotkeys;
    std::optional<std::string> theme;
    RiskConfig risk;
    SessionConfig session;

    // Reads the file at `path` (or the default path), fills every default and finally moves any
    // credentials found in the file into the credential store (silently; never fails the load).
    // Every failure is a ConfigError with the text the user sees.
    static Result<Config> load(const std::optional<std::string>& path);

    // The steps of load before the migration: reads the file at `path` and fills every default,
    // with the same errors; never writes the file or touches the credential store, and keeps the
    // username/password keys as the file has them. For commands that only look at the file.
    static Result<Config> read(const std::filesystem::path& path);

    // Reads TOML text into a configuration without touching the file system or the store;
    // `path` only names the file in error texts. The username/password keys are kept.
    static Result<Config> parse(const std::string& text, const std::string& path);

    friend bool operator==(const Config&, const Config&) = default;
};

// HOME/.config/quorvane/config.toml, or ConfigError "Cannot determine home directory".
Result<std::filesystem::path> default_config_path();

// The file a load reads: the given path used literally, else default_config_path().
Result<std::filesystem::path> config_path(const std::optional<std::string>& given_path);

// The TOML text of a configuration: [broker], [account], [tui], [risk] (when given), [[hotkeys]] with their keys in
// that order, every default spelled out, absent optionals left out; username/password never written.
std::string config_to_toml(const Config& config);

}  // namespace quorvane::core
