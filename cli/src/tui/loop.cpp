#include "tui/loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "commands.hpp"
#include "output.hpp"
#include "terminal.hpp"
#include "quorvane/core/debug.hpp"
#include "quorvane/core/live.hpp"
#include "tui/controller.hpp"
#include "tui/screen.hpp"
#include "tui/trading.hpp"
#include "tui/view_model.hpp"

namespace quorvane::cli::tui {
namespace {

// A diagnostic line longer than this is written out in pieces of this size.
constexpr size_t kMaxDiagnosticLine = 8192;
// The clock and the data age in the header move once a second.
constexpr std::chrono::milliseconds kClockTick{1000};

// ---- signals: the handlers only write the signal's number to a pipe ----

std::atomic<int> g_signal_fd{-1};

extern "C" void on_signal(int number) {
    const int saved_errno = errno;
    const int fd = g_signal_fd.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(number);
        ssize_t ignored = ::write(fd, &byte, 1);
        (void)ignored;
    }
    errno = saved_errno;
}

class SignalPipe {
public:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};

    bool start() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        g_signal_fd.store(fds_[1]);
        struct sigaction action{};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
        started_ = true;
        return true;
    }
    ~SignalPipe() { stop(); }
    void stop() {
        if (!started_) return;
        started_ = false;
        for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
        g_signal_fd.store(-1);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int read_fd() const { return fds_[0]; }
    // The signals that arrived since the last call, in order.
    std::vector<int> take() {
        std::vector<int> out;
        unsigned char buffer[64];
        for (;;) {
            const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) out.push_back(buffer[i]);
        }
        return out;
    }

private:
    int fds_[2] = {-1, -1};
    struct sigaction previous_[std::size(kSignals)]{};
    bool started_ = false;
};

// ---- standard error, taken over while the screen is up ----

std::atomic<int> g_saved_stderr{-1};

// File descriptor 2 goes into a pipe that the loop reads; its lines go to the debug log (appended)
// when one is configured and nowhere else. The pipe's writing end does not block: when the loop
// falls behind by a full pipe (64 KiB), further diagnostic lines are dropped rather than stopping
// the thread that writes them.
class StderrCapture {
public:
    // Empty on success, else why fd 2 could not be taken over (the screen then stays closed).
    std::string start(const std::optional<std::string>& log_path) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::strerror(errno);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
            const std::string reason = std::strerror(errno);
            if (saved >= 0) ::close(saved);
            ::close(fds[0]);
            ::close(fds[1]);
            return reason;
        }
        ::close(fds[1]);
        read_fd_ = fds[0];
        g_saved_stderr.store(saved);
        if (log_path) {
            log_fd_ = ::open(log_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (log_fd_ < 0) log_error_ = fmt::format("debug log {}: {}", *log_path, std::strerror(errno));
        }
        return "";
    }
    ~StderrCapture() { restore(); }

    int read_fd() const { return read_fd_; }
    const std::string& log_error() const { return log_error_; }

    // Reads what waits and hands each complete line (without its time stamp) to `on_line`, oldest
    // first; nothing of it is kept.
    void drain(const std::function<void(const std::string&)>& on_line = {}) {
        if (read_fd_ < 0) return;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == '\n' || partial_.size() >= kMaxDiagnosticLine) {
                    const std::string line = finish_line();
                    if (on_line) on_line(line);
                    if (buffer[i] == '\n') continue;
                }
                partial_ += buffer[i];
            }
        }
    }

    // Gives fd 2 back (after a last drain). Safe to call twice.
    void restore() {
        if (read_fd_ < 0) return;
        drain();
        if (!partial_.empty()) finish_line();
        const int saved = g_saved_stderr.exchange(-1);
        if (saved >= 0) {
            ::dup2(saved, STDERR_FILENO);
            ::close(saved);
        }
        close_pipe_and_log();
    }

    // Ends the takeover for good once the session has stopped. Threads a broker leaves to finish on
    // their own may still write a last line a moment later; fd 2 now leads to the debug log (or
    // nowhere), so nothing of theirs lands on the terminal after the screen closed. Returns the
    // terminal's standard error, for the interface's own closing line (-1 if there is none).
    int release() {
        if (read_fd_ < 0) return -1;
        drain();
        if (!partial_.empty()) finish_line();
        int target = log_fd_ >= 0 ? ::fcntl(log_fd_, F_DUPFD_CLOEXEC, 3) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const int saved = g_saved_stderr.exchange(-1);
        if (target >= 0 && ::dup2(target, STDERR_FILENO) >= 0) {
            ::close(target);
        } else if (saved >= 0) {
            if (target >= 0) ::close(target);
            ::dup2(saved, STDERR_FILENO);  // cannot open either: the terminal is better than the pipe
        }
        close_pipe_and_log();
        return saved;
    }

    static void restore_after_crash() {
        const int saved = g_saved_stderr.exchange(-1);
        if (saved >= 0) ::dup2(saved, STDERR_FILENO);
    }

