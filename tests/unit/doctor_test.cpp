/*
 * Runs the doctor's checks on small configuration files and compares the rendered lines and the
 * overall verdict. The helper collects results through the callback of run_doctor, in the order
 * they are reported, and replaces the time-zone lookup with a stub so the host's database plays no
 * part. Each scenario stops at a configuration failure, so neither the store nor the network is
 * reached, yet the time-zone step still runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "local_commands.hpp"
#include "quorvane/core/config.hpp"
#include "quorvane/core/doctor.hpp"
#include "support/temp_dir.hpp"

using namespace quorvane::core;
using quorvane::test::TempDir;

namespace {

struct Run {
    bool passed = false;
    std::vector<std::string> lines;
};

Run doctor(const std::optional<std::string>& path, const std::optional<std::string>& broker, bool has_zone = true) {
    DoctorOptions options;
    options.config_path = path;
    options.broker = broker;
    // The stub knows one zone, and has_zone = false hides that one too. It captures by value, so
    // it doesn't depend on the helper's parameters.
    options.has_time_zone = [has_zone](const std::string& zone) { return has_zone && zone == "America/New_York"; };
    Run run;
    run.passed = run_doctor(options, [&](const CheckResult& result) {
        run.lines.push_back(quorvane::cli::render_check(result));
    });
    return run;
}

}  // namespace

// The configuration steps that stop before the store or the network, and the time-zone step;
// the file is only read, never rewritten.
TEST(Doctor, ConfigurationStepsAndTheTimeZone) {
    TempDir dir;
    const std::string zone_ok = "ok   time zone America/New_York: found\n";

    // This file fails to parse, so the mode and broker steps are skipped. The expected text is
    // taken from Config::read itself and follows any rewording there.
    const auto broken = dir.write("broken.toml", "[broker]\nbroker_type = \"dxtrade\"\n").string();
    auto broken_run = doctor(broken, std::nullopt);
    EXPECT_FALSE(broken_run.passed);
    EXPECT_EQ(broken_run.lines,
              (std::vector<std::string>{"ok   config file " + broken + ": found\n",
                                        "FAIL config file: " + Config::read(broken).error().message() +
                                            " \u2014 fix the file; config.example.toml shows every setting\n",
                                        zone_ok}));

    const std::string text = "[broker]\nbase_url = \"https://x.example\"\npassword = \"lone-Pw\"\n";
    const auto lone = dir.write("lone.toml", text).string();
    ::chmod(lone.c_str(), 0600);
    // The upper-case name is refused, so broker names are matched by case. The lone password is a
    // warning and doesn't fail the run; the broker does.
    auto lone_run = doctor(lone, "IBKR");
    EXPECT_FALSE(lone_run.passed);
    EXPECT_EQ(lone_run.lines,
              (std::vector<std::string>{
                  "ok   config file " + lone + ": found\n", "ok   config file parses\n",
                  "warn config file holds broker.password \u2014 delete it from the file (a lone value is never moved) "
                  "and store the login with quorvane-cli credentials set\n",
                  "ok   config file mode 0600\n",
                  "FAIL broker: Unknown broker type 'IBKR' (expected: dxtrade, ibkr) \u2014 use --broker dxtrade or "
                  "--broker ibkr\n",
                  zone_ok}));
    // A full load would handle credentials in the file, so the unchanged text shows that the
    // doctor just reads.
    EXPECT_EQ(TempDir::read(lone), text);

    const std::string missing = (dir.path() / "none.toml").string();
    auto no_zone = doctor(missing, std::nullopt, false);
    EXPECT_FALSE(no_zone.passed);
    EXPECT_EQ(no_zone.lines,
              (std::vector<std::string>{
                  "FAIL config file " + missing + ": not found \u2014 copy config.example.toml to " + missing +
                      ", or name another file with -c\n",
                  "FAIL time zone America/New_York: not in the time-zone database \u2014 install the time-zone "
                  "database (Debian: apt-get install tzdata); order-history needs it\n"}));
}

TEST(Doctor, RenderedLines) {
    using quorvane::cli::render_check;
    // The status is padded to four characters so that the texts line up, and the dash appears only
    // with a hint.
    EXPECT_EQ(render_check({CheckStatus::Ok, "session bus: x", ""}), "ok   session bus: x\n");
    EXPECT_EQ(render_check({CheckStatus::Warn, "TLS: not used", "use https"}), "warn TLS: not used \u2014 use https\n");
    EXPECT_EQ(render_check({CheckStatus::Fail, "resolve h: no", "check h"}), "FAIL resolve h: no \u2014 check h\n");
}
