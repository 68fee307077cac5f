// Rendering of usage lines, help pages and the version line from the grammar table.
#pragma once

#include <string>

#include "cli/grammar.hpp"

namespace mivak::cli {

// How an argument is named in usage and messages: "--db <PATH>", "--all", "<NAME>", "<CONNECTOR>...".
std::string arg_display(const ArgDef& arg);

// The usage of a command; `path` is the program name followed by the chosen command names.
std::string usage(const CommandDef& command, const std::string& path);

// The help page of a command: the about text, usage, subcommands, arguments, options and
// the after-help text. The long form (--help) shows long about and long help texts.
std::string render_help(const CommandDef& command, const std::string& path, bool long_form);

// "NAME VERSION" and a newline.
std::string render_version(const CommandDef& root, const std::string& program_name);

// An error message with the usage of the command it concerns.
std::string render_error(const CommandDef& command, const std::string& path, const std::string& message);

}  // namespace mivak::cli
