/*
 * Parses a command line against a tree of CommandDefs and fills a Matches, or ends with a
 * ParseError. Word 0 is the program path; later words are classified as "--", a long option, a
 * short option or a free word, and are read against the current command. A free word may enter a
 * subcommand. Before that happens, the command being left is finished: defaults are filled,
 * conflicts checked and requirements checked. Then the parser descends into the subcommand's own
 * Matches, and after the last word the final command is finished the same way. Help and version
 * output also end the parse as ParseErrors, with text rendered for the current command path.
 */
#include "cli/parser.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "cli/help.hpp"
#include "cli/value_checks.hpp"

namespace mivak::cli {

namespace {

// A lone "-" is not a dash word and goes to free_word. "-5" is one, which is why option() makes a
// separate exception for negative numbers.
bool starts_with_dash_word(const std::string& word) { return word.size() >= 2 && word[0] == '-'; }

// One parse of one line; walks down the chosen commands while it reads the words.
class LineParser {
public:
    LineParser(const CommandDef& root, std::span<const std::string> words, Matches& matches, VersionOption version)
        : words_(words), command_(&root), matches_(&matches), root_(root), version_(version) {
        // path_ starts at the program name taken from word 0, or the root's name for an empty
        // line, and grows as subcommands are entered. bin_ keeps the bare program name for the
        // version line.
        path_ = program_name(words.empty() ? std::string_view(root.name) : std::string_view(words[0]));
        bin_ = path_;
    }

    // Nothing on success, else the outcome that ends the parse.
    std::optional<ParseError> run() {
        // next_ is a member because option() may consume the following word as its value.
        for (next_ = 1; next_ < words_.size();) {
            const std::string& word = words_[next_++];
            if (!is_valid_utf8(word)) return fail(ErrorKind::invalid_utf8, "invalid UTF-8 was detected");
            std::optional<ParseError> outcome;
            // Once "--" is seen, every later word goes to free_word, including another "--" or
            // words that start with dashes.
            if (!trailing_ && word == "--")
                trailing_ = true;
            else if (!trailing_ && word.starts_with("--"))
                outcome = long_option(word);
            else if (!trailing_ && starts_with_dash_word(word))
                outcome = short_option(word);
            else
                outcome = free_word(word);
            if (outcome) return outcome;
        }
        return finish_command(false);
    }

private:
    ParseError fail(ErrorKind kind, const std::string& message) const {
        return ParseError{kind, render_error(*command_, path_, message)};
    }

    ParseError help(bool long_form) const {
        return ParseError{ErrorKind::display_help, render_help(*command_, path_, long_form)};
    }

    std::optional<ParseError> long_option(const std::string& word) {
        std::size_t equals = word.find('=');
        // For "--limit=5", equals is 7, so the name is substr(2, 5) = "limit" and the inline value
        // is "5". "--limit=" yields an empty inline value, not none.
        std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        std::optional<std::string> inline_value;
        if (equals != std::string::npos) inline_value = word.substr(equals + 1);

        const ArgDef* arg = command_->find_long(name);
        // The built-in --help applies only when the command defines no long option named "help".
        if (!arg && name == "help") {
            if (inline_value) return unexpected_value("--help", *inline_value);
            return help(true);
        }
        if (!arg) return unknown_argument("--" + name);
        return option(*arg, std::move(inline_value));
    }

    std::optional<ParseError> short_option(const std::string& word) {
        // Only an exact "-" plus the short name matches: "-ab" is not split into two flags and
        // "-n5" carries no attached value.
        for (const ArgDef& arg : command_->args)
            if (arg.short_name && word == std::string("-") + *arg.short_name) return option(arg, std::nullopt);
        // Checked after the defined arguments, so a command-defined -h takes precedence.
        if (word == "-h") return help(false);
        return unknown_argument(word);
    }

