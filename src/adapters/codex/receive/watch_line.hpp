// The lines of a remote watch stream as the receiver reads them: framing, the ready event and
// message events, and the notice that wakes the Codex session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json_types.hpp"

namespace mivak {

// Longest accepted line, its line feed included.
inline constexpr std::size_t max_watch_line_bytes = 16384;

struct WatchLineTake {
    enum class Kind { Line, NeedMore, TooLarge, NotUtf8, End };
    Kind kind;
    std::string text;  // Line: without its line feed
};

// Takes the next complete line off the front of `buffer`. With `at_end` (the stream has
// ended), what is left without a line feed is a final fragment and ends the stream.
WatchLineTake take_watch_line(std::string& buffer, bool at_end);

// Whether the first line of a connection is the ready event of `peer`.
bool is_ready_event(const Json& line, std::string_view peer);

struct WatchedMessage {
    std::string id;  // canonical UUID
    std::int64_t seq = 0;
};

// A message event: a string `id` ("Watch message ID missing"), `event` "message" and a `seq`
// that is a non-negative integer token ("Invalid watch message"), an id that is a UUID
// ("invalid_uuid") written in canonical form ("Invalid watch message").
Result<WatchedMessage> read_watch_message(const Json& line);

// The notice submitted to the Codex session for a remote message; no trailing line feed.
std::string remote_notification_text(const std::string& message_id);

}  // namespace mivak
