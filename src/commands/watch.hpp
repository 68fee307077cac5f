// The watch stream: the acting peer's open inbox as JSON lines, as messages appear.
#pragma once

#include "commands/actor.hpp"
#include "error.hpp"

namespace mivak {

// Writes the ready event, then one message event per open inbox message in seq
// order, until SIGINT (Interrupted), a closed standard output or another error.
CodedError watch_inbox(const Actor& actor);

}  // namespace mivak