private:
    void close_pipe_and_log() {
        ::close(read_fd_);
        read_fd_ = -1;
        if (log_fd_ >= 0) ::close(log_fd_);
        log_fd_ = -1;
    }

    std::string finish_line() {
        std::string line = std::move(partial_);
        partial_.clear();
        if (log_fd_ >= 0) {
            const std::string text = line + "\n";
            ssize_t ignored = ::write(log_fd_, text.data(), text.size());
            (void)ignored;
        }
        // "[YYYY-MM-DD HH:MM:SS.mmm] message" -> "message"
        if (line.size() > 26 && line[0] == '[' && line[24] == ']' && line[25] == ' ') line.erase(0, 26);
        return line;
    }

    int read_fd_ = -1;
    int log_fd_ = -1;
    std::string partial_;
    std::string log_error_;
};

// ---- the crash path ----

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
    Screen::restore_after_crash();
    StderrCapture::restore_after_crash();
    static const char text[] = "quorvane-cli: internal error in the full-screen interface\n";
    ssize_t ignored = ::write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

std::string local_time() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &parts);
    return text;
}

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Milliseconds until the wall clock's next whole second.
int until_next_second() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto into = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % kClockTick.count();
    return static_cast<int>(kClockTick.count() - into);
}

struct Ending {
    int status = 0;
    std::optional<std::string> error_line;
};

Ending run_loop(Screen& screen, StderrCapture& capture, SignalPipe& signals, core::LiveFeed& session, UiState& ui,
                const core::Config& config, TradingDesk& desk, const ActionTable& actions) {
    const auto refresh = std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(config.tui.refresh_ms, 3600000)));
    auto next_redraw = std::chrono::steady_clock::now();
    bool dirty = true;
    bool repaint_all = false;

    for (;;) {
        // Draw when something changed and the refresh period has passed since the last frame.
        const auto now = std::chrono::steady_clock::now();
        if (dirty && now >= next_redraw) {
            const core::LiveView view = session.view();
            screen.draw(build_frame(view, ui, Clock{local_time(), steady_ms()}, screen.width(), screen.height()),
                        repaint_all);
            dirty = false;
            repaint_all = false;
            next_redraw = now + refresh;
        }
        int timeout = until_next_second();
        if (dirty) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_redraw - now).count();
            timeout = std::min<int>(timeout, static_cast<int>(std::max<int64_t>(wait, 0)));
        }

        pollfd fds[4] = {{screen.input_fd(), POLLIN, 0},
                         {session.wake_fd(), POLLIN, 0},
                         {signals.read_fd(), POLLIN, 0},
                         {capture.read_fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 4, timeout);
        if (ready < 0 && errno != EINTR) return {1, fmt::format("tui: poll failed: {}", std::strerror(errno))};
        if (ready == 0) {
            dirty = true;  // the clock moved
            continue;
        }

        if (fds[2].revents & POLLIN) {
            for (int number : signals.take()) {
                if (number == SIGWINCH) {
                    screen.resize();
                    repaint_all = true;
                    dirty = true;
                    next_redraw = std::chrono::steady_clock::now();
                } else {
                    return {};
                }
            }
        }
        if (fds[0].revents & POLLIN) {
            const std::string time = local_time();
            const auto keys = screen.read_keys();
            if (!keys.empty()) {
                const core::LiveView view = session.view();
                for (const auto& key : keys) {
                    KeyOutcome outcome = handle_key(ui, view, key, actions, session.capabilities(), time);
                    if (outcome.quit) return {};
                    if (outcome.add_symbol) {
                        if (!session.add_symbols({*outcome.add_symbol}))
                            add_message(ui, time, fmt::format("watchlist full ({} symbols)", core::kMaxLiveSymbols), true);
                        else add_message(ui, time, "added " + *outcome.add_symbol);
                        desk.prefetch_ticks(session.view());
                    }
                    if (outcome.remove_symbol) {
                        session.remove_symbols({*outcome.remove_symbol});
                        add_message(ui, time, "removed " + *outcome.remove_symbol);
                    }
                    repaint_all = repaint_all || outcome.redraw_all;
                }
                // Keys answer at once, whatever the refresh period.
                dirty = true;
                next_redraw = std::chrono::steady_clock::now();
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            return {};  // the terminal went away
        }
        if (fds[1].revents & POLLIN) {
            const std::string time = local_time();
            bool new_symbols = false;
            for (const auto& update : session.take()) {
                // An order's outcome (or why it was not sent) shows on the message line at once.
                for (auto& message : desk.on_update(update)) {
                    add_message(ui, time, std::move(message.text), message.error);
                    next_redraw = std::chrono::steady_clock::now();
                }
                new_symbols = new_symbols || update.kind == core::LiveUpdate::Kind::Snapshot ||
                              update.kind == core::LiveUpdate::Kind::Positions ||
                              (update.kind == core::LiveUpdate::Kind::Connection &&
                               update.link == core::LinkState::Connected);
                apply_update(ui, update, time);
                if (update.kind == core::LiveUpdate::Kind::Ended) {
                    return {1, session.ending_line(update.error)};
                }
                dirty = true;
            }
            // Price steps of new symbols are looked up ahead, so that a trading key needs no wait.
            if (new_symbols) desk.prefetch_ticks(session.view());
        }
        if (fds[3].revents & POLLIN) {
            capture.drain([&](const std::string& line) {
                if (auto step = connect_step(line); step && *step != ui.progress) {
                    ui.progress = std::move(*step);
                    dirty = true;
                }
            });
        }
    }
}

}  // namespace

