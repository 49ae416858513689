// Runs the simulated TWS gateway (sim/tws_gateway.js) as a child process for the client tests and
// reads what it recorded.
#pragma once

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
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// POSIX leaves this declaration to the program. SimGateway hands it to posix_spawnp so that node
// starts with the environment of the test process.
extern char** environ;

namespace quorvane::tws_test {

inline std::string source_path(const std::string& relative) { return std::string(QUORVANE_SOURCE_DIR) + "/" + relative; }

// A missing fixture surfaces as a parse exception, because the failed stream yields no input.
inline nlohmann::json load_fixture(const std::string& name) {
  std::ifstream in(source_path("tests/fixtures/tws/" + name));
  return nlohmann::json::parse(in);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tws-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string;
    // afterwards it holds the real directory name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would terminate the test run.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The simulator with a scenario; the port it listens on and the messages it recorded.
class SimGateway {
 public:
  explicit SimGateway(const nlohmann::json& scenario, std::vector<std::string> extra_args = {}) {
    const auto scenario_path = dir_.path() / "scenario.json";
    // The temporary stream is destroyed at the end of this statement, so the scenario is flushed
    // and closed before node starts.
    std::ofstream(scenario_path) << scenario.dump();
    record_path_ = dir_.path() / "record.jsonl";
    std::vector<std::string> args = {"node", source_path("sim/tws_gateway.js"), scenario_path.string(), "--record",
                                     record_path_.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    // argv borrows the buffers of args, so args must not change between here and the spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out_pipe[2];
    int in_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // The child drops its copy of the write end of its own stdin; keeping it would stop end of
    // file from ever arriving there.
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    if (rc != 0) throw std::runtime_error("cannot start node");
    FILE* out = ::fdopen(out_pipe[0], "r");
    char line[256];
    // The parent has closed its copy of the write end, so a child that exits early ends this loop
    // through end of file instead of blocking it.
    while (std::fgets(line, sizeof line, out) != nullptr) {
      // Lines that do not match are skipped. "LISTENING 4002 ipv4-only" sets port_ to 4002 and
      // ipv6_ to false.
      if (std::sscanf(line, "LISTENING %d", &port_) == 1) {
        ipv6_ = std::string(line).find("ipv4-only") == std::string::npos;
        break;
      }
    }
    std::fclose(out);
    if (port_ == 0) throw std::runtime_error("the simulator did not report its port");
  }

  // Reaping the child here leaves no zombie and also guarantees that it has exited before dir_,
  // destroyed after this body, removes the files it was using.
  ~SimGateway() {
    ::close(stdin_fd_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Sends one control line (a JSON object, see sim/tws_gateway.js) to the simulator's standard input.
  void control(const std::string& line) const {
    const std::string text = line + "\n";
    if (::write(stdin_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("cannot write to the simulator");
    }
  }

  int port() const { return port_; }
  bool has_ipv6() const { return ipv6_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Rereads the whole file on each call and returns the messages in file order; a file that does
  // not exist yet gives an empty list.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_path_);
    std::string line;
    while (std::getline(in, line)) {
      // A last line without its newline is still being written by the simulator: read it next time.
      if (in.eof()) break;
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  std::vector<nlohmann::json> records_of(const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (auto& r : records()) {
      // On an object without a "type" key, operator[] yields null, which equals no string, so that
      // record is skipped.
      if (r["type"] == type) out.push_back(r);
    }
    return out;
  }

  // Waits up to five seconds for a recorded message of the type that satisfies the predicate.
  std::optional<nlohmann::json> wait_for(const std::string& type,
                                         const std::function<bool(const nlohmann::json&)>& predicate =
                                             [](const nlohmann::json&) { return true; }) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      // Each pass starts again from the first record, so messages recorded before the call count
      // too, and the predicate can see the same record repeatedly.
      for (auto& r : records_of(type)) {
        if (predicate(r)) return r;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  TempDir dir_;
  std::filesystem::path record_path_;
  pid_t pid_ = 0;
  int stdin_fd_ = -1;
  int port_ = 0;
  bool ipv6_ = false;
};

}  // namespace quorvane::tws_test
