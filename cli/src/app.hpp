// The whole front end: parse, load, override, connect, run one command.
#pragma once

namespace quorvane::cli {

// Returns the process exit status: 0 done, 1 failure reported on standard error, 2 usage error.
int run(int argc, const char* const* argv);

}  // namespace quorvane::cli
