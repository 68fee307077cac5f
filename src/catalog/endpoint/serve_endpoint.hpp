// Serving a catalogue-bound MCP session on standard input and output.
#pragma once

#include <optional>
#include <string>

namespace mivak {

// Checks the catalogue once (its error ends the serve before any MCP traffic), then serves
// the catalogue-bound endpoint for `database` (made absolute) and `peer` until standard
// input ends or SIGTERM arrives; SIGINT is ignored. Returns the display text of a failure,
// or nothing.
std::optional<std::string> serve_catalog_endpoint(const std::string& database, const std::string& peer,
                                                  const std::string& config);

}  // namespace mivak
