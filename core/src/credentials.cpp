/*
 * Keeps the broker login in the desktop Secret Service, as one entry for the user name and one for
 * the password, and moves a login found in the configuration into it. Library errors pass through
 * store_error, so callers see StoreError, or Error when loading. CredentialEntry rebuilds its
 * credential on each call, while loading, storing, deleting and status open one service and use it
 * for both entries. Migration fills the entries first and then replaces the configuration file.
 */
#include "quorvane/core/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "secret_service/credential.hpp"

namespace quorvane::core {

namespace {

namespace ss = secret_service;

constexpr const char* kNoEntryHint = "No credentials saved. Open Settings and enter your broker username/password.";
constexpr const char* kBackendHint =
    "No keyring backend available. Ensure gnome-keyring-daemon is running and the `secret-service` feature is "
    "enabled.";
constexpr const char* kServiceHint = "Check that your OS keyring service is running.";

// Advice of the store-management commands.
constexpr const char* kStartStoreHint =
    "start a Secret Service: on a desktop, log in to a session that runs gnome-keyring or KWallet; on a headless "
    "machine, start a session bus and an unlocked gnome-keyring from a script: export "
    "DBUS_SESSION_BUS_ADDRESS=$(dbus-daemon --session --fork --print-address); printf '%s' \"$KEYRING_PASSWORD\" | "
    "gnome-keyring-daemon --unlock --components=secrets";
constexpr const char* kUnlockStoreHint =
    "unlock the keyring: on a desktop, accept the unlock prompt or unlock the Login keyring in Passwords and Keys; "
    "on a headless machine, stop gnome-keyring-daemon and start it unlocked from a script: printf '%s' "
    "\"$KEYRING_PASSWORD\" | gnome-keyring-daemon --unlock --components=secrets";
constexpr const char* kStoreLoginHint = "store the login with: quorvane-cli credentials set";
constexpr const char* kReplaceLoginHint = "replace them with one login: quorvane-cli credentials set";

// Permission bits of a configuration file that the rewrite creates rather than replaces.
constexpr mode_t kNewFileMode = 0600;

// Maps kind by kind and keeps the library's text. PlatformFailure, the starting value, also stands
// for a kind the switch does not list.
StoreError store_error(const ss::Error& error) {
    StoreError::Kind kind = StoreError::Kind::PlatformFailure;
    switch (error.kind()) {
        case ss::ErrorKind::PlatformFailure: kind = StoreError::Kind::PlatformFailure; break;
        case ss::ErrorKind::NoStorageAccess: kind = StoreError::Kind::NoStorageAccess; break;
        case ss::ErrorKind::NoEntry: kind = StoreError::Kind::NoEntry; break;
        case ss::ErrorKind::BadEncoding: kind = StoreError::Kind::BadEncoding; break;
        case ss::ErrorKind::TooLong: kind = StoreError::Kind::TooLong; break;
        case ss::ErrorKind::Invalid: kind = StoreError::Kind::Invalid; break;
        case ss::ErrorKind::Ambiguous: kind = StoreError::Kind::Ambiguous; break;
    }
    return StoreError{kind, error.display()};
}

StoreResult<ss::Credential> credential(const std::string& user) {
    auto built = ss::Credential::create(kCredentialService, user);
    if (!built) return std::unexpected(store_error(built.error()));
    return std::move(*built);
}

// Closes the descriptor and removes the temporary file unless the rewrite got as far as the rename.
class TemporaryFile {
public:
    TemporaryFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    bool close() {
        // The member is set to -1 before closing, so the destructor does not close the number
        // again, even after a failure, when it may already belong to another file.
        int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0;
    }
    // An empty path tells the destructor there is nothing to unlink; call this only once the
    // rename has succeeded.
    void keep() { path_.clear(); }

private:
    int fd_;
    std::string path_;
};

bool write_all(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        // write may take fewer bytes than asked: if it takes 60 of 100, the next turn sends 40
        // from offset 60.
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the file's content with `text` so that a crash leaves either the old or the new file:
// the text goes to a temporary file in the same folder, is flushed to disk, gets the old file's
// permission bits and is renamed over the old file. A symbolic link is followed, so the link stays
// and its target gets the new text.
bool replace_file(const std::filesystem::path& path, const std::string& text) {
    std::error_code error;
    std::filesystem::path target = path;
    if (std::filesystem::is_symlink(path, error)) {
        // canonical needs an existing target, so a dangling link ends here with false. Renaming
        // over the unresolved path would replace the link itself.
        target = std::filesystem::canonical(path, error);
        if (error) return false;
    }
    std::filesystem::path folder = target.parent_path();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, error);
        if (error) return false;
    }

