#include "adapters/codex/bound_socket.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace mivak {

namespace {

// The components that count for path equality: empty components (repeated and trailing
// separators) and "." components after the first are dropped; a leading "/" is its own component.
std::vector<std::string> path_components(const std::string& text) {
    std::vector<std::string> components;
    if (!text.empty() && text.front() == '/') components.emplace_back("/");
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        bool leading_dot = part == "." && components.empty();
        if (!part.empty() && (part != "." || leading_dot)) components.push_back(std::move(part));
        start = end + 1;
    }
    return components;
}

}  // namespace

Result<BoundSocket> stat_owned_socket(const std::filesystem::path& path) {
    // One status read gives type, owner and identity, so they describe the same file.
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return CodedError::last_io();
    if (!S_ISSOCK(status.st_mode) || status.st_uid != ::getuid())
        return CodedError::code("recipient_socket_unavailable");
    return BoundSocket{path,
                       static_cast<std::uint64_t>(status.st_dev),
                       static_cast<std::uint64_t>(status.st_ino),
                       static_cast<std::int64_t>(status.st_ctim.tv_sec),
                       static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

Status check_server_socket_unchanged(const BoundSocket& saved) {
    MIVAK_TRY(BoundSocket fresh, stat_owned_socket(saved.path));
    if (!bound_socket_eq(fresh, saved)) return CodedError::code("codex_server_socket_changed");
    return {};
}

bool socket_paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
    return path_components(a.native()) == path_components(b.native());
}

bool bound_socket_eq(const BoundSocket& a, const BoundSocket& b) {
    return a.device == b.device && a.inode == b.inode && a.changed_seconds == b.changed_seconds &&
           a.changed_nanos == b.changed_nanos && socket_paths_equal(a.path, b.path);
}

}  // namespace mivak
