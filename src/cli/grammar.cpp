/*
 * Implements the builder side of the grammar table. Factory functions create ArgDef values whose
 * long names and value names are derived from the id. Rvalue-qualified modifiers each set one
 * field and pass the object on, so a definition is written as one chained expression. CommandDef's
 * modifiers append arguments, groups and subcommands in call order. Its lookups search those
 * vectors linearly and return the first match or null. join_lines assembles multi-line help texts.
 */
#include "cli/grammar.hpp"

#include <algorithm>
#include <cctype>

namespace mivak::cli {

namespace {

// Takes the id by value and edits the copy, so "message_file" becomes "message-file" while the
// caller's id stays intact.
std::string long_name_of(std::string id) {
    std::replace(id.begin(), id.end(), '_', '-');
    return id;
}

// "after_seq" becomes "AFTER_SEQ"; the cast to unsigned char keeps std::toupper defined for bytes
// above 127.
std::string value_name_of(const std::string& id) {
    std::string name = id;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// The value name is derived from id before id is moved into def; reversing these steps would
// derive it from a moved-from string.
ArgDef make_arg(std::string id, std::string long_name, ArgKind kind, std::string help) {
    ArgDef def;
    def.value_names = {value_name_of(id)};
    def.id = std::move(id);
    def.long_name = std::move(long_name);
    def.kind = kind;
    def.help = std::move(help);
    // Flags and version requests take no value, so their derived value name is dropped and their
    // help and usage show no placeholder.
    if (!def.takes_value()) def.value_names.clear();
    return def;
}

}  // namespace

// Replaces the whole list with one name rather than appending to it.
ArgDef&& ArgDef::value_name(std::string name) && {
    value_names = {std::move(name)};
    return std::move(*this);
}

ArgDef&& ArgDef::of_type(ValueType value_type) && {
    type = value_type;
    return std::move(*this);
}

// Sets only the bounds; ValueType says they apply to u16 and u64 values.
ArgDef&& ArgDef::in_range(std::uint64_t low, std::uint64_t high) && {
    min = low;
    max = high;
    return std::move(*this);
}

ArgDef&& ArgDef::allow_negative_numbers() && {
    negative_numbers = true;
    return std::move(*this);
}

ArgDef&& ArgDef::default_to(std::string value) && {
    default_value = std::move(value);
    return std::move(*this);
}

ArgDef&& ArgDef::one_of(std::vector<std::string> values) && {
    possible_values = std::move(values);
    return std::move(*this);
}

ArgDef&& ArgDef::is_required() && {
    required = true;
    return std::move(*this);
}

// Each call appends, so several ids can accumulate on the same argument.
ArgDef&& ArgDef::required_unless(std::string other) && {
    required_unless_given.push_back(std::move(other));
    return std::move(*this);
}

// Stored as an (id, value) pair for the parser to compare against.
ArgDef&& ArgDef::required_if_eq(std::string other, std::string value) && {
    required_if_given.emplace_back(std::move(other), std::move(value));
    return std::move(*this);
}

ArgDef&& ArgDef::requires_arg(std::string other) && {
    requires_given.push_back(std::move(other));
    return std::move(*this);
}

ArgDef&& ArgDef::conflicts_with(std::string other) && {
    conflicts.push_back(std::move(other));
    return std::move(*this);
}

// Overwrites whatever kind the factory chose.
ArgDef&& ArgDef::repeated() && {
    kind = ArgKind::repeatable;
    return std::move(*this);
}

ArgDef option(std::string id, std::string help) {
    std::string long_name = long_name_of(id);
    return make_arg(std::move(id), std::move(long_name), ArgKind::single, std::move(help));
}

// For example, ("actor", "as", ...) gives --as with the value name ACTOR until value_name replaces
// it, as the root --as option does with NAME.
ArgDef option_named(std::string id, std::string long_name, std::string help) {
    return make_arg(std::move(id), std::move(long_name), ArgKind::single, std::move(help));
}

ArgDef flag(std::string id, std::string help) {
    std::string long_name = long_name_of(id);
    return make_arg(std::move(id), std::move(long_name), ArgKind::flag, std::move(help));
}

// An empty long name and no short name make is_positional true; the value name still comes from
// the id.
ArgDef positional(std::string id, std::string help) {
    return make_arg(std::move(id), "", ArgKind::single, std::move(help));
}

// Also positional, with no long name, but of trailing kind.
ArgDef trailing(std::string id, std::string help) {
    return make_arg(std::move(id), "", ArgKind::trailing, std::move(help));
}

// A version request keeps its long name but has no value names, because make_arg clears them.
ArgDef version_flag(std::string id, std::string help) {
    std::string long_name = long_name_of(id);
    return make_arg(std::move(id), std::move(long_name), ArgKind::version, std::move(help));
}

CommandDef&& CommandDef::with_about(std::string text) && {
    about = std::move(text);
    return std::move(*this);
}

CommandDef&& CommandDef::with_long_about(std::string text) && {
    long_about = std::move(text);
    return std::move(*this);
}

CommandDef&& CommandDef::with_after_help(std::string text) && {
    after_help = std::move(text);
    return std::move(*this);
}

CommandDef&& CommandDef::arg(ArgDef def) && {
    args.push_back(std::move(def));
    return std::move(*this);
}

// The group keeps GroupDef's defaults: not required, and several members allowed at once.
CommandDef&& CommandDef::group(std::string id, std::vector<std::string> members) && {
    groups.push_back(GroupDef{std::move(id), std::move(members)});
    return std::move(*this);
}

// required false and multiple false: at most one of the listed members may be given, and none is
// required.
CommandDef&& CommandDef::exclusive_group(std::string id, std::vector<std::string> members) && {
    groups.push_back(GroupDef{std::move(id), std::move(members), true, false});
    return std::move(*this);
}

CommandDef&& CommandDef::subcommand(CommandDef def) && {
    subcommands.push_back(std::move(def));
    return std::move(*this);
}

CommandDef&& CommandDef::requires_subcommand() && {
    subcommand_required = true;
    return std::move(*this);
}

// Returns the first argument with this id, or null; the returned pointer stays valid only while
// args is not resized.
const ArgDef* CommandDef::find_arg(const std::string& id) const {
    for (const ArgDef& def : args)
        if (def.id == id) return &def;
    return nullptr;
}

// Skips arguments with no long name, so an empty search string never matches a positional.
const ArgDef* CommandDef::find_long(const std::string& long_name) const {
    for (const ArgDef& def : args)
        if (!def.long_name.empty() && def.long_name == long_name) return &def;
    return nullptr;
}

const CommandDef* CommandDef::find_subcommand(const std::string& subcommand_name) const {
    for (const CommandDef& def : subcommands)
        if (def.name == subcommand_name) return &def;
    return nullptr;
}

// {"a", "", "b"} gives "a\n\nb"; an empty list gives an empty string.
std::string join_lines(std::initializer_list<const char*> lines) {
    std::string text;
    bool first = true;
    for (const char* line : lines) {
        if (!first) text += '\n';
        first = false;
        text += line;
    }
    return text;
}

}  // namespace mivak::cli