    mode_t mode = kNewFileMode;
    struct stat info {};
    // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644. Only a
    // missing file falls back to kNewFileMode; other stat errors stop the rewrite, since the old
    // mode is unknown.
    if (::stat(target.c_str(), &info) == 0) mode = info.st_mode & 07777;
    else if (errno != ENOENT) return false;

    // rename works only within one filesystem, so the temporary file is placed beside the target.
    // mkstemp overwrites the six X in `pattern`, which then holds the real name.
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return false;
    TemporaryFile temporary(fd, pattern);
    // fchmod is needed because mkstemp creates the file with its own mode, and fsync must finish
    // before the rename, or a crash could leave the target's name on incomplete data. close can
    // also report a late write error. The first failure skips the rest, and the destructor removes
    // the temporary file while the target stays as it was.
    if (!write_all(temporary.fd(), text) || ::fchmod(temporary.fd(), mode) != 0 || ::fsync(temporary.fd()) != 0 ||
        !temporary.close()) {
        return false;
    }
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) return false;
    // After the rename the temporary name is free, and an unlink could hit a file someone else
    // created there.
    temporary.keep();

    // Make the rename itself durable.
    int folder_fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new content is already in place, so a failure here does not change the
    // result.
    if (folder_fd >= 0) {
        ::fsync(folder_fd);
        ::close(folder_fd);
    }
    return true;
}

}  // namespace

// The credential is built only to report a bad name early, then dropped; the returned entry keeps
// just the name.
StoreResult<CredentialEntry> get_entry(std::string_view user) {
    auto built = credential(std::string(user));
    if (!built) return std::unexpected(built.error());
    return CredentialEntry(std::string(user));
}

StoreResult<void> CredentialEntry::set_password(std::string_view password) const {
    auto entry = credential(user_);
    if (!entry) return std::unexpected(entry.error());
    auto stored = entry->set_password(password);
    if (!stored) return std::unexpected(store_error(stored.error()));
    return {};
}

StoreResult<std::string> CredentialEntry::get_password() const {
    auto entry = credential(user_);
    if (!entry) return std::unexpected(entry.error());
    auto password = entry->get_password();
    if (!password) return std::unexpected(store_error(password.error()));
    return std::move(*password);
}

// Used for connecting and for reading the user name, which comes first, so an unreachable store is
// reported here with advice. Kinds other than NoEntry and NoStorageAccess get kServiceHint.
Error credentials_load_error(const StoreError& error) {
    const char* hint = kServiceHint;
    if (error.kind == StoreError::Kind::NoEntry) hint = kNoEntryHint;
    else if (error.kind == StoreError::Kind::NoStorageAccess) hint = kBackendHint;
    return Error::config(fmt::format("Failed to load credentials: {} \u2014 {}", error.display(), hint))
        .with_cause(Error::Cause::Auth);
}

Error password_load_error(const StoreError& error) {
    return Error::config(fmt::format("Failed to load password from keyring: {}", error.display()))
        .with_cause(Error::Cause::Auth);
}

// Both values must be read for success; a user name without a password yields an error rather than
// a half-filled result.
Result<Credentials> load_credentials_from_store() {
    // Both reads share one connection and session: opening them (with the key exchange) is most
    // of the cost of a read. A store that cannot be reached fails the first read, as before.
    auto service = ss::SecretService::connect();
    if (!service) return fail(credentials_load_error(store_error(service.error())));

    Credentials credentials;
    auto username_entry = credential(kUsernameEntry);
    if (!username_entry) return fail(credentials_load_error(username_entry.error()));
    auto username = username_entry->get_password(*service);
    if (!username) return fail(credentials_load_error(store_error(username.error())));
    credentials.username = std::move(*username);

    auto password_entry = credential(kPasswordEntry);
    if (!password_entry) return fail(password_load_error(password_entry.error()));
    auto password = password_entry->get_password(*service);
    if (!password) return fail(password_load_error(store_error(password.error())));
    credentials.password = std::move(*password);
    return credentials;
}

