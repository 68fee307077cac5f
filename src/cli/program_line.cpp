/*
 * Runs a word list through the parser and then the reader, giving either a ParsedLine or a
 * LineOutcome. parse_line parses against a freshly built program_grammar, reads the Matches with
 * read_cli_args, and maps a failure at either step through outcome_of. The public entry points
 * differ only in their VersionOption and, for tool calls, in the prefixed program name.
 */
#include "cli/program_line.hpp"

#include <utility>

#include "cli/parser.hpp"

namespace mivak::cli {

namespace {

// display_help and display_version become their own kinds and every other kind is an error; detail
// keeps the original kind.
LineOutcome outcome_of(ParseError error) {
    LineOutcome::Kind kind = LineOutcome::Kind::error;
    if (error.kind == ErrorKind::display_help) kind = LineOutcome::Kind::help;
    if (error.kind == ErrorKind::display_version) kind = LineOutcome::Kind::version;
    return LineOutcome{kind, error.kind, std::move(error.text)};
}

LineResult parse_line(std::span<const std::string> words, VersionOption version) {
    auto matches = parse(program_grammar(), words, version);
    if (!matches) return outcome_of(std::move(matches).error());
    auto cli = read_cli_args(*matches);
    if (!cli) {
        // The tree is built afresh to render the reader's error, as for any parse error.
        std::string_view first_word = words.empty() ? std::string_view("mivak") : std::string_view(words[0]);
        return outcome_of(render_read_error(program_grammar(), first_word, std::move(cli).error()));
    }
    return ParsedLine{std::move(*cli), command_path(*matches)};
}

}  // namespace

CommandDef program_grammar() { return build_cli_args(CommandDef("mivak")); }

LineResult parse_command_line(std::span<const std::string> words) { return parse_line(words, VersionOption::display); }

// The parser takes the first word as the program name, so "mivak" goes first and all of the tool's
// words are read as arguments.
LineResult parse_tool_call(std::span<const std::string> args) {
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.emplace_back("mivak");
    words.insert(words.end(), args.begin(), args.end());
    return parse_line(words, VersionOption::flag);
}

std::vector<std::string> argument_words(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
    return words;
}

}  // namespace mivak::cli
