/*
 * Builds a shell command line by appending each word, blank-separated, either bare or
 * single-quoted as append_quoted decides.
 */
#include "shell_words.hpp"

#include <string_view>

namespace mivak {

namespace {

bool is_bare_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

void append_quoted(std::string& out, const std::string& word) {
    // Starts false for an empty word, so it is quoted as '' instead of vanishing from the line.
    bool bare = !word.empty();
    for (char c : word) bare = bare && is_bare_char(c);
    if (bare) {
        out += word;
        return;
    }
    out += '\'';
    for (char c : word) {
        // Nothing escapes inside single quotes, so a quote ends them, is written double-quoted,
        // and reopens them: it's becomes 'it'"'"'s'.
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    out += '\'';
}

}  // namespace

std::string shell_join(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ' ';
        append_quoted(out, words[i]);
    }
    return out;
}

}  // namespace mivak
