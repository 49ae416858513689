// Runs the simulated DXtrade platform (sim/dxtrade_sim.js) as a child process for a test: starts it
// with a scenario (inline JSON or a file), reads the port it listens on, exposes what it recorded as
// parsed JSON lines, pushes control steps to its open connections, and stops it when the object goes.
//
//   DxTradeSim sim(scenario_json);                         // plain HTTP and ws on 127.0.0.1
//   DxTradeSim sim(fixture_path("dxtrade/x.json"));        // scenario file (bodyFile paths relative to it)
//   DxTradeSim tls(scenario, {.tls_key = k, .tls_cert = c});
//   sim.base_url();  sim.records_of("http");  sim.wait_for("ws-frame", pred);  sim.push(steps);
//
// The simulator runs with --stdin-control, so it also ends when this process dies. Construction
// throws std::runtime_error when node cannot start or the simulator reports no port. Not
// thread-safe; one object per simulator.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

extern char** environ;

namespace quorvane::test {

inline std::string source_path(const std::string& relative) {
    return std::string(QUORVANE_SOURCE_DIR) + "/" + relative;
}
inline std::filesystem::path fixture_path(const std::string& relative) {
    return source_path("tests/fixtures/" + relative);
}

class DxTradeSim {
public:
    struct Options {
        std::optional<std::filesystem::path> tls_key;
        std::optional<std::filesystem::path> tls_cert;
    };
    static constexpr std::chrono::seconds kStartTimeout{20};

    explicit DxTradeSim(const nlohmann::json& scenario, Options options = {})
        : DxTradeSim(std::vector<std::string>{"--scenario-json", scenario.dump()}, options) {}
    explicit DxTradeSim(const std::filesystem::path& scenario_file, Options options = {})
        : DxTradeSim(std::vector<std::string>{"--scenario", scenario_file.string()}, options) {}

    ~DxTradeSim() {
        if (stdin_fd_ >= 0) ::close(stdin_fd_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    DxTradeSim(const DxTradeSim&) = delete;
    DxTradeSim& operator=(const DxTradeSim&) = delete;

    int port() const { return port_; }
    // http://127.0.0.1:PORT (https:// with TLS), without trailing "/".
    std::string base_url() const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    const std::filesystem::path& record_path() const { return record_path_; }

    // Every recorded line so far, in order.
    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(record_path_);
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            auto parsed = nlohmann::json::parse(line, nullptr, false);
            if (!parsed.is_discarded()) out.push_back(std::move(parsed));
        }
        return out;
    }
    std::vector<nlohmann::json> records_of(const std::string& kind) const {
        std::vector<nlohmann::json> out;
        for (auto& record : records())
            if (record.value("kind", "") == kind) out.push_back(record);
        return out;
    }
    // Recorded HTTP requests whose path (with query) starts with `prefix`.
    std::vector<nlohmann::json> requests_to(const std::string& prefix) const {
        std::vector<nlohmann::json> out;
        for (auto& record : records_of("http"))
            if (record.value("path", "").rfind(prefix, 0) == 0) out.push_back(record);
        return out;
    }
    // Client text frames as sent.
    std::vector<std::string> client_texts() const {
        std::vector<std::string> out;
        for (auto& record : records_of("ws-frame"))
            if (record.value("type", "") == "text") out.push_back(record.value("data", ""));
        return out;
    }

    // Waits (at most `timeout`) for a record of the kind that satisfies the predicate.
    std::optional<nlohmann::json> wait_for(
        const std::string& kind,
        const std::function<bool(const nlohmann::json&)>& predicate = [](const nlohmann::json&) { return true; },
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto& record : records_of(kind))
                if (predicate(record)) return record;
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Sends one control line (sim/README.md: fill, rejectNext, metrics, drop, ...).
    void control(const nlohmann::json& command) const {
        std::string line = command.dump() + "\n";
        ssize_t ignored = ::write(stdin_fd_, line.data(), line.size());
        (void)ignored;
    }

    // Runs push steps on open connections ("all", "last" or a connection number).
    void push(const nlohmann::json& steps, const nlohmann::json& to = "all") const {
        std::string line = nlohmann::json{{"push", steps}, {"to", to}}.dump() + "\n";
        ssize_t ignored = ::write(stdin_fd_, line.data(), line.size());
        (void)ignored;
    }

    // The headers of a recorded request as [name, value] pairs, without the ones the transport
    // adds on its own (Host, User-Agent, Content-Length), unless `all` is set.
    static std::vector<std::pair<std::string, std::string>> headers_of(const nlohmann::json& record,
                                                                       bool all = false) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& pair : record.at("headers")) {
            std::string name = pair.at(0).get<std::string>();
            if (!all && (name == "Host" || name == "User-Agent" || name == "Content-Length")) continue;
            out.emplace_back(std::move(name), pair.at(1).get<std::string>());
        }
        return out;
    }
    static std::optional<std::string> header(const nlohmann::json& record, const std::string& name) {
        for (const auto& [n, v] : headers_of(record, true))
            if (n == name) return v;
        return std::nullopt;
    }

private:
    DxTradeSim(std::vector<std::string> scenario_args, const Options& options) : tls_(options.tls_key.has_value()) {
        record_path_ = dir_.path() / "record.jsonl";
        std::vector<std::string> args = {"node", source_path("sim/dxtrade_sim.js")};
        args.insert(args.end(), scenario_args.begin(), scenario_args.end());
        args.insert(args.end(), {"--record", record_path_.string(), "--stdin-control"});
        if (options.tls_key && options.tls_cert)
            args.insert(args.end(), {"--tls-key", options.tls_key->string(), "--tls-cert", options.tls_cert->string()});
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);

        int out_pipe[2];
        int in_pipe[2];
        // Close-on-exec, so that programs started later by the test do not hold these pipes open.
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
            ::close(out_pipe[0]);
            ::close(out_pipe[1]);
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) posix_spawn_file_actions_addclose(&actions, fd);
        const int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        stdin_fd_ = in_pipe[1];
        if (rc != 0) {
            ::close(out_pipe[0]);
            pid_ = 0;
            throw std::runtime_error("cannot start node for the DXtrade simulator");
        }
        // The first line is "LISTENING <port>"; a simulator that fails writes nothing and exits,
        // which ends the read with end of file.
        FILE* out = ::fdopen(out_pipe[0], "r");
        char line[256];
        while (out && std::fgets(line, sizeof line, out) != nullptr) {
            if (std::sscanf(line, "LISTENING %d", &port_) == 1) break;
        }
        if (out) std::fclose(out);
        if (port_ == 0) {
            ::close(stdin_fd_);
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            throw std::runtime_error("the DXtrade simulator did not report its port");
        }
    }

    TempDir dir_;
    std::filesystem::path record_path_;
    bool tls_ = false;
    pid_t pid_ = 0;
    int stdin_fd_ = -1;
    int port_ = 0;
};

}  // namespace quorvane::test
