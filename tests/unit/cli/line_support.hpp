// Helpers for the grammar tests: parse one line after the program name and take it apart.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/program_line.hpp"

namespace mivak::cli::testing {

using Words = std::vector<std::string>;

// The words after the program name, parsed as the program's own command line.
inline LineResult program_line(const Words& args) {
    Words words = {"mivak"};
    words.insert(words.end(), args.begin(), args.end());
    return parse_command_line(words);
}

// The parsed line; fails the test when the line was refused or answered.
inline ParsedLine accepted(const Words& args) {
    LineResult result = program_line(args);
    if (auto* outcome = std::get_if<LineOutcome>(&result)) {
        ADD_FAILURE() << "refused:\n" << outcome->text;
        return ParsedLine{};
    }
    return std::get<ParsedLine>(std::move(result));
}

// The outcome of a refused or answered line; fails the test when the line was read.
inline LineOutcome refused(const Words& args) {
    LineResult result = program_line(args);
    if (auto* line = std::get_if<ParsedLine>(&result)) {
        ADD_FAILURE() << "accepted as " << line->command_path;
        return LineOutcome{LineOutcome::Kind::error, ErrorKind::unknown_argument, ""};
    }
    return std::get<LineOutcome>(std::move(result));
}

// The alternative T of a variant; fails the test when it holds another.
template <typename T, typename Variant>
T alternative(const Variant& value, const std::string& path) {
    if (!std::holds_alternative<T>(value)) {
        ADD_FAILURE() << "not the expected command: " << path;
        return T{};
    }
    return std::get<T>(value);
}

template <typename T>
T command(const Words& args) {
    ParsedLine line = accepted(args);
    return alternative<T>(line.cli.command, line.command_path);
}

template <typename T>
T mailbox(const Words& args) {
    return alternative<T>(command<MailboxCommand>(args), "mailbox command");
}

template <typename T>
T peer(const Words& args) {
    return alternative<T>(mailbox<PeerCommand>(args), "peer command");
}

template <typename T>
T catalog(const Words& args) {
    return alternative<T>(command<CatalogCommand>(args), "catalogue command");
}

// One refused line and the kind of refusal it must give.
struct RefusedLine {
    Words args;
    ErrorKind kind;
};

inline std::string joined(const Words& args) {
    std::string text;
    for (const std::string& word : args) text += (text.empty() ? "" : " ") + ("'" + word + "'");
    return text;
}

inline void expect_refusals(const std::vector<RefusedLine>& lines) {
    for (const RefusedLine& line : lines) {
        SCOPED_TRACE(joined(line.args));
        LineOutcome outcome = refused(line.args);
        EXPECT_EQ(outcome.kind, LineOutcome::Kind::error);
        EXPECT_EQ(outcome.detail, line.kind) << outcome.text;
        EXPECT_TRUE(outcome.text.starts_with("error: ")) << outcome.text;
    }
}

}  // namespace mivak::cli::testing
