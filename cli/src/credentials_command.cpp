// `credentials set | status | delete`: the broker login in the credential store.
#include <string.h>
#include <unistd.h>

#include <fmt/format.h>

#include "local_commands.hpp"
#include "output.hpp"
#include "quorvane/core/config.hpp"
#include "quorvane/core/debug.hpp"
#include "terminal.hpp"

namespace quorvane::cli {

namespace {

// Overwrites a secret's bytes before its memory goes back to the allocator.
class SecretText {
public:
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    // explicit_bzero is used because a plain memset on memory about to be freed may be optimised
    // away.
    ~SecretText() { ::explicit_bzero(text_.data(), text_.size()); }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Prints the error and, when there is one, a hint, then gives the exit status 1 so that callers
// can return the call directly.
int store_failure(const core::StoreError& error) {
    print_err("Credential store failed: " + error.display());
    if (std::string hint = core::store_hint(error); !hint.empty()) print_err("Hint: " + hint);
    return 1;
}

// Credentials still in the configuration file: the next load migrates a complete pair over the
// login just stored; a lone value stays in the file.
void warn_about_config_file(const Cli& cli) {
    auto path = core::config_path(cli.config);
    // A missing path or a failed read ends the check quietly: run_set has already stored the
    // login, and this step can only add a warning.
    if (!path) return;
    auto config = core::Config::read(*path);
    if (!config) return;
    const auto& broker = config->broker;
    const bool username = broker.username && !broker.username->empty();
    const bool password = broker.password && !broker.password->empty();
    // Only two non-empty values count as a pair. With an empty username and a set password the
    // second branch runs and names broker.password.
    if (username && password) {
        print_err(fmt::format("Warning: {} still holds broker.username and broker.password: the next command that "
                              "loads it moves them into the credential store over the ones just set; delete them "
                              "from the file to keep these",
                              path->string()));
    } else if (broker.username || broker.password) {
        print_err(fmt::format("Warning: {} still holds {}; delete it from the file, the credential store has the login",
                              path->string(), broker.password ? "broker.password" : "broker.username"));
    }
}

// The prompt goes to standard error, which keeps standard output free. run_set tells three results
// apart: an error, no text at all, and a line that may be empty.
std::expected<std::optional<std::string>, std::string> ask(const std::string& prompt) {
    write_all(STDERR_FILENO, prompt);
    return read_line(STDIN_FILENO);
}

// Everything is read and checked before the single store call near the end, so each earlier return
// leaves the store as it was. The status is 0 once storing worked, even if the configuration file
// draws a warning.
int run_set(const Cli& cli, const command::credentials::Set& args) {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    if (!args.password_stdin && !terminal) {
        print_err("Error: standard input is not a terminal; pass the password on it with --password-stdin and the "
                  "user name with --username");
        return 1;
    }

    std::string username;
    if (args.username) {
        username = *args.username;
    } else {
        auto answer = ask("Username: ");
        if (!answer) {
            print_err("Error: cannot read the user name: " + answer.error());
            return 1;
        }
        if (!*answer) {
            print_err("Error: no user name given; nothing stored");
            return 1;
        }
        username = std::move(**answer);
    }
    if (username.empty()) {
        print_err("Error: the user name is empty; nothing stored");
        return 1;
    }

    auto answer = args.password_stdin ? read_line(STDIN_FILENO) : read_secret(STDIN_FILENO, STDERR_FILENO, "Password: ");
    if (!answer) {
        print_err("Error: cannot read the password: " + answer.error());
        return 1;
    }
    if (!*answer || (*answer)->empty()) {
        if (*answer) ::explicit_bzero((*answer)->data(), (*answer)->size());
        print_err("Error: the password is empty; nothing stored");
        return 1;
    }
    // From here on every return, including those for the UTF-8 and store failures, runs the
    // destructor that overwrites this text.
    SecretText password(std::move(**answer));
    if (!core::is_valid_utf8(username) || !core::is_valid_utf8(password.text())) {
        print_err("Error: the user name and the password must be UTF-8 text; nothing stored");
        return 1;
    }

    if (auto stored = core::store_credentials(username, password.text()); !stored) return store_failure(stored.error());
    print_err(fmt::format("Stored the login of {} in the credential store", username));
    warn_about_config_file(cli);
    return 0;
}

int run_status() {
    auto status = core::read_store_status();
    if (!status) return store_failure(status.error());
    print_out(render_store_status(*status));
    // Success needs exactly one entry of each kind. Two user names and no password count as
    // ambiguous, not as missing, because duplicates take precedence; one user name without a
    // password gives the NoEntry hint.
    if (status->username_items == 1 && status->password_items == 1) return 0;
    const bool duplicated = status->username_items > 1 || status->password_items > 1;
    print_err("Hint: " + core::store_hint({duplicated ? core::StoreError::Kind::Ambiguous : core::StoreError::Kind::NoEntry,
                                           ""}));
    return 1;
}

int run_delete() {
    auto deleted = core::delete_credentials();
    if (!deleted) return store_failure(deleted.error());
    // A count of 0 would still end with status 0 and read "Removed 0 entries".
    print_err(fmt::format("Removed {} {} from the credential store", *deleted, *deleted == 1 ? "entry" : "entries"));
    return 0;
}

// The count is judged before the value, so duplicates read "stored 2 times" even if a value is at
// hand. The locked note appears only for a single entry whose value is not given.
std::string entry_state(std::size_t items, const std::optional<std::string>& shown, bool locked) {
    if (items == 0) return "not stored";
    if (items > 1) return fmt::format("stored {} times", items);
    if (shown) return *shown;
    return locked ? "stored (locked, not shown)" : "stored";
}

}  // namespace

// The password row passes no value and false for locked, so a single password reads plain "stored"
// even in a locked collection.
std::string render_store_status(const core::StoreStatus& status) {
    std::string collection = "none";
    if (status.collection)
        collection = fmt::format("{} ({})", *status.collection, status.collection_locked ? "locked" : "unlocked");
    // The user name is shown when it could be read; the password never is.
    return fmt::format("Collection: {}\nUsername:   {}\nPassword:   {}\n", collection,
                       entry_state(status.username_items, status.username, status.collection_locked),
                       entry_state(status.password_items, std::nullopt, false));
}

int run_credentials(const Cli& cli, const command::Credentials& args) {
    return std::visit(
        [&](const auto& c) -> int {
            using C = std::decay_t<decltype(c)>;
            // The last branch takes whatever the tests above it leave, at present only Delete. A
            // new alternative in CredentialsCommand needs its own branch before it, or it would
            // run the deletion.
            if constexpr (std::is_same_v<C, command::credentials::Set>) return run_set(cli, c);
            else if constexpr (std::is_same_v<C, command::credentials::Status>) return run_status();
            else return run_delete();
        },
        args.command);
}

}  // namespace quorvane::cli
