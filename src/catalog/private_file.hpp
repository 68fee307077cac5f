// Opening the catalogue's private input files (catalogue, trust and expected-binding files).
#pragma once

#include <cstddef>
#include <string>

#include "error.hpp"
#include "os/unix/unique_fd.hpp"

namespace mivak {

// Largest private input file.
inline constexpr std::size_t private_file_limit = 262144;

// Opens the path read-only without following a symbolic link. The file must be a regular
// file of the real user with none of the permission bits 077 and at most 262144 bytes, else
// "catalog_config_must_be_private_owned_file"; an operating-system error is returned as is.
Result<UniqueFd> open_private_file(const std::string& path);

// Reads an opened private file whole, through a limit one byte above 262144 bytes:
// "catalog_config_too_large" when it grew beyond the limit after it was opened.
Result<std::string> read_private_file(UniqueFd file);

}  // namespace mivak