    std::optional<ParseError> option(const ArgDef& arg, std::optional<std::string> inline_value) {
        // With VersionOption::display the version argument ends the parse. With any other setting
        // it falls through and is stored like a flag.
        if (arg.kind == ArgKind::version && version_ == VersionOption::display) {
            if (inline_value) return unexpected_value(arg_display(arg), *inline_value);
            return ParseError{ErrorKind::display_version, render_version(root_, bin_)};
        }
        Matches::Entry& entry = matches_->entry(arg.id);
        // A value that came only from a default has given false, so it never counts as a repeat.
        if (entry.given && arg.kind != ArgKind::repeatable)
            return fail(ErrorKind::repeated_argument,
                        "the argument '" + arg_display(arg) + "' cannot be used multiple times");
        any_argument_ = true;
        if (arg.kind == ArgKind::flag || arg.kind == ArgKind::version) {
            if (inline_value) return unexpected_value(arg_display(arg), *inline_value);
            entry.given = true;
            entry.values = {true};
            return std::nullopt;
        }
        std::optional<std::string> value = std::move(inline_value);
        // The next word becomes the value unless it is a dash word. For example, "--wait -1" takes
        // "-1" only when the argument allows negative numbers and is_negative_number accepts the
        // word.
        if (!value && next_ < words_.size() &&
            (!starts_with_dash_word(words_[next_]) || (arg.negative_numbers && is_negative_number(words_[next_]))))
            value = words_[next_++];
        if (!value)
            return fail(ErrorKind::missing_value,
                        "a value is required for '" + arg_display(arg) + "' but none was supplied");
        return store(arg, *value);
    }

    std::optional<ParseError> free_word(const std::string& word) {
        // A subcommand may be chosen only before "--", before any positional has been taken, and,
        // when arguments conflict with subcommands, before any argument was given.
        bool subcommand_possible = !trailing_ && !command_->subcommands.empty() && positionals_taken_ == 0 &&
                                   !(command_->args_conflict_with_subcommands && any_argument_);
        if (subcommand_possible) {
            if (const CommandDef* sub = command_->find_subcommand(word)) return enter(*sub);
        } else if (!trailing_ && command_->args_conflict_with_subcommands && command_->find_subcommand(word)) {
            return subcommand_after_argument(word);
        }
        const ArgDef* target = nullptr;
        std::size_t index = 0;
        // Positional words fill the non-trailing positionals in definition order, counted by
        // positionals_taken_. After "--", a trailing argument takes the word in preference. With
        // A, B and trailing T, words one and two go to A and B, a third without "--" finds no
        // target, and any word after "--" goes to T.
        for (const ArgDef& arg : command_->args) {
            if (!arg.is_positional()) continue;
            if (arg.kind == ArgKind::trailing) {
                if (trailing_) target = &arg;
            } else if (index++ == positionals_taken_ && !target) {
                target = &arg;
            }
        }
        if (!target) {
            // When a subcommand could have been chosen, an unmatched word is reported as an
            // unrecognized subcommand rather than an unexpected argument.
            if (subcommand_possible) return fail(ErrorKind::invalid_subcommand, "unrecognized subcommand '" + word + "'");
            return unknown_argument(word);
        }
        // A trailing argument never advances the count, so it keeps collecting every later word.
        if (target->kind != ArgKind::trailing) ++positionals_taken_;
        any_argument_ = true;
        return store(*target, word);
    }

    ParseError subcommand_after_argument(const std::string& word) const {
        const ArgDef* first = nullptr;
        for (const ArgDef& arg : command_->args)
            if (!first && matches_->given(arg.id)) first = &arg;
        if (!first) return unknown_argument(word);
        return fail(ErrorKind::argument_conflict,
                    "the subcommand '" + word + "' cannot be used with '" + arg_display(*first) + "'");
    }

    // Checks the command left behind, then continues with the subcommand.
    std::optional<ParseError> enter(const CommandDef& sub) {
        // The command being left is finished while matches_ and command_ still point at it, so its
        // defaults, conflicts and requirements are checked against its own definition. When the
        // subcommand setting negates requirements, the requirement check is skipped.
        if (auto error = finish_command(true)) return error;
        matches_ = &matches_->choose_subcommand(sub);
        command_ = &sub;
        path_ += " " + sub.name;
        // The positional count and the any-argument mark are per command, so they restart for the
        // subcommand.
        positionals_taken_ = 0;
        any_argument_ = false;
        return std::nullopt;
    }

    // The first given value replaces any default; later values, from repeatable or trailing
    // arguments, are appended.
    std::optional<ParseError> store(const ArgDef& arg, const std::string& word) {
        auto value = checked_value(arg, word);
        if (!value) return std::move(value).error();
        Matches::Entry& entry = matches_->entry(arg.id);
        if (!entry.given) entry.values.clear();
        entry.given = true;
        entry.values.push_back(std::move(*value));
        return std::nullopt;
    }

