/*
 * Holds the outcome of one parse as a chain of per-command records, and reads typed values out of
 * it. A Matches starts with an empty Entry for every argument and a member list for every group of
 * its CommandDef. The parser then fills it through entry() and choose_subcommand(), and each
 * chosen subcommand gets its own owned Matches below the one above it. Readers fetch values by id
 * through accessors that first check the id and the accessor's type against the definition. The
 * required_* helpers turn an absent value into a missing-argument ParseError.
 */
#include "cli/matches.hpp"

#include <cstdio>
#include <cstdlib>

namespace mivak::cli {

namespace {

// A reader asked for something the grammar does not define: a defect of the program.
[[noreturn]] void definition_mismatch(const std::string& id, const std::string& description) {
    // Nothing is returned after this: it writes to stderr and aborts, so checked() never hands a
    // caller an entry that does not fit the request.
    std::string message = "Mismatch between definition and access of `" + id + "`. " + description + "\n";
    std::fputs(message.c_str(), stderr);
    std::abort();
}

// integer_text values are stored as strings, so they are read with text(). Flags and version
// arguments never qualify, whatever their type.
bool is_single_text(const Matches::Entry& e) {
    return e.kind != ArgKind::flag && e.kind != ArgKind::version &&
           (e.type == ValueType::text || e.type == ValueType::integer_text);
}
// Only repeatable and trailing arguments collect several values, so only they may be read as
// lists.
bool is_text_list(const Matches::Entry& e) {
    return (e.kind == ArgKind::repeatable || e.kind == ArgKind::trailing) && e.type == ValueType::text;
}
bool is_flag(const Matches::Entry& e) { return e.kind == ArgKind::flag || e.kind == ArgKind::version; }
bool is_float(const Matches::Entry& e) { return !is_flag(e) && e.type == ValueType::float64; }
bool is_u16(const Matches::Entry& e) { return !is_flag(e) && e.type == ValueType::u16; }
bool is_u64(const Matches::Entry& e) { return !is_flag(e) && e.type == ValueType::u64; }

// Only the first value is returned. std::get relies on the stored alternative matching T, which
// checked() backs by comparing against the defined type.
template <typename T>
std::optional<T> first_value(const Matches::Entry& e) {
    if (e.values.empty()) return std::nullopt;
    return std::get<T>(e.values.front());
}

}  // namespace

// Entries start with given false and no values; fill_defaults and store in the parser supply the
// rest. On a duplicate id, emplace keeps the first definition.
Matches::Matches(const CommandDef& command) {
    for (const ArgDef& def : command.args) entries_.emplace(def.id, Entry{def.kind, def.type});
    for (const GroupDef& group : command.groups) groups_.emplace(group.id, group.members);
}

// Aborts when the id is unknown or when `accepts` rejects its kind and type. Otherwise it returns
// a reference into entries_.
const Matches::Entry& Matches::checked(const std::string& id, const char* access,
                                       bool accepts(const Entry&)) const {
    auto found = entries_.find(id);
    if (found == entries_.end()) definition_mismatch(id, "The argument is not defined for this command.");
    if (!accepts(found->second))
        definition_mismatch(id, std::string("Read as ") + access + ", which its definition does not give.");
    return found->second;
}

// A value supplied only by a default makes this true while given() stays false.
bool Matches::contains(const std::string& id) const {
    auto found = entries_.find(id);
    return found != entries_.end() && !found->second.values.empty();
}

bool Matches::given(const std::string& id) const {
    auto found = entries_.find(id);
    return found != entries_.end() && found->second.given;
}

// An unknown group id aborts, like an unknown argument id.
bool Matches::group_used(const std::string& group_id) const {
    auto found = groups_.find(group_id);
    if (found == groups_.end()) definition_mismatch(group_id, "The group is not defined for this command.");
    for (const std::string& member : found->second)
        if (given(member)) return true;
    return false;
}

std::optional<std::string> Matches::text(const std::string& id) const {
    return first_value<std::string>(checked(id, "one text", is_single_text));
}

// All values are copied in the order they were stored; nullopt when there are none, not an empty
// list.
std::optional<std::vector<std::string>> Matches::texts(const std::string& id) const {
    const Entry& e = checked(id, "a list of texts", is_text_list);
    if (e.values.empty()) return std::nullopt;
    std::vector<std::string> values;
    for (const Value& value : e.values) values.push_back(std::get<std::string>(value));
    return values;
}

std::optional<bool> Matches::flag(const std::string& id) const {
    return first_value<bool>(checked(id, "a flag", is_flag));
}

std::optional<double> Matches::float64(const std::string& id) const {
    return first_value<double>(checked(id, "a floating-point number", is_float));
}

std::optional<std::uint16_t> Matches::u16(const std::string& id) const {
    return first_value<std::uint16_t>(checked(id, "an unsigned 16-bit integer", is_u16));
}

std::optional<std::uint64_t> Matches::u64(const std::string& id) const {
    return first_value<std::uint64_t>(checked(id, "an unsigned 64-bit integer", is_u64));
}

// Null when no subcommand was chosen. The pointer refers into this object and is valid while it
// lives.
const std::string* Matches::subcommand_name() const { return subcommand_ ? &subcommand_name_ : nullptr; }

const Matches* Matches::subcommand_matches() const { return subcommand_.get(); }

Matches::Entry& Matches::entry(const std::string& id) { return entries_.at(id); }

// Choosing again replaces the previous subcommand's matches. The returned reference is owned by
// this object.
Matches& Matches::choose_subcommand(const CommandDef& subcommand) {
    subcommand_name_ = subcommand.name;
    subcommand_ = std::make_unique<Matches>(subcommand);
    return *subcommand_;
}

// Follows the chain from the root until a level has no subcommand. For root → peer → check, this
// yields "peer check".
std::string command_path(const Matches& root) {
    std::string path;
    for (const Matches* level = &root; level->subcommand_name(); level = level->subcommand_matches()) {
        if (!path.empty()) path += ' ';
        path += *level->subcommand_name();
    }
    return path;
}

ParseError missing_argument_error(const std::string& id) {
    return ParseError{ErrorKind::missing_required_argument,
                      "the following required argument was not provided: " + id};
}

ParseError missing_subcommand_error() {
    return ParseError{ErrorKind::missing_subcommand, "a subcommand is required but one was not provided"};
}

ParseError invalid_subcommand_error(const std::string& name) {
    return ParseError{ErrorKind::invalid_subcommand, "the subcommand '" + name + "' wasn't recognized"};
}

namespace {

// Moves the value out on success, so the optional returned by the accessor is consumed.
template <typename T>
Parsed<T> required(std::optional<T> value, const std::string& id) {
    if (!value) return missing_argument_error(id);
    return std::move(*value);
}

}  // namespace

Parsed<std::string> required_text(const Matches& matches, const std::string& id) {
    return required(matches.text(id), id);
}

Parsed<bool> required_flag(const Matches& matches, const std::string& id) {
    return required(matches.flag(id), id);
}

Parsed<double> required_float(const Matches& matches, const std::string& id) {
    return required(matches.float64(id), id);
}

Parsed<std::uint16_t> required_u16(const Matches& matches, const std::string& id) {
    return required(matches.u16(id), id);
}

Parsed<std::uint64_t> required_u64(const Matches& matches, const std::string& id) {
    return required(matches.u64(id), id);
}

// Gives an empty vector both when the list was never given and when it has no default.
std::vector<std::string> list_texts(const Matches& matches, const std::string& id) {
    return matches.texts(id).value_or(std::vector<std::string>{});
}

}  // namespace mivak::cli
