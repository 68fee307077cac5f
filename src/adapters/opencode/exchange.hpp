// One HTTP/1.1 exchange through libcurl, with the OpenCode client's limits: a fresh
// connection, the caller's own headers only, no proxy, no redirects, five per-phase limits,
// a capped answer and interruption before the body starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "adapters/opencode/transport_error.hpp"

namespace mivak {

struct ExchangeRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value", sent in this order
    std::optional<std::string> body;   // present for a POST
    // For a named host: the addresses the connection may use ("HOST:PORT:ADDR,...").
    std::optional<std::string> pinned_addresses;
    // For HTTPS: the only trusted certificates, as PEM.
    std::string trust_roots_pem;
};

struct ExchangeAnswer {
    std::uint16_t status = 0;
    std::string body;
};

// The exchange failed; `body_started` tells whether the body had begun to be sent.
struct ExchangeFailure {
    enum class Reason { Transport, TooLarge };
    Reason reason = Reason::Transport;
    TransportError error;
    bool body_started = false;
};

std::variant<ExchangeAnswer, ExchangeFailure> run_exchange(const ExchangeRequest& request);

}  // namespace mivak
