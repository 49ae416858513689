// Broker credentials in the desktop credential store (the Secret Service), and their migration out
// of the configuration file.
//
// The store holds two entries under the service "quorvane": user "username" holds the broker login
// name, user "password" the broker password. Store operations are blocking exchanges over D-Bus and
// may wait for the user while the desktop shows an unlock prompt; they may be called from any thread.
// No password ever appears in an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/core/config.hpp"
#include "quorvane/core/error.hpp"

namespace quorvane::core {

inline constexpr const char* kCredentialService = "quorvane";
inline constexpr const char* kUsernameEntry = "username";
inline constexpr const char* kPasswordEntry = "password";

// A failure of the credential store: its kind and its display text.
struct StoreError {
    enum class Kind {
        PlatformFailure,  // "Platform secure storage failure: {cause}" (no bus, no provider, D-Bus errors)
        NoStorageAccess,  // "Couldn't access platform secure storage: {cause}" (locked, prompt dismissed)
        NoEntry,          // "No matching entry found in secure storage"
        BadEncoding,      // "Data is not UTF-8 encoded"
        TooLong,          // "Attribute '{name}' is longer than platform limit of {limit} chars"
        Invalid,          // "Attribute {name} is invalid: {reason}"
        Ambiguous,        // "Entry is matched by {count} credentials: {list}"
    };
    Kind kind;
    std::string text;

    const std::string& display() const { return text; }
    friend bool operator==(const StoreError&, const StoreError&) = default;
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

// One entry of the store: service "quorvane" and a user naming the role of the value. Building it
// does not contact the store.
class CredentialEntry {
public:
    const std::string& user() const { return user_; }

    // Replaces the secret of the one matching item, or creates an item in the default collection
    // (unlocking it first). Several matching items: Ambiguous.
    StoreResult<void> set_password(std::string_view password) const;
    // The secret of the one matching item (items of the default collection stored without a
    // target count when nothing else matches), unlocked first when locked; must be UTF-8 text.
    StoreResult<std::string> get_password() const;

private:
    friend StoreResult<CredentialEntry> get_entry(std::string_view user);
    explicit CredentialEntry(std::string user) : user_(std::move(user)) {}
    std::string user_;
};

// The entry of service "quorvane" for `user` ("username" or "password").
StoreResult<CredentialEntry> get_entry(std::string_view user);

// The broker login read from the store. `password` is a secret: never log or show it.
struct Credentials {
    std::string username;
    std::string password;
};

// Reads both entries for a login. Failures are ConfigError with the texts the user sees:
//   "Failed to load credentials: {store error} — {hint}"      the "username" entry
//   "Failed to load password from keyring: {store error}"     the "password" entry
Result<Credentials> load_credentials_from_store();

// The two failures of load_credentials_from_store, from a store error.
Error credentials_load_error(const StoreError& error);
Error password_load_error(const StoreError& error);

// Management of the login in the store, for the `credentials` commands and `doctor`. Each call
// opens its own connection and session; none of them reads or returns the stored password.

// Stores the user name and the password in the entries' usual form (the form the migration
// below writes: attributes, label, the default collection). Earlier items of either entry are
// replaced: a single one gets the new secret, several are deleted first. May show an unlock prompt.
StoreResult<void> store_credentials(std::string_view username, std::string_view password);

// Deletes every item of both entries (duplicates included), unlocking locked ones first (which
// may show a prompt). Returns how many items were deleted; none is not an error.
StoreResult<std::size_t> delete_credentials();

// What the store holds for the login, looked at without unlocking anything or showing a prompt.
struct StoreStatus {
    // The default collection's object path; absent when the store has no default collection.
    std::optional<std::string> collection;
    bool collection_locked = false;
    // Items matching each entry (more than one makes a login fail as ambiguous).
    std::size_t username_items = 0;
    std::size_t password_items = 0;
    // The stored user name, when exactly one unlocked item holds it as UTF-8 text.
    std::optional<std::string> username;
};
inline constexpr std::chrono::seconds kStoreCallTimeout{25};
// `call_timeout` bounds each exchange with the service.
StoreResult<StoreStatus> read_store_status(std::chrono::milliseconds call_timeout = kStoreCallTimeout);

// Whether the D-Bus session bus can be reached, without asking any service. Failure: PlatformFailure.
StoreResult<void> check_session_bus();

// One line of advice for a store failure, without a prefix: what to start (no bus, no provider:
// for a desktop session and for a headless machine), what to unlock (locked, prompt dismissed),
// or the command that fixes missing or duplicated entries. Empty when no advice applies.
std::string store_hint(const StoreError& error);

// The last step of Config::load: takes username/password out of `config`; when both were present
// and non-empty, stores them and rewrites the file at `path` without them (new text in a temporary
// file of the same folder, flushed to disk, permission bits kept, then renamed over the file; a
// symbolic link is followed and stays). Silent on failure: nothing is printed or returned, and a
// failure before the rename leaves the file as it was.
void migrate_credentials(Config& config, const std::filesystem::path& path);

}  // namespace quorvane::core
