// Reading one document that arrives while a request of the app-server client waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "json_types.hpp"

namespace mivak {

// The document `text` read for the request `id`: nothing when it does not answer it (no numeric
// "id" equal to `id`, 1.0 matching 1), else the answer's "result" (null included). Fails with
// "codex_rpc_invalid_response" (not exactly one JSON object, nested deeper than 128 levels, or
// an answer with neither member) or "codex_rpc_rejected[:CODE]" (an answer with "error"). A
// repeated member name counts at its first place.
Result<std::optional<Json>> read_rpc_answer(std::string_view text, std::uint64_t id);

// The request object {"id", "method", "params"}, members in this order.
Json rpc_request_object(std::uint64_t id, std::string_view method, const Json& params);

// Compact JSON text: no whitespace, members in order, non-ASCII as UTF-8; "invalid_json" when a
// string is not UTF-8.
Result<std::string> compact_json(const Json& value);

}  // namespace mivak
