// The checks and direct answers of one call of the catalogue endpoint. They read the
// catalogue and the mailbox and so block: the endpoint runs them off the server's runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "catalog/binding/binding.hpp"
#include "mcp/endpoint.hpp"

namespace mivak {

inline constexpr std::string_view binding_changed_text =
    "Catalogue binding changed; no mailbox command was sent. Discover the profile again.";

// What the endpoint was started with.
struct EndpointSettings {
    std::string database;  // absolute
    std::string peer;      // the catalogue's sender, which acts for every caller
    std::string config;    // the catalogue file
    Binding binding;       // the binding shown at start
};

// The call passed its checks and runs as the local call with the endpoint's database and peer.
struct ForwardCall {};

// A tool result to give at once (a refusal or a direct answer), or the forwarded call.
using CallDecision = std::variant<mcp::ToolResult, ForwardCall>;

// Rechecks the catalogue and requires the start binding, and the caller's binding when it
// sends one, to be still offered; then answers peer list, show, inbox and sent itself and
// lets send and peer check through only for a published peer, reply, wait and ack only in a
// published conversation.
CallDecision decide_catalog_call(const EndpointSettings& settings, const mcp::AcceptedCommand& command,
                                 const std::optional<Binding>& caller_binding);

}  // namespace mivak
