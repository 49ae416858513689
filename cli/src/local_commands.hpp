// The commands that run before the configuration is loaded and without a broker connection:
// `credentials set|status|delete` and `doctor`. Each returns the process exit status.
#pragma once

#include <string>

#include "cli.hpp"
#include "quorvane/core/credentials.hpp"
#include "quorvane/core/doctor.hpp"

namespace quorvane::cli {

// Never loads or rewrites the configuration file; `set` only reads it (the -c path, else the
// default one) to warn about credentials still in it.
int run_credentials(const Cli& cli, const command::Credentials& args);

// Reads the configuration itself (read-only), so that it can report on it.
int run_doctor(const Cli& cli);

// "ok   {text}", "warn {text}" or "FAIL {text}", then " — {hint}" when there is one.
std::string render_check(const core::CheckResult& result);

// `credentials status` on standard output: the collection and the two entries.
std::string render_store_status(const core::StoreStatus& status);

}  // namespace quorvane::cli
