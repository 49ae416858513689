// `doctor`: the checks of the core library, one line each on standard output.
#include <fmt/format.h>

#include "local_commands.hpp"
#include "output.hpp"

namespace quorvane::cli {

// A status other than Ok and Warn reads FAIL. The word is padded to four characters, so the texts
// line up: "ok" takes two extra spaces before the separator.
std::string render_check(const core::CheckResult& result) {
    const char* status = result.status == core::CheckStatus::Ok     ? "ok"
                         : result.status == core::CheckStatus::Warn ? "warn"
                                                                    : "FAIL";
    std::string line = fmt::format("{:<4} {}", status, result.text);
    if (!result.hint.empty()) line += " \u2014 " + result.hint;
    return line + "\n";
}

// The callback only prints; the exit status rests on the core's overall verdict, 0 when it reports
// a pass, else 1.
int run_doctor(const Cli& cli) {
    core::DoctorOptions options;
    options.config_path = cli.config;
    options.broker = cli.broker;
    options.client_id = cli.client_id;
    const bool passed = core::run_doctor(options, [](const core::CheckResult& result) { print_out(render_check(result)); });
    return passed ? 0 : 1;
}

}  // namespace quorvane::cli
