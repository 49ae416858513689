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
#include <memory>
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

// ---- diagnostics, kept off the screen while it is up ----

// While the screen is up, the process's diagnostic lines (the core's log sink) go to the debug log
// (appended, one write per line) when one is configured and nowhere else. The live session passes
// the lines of its connect on as Progress updates. Nothing writes to file descriptor 2.
class DebugLogSink {
public:
    // Installs the sink; the log file is opened first (a failure is told by log_error()).
    void start(const std::optional<std::string>& log_path) {
        if (log_path) {
            log_->fd = ::open(log_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (log_->fd < 0) log_error_ = fmt::format("debug log {}: {}", *log_path, std::strerror(errno));
        }
        previous_ = core::set_log_sink([log = log_](const core::LogLine& line) {
            if (log->fd < 0) return;
            ssize_t ignored = ::write(log->fd, line.text.data(), line.text.size());
            (void)ignored;
        });
        started_ = true;
    }
    const std::string& log_error() const { return log_error_; }

    // Gives the process its previous sink back (the screen never opened).
    void restore() {
        if (!started_) return;
        started_ = false;
        core::set_log_sink(std::move(previous_));
    }

    // The screen has closed: the sink stays for the rest of the process, so that a line written
    // after the interface (the closing of anything still running) goes to the debug log (or
    // nowhere), never onto the terminal under the interface's last words.
    void keep() { started_ = false; }

private:
    struct LogFile {
        int fd = -1;
        ~LogFile() {
            if (fd >= 0) ::close(fd);
        }
    };
    bool started_ = false;
    std::shared_ptr<LogFile> log_ = std::make_shared<LogFile>();
    std::string log_error_;
    core::LogSink previous_;
};

// ---- the crash path ----

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
    Screen::restore_after_crash();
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

Ending run_loop(Screen& screen, SignalPipe& signals, core::LiveFeed& session, UiState& ui,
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

        pollfd fds[3] = {{screen.input_fd(), POLLIN, 0},
                         {session.wake_fd(), POLLIN, 0},
                         {signals.read_fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 3, timeout);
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
                if (update.kind == core::LiveUpdate::Kind::Progress) {
                    if (auto step = connect_step(update.message); step && *step != ui.progress) {
                        ui.progress = std::move(*step);
                        dirty = true;
                    }
                    continue;
                }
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
    DebugLogSink log;
    log.start(config.tui.debug_log);
    if (!log.log_error().empty()) add_message(ui, started, log.log_error(), true);

    auto screen = Screen::open(theme.theme);
    if (!screen) {
        log.restore();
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
            ending = run_loop(**screen, signals, *session, ui, config, *desk, actions);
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
    log.keep();
    signals.stop();
    std::set_terminate(g_previous_terminate);
    if (ending.error_line) write_all(STDERR_FILENO, core::terminal_safe(*ending.error_line) + "\n");
    return ending.status;
}

}  // namespace quorvane::cli::tui
