// Quoting words into complete POSIX shell command lines.
#pragma once

#include <string>
#include <vector>

namespace mivak {

// Joins the words with single blanks; a word is single-quoted unless it is non-empty and holds
// only ASCII letters, digits and "_@%+=:,./-".
std::string shell_join(const std::vector<std::string>& words);

}  // namespace mivak
