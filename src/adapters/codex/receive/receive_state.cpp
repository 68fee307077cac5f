/*
 * Reads and writes the receiver's "state.json". Reading refuses duplicate keys, then walks each
 * record (state, binding, bound socket) through read_record. A record may be an object keyed by
 * the field tables below or an array in their order, and each field index goes to a per-record
 * reader. Every failure carries the line and column of the document's end. Writing builds a
 * compact object with optional binding members left out and replaces the file through a fresh
 * temporary. binding_eq is the comparison a resumed watch uses.
 */
#include "adapters/codex/receive/receive_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

#include "json_reading.hpp"
#include "json_strict.hpp"
#include "os/unix/atomic_replace.hpp"
#include "store/record_json.hpp"
#include "text.hpp"

namespace mivak {

namespace {

// Each table's order is both the array form's element order and the bit index in the matching
// `required` mask.
constexpr std::array<std::string_view, 4> state_fields = {"version", "binding", "pending", "receipts"};
constexpr std::array<std::string_view, 6> binding_fields = {"peer",    "session",     "workspace",
                                                            "command", "mcp_command", "codex_socket"};
constexpr std::array<std::string_view, 5> socket_fields = {"path", "device", "inode", "changed_seconds",
                                                           "changed_nanos"};
// Members that may be left out: of the state, `pending`; of the binding, the last two.
constexpr std::size_t state_required = 0b1011;
// Bit i set means field i is required: here peer, session, workspace and command, while
// mcp_command and codex_socket may be absent.
constexpr std::size_t binding_required = 0b001111;
// All five socket fields are required.
constexpr std::size_t socket_required = 0b11111;

Result<std::filesystem::path> read_path(const Json& value) {
    // No UTF-8 check on reading; the string's bytes become the path as they are.
    if (!value.is_string()) return json_invalid_type(value, "path string");
    return std::filesystem::path(value.get<std::string>());
}

// Integer tokens only: 1.0 is a floating-point number and refused.
Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t limit, std::string_view name) {
    // In range only as an unsigned token. For example, a version of 256 against a limit of 255, or
    // any negative integer, gets "invalid value".
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= limit) return value.get<std::uint64_t>();
    if (value.is_number_integer())
        return json_reading_failure("invalid value: integer `" + value.dump() + "`, expected " + std::string(name));
    // Floating-point numbers, strings and other types are reported as the wrong type.
    return json_invalid_type(value, name);
}

Result<std::int64_t> read_signed(const Json& value) {
    if (value.is_number_unsigned()) {
        // Values above the largest int64 are refused rather than wrapped to negatives.
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return json_reading_failure("invalid value: integer `" + value.dump() + "`, expected i64");
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return json_invalid_type(value, "i64");
}

template <typename T>
Status assign(Result<T> read, T& field) {
    if (!read) return std::move(read).error();
    field = std::move(*read);
    return {};
}

template <typename T, typename Read>
Status assign_optional(const Json& value, std::optional<T>& field, Read read) {
    // Null clears the field, so an explicit null and an absent member read the same.
    if (value.is_null()) {
        field.reset();
        return {};
    }
    auto result = read(value);
    if (!result) return std::move(result).error();
    field = std::move(*result);
    return {};
}

// Reads an object record (unknown members skipped; repeated and missing required members
// refused) or its array form, which may end after its last required member.
template <std::size_t N, typename Read>
Status read_record(const Json& value, const std::array<std::string_view, N>& fields, std::size_t required,
                   std::string_view record_name, Read read) {
    if (value.is_object()) {
        std::array<bool, N> seen{};
        // Names matching no table entry are skipped. Each match is read at once, so the first
        // failing field ends the read.
        for (const auto& [name, member] : value.items()) {
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i] != name) continue;
                if (seen[i]) return json_reading_failure("duplicate field `" + name + "`");
                seen[i] = true;
                MIVAK_TRY_STATUS(read(i, member));
            }
        }
        for (std::size_t i = 0; i < N; ++i)
            if (!seen[i] && (required >> i & 1)) return json_reading_failure("missing field `" + std::string(fields[i]) + "`");
        return {};
    }
    if (value.is_array()) {
        // `least` is one past the last required field. For the state that is 4, so the array form
        // must give "pending", as null if unset, although the object form may omit it. For a
        // binding it is 4, allowing 4 to 6 elements.
        std::size_t least = N;
        while (least > 0 && !(required >> (least - 1) & 1)) --least;
        if (value.size() < least || value.size() > N)
            return json_reading_failure("invalid length " + std::to_string(value.size()) + ", expected struct " +
                                   std::string(record_name) + " with " + std::to_string(N) + " elements");
        // Array elements are read by position, so an optional field before a required one still
        // needs a value.
        for (std::size_t i = 0; i < value.size(); ++i) MIVAK_TRY_STATUS(read(i, value[i]));
        return {};
    }
    return json_invalid_type(value, "struct " + std::string(record_name));
}

