/*
 * Renders text from the grammar table. usage combines the command path, the required options and
 * groups, the positionals and a command placeholder. render_help stacks the about text, the usage
 * line, the Commands, Arguments and Options sections and the after-help text as blocks separated
 * by blank lines; section aligns each table. render_error reuses usage, so error messages and help
 * pages print the same usage line.
 */
#include "cli/help.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace mivak::cli {

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// {"PATH"} gives " <PATH>"; an argument with no value names, such as a flag, gives an empty
// string.
std::string value_placeholders(const ArgDef& arg) {
    std::string text;
    for (const std::string& name : arg.value_names) text += " <" + name + ">";
    return text;
}

// Used so that a required option inside a required group is shown only once, as part of the group.
bool in_required_group(const CommandDef& command, const std::string& id) {
    for (const GroupDef& group : command.groups)
        if (group.required && std::find(group.members.begin(), group.members.end(), id) != group.members.end())
            return true;
    return false;
}

// Each member is shown as arg_display gives it, and the members are joined by '|': members a and b
// give "<--a <A>|--b <B>>". The size check is true once anything follows the opening "<". find_arg
// is dereferenced, so every member id has to name an argument of this command.
std::string group_display(const CommandDef& command, const GroupDef& group) {
    std::string text = "<";
    for (const std::string& member : group.members) {
        if (text.size() > 1) text += '|';
        text += arg_display(*command.find_arg(member));
    }
    return text + ">";
}

// Always begins with " [OPTIONS]", then lists required options outside required groups, then
// required groups, then positionals in declaration order.
std::string arguments_usage(const CommandDef& command) {
    std::string text = " [OPTIONS]";
    for (const ArgDef& arg : command.args)
        if (!arg.is_positional() && arg.required && !in_required_group(command, arg.id)) text += " " + arg_display(arg);
    for (const GroupDef& group : command.groups)
        if (group.required) text += " " + group_display(command, group);
    for (const ArgDef& arg : command.args) {
        if (!arg.is_positional()) continue;
        // A trailing list shows "-- <X>..." when required and "[-- <X>...]" when optional; an
        // optional ordinary positional is shown as "[NAME]", without angle brackets.
        if (arg.kind == ArgKind::trailing)
            text += arg.required ? " -- " + arg_display(arg) : " [-- " + arg_display(arg) + "]";
        else
            text += arg.required ? " " + arg_display(arg) : " [" + arg.value_names.front() + "]";
    }
    return text;
}

// The limit option renders as "Return at most N messages, 1–500. [default: 20]"; the long help is
// used only on the long page and only when it is set.
std::string help_text(const ArgDef& arg, bool long_form) {
    std::string text = long_form && arg.long_help ? *arg.long_help : arg.help;
    if (arg.default_value) text += " [default: " + *arg.default_value + "]";
    if (!arg.possible_values.empty()) {
        text += " [possible values: ";
        for (std::size_t i = 0; i < arg.possible_values.size(); ++i)
            text += (i ? ", " : "") + arg.possible_values[i];
        text += "]";
    }
    return text;
}

// Four spaces stand in for "-x, ", so long names line up with those that have a short name.
std::string option_label(const ArgDef& arg) {
    std::string label = arg.short_name ? std::string("-") + *arg.short_name + ", " : "    ";
    return label + "--" + arg.long_name + value_placeholders(arg);
}

std::string positional_label(const ArgDef& arg) {
    // A trailing list with value name CMD is labelled "<CMD>..." when required and "[CMD]..." when
    // optional.
    if (arg.kind == ArgKind::trailing)
        return (arg.required ? "<" : "[") + arg.value_names.front() + (arg.required ? ">..." : "]...");
    return arg_display(arg);
}

// The width is the longest left label, and the right column starts two spaces after it: for labels
// "ab" and "abcd", "ab" is padded with 4 spaces and "abcd" with 2. Rows with an empty right side
// get no padding.
std::string section(const std::string& title, const Rows& rows) {
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    std::string text = title + ":";
    for (const auto& [left, right] : rows) {
        text += "\n  " + left;
        if (!right.empty()) text += std::string(width - left.size() + 2, ' ') + right;
    }
    return text;
}

}  // namespace

// A positional uses only the first value name, so its value_names must not be empty.
std::string arg_display(const ArgDef& arg) {
    if (!arg.is_positional()) return "--" + arg.long_name + value_placeholders(arg);
    std::string text = "<" + arg.value_names.front() + ">";
    return arg.kind == ArgKind::trailing ? text + "..." : text;
}

std::string usage(const CommandDef& command, const std::string& path) {
    std::string arguments = arguments_usage(command);
    if (command.subcommands.empty()) return path + arguments;
    // Puts the argument form and the subcommand form on separate lines, matching commands whose
    // arguments cannot be followed by a subcommand.
    if (command.args_conflict_with_subcommands) return path + arguments + "\n       " + path + " <COMMAND>";
    return path + arguments + (command.subcommand_required ? " <COMMAND>" : " [COMMAND]");
}

// Options always contains at least "-h, --help", which is appended last, so that section is always
// printed, even for a command with no arguments.
std::string render_help(const CommandDef& command, const std::string& path, bool long_form) {
    std::vector<std::string> blocks;
    const std::string& about = long_form && command.long_about ? *command.long_about : command.about;
    if (!about.empty()) blocks.push_back(about);
    blocks.push_back("Usage: " + usage(command, path));

    Rows commands;
    for (const CommandDef& sub : command.subcommands) commands.emplace_back(sub.name, sub.about);
    if (!commands.empty()) blocks.push_back(section("Commands", commands));

    Rows arguments;
    Rows options;
    for (const ArgDef& arg : command.args) {
        if (arg.is_positional())
            arguments.emplace_back(positional_label(arg), help_text(arg, long_form));
        else
            options.emplace_back(option_label(arg), help_text(arg, long_form));
    }
    options.emplace_back("-h, --help", "Print help");
    if (!arguments.empty()) blocks.push_back(section("Arguments", arguments));
    blocks.push_back(section("Options", options));
    if (command.after_help) blocks.push_back(*command.after_help);

    std::string text;
    // Blocks are joined by one blank line, and the page ends with a single newline.
    for (const std::string& block : blocks) text += (text.empty() ? "" : "\n\n") + block;
    return text + "\n";
}

// An unset version prints as the program name followed by a space and nothing else.
std::string render_version(const CommandDef& root, const std::string& program_name) {
    return program_name + " " + root.version.value_or("") + "\n";
}

std::string render_error(const CommandDef& command, const std::string& path, const std::string& message) {
    return "error: " + message + "\n\nUsage: " + usage(command, path) + "\n\nFor more information, try '--help'.\n";
}

}  // namespace mivak::cli