    // The raw word is checked against possible_values before any typed parse. A value can
    // therefore be both listed and still rejected by its type.
    Parsed<Value> checked_value(const ArgDef& arg, const std::string& word) const {
        if (!is_valid_utf8(word)) return fail(ErrorKind::invalid_utf8, "invalid UTF-8 was detected");
        if (!arg.possible_values.empty() &&
            std::find(arg.possible_values.begin(), arg.possible_values.end(), word) == arg.possible_values.end()) {
            std::string list;
            for (const std::string& value : arg.possible_values) list += (list.empty() ? "" : ", ") + value;
            return invalid_value(arg, word, "\n  [possible values: " + list + "]");
        }
        switch (arg.type) {
            case ValueType::text: return Value(word);
            case ValueType::integer_text: {
                auto text = parse_integer_text(word);
                if (!text) return invalid_value(arg, word, ": " + text.error().text);
                return Value(std::move(*text));
            }
            case ValueType::float64: {
                auto number = parse_float_text(word);
                if (!number) return invalid_value(arg, word, ": invalid float literal");
                return Value(*number);
            }
            case ValueType::u16:
            case ValueType::u64: {
                auto number = parse_unsigned_text(word, arg.min, arg.max);
                if (!number) return invalid_value(arg, word, ": " + number.error().text);
                // parse_unsigned_text bounds the number by arg.min and arg.max. It is then stored
                // as the alternative that Matches::u16 or Matches::u64 reads.
                if (arg.type == ValueType::u16) return Value(static_cast<std::uint16_t>(*number));
                return Value(*number);
            }
        }
        // Any value type the switch does not return for is kept as text.
        return Value(word);
    }

    ParseError invalid_value(const ArgDef& arg, const std::string& word, const std::string& detail) const {
        return fail(ErrorKind::invalid_value, "invalid value '" + word + "' for '" + arg_display(arg) + "'" + detail);
    }

    ParseError unexpected_value(const std::string& arg, const std::string& value) const {
        return fail(ErrorKind::unexpected_value,
                    "unexpected value '" + value + "' for '" + arg + "' found; no more were expected");
    }

    ParseError unknown_argument(const std::string& word) const {
        std::string message = "unexpected argument '" + word + "' found";
        // The tip about "--" is added for each trailing argument of the command, and only while
        // "--" has not been seen.
        for (const ArgDef& arg : command_->args)
            if (arg.kind == ArgKind::trailing && !trailing_)
                message += "\n\n  tip: to pass '" + word + "' as a value, use '-- " + word + "'";
        return fail(ErrorKind::unknown_argument, message);
    }

    // Fills defaults and checks conflicts, the subcommand and the requirements of the current command.
    std::optional<ParseError> finish_command(bool subcommand_chosen) {
        // Defaults are filled first but leave given false, so they neither trigger conflicts nor
        // satisfy requirements below.
        fill_defaults();
        if (auto conflict = find_conflict()) return conflict;
        if (command_->subcommand_required && !subcommand_chosen) {
            std::string names;
            for (const CommandDef& sub : command_->subcommands) names += (names.empty() ? "" : ", ") + sub.name;
            return fail(ErrorKind::missing_subcommand,
                        "'" + path_ + "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]");
        }
        // Requirements of a parent are skipped only when a subcommand was chosen and the parent
        // asks for that.
        if (subcommand_chosen && command_->subcommand_negates_reqs) return std::nullopt;
        std::vector<std::string> missing = missing_requirements();
        if (missing.empty()) return std::nullopt;
        std::string message = "the following required arguments were not provided:";
        for (const std::string& item : missing) message += "\n  " + item;
        return fail(ErrorKind::missing_required_argument, message);
    }

    void fill_defaults() {
        for (const ArgDef& arg : command_->args) {
            Matches::Entry& entry = matches_->entry(arg.id);
            if (entry.given) continue;
            // Ungiven flags read as false rather than absent, so flag() and required_flag succeed
            // for them.
            if (arg.kind == ArgKind::flag || arg.kind == ArgKind::version) {
                entry.values = {false};
            } else if (arg.default_value) {
                // A default goes through the same checks as a typed word. A default that fails
                // leaves the entry without a value, and no error is raised.
                auto value = checked_value(arg, *arg.default_value);
                if (value) entry.values = {std::move(*value)};
            }
        }
    }

