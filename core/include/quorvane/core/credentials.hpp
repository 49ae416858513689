// Broker credentials in the desktop credential store, and their migration out of the config file.
#pragma once

#include <filesystem>

#include "quorvane/core/config.hpp"

namespace quorvane::core {

struct StoredCredentials {
    std::string username;
    std::string password;
};

// Reads the "username" and then the "password" entry of the credential store. Failures are
// ConfigErrors with the texts the user sees: "Failed to load credentials: {error} — {hint}"
// for the user name, "Failed to load password from keyring: {error}" for the password.
Result<StoredCredentials> load_credentials_from_store();

// The last step of Config::load: takes username/password out of `config`; when both were present
// and non-empty, stores them and rewrites the file at `path` without them. Silent on failure.
void migrate_credentials(Config& config, const std::filesystem::path& path);

}  // namespace quorvane::core