Result<BoundSocket> read_bound_socket(const Json& value) {
    BoundSocket socket;
    // Index 4 and above fall to the default, which is changed_nanos.
    auto read = [&](std::size_t index, const Json& field) -> Status {
        switch (index) {
            case 0: return assign(read_path(field), socket.path);
            case 1: return assign(read_unsigned(field, std::numeric_limits<std::uint64_t>::max(), "u64"), socket.device);
            case 2: return assign(read_unsigned(field, std::numeric_limits<std::uint64_t>::max(), "u64"), socket.inode);
            case 3: return assign(read_signed(field), socket.changed_seconds);
            default: return assign(read_signed(field), socket.changed_nanos);
        }
    };
    MIVAK_TRY_STATUS(read_record(value, socket_fields, socket_required, "BoundSocket", read));
    return socket;
}

Result<std::vector<std::string>> read_words(const Json& value) {
    if (!value.is_array()) return json_invalid_type(value, "a sequence");
    std::vector<std::string> words;
    for (const auto& word : value) {
        MIVAK_TRY(std::string text, read_json_text(word));
        words.push_back(std::move(text));
    }
    return words;
}

Result<ReceiverBinding> read_binding(const Json& value) {
    ReceiverBinding binding;
    auto read = [&](std::size_t index, const Json& field) -> Status {
        switch (index) {
            case 0: return assign(read_json_text(field), binding.peer);
            case 1: return assign(read_json_text(field), binding.session);
            case 2: return assign(read_path(field), binding.workspace);
            case 3: return assign(read_words(field), binding.command);
            case 4: return assign_optional(field, binding.mcp_command, read_path);
            default: return assign_optional(field, binding.codex_socket, read_bound_socket);
        }
    };
    MIVAK_TRY_STATUS(read_record(value, binding_fields, binding_required, "ReceiverBinding", read));
    return binding;
}

Result<std::map<std::string, std::string>> read_receipts(const Json& value) {
    if (!value.is_object()) return json_invalid_type(value, "a map");
    std::map<std::string, std::string> receipts;
    for (const auto& [id, detail] : value.items()) {
        MIVAK_TRY(std::string text, read_json_text(detail));
        receipts.emplace(id, std::move(text));
    }
    return receipts;
}

Result<State> state_from_value(const Json& value) {
    State state;
    auto read = [&](std::size_t index, const Json& field) -> Status {
        switch (index) {
            case 0: {
                // Any version 0 to 255 parses here; the commands themselves refuse all versions
                // but 1.
                MIVAK_TRY(std::uint64_t version, read_unsigned(field, 255, "u8"));
                state.version = static_cast<std::uint8_t>(version);
                return {};
            }
            case 1: return assign(read_binding(field), state.binding);
            case 2: return assign_optional(field, state.pending, read_json_text);
            default: return assign(read_receipts(field), state.receipts);
        }
    };
    MIVAK_TRY_STATUS(read_record(value, state_fields, state_required, "State", read));
    return state;
}

// " at line L column C" for the end of the document's value (trailing white space left out).
std::string position_after_value(std::string_view text) {
    std::size_t end = text.find_last_not_of(" \t\r\n");
    end = end == std::string_view::npos ? 0 : end + 1;
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Json socket_json(const BoundSocket& socket) {
    Json object = Json::object();
    // The raw path is written here; binding_json validates it as UTF-8 before calling this.
    object["path"] = socket.path.native();
    object["device"] = socket.device;
    object["inode"] = socket.inode;
    object["changed_seconds"] = socket.changed_seconds;
    object["changed_nanos"] = socket.changed_nanos;
    return object;
}

Result<Json> binding_json(const ReceiverBinding& binding) {
    Json object = Json::object();
    object["peer"] = binding.peer;
    object["session"] = binding.session;
    MIVAK_TRY(object["workspace"], path_json_value(binding.workspace));
    object["command"] = binding.command;
    // Absent optionals are left out, which the object form accepts because their bits are not
    // required.
    if (binding.mcp_command) {
        MIVAK_TRY(object["mcp_command"], path_json_value(*binding.mcp_command));
    }
    if (binding.codex_socket) {
        // The converted value is discarded; only the UTF-8 check matters before the raw path goes
        // into socket_json.
        MIVAK_TRY_STATUS(path_json_value(binding.codex_socket->path));
        object["codex_socket"] = socket_json(*binding.codex_socket);
    }
    return object;
}

}  // namespace

