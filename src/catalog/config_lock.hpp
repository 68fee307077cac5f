// The catalogue configuration's directory and the writer lock beside the configuration.
#pragma once

#include <filesystem>

#include "error.hpp"
#include "os/unix/unique_fd.hpp"

namespace mivak {

// The directory that holds the configuration: its parent, the working directory for a bare
// file name; "catalog_config_requires_directory" for an empty path or the root alone.
Result<std::filesystem::path> catalog_config_directory(const std::filesystem::path& config);

// The lock file: the configuration with its extension replaced by "lock" (catalog.json and
// catalog both give catalog.lock); a configuration that already ends in ".lock" gets ".lock"
// appended instead.
std::filesystem::path catalog_lock_path(const std::filesystem::path& config);

// Takes the writer lock of a catalogue, never waiting: creates the missing directories of the
// configuration (mode 0700; existing ones are left as they are), requires its directory to
// belong to the user and not be writable by group or others ("catalog_directory_not_owned"),
// opens or creates the lock file without following a link (it must be a private regular
// file of the user: "catalog_invalid_lock") and locks it exclusively; another holder, or any
// failure to lock, gives "catalog_writer_active". Closing the returned file releases the lock.
Result<UniqueFd> lock_catalog_config(const std::filesystem::path& config);

}  // namespace mivak
