// The result of a parse: the values found for each argument of each chosen command,
// the failed-parse outcomes, and the typed reading of values by argument id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/grammar.hpp"

namespace mivak::cli {

enum class ErrorKind {
    display_help,     // -h or --help: the text is the rendered help
    display_version,  // --version: the text is the rendered version line
    unknown_argument,
    invalid_subcommand,
    missing_subcommand,
    missing_value,
    unexpected_value,
    repeated_argument,
    invalid_value,
    invalid_utf8,
    missing_required_argument,
    argument_conflict,
};

// A failed parse or read. For the parser's own outcomes `text` is rendered (help, version
// line, or a message with usage); a reader's error carries its bare message, which
// render_error (parser.hpp) renders against the root command.
struct ParseError {
    ErrorKind kind;
    std::string text;
};

// A value or a ParseError; works with MIVAK_TRY.
template <typename T>
class [[nodiscard]] Parsed {
public:
    Parsed(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Parsed(ParseError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& operator*() & { return std::get<0>(state_); }
    const T& operator*() const& { return std::get<0>(state_); }
    T&& operator*() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }
    const ParseError& error() const& { return std::get<1>(state_); }
    ParseError&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, ParseError> state_;
};

using Value = std::variant<bool, std::string, double, std::uint16_t, std::uint64_t>;

class Matches {
public:
    struct Entry {
        ArgKind kind;
        ValueType type;
        bool given = false;         // on the line, not only by default
        std::vector<Value> values;  // given values, or the default
    };

    // Matches of one command: an empty entry for each of its arguments and its groups.
    explicit Matches(const CommandDef& command);

    // The argument has a value, given or by default.
    bool contains(const std::string& id) const;
    // The argument was given on the line.
    bool given(const std::string& id) const;
    // At least one member of the group was given on the line.
    bool group_used(const std::string& group_id) const;

    // Typed access by id; absent when the argument has no value. Asking for an id the
    // command does not define, or with another type than defined, stops the program.
    std::optional<std::string> text(const std::string& id) const;
    std::optional<std::vector<std::string>> texts(const std::string& id) const;
    std::optional<bool> flag(const std::string& id) const;
    std::optional<double> float64(const std::string& id) const;
    std::optional<std::uint16_t> u16(const std::string& id) const;
    std::optional<std::uint64_t> u64(const std::string& id) const;

    // The chosen subcommand, if any.
    const std::string* subcommand_name() const;
    const Matches* subcommand_matches() const;

    // For the parser.
    Entry& entry(const std::string& id);
    Matches& choose_subcommand(const CommandDef& subcommand);

private:
    const Entry& checked(const std::string& id, const char* access, bool accepts(const Entry&)) const;

    std::map<std::string, Entry> entries_;
    std::map<std::string, std::vector<std::string>> groups_;
    std::string subcommand_name_;
    std::unique_ptr<Matches> subcommand_;
};

// The names of the chosen commands below the root, joined by blanks ("peer check").
std::string command_path(const Matches& root);

// Reader helpers shared by the argument readers. A required value that is absent fails
// with "the following required argument was not provided: " and the id.
Parsed<std::string> required_text(const Matches& matches, const std::string& id);
Parsed<bool> required_flag(const Matches& matches, const std::string& id);
Parsed<double> required_float(const Matches& matches, const std::string& id);
Parsed<std::uint16_t> required_u16(const Matches& matches, const std::string& id);
Parsed<std::uint64_t> required_u64(const Matches& matches, const std::string& id);
// The values of a list argument; empty when none were given.
std::vector<std::string> list_texts(const Matches& matches, const std::string& id);

ParseError missing_argument_error(const std::string& id);
ParseError missing_subcommand_error();
ParseError invalid_subcommand_error(const std::string& name);

}  // namespace mivak::cli