Result<State> parse_receive_state(std::string_view text) {
    auto value = parse_json_without_duplicates(text);
    if (!value) {
        std::string message(error_code(value.error()));
        // The syntax errors of the reader name their position already.
        if (message.find(" at line ") == std::string::npos) message += position_after_value(text);
        return json_reading_failure(std::move(message));
    }
    auto state = state_from_value(*value);
    // Record errors get the end-of-document position, not the position of the failing field.
    if (!state) return json_reading_failure(std::string(error_code(state.error())) + position_after_value(text));
    return state;
}

Result<State> read_receive_state(UniqueFd fd) {
    std::string text;
    char buffer[8192];
    for (;;) {
        // Reads until end of file, retrying on EINTR. The descriptor closes when `fd` leaves scope
        // on any return.
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return CodedError::last_io();
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return parse_receive_state(text);
}

Result<std::string> receive_state_text(const State& state) {
    Json object = Json::object();
    object["version"] = state.version;
    MIVAK_TRY(object["binding"], binding_json(state.binding));
    object["pending"] = json_optional_string_value(state.pending);
    Json receipts = Json::object();
    for (const auto& [id, detail] : state.receipts) receipts[id] = detail;  // ascending byte order
    object["receipts"] = std::move(receipts);
    try {
        // Compact, with non-ASCII kept as is. nlohmann's strict handler throws on invalid UTF-8 in
        // any string, such as a receipt detail, and that becomes "invalid_json".
        return object.dump(-1, ' ', false) + "\n";
    } catch (const nlohmann::json::exception&) {
        return CodedError::code("invalid_json");
    }
}

Status write_receive_state(const std::filesystem::path& directory, const State& state) {
    MIVAK_TRY(std::string text, receive_state_text(state));
    std::filesystem::path temporary = directory / state_temporary_name;
    // A fresh file: whatever stands at the name (a leftover, or a link planted there) is removed
    // rather than written through.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return CodedError::last_io();
    return replace_file_atomically(directory, temporary, directory / state_file_name, text);
}

Result<UniqueFd> open_receive_state(const std::filesystem::path& directory) {
    std::filesystem::path path = directory / state_file_name;
    // O_NOFOLLOW covers only the last component; O_NONBLOCK keeps a FIFO at the name from blocking
    // the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return CodedError::last_io();
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return CodedError::last_io();
    if (!S_ISREG(status.st_mode)) return CodedError::code("Receiver state file must be a regular file");
    return fd;
}

Result<Json> path_json_value(const std::filesystem::path& path) {
    // The native bytes are checked, since a JSON string must hold valid UTF-8.
    if (!is_valid_utf8(path.native())) return CodedError::code("path contains invalid UTF-8 characters");
    return Json(path.native());
}

bool binding_eq(const ReceiverBinding& a, const ReceiverBinding& b) {
    auto same_optional_path = [](const auto& x, const auto& y) {
        // Both absent matches. One present and one absent never matches, so adding or dropping a
        // socket is a change.
        return x.has_value() == y.has_value() && (!x || socket_paths_equal(*x, *y));
    };
    auto same_socket = [](const auto& x, const auto& y) {
        return x.has_value() == y.has_value() && (!x || bound_socket_eq(*x, *y));
    };
    // Command words must match exactly and in order. The workspace and MCP command are compared as
    // paths, and the socket by bound_socket_eq.
    return a.peer == b.peer && a.session == b.session && socket_paths_equal(a.workspace, b.workspace) &&
           a.command == b.command && same_optional_path(a.mcp_command, b.mcp_command) &&
           same_socket(a.codex_socket, b.codex_socket);
}

}  // namespace mivak
