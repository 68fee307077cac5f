// The three uses of the grammar: reading the program's own command line at start-up,
// checking the command line of an MCP tool call, and the tree the tool description walks.
// Nothing here prints; the caller prints the texts and chooses the exit status.
#pragma once

#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli_args.hpp"
#include "cli/grammar.hpp"

namespace mivak::cli {

// A line that was answered or refused instead of read.
struct LineOutcome {
    enum class Kind {
        help,     // `text` is the rendered help, for standard output (exit 0)
        version,  // `text` is the rendered version line; start-up prints program_version itself (exit 0)
        error,    // `text` is the rendered message with usage, for standard error (exit 2)
    };
    Kind kind;
    ErrorKind detail;  // the parser's or reader's error kind
    std::string text;
};

// A line read into its record.
struct ParsedLine {
    Cli cli;
    std::string command_path;  // the chosen command names joined by blanks: "peer check", "send"
};

using LineResult = std::variant<ParsedLine, LineOutcome>;

// Start-up: `words` is the whole argument vector, the program's name first.
LineResult parse_command_line(std::span<const std::string> words);

// The MCP tool: the words of one call, without the program name; parsed as "mivak" and
// the words on a fresh tree, so that every rendered text names "mivak". --version is an
// ordinary flag here: alone it is the grammar's missing-command error.
LineResult parse_tool_call(std::span<const std::string> args);

// The tree as the MCP tool description walks it: build_cli_args on a root named "mivak".
// Commands, subcommands and arguments are in help order; CommandDef::about, ArgDef::long_name,
// ArgDef::short_name, ArgDef::value_names and ArgDef::is_positional() are what it reads.
CommandDef program_grammar();

// The process arguments as words.
std::vector<std::string> argument_words(int argc, char** argv);

}  // namespace mivak::cli
