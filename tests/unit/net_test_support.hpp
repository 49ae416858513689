/*
 * Builds the surroundings of a network test and takes them down again through destructors. A
 * Simulator writes its scenario into a folder of its own, starts node with pipes on standard input
 * and output, and learns the port from the child's first output line. From then on a test steers
 * the child through the input pipe and reads what happened from the record file. The certificate
 * paths made here can be passed in through SimOptions to start the simulator with TLS.
 */
#pragma once
// Helpers of the net_tests: a temporary folder, the simulated DXtrade platform as a child
// process, its record file, and a throwaway certificate authority made with the openssl CLI.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Passed on when node is spawned, so the child also sees variables that a ScopedEnv set before the
// start.
extern char** environ;

namespace quorvane::test {

namespace fs = std::filesystem;

// Sole owner of its folder: a copy would delete the folder while the other object still used it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quorvane-net-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
        // path can be taken only afterwards.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // With an error code remove_all reports a failure instead of throwing out of the
        // destructor; a folder that cannot be removed is left behind.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void run_or_throw(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// A CA and a server certificate for 127.0.0.1 and localhost signed by it, plus a self-signed
// certificate for the same names that nobody trusts.
struct TestCertificates {
    // Only paths are kept here, so the folder given to the constructor must outlast every use of
    // them.
    fs::path ca_cert, server_key, server_cert, untrusted_key, untrusted_cert;

    explicit TestCertificates(const fs::path& dir) {
        ca_cert = dir / "ca.pem";
        server_key = dir / "server.key";
        server_cert = dir / "server.pem";
        untrusted_key = dir / "untrusted.key";
        untrusted_cert = dir / "untrusted.pem";
        auto ext = dir / "server.ext";
        write_file(ext,
                   "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
        std::string d = dir.string();
        // The -nodes option leaves the keys unencrypted, so no command stops to ask for a
        // passphrase.
        std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // The order of the commands matters: the CA key and certificate must exist before the
        // server's request can be signed with them.
        run_or_throw("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + ca_cert.string() +
                     " -days 2 -subj '/CN=Quorvane Test CA' -addext basicConstraints=critical,CA:TRUE"
                     " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
        run_or_throw("openssl req " + ec + " -keyout " + server_key.string() + " -out " + d +
                     "/server.csr -subj '/CN=localhost' 2>/dev/null");
        run_or_throw("openssl x509 -req -in " + d + "/server.csr -CA " + ca_cert.string() + " -CAkey " + d +
                     "/ca.key -CAcreateserial -out " + server_cert.string() + " -days 2 -extfile " +
                     ext.string() + " 2>/dev/null");
        // It carries the same names as the good certificate, so a client that refuses it does so
        // over trust and not over a host mismatch.
        run_or_throw("openssl req -x509 " + ec + " -keyout " + untrusted_key.string() + " -out " +
                     untrusted_cert.string() + " -days 2 -subj '/CN=localhost'"
                     " -addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null");
    }
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied because setenv may invalidate the pointer from getenv. An empty
        // optional means the variable was not set, which the destructor restores by unsetting it;
        // a variable set to an empty string stays distinct.
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Only the pointer is stored, so the name must outlive the object, as a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

// The key alone decides whether TLS is on, and the certificate is then read without a check, so
// set both or neither.
struct SimOptions {
    std::optional<fs::path> tls_key;
    std::optional<fs::path> tls_cert;
};

// The simulator (sim/dxtrade_sim.js) started with a scenario; stopped by the destructor.
// Its standard input is a pipe (control lines with push()); it exits when the pipe closes,
// so it does not outlive a crashed test.
class Simulator {
public:
    explicit Simulator(const std::string& scenario_json, SimOptions options = {}) {
        auto scenario = dir_.path() / "scenario.json";
        write_file(scenario, scenario_json);
        record_ = dir_.path() / "record.jsonl";
        tls_ = options.tls_key.has_value();
        std::vector<std::string> args = {"node",
                                         std::string(QUORVANE_SOURCE_DIR) + "/sim/dxtrade_sim.js",
                                         "--scenario",
                                         scenario.string(),
                                         "--record",
                                         record_.string(),
                                         "--stdin-control"};
        // All arguments must be in place before argv is built below, since argv points into these
        // strings.
        if (options.tls_key) {
            args.insert(args.end(), {"--tls-key", options.tls_key->string(), "--tls-cert",
                                     options.tls_cert->string()});
        }
        int out[2], in[2];
        // Close-on-exec keeps the original pipe ends out of the child; dup2 clears the flag on its
        // copies at 0 and 1. Otherwise the child would hold a write end of its own input and never
        // see it close.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends. If it kept the write end of the output pipe, a child
        // that died early would not show up as end of output, and the loop below would wait for
        // its full time.
        close(out[1]);
        close(in[0]);
        stdin_ = in[1];
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start node");
        }
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos) {
            // The remaining time is worked out anew on each pass, so the 20 seconds cover the
            // whole start and not each piece of output.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[256];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        close(out[0]);
        // A timeout, an early exit and an unexpected first line all end up here. The destructor
        // does not run when a constructor throws, so the child has to be stopped by hand.
        if (line.rfind("LISTENING ", 0) != 0) {
            stop();
            throw std::runtime_error("simulator did not start: " + line);
        }
        // The prefix with its space is 10 characters long: "LISTENING 40123" gives 40123, and stoi
        // stops at the newline.
        port_ = std::stoi(line.substr(10));
    }

    ~Simulator() { stop(); }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    int port() const { return port_; }
    std::string origin() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
    std::string ws_origin() const { return (tls_ ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port_); }

    // Runs push steps on the open push connections.
    void push(const nlohmann::json& steps) {
        // dump() without an indent escapes newlines inside strings, so the one added here is the
        // only one and ends the control line.
        std::string line = nlohmann::json{{"push", steps}}.dump() + "\n";
        if (write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("cannot write to the simulator");
    }

    // Reads the whole file afresh on each call, so later calls also see entries added since. It
    // still works after stop(), because the folder lives as long as the object.
    std::vector<nlohmann::json> record() const {
        std::vector<nlohmann::json> entries;
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
        return entries;
    }

    std::vector<nlohmann::json> record_of(const std::string& kind) const {
        std::vector<nlohmann::json> entries;
        for (auto& e : record())
            if (e["kind"] == kind) entries.push_back(e);
        return entries;
    }

    // Waits until the record has an entry of this kind that satisfies the predicate.
    template <class Predicate>
    std::optional<nlohmann::json> wait_for(const std::string& kind, Predicate predicate,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        // The record is checked at least once, even with a limit of zero, and then about every 20
        // ms. An entry written before the call counts too, and the earliest match in the file is
        // returned.
        auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            for (auto& e : record_of(kind))
                if (predicate(e)) return e;
            usleep(20'000);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    // May be called more than once: the -1 marks turn later calls into no-ops. waitpid blocks
    // until the child has ended and reaps it, so when the destructor calls this, the folder is
    // removed only after the child is gone.
    void stop() {
        if (stdin_ >= 0) {
            close(stdin_);
            stdin_ = -1;
        }
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    TempDir dir_;
    fs::path record_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
    bool tls_ = false;
};

// Headers recorded by the simulator as (name, value) pairs.
inline std::vector<std::pair<std::string, std::string>> recorded_headers(const nlohmann::json& entry) {
    // A list of pairs keeps the recorded order and repeated header names, which a map would lose.
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto& pair : entry["headers"]) headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    return headers;
}

}  // namespace quorvane::test
