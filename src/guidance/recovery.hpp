// Complete command lines offered to agents as recovery steps and follow-up hints.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mivak {

// The database path as reported: "~" expanded, made absolute and normalised,
// with bytes that are not UTF-8 replaced by U+FFFD.
std::string reported_db_path(const std::string& db_path);

// "mivak --db PATH [--as ACTOR] WORDS...", each word shell-quoted where needed.
// The actor is written only when it is known and not empty.
std::string recovery_command(const std::string& db_path, const std::optional<std::string>& actor,
                             const std::vector<std::string>& words);

}  // namespace mivak
