/*
 * Turns user-given paths into absolute ones. normalize_components walks the path one component at
 * a time and builds an absolute result. When it follows links, it reads each new prefix as a link
 * and, on success, normalizes the link target again: relative targets are joined to the link's
 * directory, and a depth counter stops after 40 nested links. expand_tilde and home_dir handle a
 * leading "~". canonical_path defers to realpath, which needs an existing file, whereas
 * normalize_path keeps missing components as written.
 */
#include "paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "text.hpp"

namespace mivak {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinkDepth = 40;

fs::path working_dir_or_root() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // When the working directory cannot be read, relative paths are resolved against "/".
    return ec ? fs::path("/") : cwd;
}

// The target of a symbolic link, or nothing when the path is no readable link.
std::optional<fs::path> read_link(const fs::path& path) {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        // readlink gives no terminating zero and no sign of truncation, so a result that fills the
        // buffer is retried with twice the room.
        if (static_cast<std::size_t>(n) < buffer.size()) return fs::path(std::string(buffer.data(), n));
        buffer.resize(buffer.size() * 2);
    }
}

fs::path parent_or_root(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path("/") : parent;
}

void remove_last_component(fs::path& result) {
    // ".." at the root stays at the root.
    if (result == "/") return;
    result = parent_or_root(result);
}

// Makes the path absolute (against the working directory) and removes "." and "..";
// with `follow_links`, every symbolic link met along the way is resolved.
fs::path normalize_components(const fs::path& path, bool follow_links, int depth) {
    // An absolute path starts from an empty result, and its leading "/" component then sets the
    // root.
    fs::path result = path.is_absolute() ? fs::path() : working_dir_or_root();
    for (const auto& component : path) {
        if (component == "/") {
            result = "/";
        } else if (component.empty() || component == ".") {
            continue;
        } else if (component == "..") {
            remove_last_component(result);
        } else {
            result /= component;
            // Beyond 40 nested links, further links are kept as written rather than failing, so a
            // link loop ends instead of recursing forever.
            if (!follow_links || depth >= kMaxLinkDepth) continue;
            if (auto target = read_link(result)) {
                // For result /a/b where b links to ../c, the replacement is /a/../c, which
                // normalizes to /c; the remaining components are then appended to that.
                fs::path replaced = target->is_absolute() ? *target : parent_or_root(result) / *target;
                result = normalize_components(replaced, true, depth + 1);
            }
        }
    }
    return result.empty() ? fs::path("/") : result;
}

}  // namespace

fs::path home_dir() {
    // A HOME that is set but empty gives "/" and does not fall back to the password entry.
    if (const char* home = std::getenv("HOME")) return *home ? fs::path(home) : fs::path("/");
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit, and 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // ERANGE means the buffer is too small, so it doubles. Any other failure, or no entry, leaves
    // found null and gives "/".
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found && found->pw_dir) return fs::path(found->pw_dir);
    return fs::path("/");
}

fs::path expand_tilde(const fs::path& path) {
    auto it = path.begin();
    // Only a first component that is exactly "~" is expanded; "~user/x" and "a/~" come back
    // unchanged.
    if (it == path.end() || *it != "~") return path;
    fs::path rest;
    for (++it; it != path.end(); ++it) {
        // Empty and "." components right after "~" are dropped. So "~/" gives the home directory
        // itself, and "~/./x" gives home/x.
        if (rest.empty() && (*it == "" || *it == ".")) continue;
        rest /= *it;
    }
    return rest.empty() ? home_dir() : home_dir() / rest;
}

fs::path normalize_path(const fs::path& path, int depth) { return normalize_components(path, true, depth); }

fs::path lexical_normalize_path(const fs::path& path) { return normalize_components(path, false, 0); }

fs::path resolve_path(const fs::path& path) { return normalize_path(expand_tilde(path), 0); }

fs::path data_home_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg) return fs::path(xdg);
    return home_dir() / ".local/share";
}

Result<fs::path> canonical_path(const fs::path& path) {
    // realpath with a null buffer allocates its result with malloc, so the pointer is released
    // with free.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return CodedError::last_io();
    return fs::path(real.get());
}

Result<std::string> canonical_workspace(const std::string& path) {
    MIVAK_TRY(fs::path real, canonical_path(expand_tilde(path)));
    struct stat status {};
    // A path that cannot be stat'ed after canonicalization is reported with the same code as a
    // path that is not a directory.
    if (::stat(real.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return CodedError::code("workspace_must_be_a_directory");
    return to_valid_utf8(real.native());
}

}  // namespace mivak
