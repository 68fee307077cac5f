// `catalog advertise`: announcing the catalogue on one interface until stopped or timed out,
// and withdrawing it before the exit.
#pragma once

#include "cli/catalog_args.hpp"
#include "error.hpp"

namespace mivak {

Status advertise(const cli::Advertise& arguments);

}  // namespace mivak
