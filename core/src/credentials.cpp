// Placeholder until the credential store lands: removes the credentials from the loaded
// configuration and stores nothing.
#include "quorvane/core/credentials.hpp"

namespace quorvane::core {

void migrate_credentials(Config& config, const std::filesystem::path&) {
    config.broker.username.reset();
    config.broker.password.reset();
}

}  // namespace quorvane::core
