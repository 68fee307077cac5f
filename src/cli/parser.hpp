// The parser: reads a list of words against the grammar table into Matches, or gives
// one of the failed-parse outcomes (help, version, or an error) with its rendered text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/grammar.hpp"
#include "cli/matches.hpp"

namespace mivak::cli {

// What --version does: end the parse with the version display (the program's own command
// line), or count as an ordinary flag that a command must still follow (the MCP tool).
enum class VersionOption { display, flag };

// Parses `words`, the first of which is the program's name (its last path component is
// shown in usage and help). -h, --help and (with VersionOption::display) --version end the
// parse when met. Prints nothing.
Parsed<Matches> parse(const CommandDef& root, std::span<const std::string> words,
                      VersionOption version = VersionOption::display);

// The name shown in usage and help: the last path component of the first word.
std::string program_name(std::string_view first_word);

// A reader's error rendered against the root command, as the parser renders its own.
ParseError render_read_error(const CommandDef& root, std::string_view first_word, ParseError error);

}  // namespace mivak::cli
