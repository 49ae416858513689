// Broker credentials in the desktop credential store (the Secret Service), and their migration out
// of the configuration file.
//
// The store holds two entries under the service "quorvane": user "username" holds the broker login
// name, user "password" the broker password. Store operations are blocking exchanges over D-Bus and
// may wait for the user while the desktop shows an unlock prompt; they may be called from any thread.
// No password ever appears in an error text.
#pragma once

#include <expected>
#include <filesystem>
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

// The last step of Config::load: takes username/password out of `config`; when both were present
// and non-empty, stores them and rewrites the file at `path` without them (new text in a temporary
// file of the same folder, flushed to disk, permission bits kept, then renamed over the file; a
// symbolic link is followed and stays). Silent on failure: nothing is printed or returned, and a
// failure before the rename leaves the file as it was.
void migrate_credentials(Config& config, const std::filesystem::path& path);

}  // namespace quorvane::core
