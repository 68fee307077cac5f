// The identity of a Codex app-server's control socket at one moment, so that a listener that
// was replaced behind the same path is noticed.
#pragma once

#include <cstdint>
#include <filesystem>

#include "error.hpp"

namespace mivak {

struct BoundSocket {
    std::filesystem::path path;  // absolute
    std::uint64_t device = 0;    // st_dev
    std::uint64_t inode = 0;     // st_ino
    std::int64_t changed_seconds = 0;  // st_ctime
    std::int64_t changed_nanos = 0;
};

// The identity of the socket at `path` (links followed) from one status read; the path must be
// a socket of the real user ("recipient_socket_unavailable"), else the operating-system error.
Result<BoundSocket> stat_owned_socket(const std::filesystem::path& path);

// Fails with "codex_server_socket_changed" when the socket at the saved path is no longer the
// saved one, or with the error of reading it.
Status check_server_socket_unchanged(const BoundSocket& saved);

// Equal numbers and paths equal component by component (repeated and trailing separators and
// inner "." components do not count; nothing is resolved on disk).
bool bound_socket_eq(const BoundSocket& a, const BoundSocket& b);
bool socket_paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace mivak
