// Placeholder until the credential store lands: removes the credentials from the loaded
// configuration and stores nothing.
#include "quorvane/core/credentials.hpp"

namespace quorvane::core {

void migrate_credentials(Config& config, const std::filesystem::path&) {
    config.broker.username.reset();
    config.broker.password.reset();
}

Result<StoredCredentials> load_credentials_from_store() {
    return fail(Error::config("Failed to load credentials: the credential store is not available in this build"));
}

}  // namespace quorvane::core