StoreResult<void> store_credentials(std::string_view username, std::string_view password) {
    auto service = ss::SecretService::connect();
    if (!service) return std::unexpected(store_error(service.error()));
    // The user name is written before the password, and the first error ends the loop; nothing is
    // rolled back.
    for (auto [user, value] : {std::pair{kUsernameEntry, username}, std::pair{kPasswordEntry, password}}) {
        auto entry = credential(user);
        if (!entry) return std::unexpected(entry.error());
        auto stored = entry->replace_secret(
            *service, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
        if (!stored) return std::unexpected(store_error(stored.error()));
    }
    return {};
}

StoreResult<std::size_t> delete_credentials() {
    auto service = ss::SecretService::connect();
    if (!service) return std::unexpected(store_error(service.error()));
    std::size_t deleted = 0;
    for (const char* user : {kUsernameEntry, kPasswordEntry}) {
        auto entry = credential(user);
        if (!entry) return std::unexpected(entry.error());
        auto gone = entry->delete_all(*service);
        if (!gone) return std::unexpected(store_error(gone.error()));
        // Sums over both entries: one item for the name and two for the password give 3. An error
        // is returned in place of the count, though earlier items may already be gone.
        deleted += *gone;
    }
    return deleted;
}

StoreResult<StoreStatus> read_store_status(std::chrono::milliseconds call_timeout) {
    // The timeout is the second argument, so the algorithm has to be named to reach it.
    auto service = ss::SecretService::connect(ss::SessionAlgorithm::DhAes, call_timeout);
    if (!service) return std::unexpected(store_error(service.error()));
    StoreStatus status;
    auto collection = service->read_alias(ss::kDefaultAlias);
    if (!collection) return std::unexpected(store_error(collection.error()));
    status.collection = *collection;
    // The store may have no default collection; collection_locked then keeps its initial value.
    if (status.collection) {
        auto locked = service->is_collection_locked(*status.collection);
        if (!locked) return std::unexpected(store_error(locked.error()));
        status.collection_locked = *locked;
    }

    auto username_entry = credential(kUsernameEntry);
    if (!username_entry) return std::unexpected(username_entry.error());
    auto username_items = username_entry->matching_items(*service);
    if (!username_items) return std::unexpected(store_error(username_items.error()));
    status.username_items = username_items->size();

    auto password_entry = credential(kPasswordEntry);
    if (!password_entry) return std::unexpected(password_entry.error());
    auto password_items = password_entry->matching_items(*service);
    if (!password_items) return std::unexpected(store_error(password_items.error()));
    status.password_items = password_items->size();

    // The user name is shown when it can be read without an unlock prompt.
    if (username_items->size() == 1) {
        const std::string& item = username_items->front();
        auto locked = service->is_item_locked(item);
        // A failed lock query or read is not an error of the whole call: the name stays unset and
        // the counts are still returned.
        if (locked && !*locked) {
            if (auto secret = service->get_secret(item); secret && ss::is_utf8(*secret)) {
                status.username = std::string(secret->begin(), secret->end());
            }
        }
    }
    return status;
}

StoreResult<void> check_session_bus() {
    auto bus = ss::SecretService::check_session_bus();
    if (!bus) return std::unexpected(store_error(bus.error()));
    return {};
}

std::string store_hint(const StoreError& error) {
    switch (error.kind) {
        case StoreError::Kind::PlatformFailure: return kStartStoreHint;
        case StoreError::Kind::NoStorageAccess: return kUnlockStoreHint;
        case StoreError::Kind::NoEntry: return kStoreLoginHint;
        case StoreError::Kind::Ambiguous: return kReplaceLoginHint;
        default: return "";
    }
}

void migrate_credentials(Config& config, const std::filesystem::path& path) {
    // Both values leave `config` before any check, so it holds neither on every return path, and
    // config_to_toml below works from a config without them.
    std::optional<std::string> username = std::exchange(config.broker.username, std::nullopt);
    std::optional<std::string> password = std::exchange(config.broker.password, std::nullopt);
    // Half a login is not migrated; the file is left as it is.
    if (!username || !password || username->empty() || password->empty()) return;

    // Both writes must succeed before the file is touched. If either fails, the file still holds
    // the login, so it is not lost.
    auto username_entry = get_entry(kUsernameEntry);
    if (!username_entry || !username_entry->set_password(*username)) return;
    auto password_entry = get_entry(kPasswordEntry);
    if (!password_entry || !password_entry->set_password(*password)) return;

    (void)replace_file(path, config_to_toml(config));
}

}  // namespace quorvane::core
