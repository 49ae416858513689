/*
 * Checks how configuration text becomes a Config value, which defaults fill its gaps, what the
 * refusals say, and how config_to_toml writes a Config back. Tests of the file path write TOML
 * into a temporary directory and call Config::load; the round trips and the position checks hand
 * text straight to Config::parse, whose second argument is the name that error messages show.
 * Results are tested for success before their values are read. The environment matters only to the
 * default path test, which changes HOME and puts it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quorvane/core/config.hpp"
#include "support/temp_dir.hpp"

using namespace quorvane::core;
using quorvane::test::TempDir;

TEST(Config, MinimalFileGetsEveryDefault) {
    TempDir dir;
    // The file gives only base_url of the known keys. The key colour and the table [extra] are
    // unknown to the configuration, and the load must pass over them rather than fail.
    auto path = dir.write("c.toml", "[broker]\nbase_url = \"https://x\"\ncolour = \"red\"\n[extra]\nq = 1\n");
    auto config = Config::load(path.string());
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_EQ(config->broker.broker_type, BrokerType::Dxtrade);
    EXPECT_EQ(config->broker.base_url, "https://x");
    EXPECT_FALSE(config->broker.gateway_address);
    EXPECT_FALSE(config->broker.client_id);
    EXPECT_FALSE(config->account.id);
    EXPECT_FALSE(config->account.allow_live);
    EXPECT_EQ(config->tui.refresh_ms, 100u);
    EXPECT_FALSE(config->tui.debug_log);
    // With no hotkeys key in the file the six default bindings are filled in. An explicit empty
    // array means something else, as the next test shows.
    EXPECT_EQ(config->hotkeys, default_hotkeys());
    EXPECT_EQ(config->hotkeys.size(), 6u);
    EXPECT_FALSE(config->theme);
}

TEST(Config, EveryKeyIsRead) {
    TempDir dir;
    // theme stands before the first table header because TOML would otherwise count it as a key of
    // the table above it. The keys allow_live and refresh_ms are left out on purpose: their tables
    // are present, so the checks below show that defaults are filled in key by key and not only
    // for a whole missing table.
    auto path = dir.write("c.toml", R"(theme = "dark"
[broker]
broker_type = "ibkr"
base_url = "u"
gateway_address = "h:1"
client_id = -5
[account]
id = "A1"
[tui]
debug_log = "x.log"
[[hotkeys]]
key = "k"
action = "a"
quantity = 3
price_offset = 0.5
)");
    auto config = Config::load(path.string());
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_EQ(config->broker.broker_type, BrokerType::Ibkr);
    EXPECT_EQ(config->broker.gateway_address, "h:1");
    EXPECT_EQ(config->broker.client_id, -5);
    EXPECT_EQ(config->account.id, "A1");
    EXPECT_FALSE(config->account.allow_live);
    EXPECT_EQ(config->tui.refresh_ms, 100u);
    EXPECT_EQ(config->tui.debug_log, "x.log");
    ASSERT_EQ(config->hotkeys.size(), 1u);
    // The file writes the quantity as the integer 3, and it is read as the floating-point 3.0. The
    // whole binding is compared, so a value that lands in the wrong field fails here too.
    EXPECT_EQ(config->hotkeys[0], (HotkeyBinding{"k", "a", 3.0, 0.5}));
    EXPECT_EQ(config->theme, "dark");

    // An empty array is a choice of having no hotkeys, so the six defaults must not come back. The
    // key again has to precede [broker] to stay at the top level.
    auto empty = Config::load(dir.write("e.toml", "hotkeys = []\n[broker]\nbase_url = \"u\"\n").string());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->hotkeys.empty());
}

// Each row is written to a file of its own and must be refused as a ConfigError. A text that
// cannot be decoded as UTF-8 counts as a failure to read, while a syntax error, a missing or
// duplicate key, a wrong type and a value out of range count as failures to parse. The client id
// 3000000000, for example, lies above 2147483647, the largest signed 32-bit number.
TEST(Config, ErrorTexts) {
    TempDir dir;
    const std::string missing = (dir.path() / "nope" / "c.toml").string();
    struct Case {
        // Serves twice: as the stem of the file written for the case, so names must differ, and as
        // the label in failure messages.
        std::string name;
        std::string content;  // empty: the path is used as it is
        std::string expected_prefix;
        std::string expected_part;
    } cases[] = {
        {"missing_base", "[broker]\nbroker_type = \"dxtrade\"\n", "Failed to parse ", "base_url"},
        {"no_broker", "[account]\nid = \"x\"\n", "Failed to parse ", "broker"},
        {"upper_type", "[broker]\nbase_url = \"u\"\nbroker_type = \"IBKR\"\n", "Failed to parse ", "IBKR"},
        {"hotkey_no_action", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"k\"\n", "Failed to parse ", "action"},
        {"duplicate", "[broker]\nbase_url = \"u\"\nbase_url = \"v\"\n", "Failed to parse ", "base_url"},
        {"syntax", "[broker\nbase_url = \"u\"\n", "Failed to parse ", "line 1"},
        {"wrong_type", "[broker]\nbase_url = 5\n", "Failed to parse ", "base_url"},
        {"client_id_range", "[broker]\nbase_url = \"u\"\nclient_id = 3000000000\n", "Failed to parse ", "client_id"},
        {"negative_refresh", "[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = -1\n", "Failed to parse ", "refresh_ms"},
        {"bad_utf8", "[broker]\nbase_url = \"\xff\"\n", "Failed to read ", "UTF-8"},
        // A hotkey quantity that no order can carry is refused at load, not clamped at a key press.
        {"hotkey_huge_quantity", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"k\"\naction = \"limit_buy\"\nquantity = 1e300\n",
         "Failed to parse ",
         "invalid value: quantity 1e+300 for key `hotkeys[0].quantity` at line 6, column 12: more than the maximum of "
         "1000000000 shares in one order"},
        {"hotkey_above_maximum", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"k\"\naction = \"limit_buy\"\nquantity = 1000000001\n",
         "Failed to parse ", "more than the maximum of 1000000000 shares"},
        {"hotkey_fraction", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"k\"\naction = \"limit_buy\"\nquantity = 2.5\n",
         "Failed to parse ", "quantity 2.5 for key `hotkeys[0].quantity`"},
        {"hotkey_nan", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"k\"\naction = \"limit_buy\"\nquantity = nan\n",
         "Failed to parse ", "a quantity must be a positive whole number"},
    };
    for (const auto& c : cases) {
        auto path = dir.write(c.name + ".toml", c.content);
        auto config = Config::load(path.string());
        ASSERT_FALSE(config) << c.name;
        EXPECT_EQ(config.error().kind(), Error::Kind::ConfigError);
        // rfind with position 0 can match only at the start, so this tests for a prefix: the kind
        // of failure, then the full path, then a colon.
        EXPECT_EQ(config.error().message().rfind(c.expected_prefix + path.string() + ": ", 0), 0u)
            << c.name << ": " << config.error().message();
        EXPECT_NE(config.error().message().find(c.expected_part), std::string::npos)
            << c.name << ": " << config.error().message();
    }

    auto not_found = Config::load(missing);
    ASSERT_FALSE(not_found);
    EXPECT_EQ(not_found.error().display(),
              "config error: Config file not found: " + missing + ". Copy config.example.toml to " + missing);
    // Looking for a file in a directory that does not exist must not create that directory.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nope"));

    // A directory exists, so it must not be reported as a missing file; the error of the system is
    // passed on with its number, 21 being EISDIR on Linux.
    auto directory = Config::load(dir.path().string());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(),
              "Failed to read " + dir.path().string() + ": Is a directory (os error 21)");
}

TEST(Config, DefaultPathFromHome) {
    const char* saved = std::getenv("HOME");
    // The value is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable. If HOME was not set at the start, the unsetenv below already leaves it
    // as it was.
    std::string keep = saved ? saved : "";
    ::setenv("HOME", "/home/ann", 1);
    EXPECT_EQ(default_config_path().value(), std::filesystem::path("/home/ann/.config/quorvane/config.toml"));
    ::unsetenv("HOME");
    EXPECT_EQ(default_config_path().error().display(), "config error: Cannot determine home directory");
    // Without a path, load falls back to the default path and hands on its error. message() gives
    // the bare text, while display() above puts "config error: " in front.
    EXPECT_EQ(Config::load(std::nullopt).error().message(), "Cannot determine home directory");
    if (saved) ::setenv("HOME", keep.c_str(), 1);
}

TEST(Config, TomlTextReadsBackTheSameConfiguration) {
    Config config;
    // A quote and a backslash must be escaped in a TOML basic string; unescaped, the quote would
    // end the value early and the parse below would fail.
    config.broker.base_url = "https://a \"quoted\" \\ url";
    config.broker.broker_type = BrokerType::Ibkr;
    config.broker.client_id = 7;
    config.broker.username = "secret-user";
    config.broker.password = "secret-pass";
    config.account.id = "ACC";
    config.account.allow_live = true;
    config.tui.refresh_ms = 250;
    config.hotkeys = default_hotkeys();
    config.theme = "dark";
    std::string text = config_to_toml(config);
    // Username and password both contain "secret", so one search proves that neither reaches the
    // written text.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_NE(text.find("quantity = 1.0"), std::string::npos);
    auto back = Config::parse(text, "t");
    ASSERT_TRUE(back) << back.error().display() << "\n" << text;
    // The credentials were never written, so the parsed copy cannot hold them. They are cleared
    // here to let the comparison cover all the remaining fields.
    config.broker.username.reset();
    config.broker.password.reset();
    EXPECT_EQ(*back, config);

    // An empty list has to be written out explicitly. If the key were simply dropped, parsing
    // would fill in the six default hotkeys.
    config.hotkeys.clear();
    config.theme.reset();
    auto none = Config::parse(config_to_toml(config), "t");
    ASSERT_TRUE(none) << config_to_toml(config);
    EXPECT_TRUE(none->hotkeys.empty());
}// [risk] and the hotkeys' sizing quantities: read, checked, and written back as the file gave them
// (a rewrite, such as the credentials' migration, must not drop or change a limit).
TEST(Config, RiskLimitsAndSizedHotkeysRoundTrip) {
    const std::string text =
        "[broker]\nbase_url = \"u\"\n"
        "[risk]\nmax_order_shares = 500\nmax_order_notional = 120000.5\nprice_collar_pct = 5\n"
        "daily_loss_limit = 750\nmax_orders_per_minute = 12\nrequire_quote = true\n"
        "[[hotkeys]]\nkey = \"Shift+!\"\naction = \"limit_buy\"\nquantity = \"risk:50\"\nstop_offset = 0.25\n"
        "[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_sell\"\nquantity = \"position:0.5\"\n"
        "[[hotkeys]]\nkey = \"Alt+2\"\naction = \"limit_sell\"\nquantity = 3\n";
    auto config = Config::parse(text, "t");
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_TRUE(config->risk.present);
    EXPECT_EQ(config->risk.max_order_shares, 500.0);
    EXPECT_EQ(config->risk.max_order_notional, 120000.5);
    EXPECT_EQ(config->risk.price_collar_pct, 5.0);
    EXPECT_EQ(config->risk.price_collar_abs, std::nullopt);
    EXPECT_EQ(config->risk.daily_loss_limit, 750.0);
    EXPECT_EQ(config->risk.max_orders_per_minute, 12);
    EXPECT_EQ(config->risk.require_quote, true);
    ASSERT_EQ(config->hotkeys.size(), 3u);
    // A quantity given as text goes to quantity_rule and leaves quantity empty; a plain number, as
    // in the third binding, goes to quantity.
    EXPECT_EQ(config->hotkeys[0].quantity_rule, "risk:50");
    EXPECT_EQ(config->hotkeys[0].quantity, std::nullopt);
    EXPECT_EQ(config->hotkeys[0].stop_offset, 0.25);
    EXPECT_EQ(config->hotkeys[1].quantity_rule, "position:0.5");
    EXPECT_EQ(config->hotkeys[2].quantity, 3.0);

    const std::string written = config_to_toml(*config);
    // One search covers the order of the keys and their number format: 500 comes back as 500.0
    // because the limit is a floating-point value, while the orders per minute stay the integer
    // 12. The limit that was not set, price_collar_abs, must not appear at all.
    EXPECT_NE(written.find("\n[risk]\nmax_order_shares = 500.0\nmax_order_notional = 120000.5\n"
                           "price_collar_pct = 5.0\ndaily_loss_limit = 750.0\nmax_orders_per_minute = 12\n"
                           "require_quote = true\n"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("quantity = \"risk:50\"\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("price_collar_abs"), std::string::npos) << written;
    auto back = Config::parse(written, "t");
    ASSERT_TRUE(back) << back.error().display() << "\n" << written;
    EXPECT_EQ(*back, *config);

    // No [risk] in the file: none written, the defaults stay defaults; an empty one stays.
    auto plain = Config::parse("[broker]\nbase_url = \"u\"\n", "t");
    ASSERT_TRUE(plain);
    EXPECT_EQ(config_to_toml(*plain).find("[risk]"), std::string::npos);
    auto empty = Config::parse("[broker]\nbase_url = \"u\"\n[risk]\n", "t");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*Config::parse(config_to_toml(*empty), "t"), *empty);

    const struct {
        const char* body;
        const char* message;
    } faults[] = {
        {"[risk]\nmax_order_shares = 0\n",
         "invalid value: 0.0, expected a positive number for key `risk.max_order_shares` at line 4, column 20"},
        {"[risk]\ndaily_loss_limit = -5\n",
         "invalid value: -5.0, expected a positive number for key `risk.daily_loss_limit` at line 4, column 20"},
        {"[risk]\nprice_collar_pct = nan\n",
         "invalid value: nan, expected a non-negative number for key `risk.price_collar_pct` at line 4, column 20"},
        {"[risk]\nmax_orders_per_minute = 0\n",
         "invalid value: integer `0`, expected a positive integer for key `risk.max_orders_per_minute` at line 4, "
         "column 25"},
        {"[risk]\nmax_orders_per_minute = 1.5\n",
         "invalid type: float, expected a positive integer for key `risk.max_orders_per_minute` at line 4, column 25"},
        {"[risk]\nrequire_quote = \"yes\"\n",
         "invalid type: string, expected a boolean for key `risk.require_quote` at line 4, column 17"},
        {"[[hotkeys]]\nkey = \"k\"\naction = \"limit_buy\"\nquantity = \"risk:\"\n",
         "invalid value: string \"risk:\", expected a number, \"risk:AMOUNT\", \"notional:AMOUNT\" or "
         "\"position:FRACTION\" for key `hotkeys[0].quantity` at line 6, column 12"},
        {"[[hotkeys]]\nkey = \"k\"\naction = \"limit_buy\"\nstop_offset = 0\n",
         "invalid value: 0.0, expected a positive number for key `hotkeys[0].stop_offset` at line 6, column 15"},
    };
    for (const auto& fault : faults) {
        auto bad = Config::parse(std::string("[broker]\nbase_url = \"u\"\n") + fault.body, "t");
        ASSERT_FALSE(bad) << fault.body;
        EXPECT_EQ(bad.error().message(), std::string("Failed to parse t: ") + fault.message) << fault.body;
    }
}


