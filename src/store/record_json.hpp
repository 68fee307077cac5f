// The JSON forms of the shared records: writers for results and the catalogue, readers for
// messages and peers read back.
//
// Readers fail with the JSON reader's message held as the error's code text; callers report a
// code of their own (for example "invalid_json") instead of showing it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json_types.hpp"
#include "store/records.hpp"

namespace mivak {

// The message object: seq, id, sender, recipient, in_reply_to, body, created_at, ack_at,
// submission, notification_detail, reply, state, then notification_cleanup and wait_ended when
// present.
Json message_row_json(const Message& message);

// {"messages", "total", "omitted"}.
Json list_summary_json(MessagePage page);

// The notification_cleanup object: "status", then "detail" and "queue_id" when present.
Json cleanup_json(const Cleanup& cleanup);

Json submission_state_name(Submission submission);

// The compact peer object; "delivery" only for pull peers.
Json peer_json(const Peer& peer);

// Appends the member `key`: peer object to an indented object being written at `depth` units
// of two spaces; `first_member` tells whether it is the holder's first member.
void write_peer_pretty(std::string& out, std::size_t depth, bool first_member, std::string_view key,
                       const Peer& peer);

Result<Message> message_from_json(const Json& value);
// A peer from JSON text; a key that occurs twice fails.
Result<Peer> read_peer_json(std::string_view text);
// A peer from an already parsed value.
Result<Peer> peer_from_json(const Json& value);

Result<Delivery> read_delivery(const Json& value);
Result<Submission> read_submission(const Json& value);
Result<CleanupStatus> read_cleanup_status(const Json& value);
Result<MessageState> read_message_state(const Json& value);

Json json_string_value(std::string_view text);
Json json_optional_string_value(const std::optional<std::string>& text);
// Fails with "path contains invalid UTF-8 characters".
Result<Json> json_optional_path_value(const std::optional<std::filesystem::path>& path);

}  // namespace mivak
