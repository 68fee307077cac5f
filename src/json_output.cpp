/*
 * Prints one JSON document per line to standard output under the stdio lock, and compares path
 * strings reported by other programs against resolved paths.
 */
#include "json_output.hpp"

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "paths.hpp"

namespace mivak {

namespace {

// Holds the stdio lock of standard output; flockfile is re-entrant within a thread.
class StdoutLock {
public:
    StdoutLock() { ::flockfile(stdout); }
    ~StdoutLock() { ::funlockfile(stdout); }
    StdoutLock(const StdoutLock&) = delete;
    StdoutLock& operator=(const StdoutLock&) = delete;
};

}  // namespace

bool json_path_equals(const Json* value, const std::filesystem::path& path) {
    if (!value || !value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    // Relative and empty texts never match, so only absolute paths are resolved and compared.
    if (text.empty() || text.front() != '/') return false;
    return resolve_path(text).native() == path.native();
}

Status print_json_line(const Json& value) {
    StdoutLock lock;
    std::string text;
    try {
        // Dumped without ensure_ascii and with the default strict error handler, so invalid UTF-8
        // throws and becomes invalid_json.
        text = value.dump(-1, ' ', false);
    } catch (const nlohmann::json::exception&) {
        return CodedError::code("invalid_json");
    }
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fputc('\n', stdout) == EOF ||
        std::fflush(stdout) != 0)
        return errno ? CodedError::last_io() : CodedError::io(EIO);
    return {};
}

}  // namespace mivak
