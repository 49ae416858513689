// Shared pieces of the DXtrade end-to-end tests: a trader with credentials in a private keyring who
// runs the built quorvane-cli against a simulated platform.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/dxtrade_sim.hpp"
#include "support/keyring_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::test {

inline constexpr const char* kTraderName = "trader-ann";
// A quote inside, so the login body shows JSON escaping; distinctive enough to search for.
inline constexpr const char* kTraderPassword = "s3cr\"et-Pw9";

// A private keyring holding the trader's login, and runs of quorvane-cli with configurations in a
// temporary folder.
class Trader {
public:
    explicit Trader(bool store_credentials = true) {
        if (store_credentials) {
            store("username", kTraderName);
            store("password", kTraderPassword);
        }
    }

    void store(const std::string& entry, const std::string& value) const {
        auto stored = keyring_.secret_tool(
            {"store", "--label=" + entry, "service", "quorvane", "username", entry, "target", "default"}, value);
        if (stored.status != 0) throw std::runtime_error("secret-tool store failed: " + stored.err);
    }

    // A configuration file for the base URL and account; returns its path.
    std::string config(const std::string& base_url, const std::optional<std::string>& account,
                       bool allow_live = false) {
        std::string text = "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + base_url + "\"\n[account]\n";
        if (account) text += "id = \"" + *account + "\"\n";
        text += std::string("allow_live = ") + (allow_live ? "true" : "false") + "\n";
        return dir_.write("config-" + std::to_string(++configs_) + ".toml", text).string();
    }

    ProcessResult run(const std::string& config_path, const std::vector<std::string>& command,
                      const std::map<std::string, std::string>& env = {}) const {
        std::vector<std::string> argv{QUORVANE_CLI_PATH, "-c", config_path};
        argv.insert(argv.end(), command.begin(), command.end());
        auto merged = keyring_.environment();
        merged["QUORVANE_DEBUG"] = "\x01unset";
        for (const auto& [k, v] : env) merged[k] = v;
        return run_process(argv, merged);
    }

    // Several runs at once (each connect waits for seconds); results in the order given.
    struct Run {
        std::string config;
        std::vector<std::string> command;
        std::map<std::string, std::string> env = {};
    };
    std::vector<ProcessResult> run_all(const std::vector<Run>& runs) const {
        std::vector<std::future<ProcessResult>> pending;
        for (const auto& r : runs)
            pending.push_back(std::async(std::launch::async, [this, r] { return run(r.config, r.command, r.env); }));
        std::vector<ProcessResult> results;
        for (auto& p : pending) results.push_back(p.get());
        return results;
    }

    const KeyringFixture& keyring() const { return keyring_; }
    const TempDir& dir() const { return dir_; }

private:
    KeyringFixture keyring_;
    TempDir dir_;
    int configs_ = 0;
};

// The lines of a text that begin with `prefix` (after an optional "[time] " stamp when `stamped`).
inline std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

// The message of a time-stamped line "[YYYY-MM-DD HH:MM:SS.mmm] message", or "" when the line has
// no such stamp.
inline std::string unstamped(const std::string& line) {
    if (line.size() < 26 || line[0] != '[' || line[24] != ']' || line[25] != ' ') return "";
    return line.substr(26);
}

// Checks that the password shows up nowhere but in the body of the login request.
inline void expect_password_only_in_login(const ProcessResult& run, const DxTradeSim& sim) {
    const std::vector<std::string> needles = {kTraderPassword, "s3cr\\\"et-Pw9", "et-Pw9"};
    for (const auto& needle : needles) {
        EXPECT_EQ(run.out.find(needle), std::string::npos) << "password on standard output";
        EXPECT_EQ(run.err.find(needle), std::string::npos) << "password on standard error";
    }
    for (const auto& record : sim.records()) {
        std::string text = record.dump();
        if (record.value("kind", "") == "http" && record.value("path", "") == "/api/auth/login") {
            nlohmann::json without_body = record;
            without_body.erase("body");
            text = without_body.dump();
        }
        EXPECT_EQ(text.find("et-Pw9"), std::string::npos) << "password in a recorded request: " << text;
    }
}

}  // namespace quorvane::test