    bool given(const std::string& id) const { return matches_->given(id); }

    // Pairwise conflicts are checked first, then groups that do not allow multiple members. In
    // such a group, the second given member conflicts with the first given one.
    std::optional<ParseError> find_conflict() const {
        for (const ArgDef& arg : command_->args) {
            if (!given(arg.id)) continue;
            for (const std::string& other : arg.conflicts)
                if (given(other)) return conflict(arg.id, other);
        }
        for (const GroupDef& group : command_->groups) {
            if (group.multiple) continue;
            const std::string* first = nullptr;
            for (const std::string& member : group.members) {
                if (!given(member)) continue;
                if (first) return conflict(*first, member);
                first = &member;
            }
        }
        return std::nullopt;
    }

    // Both ids must be defined arguments of the current command, since find_arg's result is
    // dereferenced.
    ParseError conflict(const std::string& id, const std::string& other) const {
        return fail(ErrorKind::argument_conflict, "the argument '" + arg_display(*command_->find_arg(id)) +
                                                      "' cannot be used with '" +
                                                      arg_display(*command_->find_arg(other)) + "'");
    }

    // An argument becomes required in four cases: it is marked required; none of its
    // required_unless_given ids was given; a required_if_given id was given with exactly the
    // paired text; or another given argument lists it in requires_given.
    bool required_now(const ArgDef& arg) const {
        if (arg.required) return true;
        if (!arg.required_unless_given.empty() &&
            std::none_of(arg.required_unless_given.begin(), arg.required_unless_given.end(),
                         [&](const std::string& id) { return given(id); }))
            return true;
        for (const auto& [id, value] : arg.required_if_given)
            if (given(id) && matches_->text(id) == value) return true;
        for (const ArgDef& other : command_->args)
            if (given(other.id) && std::find(other.requires_given.begin(), other.requires_given.end(), arg.id) !=
                                       other.requires_given.end())
                return true;
        return false;
    }

    std::vector<std::string> missing_requirements() const {
        std::vector<std::string> missing;
        for (const ArgDef& arg : command_->args)
            if (!given(arg.id) && required_now(arg)) missing.push_back(arg_display(arg));
        for (const GroupDef& group : command_->groups) {
            if (!group.required) continue;
            // A required group with no member given is listed as one item: its members' displays
            // joined by "|" inside angle brackets.
            if (std::none_of(group.members.begin(), group.members.end(), [&](const std::string& id) { return given(id); })) {
                std::string names;
                for (const std::string& id : group.members) names += (names.empty() ? "" : "|") + arg_display(*command_->find_arg(id));
                missing.push_back("<" + names + ">");
            }
        }
        return missing;
    }

    std::span<const std::string> words_;
    // The index of the next word to read. Word 0, the program path, is never parsed.
    std::size_t next_ = 1;
    const CommandDef* command_;
    Matches* matches_;
    const CommandDef& root_;
    VersionOption version_;
    std::string bin_;
    std::string path_;
    // Set by "--" and never cleared, so it also carries across subcommands.
    bool trailing_ = false;
    // Records that an option or positional was given to the current command; only the
    // args_conflict_with_subcommands rule reads it.
    bool any_argument_ = false;
    std::size_t positionals_taken_ = 0;
};

}  // namespace

// Only '/' separates parts: "/usr/bin/mivak" gives "mivak", and a word without a slash is returned
// whole.
std::string program_name(std::string_view first_word) {
    std::size_t slash = first_word.find_last_of('/');
    return std::string(slash == std::string_view::npos ? first_word : first_word.substr(slash + 1));
}

// The root's Matches is created before parsing. The parser fills it and the subcommand Matches it
// owns, and it is returned only when run() reports nothing.
Parsed<Matches> parse(const CommandDef& root, std::span<const std::string> words, VersionOption version) {
    Matches matches(root);
    LineParser parser(root, words, matches, version);
    if (auto outcome = parser.run()) return std::move(*outcome);
    return matches;
}

// Errors raised later by readers carry bare messages. They are rendered here against the root
// command and the program name, not the chosen subcommand.
ParseError render_read_error(const CommandDef& root, std::string_view first_word, ParseError error) {
    std::string name = program_name(first_word);
    return ParseError{error.kind, render_error(root, name, error.text)};
}

}  // namespace mivak::cli
