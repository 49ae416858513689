// The manual page quorvane-cli(1) in roff: title, name, synopsis, options and commands generated
// from the command-line definition, around a hand-written template for what the help texts
// cannot give (description, configuration file, credential store, environment, files, exit
// status, examples).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "command_outline.hpp"

namespace quorvane::cli {

// The line of the template that the OPTIONS and COMMANDS sections replace.
inline constexpr std::string_view kManPageCommandsMarker = ".\\\" @COMMANDS@";

// The page: the generated title, NAME and SYNOPSIS, then the template with its marker line
// replaced. Fails with a message when the template has no marker line.
std::expected<std::string, std::string> man_page_text(const CommandOutline& top, std::string_view template_text);

// The same with the template read from a file; fails with a message when it cannot be read.
std::expected<std::string, std::string> man_page(const CommandOutline& top, const std::string& template_path);

}  // namespace quorvane::cli
