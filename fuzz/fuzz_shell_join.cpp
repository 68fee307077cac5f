// shell_join: splitting its output by the POSIX shell's quoting rules gives back the words.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_words.hpp"
#include "shell_words.hpp"

namespace {

// Word splitting of a line as sh does it for blanks, single quotes, double quotes and
// backslashes (no expansions: a character that would start one ends the check).
std::vector<std::string> sh_split(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\'') {
            std::size_t end = line.find('\'', i + 1);
            if (end == std::string::npos) std::abort();
            word.append(line, i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '$' || line[i] == '`' || line[i] == '\\') std::abort();
                word += line[i];
            }
            if (i == line.size()) std::abort();
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
        } else if (std::string("|&;<>()$`\\*?[#~").find(c) != std::string::npos) {
            std::abort();  // would be read as an operator, an expansion or a comment
        } else {
            word += c;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words = mivak::fuzz::split_at_nul(data, size);
    if (sh_split(mivak::shell_join(words)) != words) std::abort();
    return 0;
}
