// Requests to an OpenCode server: exactly one HTTP/1.1 exchange per call, only with loopback
// addresses, with fixed headers, credentials from the environment, 5-second phase limits, a
// 4 MiB answer cap and interruption until the request body starts. Blocks the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "adapters/opencode/transport_error.hpp"
#include "adapters/opencode/url.hpp"

namespace mivak {

// The answer of a completed exchange.
struct OpenCodeResponse {
    std::uint16_t status = 0;
    // Only for a 2xx status whose body holds a JSON value other than null.
    std::optional<nlohmann::ordered_json> json;
};

using OpenCodeResult = std::variant<OpenCodeResponse, OpenCodeFailure>;

// Sends GET (no prompt) or POST (the prompt document {"parts":[{"type":"text","text":...}]})
// to the server's path followed by `path` (already percent-encoded where it holds data) and,
// with a directory, "?directory=" and the form-encoded directory. Nothing is retried except
// moving on to the next loopback address when one cannot be reached.
OpenCodeResult opencode_request(const OpenCodeServer& server, const std::string& path,
                                const std::optional<std::string>& directory,
                                const std::optional<std::string>& prompt_text);

}  // namespace mivak
