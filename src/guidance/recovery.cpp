/*
 * Renders recovery steps as complete, shell-quoted command lines that name the resolved database
 * path and, when it is known, the actor.
 */
#include "guidance/recovery.hpp"

#include "paths.hpp"
#include "shell_words.hpp"
#include "text.hpp"

namespace mivak {

std::string reported_db_path(const std::string& db_path) { return to_valid_utf8(resolve_path(db_path).native()); }

std::string recovery_command(const std::string& db_path, const std::optional<std::string>& actor,
                             const std::vector<std::string>& words) {
    std::vector<std::string> line{"mivak", "--db", reported_db_path(db_path)};
    // An empty actor name is treated like an absent one, so no bare --as is written.
    if (actor && !actor->empty()) {
        line.push_back("--as");
        line.push_back(*actor);
    }
    line.insert(line.end(), words.begin(), words.end());
    return shell_join(line);
}

}  // namespace mivak
