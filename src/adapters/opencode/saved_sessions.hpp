// The sessions of OpenCode's saved SQLite database, read directly and read-only.
#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_types.hpp"

namespace mivak {

// The saved database: opencode/opencode.db under the data directory.
std::filesystem::path saved_opencode_database();

// The source object of the saved database and the sessions it holds: the 50 most recently
// updated top-level, unarchived sessions, waiting at most 3 seconds for a lock.
struct SavedOpenCodeSessions {
    Json source;
    std::vector<Json> sessions;
};
SavedOpenCodeSessions read_saved_opencode_sessions(const std::filesystem::path& database);

// A path's text without empty and "." pieces (".." pieces stay), keeping one leading "/" or
// exactly two; an empty result is ".". Invalid UTF-8 is replaced by U+FFFD.
std::string tidy_path_text(const std::filesystem::path& path);

}  // namespace mivak
