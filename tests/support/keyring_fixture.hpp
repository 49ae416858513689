// A private Secret Service for tests: its own D-Bus session bus (dbus-daemon with a configuration
// of our own, so nothing is activated on demand) and, by choice, gnome-keyring-daemon unlocked
// with a test password, both in a temporary directory that also serves as HOME and XDG folders.
//
//   KeyringFixture keyring;                                          // bus + unlocked keyring
//   KeyringFixture bus_only({.provider = KeyringFixture::Provider::None});    // bus, no provider
//   KeyringFixture no_bus({.provider = KeyringFixture::Provider::NoBus});     // address of nothing
//
// While a fixture lives, this process's DBUS_SESSION_BUS_ADDRESS, HOME, XDG_DATA_HOME,
// XDG_RUNTIME_DIR, XDG_CONFIG_HOME and XDG_CACHE_HOME point at it; the destructor restores them,
// stops both daemons and removes the directory. Child processes inherit the settings; environment()
// returns them too, for run_process (end-to-end runs of quorvane-cli).
//
// With mock_prompter, gcr's mock system prompter (libgcr-base-3, which gnome-keyring depends on)
// answers the keyring's prompts in this process: queue one answer per expected prompt with
// expect_password_prompt(). Without it, every prompt of the keyring ends dismissed.
//
// Needs dbus-daemon, dbus-send and gnome-keyring-daemon on PATH. Construction throws
// std::runtime_error with the daemons' log when something does not start. One fixture at a time
// per process; not thread-safe.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

// gcr's mock prompter runs GLib threads in this process; GLib is not built with ThreadSanitizer,
// whose reports from inside it are false alarms (its slice allocator, its main loops). The
// executable's default suppressions leave every race that involves our own code reported.
#if defined(__SANITIZE_THREAD__)
#define QUORVANE_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVANE_TSAN_BUILD 1
#endif
#endif
#ifdef QUORVANE_TSAN_BUILD
extern "C" [[gnu::used]] inline const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\nrace:libgcr-base-3.so\n"
           "mutex:libglib-2.0.so\nmutex:libgio-2.0.so\nmutex:libgobject-2.0.so\nmutex:libgcr-base-3.so\n"
           "deadlock:libglib-2.0.so\ndeadlock:libgio-2.0.so\ndeadlock:libgobject-2.0.so\n"
           "called_from_lib:libglib-2.0.so\ncalled_from_lib:libgio-2.0.so\n";
}
#endif

namespace quorvane::test {

class KeyringFixture {
public:
    enum class Provider {
        GnomeKeyring,  // gnome-keyring-daemon on the private bus, login collection unlocked
        None,          // the private bus alone: nobody owns org.freedesktop.secrets
        NoBus,         // DBUS_SESSION_BUS_ADDRESS names a socket that does not exist
    };
    struct Options {
        Provider provider = Provider::GnomeKeyring;
        std::string keyring_password = "quorvane-test-keyring";
        bool mock_prompter = false;
    };

    static constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
    static constexpr std::chrono::seconds kStartTimeout{15};

    KeyringFixture() : KeyringFixture(Options{}) {}
    explicit KeyringFixture(Options options) : options_(std::move(options)) {
        char pattern[] = "/tmp/quorvane-keyring-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        try {
            start();
        } catch (...) {
            stop();
            throw;
        }
    }
    KeyringFixture(const KeyringFixture&) = delete;
    KeyringFixture& operator=(const KeyringFixture&) = delete;
    ~KeyringFixture() { stop(); }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    const std::string& bus_address() const { return bus_address_; }
    const Options& options() const { return options_; }

    // The variables the fixture set, for child processes (run_process's `env`).
    const std::map<std::string, std::string>& environment() const { return settings_; }

    // Runs a program (looked up on PATH) in this process's environment, feeding `input` to its
    // standard input; waits for it to exit.
    static ProcessResult run(std::vector<std::string> argv, const std::string& input = "") {
        argv[0] = on_path(argv[0]);
        return run_process(argv, {}, input);
    }

