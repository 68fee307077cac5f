// The command-line grammar as data: commands, their arguments and argument groups.
// The parser (parser.hpp) and the help renderer (help.hpp) read this table; the
// MCP tool walks it to describe its calls.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mivak::cli {

// How an argument is given on the line.
enum class ArgKind {
    flag,        // no value; true when given
    single,      // one value, given at most once
    repeatable,  // one value per use, any number of uses
    trailing,    // one or more words, only after "--"
    version,     // the version request; ends the parse when met
};

// The form a value must have; everything but text is checked by the parser.
enum class ValueType {
    text,          // any valid UTF-8 word
    integer_text,  // optional sign and ASCII digits, white space trimmed; kept as text
    float64,       // a decimal floating-point number, inf or nan
    u16,           // a decimal unsigned integer within [min, max]
    u64,           // a decimal unsigned integer within [min, max]
};

struct ArgDef {
    std::string id;
    std::string long_name;           // without the leading "--"; empty for a positional
    std::optional<char> short_name;  // no argument of the program has one
    std::vector<std::string> value_names;
    ArgKind kind = ArgKind::single;
    ValueType type = ValueType::text;
    std::uint64_t min = 0;  // bounds of u16 and u64 values
    std::uint64_t max = 0;
    bool negative_numbers = false;  // takes a following word that is a negative number
    std::optional<std::string> default_value;
    std::vector<std::string> possible_values;
    bool required = false;
    std::vector<std::string> required_unless_given;                       // ids
    std::vector<std::pair<std::string, std::string>> required_if_given;  // (id, value)
    std::vector<std::string> requires_given;                             // ids
    std::vector<std::string> conflicts;                                  // ids
    std::string help;
    std::optional<std::string> long_help;

    bool is_positional() const { return long_name.empty() && !short_name; }
    bool takes_value() const { return kind != ArgKind::flag && kind != ArgKind::version; }

    // Modifiers for building the table.
    ArgDef&& value_name(std::string name) &&;
    ArgDef&& of_type(ValueType value_type) &&;
    ArgDef&& in_range(std::uint64_t low, std::uint64_t high) &&;
    ArgDef&& allow_negative_numbers() &&;
    ArgDef&& default_to(std::string value) &&;
    ArgDef&& one_of(std::vector<std::string> values) &&;
    ArgDef&& is_required() &&;
    ArgDef&& required_unless(std::string id) &&;
    ArgDef&& required_if_eq(std::string id, std::string value) &&;
    ArgDef&& requires_arg(std::string id) &&;
    ArgDef&& conflicts_with(std::string id) &&;
    ArgDef&& repeated() &&;
};

// An option with one value: long name from the id ("_" becomes "-"), value name the id in capitals.
ArgDef option(std::string id, std::string help);
// An option with another long name than the id gives.
ArgDef option_named(std::string id, std::string long_name, std::string help);
ArgDef flag(std::string id, std::string help);
// A positional argument, taking the next free word.
ArgDef positional(std::string id, std::string help);
// A list that takes every word after "--".
ArgDef trailing(std::string id, std::string help);
ArgDef version_flag(std::string id, std::string help);

struct GroupDef {
    std::string id;
    std::vector<std::string> members;
    bool required = false;
    bool multiple = true;  // false: at most one member may be given
};

struct CommandDef {
    std::string name;
    std::string about;
    std::optional<std::string> long_about;
    std::optional<std::string> after_help;
    std::optional<std::string> version;
    std::vector<ArgDef> args;
    std::vector<GroupDef> groups;
    std::vector<CommandDef> subcommands;
    bool subcommand_required = false;
    bool args_conflict_with_subcommands = false;  // no subcommand after an argument
    bool subcommand_negates_reqs = false;         // a chosen subcommand lifts this command's requirements

    explicit CommandDef(std::string command_name) : name(std::move(command_name)) {}

    CommandDef&& with_about(std::string text) &&;
    CommandDef&& with_long_about(std::string text) &&;
    CommandDef&& with_after_help(std::string text) &&;
    CommandDef&& arg(ArgDef def) &&;
    CommandDef&& group(std::string id, std::vector<std::string> members) &&;
    CommandDef&& exclusive_group(std::string id, std::vector<std::string> members) &&;
    CommandDef&& subcommand(CommandDef def) &&;
    CommandDef&& requires_subcommand() &&;

    const ArgDef* find_arg(const std::string& id) const;
    const ArgDef* find_long(const std::string& long_name) const;
    const CommandDef* find_subcommand(const std::string& name) const;
};

// Lines joined by newlines, without one after the last.
std::string join_lines(std::initializer_list<const char*> lines);

}  // namespace mivak::cli
