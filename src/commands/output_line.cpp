/*
 * Encodes a JSON value as one line, then writes and flushes it under the stdout stream lock so
 * concurrent writers cannot interleave inside a line.
 */
#include "commands/output_line.hpp"

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace mivak {

Status write_output_line(const Json& value) {
    std::string line;
    line.reserve(128);
    try {
        // Encoding happens before anything is written, so a value whose dump throws, such as one
        // with invalid UTF-8, leaves stdout untouched.
        line = value.dump();
    } catch (const nlohmann::json::exception& e) {
        return CodedError::io_message(e.what());
    }
    line.push_back('\n');

    flockfile(stdout);
    // errno is cleared so a short write that sets no errno reports EIO instead of a stale value.
    errno = 0;
    Status status;
    if (fwrite_unlocked(line.data(), 1, line.size(), stdout) != line.size())
        status = CodedError::io(errno ? errno : EIO);
    else if (fflush_unlocked(stdout) != 0)
        status = CodedError::io(errno ? errno : EIO);
    funlockfile(stdout);
    return status;
}

}  // namespace mivak
