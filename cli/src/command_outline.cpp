/*
 * Copies a live CLI11 definition into a tree of plain CommandOutline values: describe_command_line
 * reads a command's options and positionals, then calls itself for each visible sub-command. Value
 * hints travel inside validator descriptions: the offer functions attach checks that carry only a
 * text, and completion_of turns such a text back into words, files or directories. Both sides
 * share the spelling of those texts, so changing it on one side alone loses completions.
 */
#include "command_outline.hpp"

#include <CLI/CLI.hpp>

namespace quorvane::cli {
namespace {

// Descriptions of CLI11's own path checks, which our hints reuse.
constexpr const char* kFileDescription = "FILE";
constexpr const char* kDirectoryDescription = "DIR";

// An empty string is CLI11's sign for a valid value, so this check lets every input through and
// serves only to carry its description.
CLI::Validator accept_everything(std::string description) {
    return CLI::Validator([](std::string&) { return std::string{}; }, std::move(description));
}

// The completion a check or hint stands for, judged by its description: "{a,b}" is a set of
// words (CLI::IsMember, offer_values), the path checks name files or directories.
ValueCompletion completion_of(const std::string& description) {
    ValueCompletion values;
    if (description.size() >= 2 && description.front() == '{' && description.back() == '}') {
        values.kind = ValueCompletion::Kind::Words;
        std::string inner = description.substr(1, description.size() - 2);
        size_t start = 0;
        // Empty items are skipped: in "a,,b" the word a is taken at 0, nothing at 2, b at 3, and
        // start 5 ends the loop. Plain "{}" yields the kind Words with an empty list.
        while (start <= inner.size()) {
            size_t comma = inner.find(',', start);
            if (comma == std::string::npos) comma = inner.size();
            if (comma > start) values.words.push_back(inner.substr(start, comma - start));
            start = comma + 1;
        }
    } else if (description == kFileDescription || description == "PATH(existing)" ||
               description == "PATH(non-existing)") {
        values.kind = ValueCompletion::Kind::Files;
    } else if (description == kDirectoryDescription) {
        values.kind = ValueCompletion::Kind::Directories;
    }
    return values;
}

ValueCompletion completion_of(CLI::Option& option) {
    // get_validator throws OptionNotFound past the last index, which ends the loop. The first
    // validator with a recognised description decides; others are passed over.
    for (int index = 0;; ++index) {
        CLI::Validator* validator = nullptr;
        try {
            validator = option.get_validator(index);
        } catch (const CLI::OptionNotFound&) {
            break;
        }
        ValueCompletion values = completion_of(validator->get_description());
        if (values.kind != ValueCompletion::Kind::None) return values;
    }
    return {};
}

bool hidden(const CLI::App& command) { return command.get_group().empty(); }

}  // namespace

// Joins the words into the form completion_of splits, so "csv" and "json" become "{csv,json}". A
// word must not contain a comma, or it would come back as two.
CLI::Option* offer_values(CLI::Option* option, const std::vector<std::string>& words) {
    std::string description = "{";
    for (size_t i = 0; i < words.size(); ++i) description += (i ? "," : "") + words[i];
    description += "}";
    return option->check(accept_everything(description));
}

CLI::Option* offer_files(CLI::Option* option) { return option->check(accept_everything(kFileDescription)); }

CommandOutline describe_command_line(CLI::App& app) {
    CommandOutline outline;
    outline.name = app.get_name();
    outline.help = app.get_description();

    for (CLI::Option* option : app.get_options({})) {
        if (option->get_group().empty()) continue;
        // An option with both a positional and a dashed name is described as an option, not as an
        // argument.
        if (option->get_positional() && !option->nonpositional()) {
            ArgumentSpec argument;
            argument.name = option->get_single_name();
            argument.required = option->get_required();
            argument.repeatable = option->get_items_expected_max() > 1;
            argument.help = option->get_description();
            argument.values = completion_of(*option);
            outline.arguments.push_back(std::move(argument));
            continue;
        }
        OptionSpec described;
        for (const auto& name : option->get_snames()) described.names.push_back("-" + name);
        for (const auto& name : option->get_lnames()) described.names.push_back("--" + name);
        described.takes_value = option->get_items_expected_max() > 0;  // flags expect no value
        if (described.takes_value) {
            // Without a value name of its own, the type name ("TEXT"), without CLI11's ":{a,b}" suffixes.
            described.value_name = option->get_option_text();
            if (described.value_name.empty()) {
                std::string type = option->get_type_name();
                described.value_name = type.substr(0, type.find(':'));
            }
        }
        described.help = option->get_description();
        described.values = completion_of(*option);
        described.help_flag = option == app.get_help_ptr() || option == app.get_help_all_ptr();
        outline.options.push_back(std::move(described));
    }

    // The empty filter selects the overload that returns all defined sub-commands; the call
    // without arguments would give only those seen in a parse.
    for (CLI::App* command : app.get_subcommands(std::function<bool(CLI::App*)>{})) {
        if (hidden(*command)) continue;
        outline.commands.push_back(describe_command_line(*command));
    }

    // `help [COMMAND]` takes the name of a sibling.
    for (auto& command : outline.commands) {
        // Runs after the loop above so that the list also holds siblings defined after help. An
        // argument that already has a hint keeps it.
        if (command.name != "help") continue;
        for (auto& argument : command.arguments) {
            if (argument.values.kind != ValueCompletion::Kind::None) continue;
            argument.values.kind = ValueCompletion::Kind::Words;
            for (const auto& sibling : outline.commands) {
                if (sibling.name != "help") argument.values.words.push_back(sibling.name);
            }
        }
    }
    return outline;
}

}  // namespace quorvane::cli