std::string first_connect_step(core::BrokerType broker) {
    return broker == core::BrokerType::Ibkr ? "connecting to the gateway" : "logging in";
}

std::optional<std::string> connect_step(std::string_view diagnostic) {
    // The connectors' progress lines, by their start; the rest of each line is diagnostic detail.
    struct Step {
        std::string_view line_start;
        std::string_view words;
    };
    static constexpr Step kSteps[] = {
        {"[connect] Account switch:", "switching account"},
        {"[connect] Pre-drain short locate:", "switching account"},
        {"[connect] Post-drain short locate:", "reading the account"},
        {"[connect] Saved ", "opening the push channel of the account"},
        {"[connect] New WS handshake:", "reading the account"},
        {"[connect] Final short locate:", "setting the order route"},
        {"[connect] Final cookie keys:", "waiting for the snapshot"},
        {"[ibkr] connecting to ", "connecting to the gateway"},
        {"[ibkr] connected successfully", "reading accounts, positions and orders"},
    };
    for (const auto& step : kSteps)
        if (diagnostic.starts_with(step.line_start)) return std::string(step.words);
    return std::nullopt;
}

int run_interface(const core::Config& config, const std::vector<std::string>& symbols,
                  std::unique_ptr<core::LiveFeed> attached) {
    const char* no_color = std::getenv("NO_COLOR");
    const ThemeChoice theme = choose_theme(config.theme, no_color != nullptr && *no_color != '\0');

    UiState ui;
    ui.broker = core::display_name(config.broker.broker_type);
    ui.connecting_line = connecting_line(config);
    ui.connect_started_ms = steady_ms();
    ui.progress = first_connect_step(config.broker.broker_type);
    ui.hotkeys = resolve_hotkeys(config.hotkeys);
    auto desk = std::make_shared<TradingDesk>();
    desk->set_risk_limits(config.risk);
    const ActionTable actions = trading_actions(desk);
    for (const auto& [action, handler] : actions)
        if (handler) ui.available_actions.insert(action);
    const std::string started = local_time();
    if (theme.note) add_message(ui, started, *theme.note);

    SignalPipe signals;
    if (!signals.start()) {
        print_err(fmt::format("tui: {}", std::strerror(errno)));
        return 1;
    }
    StderrCapture capture;
    if (auto failure = capture.start(config.tui.debug_log); !failure.empty()) {
        print_err("tui: cannot take over standard error: " + failure);
        return 1;
    }
    if (!capture.log_error().empty()) add_message(ui, started, capture.log_error(), true);

    auto screen = Screen::open(theme.theme);
    if (!screen) {
        capture.restore();
        print_err("tui: " + screen.error());
        return 1;
    }
    g_previous_terminate = std::set_terminate(on_terminate);

    Ending ending;
    {
        // The running session of the profile when one was attached, else a connection of our own.
        std::unique_ptr<core::LiveSession> own;
        core::LiveFeed* session = attached.get();
        if (!session) {
            own = std::make_unique<core::LiveSession>(config, symbols);
            session = own.get();
        }
        desk->attach(session);
        try {
            if (own) own->start();
            ending = run_loop(**screen, capture, signals, *session, ui, config, *desk, actions);
        } catch (const std::exception& error) {
            ending = {1, fmt::format("tui: internal error: {}", error.what())};
        } catch (...) {
            ending = {1, "tui: internal error"};
        }
        (*screen)->close();
        desk->stop();
        desk->attach(nullptr);
        // An order still waiting for its outcome is journalled as unknown before the connection goes;
        // the session's last words (disconnect lines) still go to the debug log.
        session->stop();
        attached.reset();
    }
    const int terminal = capture.release();
    signals.stop();
    std::set_terminate(g_previous_terminate);
    if (ending.error_line) write_all(terminal, core::terminal_safe(*ending.error_line) + "\n");
    if (terminal >= 0) ::close(terminal);
    // A worker still inside a connect is left to end alone: main ends the process without running
    // destructors under it.
    return ending.status;
}

}  // namespace quorvane::cli::tui
