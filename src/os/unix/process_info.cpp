/*
 * Reads one process's stat line and exe link under a chosen proc root. The command name in the
 * stat line may itself contain spaces and parentheses. The line is therefore cut at its last ")":
 * the fields after it are split on white space, and the name is the text between the first "(" and
 * that cut.
 */
#include "os/unix/process_info.hpp"

#include <unistd.h>

#include <string_view>

#include "os/unix/proc_fields.hpp"
#include "text.hpp"

namespace mivak {

namespace {

// Pieces are counted in the tail after ")", whose first piece is field 3. So field 4 is index 1
// and field 22 is index 19.
constexpr size_t kParentPiece = 1;      // field 4, counted after the command name
constexpr size_t kStartTimePiece = 19;  // field 22

std::string process_path(const std::string& proc_root, std::int64_t pid, const char* name) {
    return proc_root + "/" + std::to_string(pid) + "/" + name;
}

}  // namespace

std::optional<ProcessInfo> read_process_info(const std::string& proc_root, std::int64_t pid) {
    auto contents = read_generated_file(process_path(proc_root, pid, "stat"));
    // A missing or unreadable stat file, or one that is not valid UTF-8, gives nothing.
    if (!contents || !is_valid_utf8(*contents)) return std::nullopt;
    std::string_view line(*contents);
    // rfind rather than find, because a command name such as "a) b" contains ")" itself.
    size_t close = line.rfind(')');
    std::string_view head = close == std::string_view::npos ? std::string_view() : line.substr(0, close);
    std::string_view tail = close == std::string_view::npos ? line : line.substr(close + 1);

    auto pieces = split_ascii_whitespace(tail);
    if (pieces.size() <= kParentPiece) return std::nullopt;
    auto parent = decimal_value<std::int64_t>(pieces[kParentPiece]);
    // The parent must parse as an integer and field 22 must be present; a shorter line gives
    // nothing even when its parent field is fine.
    if (!parent || pieces.size() <= kStartTimePiece) return std::nullopt;

    size_t open = head.find('(');
    std::string_view comm = open == std::string_view::npos ? std::string_view() : head.substr(open + 1);
    return ProcessInfo{std::string(comm), *parent, std::string(pieces[kStartTimePiece])};
}

std::optional<std::string> process_exe_name(const std::string& proc_root, std::int64_t pid) {
    std::string link = process_path(proc_root, pid, "exe");
    std::string target(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        // readlink neither writes a terminating zero nor reports truncation. A result that fills
        // the whole buffer may therefore be cut short, so the buffer doubles and the read is
        // repeated.
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

}  // namespace mivak