    // secret-tool, the independent Secret Service client of libsecret.
    ProcessResult secret_tool(const std::vector<std::string>& args, const std::string& input = "") const {
        std::vector<std::string> argv{"secret-tool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, input);
    }

    // Starts a program in the background with its standard output and error going to `log`;
    // returns its process id for stop_background().
    pid_t start_background(const std::vector<std::string>& argv, const std::filesystem::path& log) const {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const ChildArgs child(argv, {});
        pid_t pid = 0;
        int spawned = ::posix_spawnp(&pid, child.argv()[0], &actions, nullptr, child.argv(), child.envp());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
        return pid;
    }
    static void stop_background(pid_t pid) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    // A method call on the service with dbus-send; `args` in dbus-send's notation.
    ProcessResult service_call(const std::string& path, const std::string& method,
                               const std::vector<std::string>& args = {}) const {
        std::vector<std::string> argv{"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                      path, method};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }

    // Locks a collection or item with the service's own Lock method (no prompt needed).
    void lock(const std::string& path = kLoginCollection) const {
        auto result = service_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                   {"array:objpath:" + path});
        if (result.status != 0) throw std::runtime_error("Lock failed: " + result.err);
    }

    bool is_locked(const std::string& path = kLoginCollection, const std::string& interface =
                                                                    "org.freedesktop.Secret.Collection") const {
        auto result = service_call(path, "org.freedesktop.DBus.Properties.Get",
                                   {"string:" + interface, "string:Locked"});
        if (result.status != 0) throw std::runtime_error("reading Locked failed: " + result.err);
        return result.out.find("boolean true") != std::string::npos;
    }

    // Queues the mock prompter's answer to the next password prompt: the keyring password
    // (accept) or a cancel. Needs Options::mock_prompter.
    void expect_password_prompt(bool accept) const {
        if (!prompter_) throw std::runtime_error("the fixture runs no mock prompter");
        if (accept) prompter_->expect_password_ok(options_.keyring_password.c_str(), nullptr);
        else prompter_->expect_password_cancel();
    }
    // Whether queued prompter answers are still waiting for their prompt.
    bool prompter_expecting() const { return prompter_ && prompter_->is_expecting(); }

private:
    // gcr's mock prompter, loaded at run time so that no build needs gcr's headers.
    struct MockPrompter {
        void* library = nullptr;
        const char* (*start)() = nullptr;
        void (*stop)() = nullptr;
        void (*expect_password_ok)(const char*, const char*, ...) = nullptr;
        void (*expect_password_cancel)() = nullptr;
        int (*is_expecting)() = nullptr;
    };

    // The program's path: the first PATH entry that has it, else the name unchanged.
    static std::string on_path(const std::string& name) {
        if (name.find('/') != std::string::npos) return name;
        const char* path = std::getenv("PATH");
        std::istringstream dirs(path ? path : "/usr/bin:/bin");
        for (std::string dir; std::getline(dirs, dir, ':');) {
            auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
        return name;
    }

    static std::string read_file(const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    void set(const std::string& name, const std::string& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
        settings_[name] = value;
    }

    void start() {
        for (const char* dir : {"home", "data", "config", "cache", "runtime", "bus"}) {
            std::filesystem::create_directories(root_ / dir);
        }
        ::chmod((root_ / "runtime").c_str(), 0700);
        set("HOME", home().string());
        set("XDG_DATA_HOME", (root_ / "data").string());
        set("XDG_CONFIG_HOME", (root_ / "config").string());
        set("XDG_CACHE_HOME", (root_ / "cache").string());
        set("XDG_RUNTIME_DIR", (root_ / "runtime").string());

        if (options_.provider == Provider::NoBus) {
            bus_address_ = "unix:path=" + (root_ / "bus" / "no-bus-here").string();
            set("DBUS_SESSION_BUS_ADDRESS", bus_address_);
            return;
        }
        start_bus();
        if (options_.provider == Provider::None) return;
        if (options_.mock_prompter) start_prompter();
        start_keyring();
    }

    void start_bus() {
        auto config = root_ / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig>\n  <type>session</type>\n"
                                 "  <listen>unix:dir="
                              << (root_ / "bus").string()
                              << "</listen>\n  <auth>EXTERNAL</auth>\n"
                                 "  <policy context=\"default\">\n"
                                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                 "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                                 "  </policy>\n</busconfig>\n";
        auto address_file = root_ / "bus-address";
        bus_pid_ = start_background({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                                    address_file);
        auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (true) {
            std::string text = read_file(address_file);
            if (auto end = text.find('\n'); end != std::string::npos) {
                bus_address_ = text.substr(0, end);
                break;
            }
            int status = 0;
            if (::waitpid(bus_pid_, &status, WNOHANG) == bus_pid_ || std::chrono::steady_clock::now() > deadline) {
                bus_pid_ = 0;
                throw std::runtime_error("dbus-daemon did not start: " + text);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        set("DBUS_SESSION_BUS_ADDRESS", bus_address_);
    }

    void start_prompter() {
        auto prompter = std::make_unique<MockPrompter>();
        prompter->library = ::dlopen("libgcr-base-3.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!prompter->library) throw std::runtime_error("cannot load libgcr-base-3.so.1 for the mock prompter");
        auto symbol = [&](const char* name) {
            void* found = ::dlsym(prompter->library, name);
            if (!found) throw std::runtime_error(std::string("libgcr-base-3 lacks ") + name);
            return found;
        };
        prompter->start = reinterpret_cast<const char* (*)()>(symbol("gcr_mock_prompter_start"));
        prompter->stop = reinterpret_cast<void (*)()>(symbol("gcr_mock_prompter_stop"));
        prompter->expect_password_ok =
            reinterpret_cast<void (*)(const char*, const char*, ...)>(symbol("gcr_mock_prompter_expect_password_ok"));
        prompter->expect_password_cancel =
            reinterpret_cast<void (*)()>(symbol("gcr_mock_prompter_expect_password_cancel"));
        prompter->is_expecting = reinterpret_cast<int (*)()>(symbol("gcr_mock_prompter_is_expecting"));
        const char* name = prompter->start();
        if (!name) throw std::runtime_error("the mock prompter did not start");
        prompter_name_ = name;
        prompter_ = std::move(prompter);
    }

    void start_keyring() {
        std::map<std::string, std::string> env;
        if (prompter_) env["GNOME_KEYRING_TEST_PROMPTER"] = prompter_name_;
        const ChildArgs child({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env);

        int in_pipe[2];
        if (::pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
        auto log = root_ / "gnome-keyring.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int spawned = ::posix_spawnp(&keyring_pid_, child.argv()[0], &actions, nullptr, child.argv(), child.envp());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in_pipe[0]);
        if (spawned != 0) {
            ::close(in_pipe[1]);
            keyring_pid_ = 0;
            throw std::runtime_error("cannot start gnome-keyring-daemon");
        }
        signal(SIGPIPE, SIG_IGN);
        const std::string& password = options_.keyring_password;
        [[maybe_unused]] ssize_t written = ::write(in_pipe[1], password.data(), password.size());
        ::close(in_pipe[1]);

        // Ready once the default collection is there (the login collection, unlocked).
        auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (true) {
            auto alias = service_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias",
                                      {"string:default"});
            if (alias.status == 0 && alias.out.find(kLoginCollection) != std::string::npos) return;
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("gnome-keyring-daemon did not come up: " + read_file(log));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // A daemon that ended on its own before the fixture stops it leaves the test without a store
    // in a way no assertion explains: say how it ended, with its log, on standard error.
    // Returns whether it had ended (it is reaped then).
    bool report_early_end(pid_t pid, const char* name, const std::filesystem::path& log) const {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        const std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                    : "exit status " + std::to_string(WEXITSTATUS(status));
        std::fprintf(stderr, "%s ended before the test was over (%s); its log:\n%s\n", name, how.c_str(),
                     read_file(log).c_str());
        return true;
    }

    void stop() {
        if (keyring_pid_ > 0) {
            if (!report_early_end(keyring_pid_, "gnome-keyring-daemon", root_ / "gnome-keyring.log"))
                stop_background(keyring_pid_);
            keyring_pid_ = 0;
        }
        if (prompter_) {
            prompter_->stop();
            prompter_.reset();  // the library stays loaded: its GLib types cannot be unloaded
        }
        if (bus_pid_ > 0) {
            if (!report_early_end(bus_pid_, "dbus-daemon", root_ / "bus-address")) stop_background(bus_pid_);
            bus_pid_ = 0;
        }
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        saved_.clear();
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }

    Options options_;
    std::filesystem::path root_;
    std::string bus_address_;
    pid_t bus_pid_ = 0;
    pid_t keyring_pid_ = 0;
    std::unique_ptr<MockPrompter> prompter_;
    std::string prompter_name_;
    std::map<std::string, std::optional<std::string>> saved_;
    std::map<std::string, std::string> settings_;
};

}  // namespace quorvane::test
