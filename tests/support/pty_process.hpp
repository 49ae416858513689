// Runs a program on a pseudo-terminal, as a user at a terminal would: the test reads what the
// program shows, types answers and looks at the terminal's settings (echo on or off).
//
//   PtyProcess run({QUORVANE_CLI_PATH, "credentials", "set"});
//   ASSERT_TRUE(run.wait_for("Password: "));
//   EXPECT_FALSE(run.echo_on());
//   run.type("secret\n");
//   EXPECT_EQ(run.wait_exit(), 0);
//
// The child gets the test's environment plus `env` (a value of "\x01unset" removes a variable).
// Every wait has a time-out; a child still running at wait_exit's time-out or at destruction is
// killed. Not thread-safe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace quorvane::test {

class PtyProcess {
public:
    static constexpr std::chrono::seconds kWaitTimeout{30};

    explicit PtyProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
        // Everything the child needs is built before the fork.
        const ChildArgs child(argv, env);

        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) {
            ::execve(child.argv()[0], child.argv(), child.envp());
            ::_exit(127);
        }
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    }

    ~PtyProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    // Everything the program wrote to the terminal so far (and the terminal's echo of the input).
    const std::string& output() const { return output_; }

    // Reads until the output holds `text` after the part already waited for; false at the time-out
    // or when the terminal closes first.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = kWaitTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (auto at = output_.find(text, seen_); at != std::string::npos) {
                seen_ = at + text.size();
                return true;
            }
            if (!read_some(deadline)) return false;
        }
    }

    void type(const std::string& text) {
        ssize_t ignored = ::write(master_, text.data(), text.size());
        (void)ignored;
    }

    // Whether the terminal echoes what is typed (the settings the program left on it).
    bool echo_on() const {
        termios settings{};
        if (::tcgetattr(master_, &settings) != 0) throw std::runtime_error("tcgetattr failed");
        return (settings.c_lflag & ECHO) != 0;
    }

    // Reads the rest of the output and waits for the program: its exit status, 128 + signal when
    // a signal ended it, or -1 when it was still running at the time-out (it is killed then).
    int wait_exit(std::chrono::milliseconds timeout = kWaitTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (read_some(deadline)) {
        }
        int status = 0;
        while (true) {
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = 0;
                return -1;
            }
            ::usleep(10'000);
        }
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    // One read of whatever is there; false at the deadline or when the terminal is closed (EIO
    // once the program and its children are gone).
    bool read_some(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{master_, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) return true;
        if (ready <= 0) return false;
        char buffer[4096];
        ssize_t got = ::read(master_, buffer, sizeof buffer);
        if (got <= 0) return false;
        output_.append(buffer, static_cast<size_t>(got));
        return true;
    }

    pid_t pid_ = 0;
    int master_ = -1;
    std::string output_;
    std::size_t seen_ = 0;
};

}  // namespace quorvane::test
