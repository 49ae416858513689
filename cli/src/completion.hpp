// `completion bash|zsh|fish`: shell completion scripts generated from the command-line
// definition itself (command_outline.hpp), and the hidden `man-page` command that prints the
// generated part of the manual page for the build.
#pragma once

#include <optional>
#include <string>

#include "command_outline.hpp"

namespace quorvane::cli {

std::string bash_completion(const CommandOutline& top);
std::string zsh_completion(const CommandOutline& top);
std::string fish_completion(const CommandOutline& top);

// The sub-commands that print generated texts. They neither load the configuration nor connect.
struct DocCommands {
    CLI::App* completion = nullptr;
    CLI::App* man_page = nullptr;
    std::string shell;
    std::string man_template;
};

// Adds both sub-commands to the top level; `commands` must outlive the parse (options bind to it).
void add_doc_commands(CLI::App& app, DocCommands& commands);

// After a successful parse: when one of the commands was given, prints its text to standard
// output and returns the exit status; otherwise nothing.
std::optional<int> run_doc_commands(CLI::App& app, const DocCommands& commands);

}  // namespace quorvane::cli
