// Replacing a private file in one step that survives a crash.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace mivak {

// Writes `bytes` to `temporary` (created exclusively, mode 0600, never through a symbolic
// link), syncs it, renames it over `target` and syncs `directory`, which must hold both.
// A failure after the temporary file was created removes it; the old target then stays,
// except when only the final directory sync failed.
Status replace_file_atomically(const std::filesystem::path& directory, const std::filesystem::path& temporary,
                               const std::filesystem::path& target, std::string_view bytes);

}  // namespace mivak
