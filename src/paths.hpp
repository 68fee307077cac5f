// Turning user-given paths into absolute ones, and the home and data directories.
#pragma once

#include <filesystem>
#include <string>

#include "error.hpp"

namespace mivak {

// HOME when set ("/" when empty), else the password entry of the real user, else "/".
std::filesystem::path home_dir();

// "~" and "~/rest" become the home directory (joined with rest); any other path is unchanged.
std::filesystem::path expand_tilde(const std::filesystem::path& path);

// The path made absolute with ".", ".." removed and the symbolic links that exist along it
// resolved (up to 40 nested levels); components that do not exist are kept as written.
std::filesystem::path normalize_path(const std::filesystem::path& path, int depth = 0);

// The path made absolute with ".", ".." and empty components removed, by its text alone:
// symbolic links are kept as written.
std::filesystem::path lexical_normalize_path(const std::filesystem::path& path);

// expand_tilde, then normalize_path.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// XDG_DATA_HOME when set and not empty, else home_dir()/.local/share.
std::filesystem::path data_home_dir();

// The operating system's canonical absolute path of an existing file (every link resolved), or
// its error.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The canonical absolute path of an existing directory (invalid UTF-8 replaced by U+FFFD);
// fails with the operating-system error or "workspace_must_be_a_directory".
Result<std::string> canonical_workspace(const std::string& path);

}  // namespace mivak
