/*
 * Finds the live session of a NativeAddress by running `claude agents --json`, picking the single
 * record whose sessionId and cwd match, reading that pid's session file and checking the same
 * identity again before it returns the messaging socket through check_owned_socket.
 * list_claude_agents gives the records, and next_claude_agent is a cursor over them that rejects
 * any record that is not an object; listed_pid uses both. check_claude_presence puts the found
 * socket into an evidence object. Nothing is cached, so every lookup runs the listing again.
 */
#include "adapters/claude/live_session.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "adapters/claude/record_members.hpp"
#include "adapters/claude/session_recognition.hpp"
#include "json_output.hpp"
#include "os/linux/capture/run_captured.hpp"
#include "os/unix/unix_socket.hpp"
#include "text.hpp"

namespace mivak {

namespace {

constexpr std::chrono::seconds kListingTimeout{15};

bool lists_address(const Json& record, const NativeAddress& address) {
    return record_string_equals(record, "sessionId", address.session_id) &&
           json_path_equals(record_member(record, "cwd"), address.workspace);
}

// The pid of the one listed record of the session, or "recipient_unavailable".
Result<std::string> listed_pid(const std::vector<Json>& records, const NativeAddress& address) {
    const Json* match = nullptr;
    std::size_t matches = 0;
    std::size_t position = 0;
    // The loop reads the whole listing instead of stopping at the first match, so a second record
    // for the same address is counted. A non-object record anywhere ends the lookup with that
    // record's error.
    for (;;) {
        MIVAK_TRY(const Json* record, next_claude_agent(records, position));
        if (record == nullptr) break;
        if (!lists_address(*record, address)) continue;
        match = record;
        ++matches;
    }
    // No match and several matches both give recipient_unavailable, so an ambiguous listing never
    // picks a session.
    if (matches != 1) return CodedError::code("recipient_unavailable");
    const Json* pid = record_member(*match, "pid");
    if (pid == nullptr || !pid->is_number_integer()) return CodedError::code("recipient_unavailable");
    // dump() of an integer is its decimal text, e.g. 4242 gives "4242", which
    // read_claude_session_file turns into the file name "4242.json".
    return pid->dump();
}

}  // namespace

Result<std::vector<Json>> list_claude_agents() {
    MIVAK_TRY(CapturedOutput output, run_captured("claude", {"agents", "--json"}, kListingTimeout));
    if (!is_valid_utf8(output.stdout_bytes)) return CodedError::code("invalid_utf8");
    // UTF-8 is checked before the exit status, so a failed run with bad output reports
    // invalid_utf8.
    if (!output.status.success()) return CodedError::system("command_failed");
    // Parsing with exceptions turned off yields a discarded value on bad input instead of
    // throwing.
    Json listing = Json::parse(output.stdout_bytes, nullptr, false);
    if (listing.is_discarded()) return CodedError::code("invalid_json");
    if (!listing.is_array()) return CodedError::code("invalid_claude_agents_response");
    return std::vector<Json>(std::make_move_iterator(listing.begin()), std::make_move_iterator(listing.end()));
}

Result<const Json*> next_claude_agent(const std::vector<Json>& records, std::size_t& position) {
    if (position >= records.size()) return static_cast<const Json*>(nullptr);
    const Json& record = records[position++];
    if (!record.is_object()) return CodedError::code("invalid_claude_agents_response");
    return &record;
}

Result<std::string> find_live_claude_session(const NativeAddress& address) {
    MIVAK_TRY(std::vector<Json> records, list_claude_agents());
    MIVAK_TRY(std::string pid, listed_pid(records, address));
    MIVAK_TRY(Json session, read_claude_session_file(pid));
    if (!session.is_object()) return CodedError::code("invalid_client_data");
    // The session file must name the same sessionId and cwd as the address; a file that names
    // another session gives recipient_identity_changed, not a socket for the wrong session.
    if (!record_string_equals(session, "sessionId", address.session_id) ||
        !json_path_equals(record_member(session, "cwd"), address.workspace))
        return CodedError::code("recipient_identity_changed");
    const Json* socket = record_member(session, "messagingSocketPath");
    if (socket == nullptr || !socket->is_string()) return CodedError::code("invalid_client_data");
    return check_owned_socket(socket->get<std::string>());
}

Result<Json> check_claude_presence(const NativeAddress& address) {
    MIVAK_TRY(std::string socket, find_live_claude_session(address));
    Json evidence = Json::object();
    evidence["harness"] = "claude";
    evidence["session_id"] = address.session_id;
    evidence["workspace"] = address.workspace;
    // The socket path is passed through to_valid_utf8 before it is stored in the JSON evidence.
    evidence["socket"] = to_valid_utf8(socket);
    return evidence;
}

}  // namespace mivak
