// Broker credentials in the desktop credential store, and their migration out of the config file.
#pragma once

#include <filesystem>

#include "quorvane/core/config.hpp"

namespace quorvane::core {

// The last step of Config::load: takes username/password out of `config`; when both were present
// and non-empty, stores them and rewrites the file at `path` without them. Silent on failure.
void migrate_credentials(Config& config, const std::filesystem::path& path);

}  // namespace quorvane::core
