#include "output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <string>

#include "quorvane/core/debug.hpp"

namespace quorvane::cli {

void print_out(std::string_view text) {
    // Reports carry what the platform or gateway sent (descriptions, symbols, messages). At a
    // terminal their control characters are shown as \xNN so that they cannot act on it; into a
    // pipe or a file the text goes byte for byte.
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    std::string shown;
    if (terminal) {
        shown = core::terminal_safe(text);
        text = shown;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print_err(std::string_view line) { core::log_plain(line); }

bool write_stdout(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

namespace {

int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_stop_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

int stop_signal_fd() {
    if (g_stop_pipe[0] >= 0) return g_stop_pipe[0];
    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return g_stop_pipe[0];
}

}  // namespace quorvane::cli
