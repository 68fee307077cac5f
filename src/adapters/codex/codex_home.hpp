// Where Codex keeps its files: its home directory and its state database.
#pragma once

#include <filesystem>
#include <string>

#include "error.hpp"

namespace mivak {

// CODEX_HOME when set and not empty, else ~/.codex; absolute and normalised. Never fails.
std::filesystem::path codex_home();

// "state_5.sqlite" in the state directory: `sqlite_home` of config.toml, else CODEX_SQLITE_HOME,
// else the Codex home. Fails with "invalid_codex_config" or an operating-system error.
Result<std::filesystem::path> codex_state_db_path();

// The setting "sqlite_home=" with `directory` as a TOML basic string, for `codex --config`.
std::string sqlite_home_override(const std::string& directory);

}  // namespace mivak
