/*
 * Puts a question to the user and reads the answer one byte at a time, with the echo off when the
 * answer is a secret. For a secret, a scoped object saves the terminal's settings in globals,
 * installs signal handlers and only then silences the terminal; its destructor undoes all of it.
 * The handlers see nothing but those globals, so two secret prompts must not overlap. PromptOutput
 * picks the descriptor that questions are written to.
 */
#include "terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace quorvane::cli {

namespace {

// The signals whose default action ends the process while the echo is off.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// State of the one secret prompt, read by the signal handlers. Written only while no handler
// is installed.
int g_terminal_fd = -1;
termios g_saved{};
termios g_silent{};

// The signal being handled is blocked until the handler returns, so the raised one stays pending
// and then ends the process by its default action, with the settings already back.
void on_ending_signal(int signal_number) {
    ::tcsetattr(g_terminal_fd, TCSAFLUSH, &g_saved);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// SA_NODEFER lets the raised SIGTSTP stop the process inside the handler; the handler goes on
// after SIGCONT and silences the terminal again.
void on_stop_signal(int signal_number) {
    // The interrupted code goes on after this handler, and read_line and write_all look at errno
    // to recognise EINTR.
    int saved_errno = errno;
    ::tcsetattr(g_terminal_fd, TCSAFLUSH, &g_saved);
    struct sigaction handler {};
    // Receives this handler's own registration, put back after the stop so that a second Ctrl-Z is
    // handled too.
    struct sigaction previous {};
    handler.sa_handler = SIG_DFL;
    ::sigemptyset(&handler.sa_mask);
    ::sigaction(signal_number, &handler, &previous);
    ::raise(signal_number);
    ::sigaction(signal_number, &previous, nullptr);
    ::tcsetattr(g_terminal_fd, TCSAFLUSH, &g_silent);
    errno = saved_errno;
}

// Turns the echo off for its lifetime, with the handlers above installed meanwhile.
class SilentTerminal {
public:
    explicit SilentTerminal(int fd) : fd_(fd) {}
    SilentTerminal(const SilentTerminal&) = delete;
    SilentTerminal& operator=(const SilentTerminal&) = delete;

    std::expected<void, std::string> start() {
        termios current{};
        if (::tcgetattr(fd_, &current) != 0) return std::unexpected(std::string(std::strerror(errno)));
        g_terminal_fd = fd_;
        g_saved = current;
        g_silent = current;
        // ICANON and ISIG stay on, so Backspace still edits the line and Ctrl-C still raises
        // SIGINT. With ECHONL off, Enter shows nothing either.
        g_silent.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);

        struct sigaction ending {};
        ending.sa_handler = on_ending_signal;
        ::sigemptyset(&ending.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
            ::sigaction(kEndingSignals[i], &ending, &previous_[i]);
        struct sigaction stop {};
        stop.sa_handler = on_stop_signal;
        stop.sa_flags = SA_NODEFER;
        ::sigemptyset(&stop.sa_mask);
        ::sigaction(SIGTSTP, &stop, &previous_stop_);
        // Set before the echo goes off, so the destructor also cleans up when the tcsetattr below
        // fails.
        started_ = true;

        if (::tcsetattr(fd_, TCSAFLUSH, &g_silent) != 0) return std::unexpected(std::string(std::strerror(errno)));
        return {};
    }

    ~SilentTerminal() {
        // When tcgetattr failed, nothing was installed and g_saved holds no settings of this
        // terminal.
        if (!started_) return;
        ::tcsetattr(fd_, TCSAFLUSH, &g_saved);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
            ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
        ::sigaction(SIGTSTP, &previous_stop_, nullptr);
        g_terminal_fd = -1;
    }

private:
    int fd_;
    bool started_ = false;
    struct sigaction previous_[std::size(kEndingSignals)] {};
    struct sigaction previous_stop_ {};
};

}  // namespace

void write_all(int fd, std::string_view text) {
    // A write may take only part: of 10 bytes with 4 written, the loop goes on with the last 6. An
    // error other than EINTR drops the rest silently.
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

PromptOutput::PromptOutput() {
    const int tty = ::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (tty >= 0) {
        fd_ = tty;
        owned_ = true;
    }
}

PromptOutput::~PromptOutput() {
    if (owned_) ::close(fd_);
}

bool PromptOutput::shows_colour() const {
    if (::isatty(fd_) != 1) return false;
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0' || std::string_view(term) == "dumb") return false;
    const char* no_color = std::getenv("NO_COLOR");
    return no_color == nullptr || *no_color == '\0';
}

std::expected<std::optional<std::string>, std::string> read_line(int fd, std::size_t limit) {
    std::string line;
    // Tells an empty line, which returns an empty string, from input that ended at once, which
    // returns nothing.
    bool any = false;
    while (true) {
        char byte = 0;
        ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(std::string(std::strerror(errno)));
        if (got == 0) break;
        any = true;
        if (byte == '\n') break;
        // One more byte than the limit is kept, for a "\r" before the line feed.
        if (line.size() > limit) return std::unexpected(fmt::format("longer than {} bytes", limit));
        line.push_back(byte);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // With a limit of 4, "abcd\r\n" is held as 5 bytes and passes once the "\r" is gone; "abcde\n"
    // also reaches 5 and is refused here.
    if (line.size() > limit) return std::unexpected(fmt::format("longer than {} bytes", limit));
    if (!any) return std::optional<std::string>();
    return std::optional<std::string>(std::move(line));
}

std::expected<std::optional<std::string>, std::string> read_secret(int in_fd, int out_fd, std::string_view prompt) {
    std::expected<std::optional<std::string>, std::string> answer;
    {
        // The echo is off before the prompt appears: TCSAFLUSH throws away unread input, which
        // could otherwise include the start of an answer.
        SilentTerminal silent(in_fd);
        if (auto started = silent.start(); !started) return std::unexpected(started.error());
        write_all(out_fd, prompt);
        answer = read_line(in_fd);
    }
    write_all(out_fd, "\n");
    return answer;
}

}  // namespace quorvane::cli
