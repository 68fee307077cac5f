// Reading one JSON text as it arrives from another program (an MCP connection, a Codex
// app-server), in time linear in its size.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mivak {

// Deepest nesting of arrays and objects accepted in one message.
inline constexpr std::size_t max_message_depth = 128;

// Parses exactly one JSON value (white space around it allowed). A member name repeated
// inside one object is kept as a second member, in place, so that strict record readers
// can refuse it with their own message; lookups by name find the first. Fails with the
// reader's message in `error` and leaves `out` unspecified.
bool parse_json_message(std::string_view text, nlohmann::ordered_json& out, std::string& error);

}  // namespace mivak
