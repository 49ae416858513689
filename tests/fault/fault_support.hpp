// Pieces of the fault-injection tests: the fault proxy (tests/fault/fault_proxy.js) as a child
// process, and a run of a program that is bounded in time and checked for left-over processes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace quorvane::test {

// The proxy, started with its upstream, protocol and fault; stopped when the object goes. It also
// ends when this process dies (it exits when its standard input closes). Construction throws
// std::runtime_error when node cannot start or the proxy reports no port.
class FaultProxy {
public:
    static constexpr std::chrono::seconds kStartTimeout{20};

    FaultProxy(int upstream_port, const std::string& protocol, const nlohmann::json& fault) {
        record_path_ = dir_.path() / "proxy.jsonl";
        std::vector<std::string> args = {"node",
                                         std::string(QUORVANE_SOURCE_DIR) + "/tests/fault/fault_proxy.js",
                                         "--upstream",
                                         "127.0.0.1:" + std::to_string(upstream_port),
                                         "--protocol",
                                         protocol,
                                         "--fault",
                                         fault.dump(),
                                         "--record",
                                         record_path_.string()};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int out_pipe[2];
        int in_pipe[2];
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
        const int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        stdin_fd_ = in_pipe[1];
        if (rc != 0) {
            ::close(out_pipe[0]);
            pid_ = 0;
            throw std::runtime_error("cannot start node for the fault proxy");
        }
        FILE* out = ::fdopen(out_pipe[0], "r");
        char line[256];
        while (out && std::fgets(line, sizeof line, out) != nullptr) {
            if (std::sscanf(line, "LISTENING %d", &port_) == 1) break;
        }
        if (out) std::fclose(out);
        if (port_ == 0) {
            stop();
            throw std::runtime_error("the fault proxy did not report its port");
        }
    }
    ~FaultProxy() { stop(); }
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(record_path_);
        for (std::string line; std::getline(in, line);) {
            auto parsed = nlohmann::json::parse(line, nullptr, false);
            if (!parsed.is_discarded()) out.push_back(std::move(parsed));
        }
        return out;
    }
    // Where the fault hit, one description per hit.
    std::vector<std::string> hits() const {
        std::vector<std::string> out;
        for (const auto& record : records())
            if (record.value("event", "") == "fired") out.push_back(record.value("unit", ""));
        return out;
    }

private:
    void stop() {
        if (stdin_fd_ >= 0) ::close(stdin_fd_);
        stdin_fd_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = 0;
        }
    }

    TempDir dir_;
    std::filesystem::path record_path_;
    pid_t pid_ = 0;
    int stdin_fd_ = -1;
    int port_ = 0;
};

struct BoundedRun {
    int status = -1;   // exit status, 128 + signal, or -1 when it had to be killed
    bool killed = false;  // it outlived its deadline
    bool strays = false;  // processes of its group were still there after it ended
    std::chrono::milliseconds elapsed{0};
    std::string out;
    std::string err;
};

// Runs argv[0] in a process group of its own, with `env` over this process's environment ("\x01unset"
// removes a variable) and standard input closed. Kills the whole group when it runs longer than
// `deadline`. After the program ended, any process left in its group is reported (and killed).
inline BoundedRun run_bounded(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                              std::chrono::milliseconds deadline) {
    const ChildArgs child(argv, env);

    BoundedRun run;
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return run;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // Descriptors this process holds without close-on-exec (pipes of the simulators) stay here.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, child.argv()[0], &actions, &attributes, child.argv(), child.envp());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        run.err = "spawn failed";
        return run;
    }

    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    bool exited = false;
    int wstatus = 0;
    char buffer[4096];
    while (!exited || open_count > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (!exited && now - started > deadline) {
            run.killed = true;
            ::kill(-pid, SIGKILL);
        }
        if (!exited && ::waitpid(pid, &wstatus, WNOHANG) == pid) {
            exited = true;
            run.elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        }
        if (open_count == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (::poll(fds, 2, 20) < 0 && errno != EINTR) break;
        for (auto& fd : fds) {
            if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fd.fd);
                fd.fd = -1;
                --open_count;
            } else {
                (&fd == &fds[0] ? run.out : run.err).append(buffer, static_cast<size_t>(n));
            }
        }
        // A process left in the group may hold the pipes open: stop reading a while after the exit.
        if (exited && open_count > 0 &&
            std::chrono::steady_clock::now() - started > run.elapsed + std::chrono::seconds(2)) {
            for (auto& fd : fds)
                if (fd.fd >= 0) ::close(fd.fd);
            open_count = 0;
        }
    }
    if (!run.killed) run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (::kill(-pid, 0) == 0) {
        run.strays = true;
        ::kill(-pid, SIGKILL);
    }
    return run;
}

}  // namespace quorvane::test
