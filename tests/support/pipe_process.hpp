// Runs a long-lived program with its standard output on a pipe that the test reads line by line,
// at its own pace (or not at all for a while, to play a reader that fell behind). Standard error
// goes to a file, read at the end.
//
//   PipeProcess watch({QUORVANE_CLI_PATH, "-c", config, "watch"}, env);
//   auto line = watch.read_line(20s);     // std::nullopt at the time-out or end of output
//   watch.signal(SIGINT);
//   EXPECT_EQ(watch.wait_exit(2s), 0);
//
// Every wait has a time-out; a child still running at destruction is killed. Not thread-safe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::test {

class PipeProcess {
public:
    PipeProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
        const ChildArgs child(argv, env);
        err_path_ = (dir_.path() / "stderr.txt").string();
        int out_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int rc = ::posix_spawn(&pid_, child.argv()[0], &actions, nullptr, child.argv(), child.envp());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out_pipe[1]);
        out_fd_ = out_pipe[0];
        if (rc != 0) {
            ::close(out_fd_);
            throw std::runtime_error("cannot start " + argv.front());
        }
    }
    ~PipeProcess() {
        if (pid_ > 0 && !exit_status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_fd_ >= 0) ::close(out_fd_);
    }
    PipeProcess(const PipeProcess&) = delete;
    PipeProcess& operator=(const PipeProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next whole line (without its line feed); std::nullopt at the time-out or end of output.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (closed_) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd descriptor{out_fd_, POLLIN, 0};
            if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t got = ::read(out_fd_, chunk, sizeof chunk);
            if (got <= 0) closed_ = true;
            else buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

    void signal(int number) const { ::kill(pid_, number); }

    // Closes the reading end: the child's next write fails as a reader that went away.
    void close_output() {
        if (out_fd_ >= 0) ::close(out_fd_);
        out_fd_ = -1;
        closed_ = true;
    }

    // The exit status (128 + signal for a signal), or std::nullopt when it is still running at the
    // time-out. Output not read yet is drained so that a blocked writer can finish.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exit_status_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            if (closed_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            else (void)read_line(std::chrono::milliseconds(10));
        }
        return exit_status_;
    }

    std::string err() const {
        std::ifstream in(err_path_);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A field of /proc/PID/status in KiB ("VmHWM": the peak resident set, "VmRSS": the current one).
    long status_kib(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
        }
        return -1;
    }

private:
    TempDir dir_;
    std::string err_path_;
    pid_t pid_ = 0;
    int out_fd_ = -1;
    std::string buffer_;
    bool closed_ = false;
    std::optional<int> exit_status_;
};

}  // namespace quorvane::test
