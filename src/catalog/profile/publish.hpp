// `catalog publish` and `catalog unpublish`: the only writers of the catalogue file.
#pragma once

#include <optional>
#include <string>

#include "cli/catalog_args.hpp"
#include "error.hpp"

namespace mivak {

// Adds or replaces one published profile under the writer lock, creating the catalogue on
// first use from --db (the mailbox) and --as (the sender), and prints the "published" line.
Status publish(const cli::Publish& arguments, const std::optional<std::string>& db,
               const std::optional<std::string>& actor);

// Removes one published profile under the writer lock and prints the "unpublished" line.
Status unpublish(const cli::Unpublish& arguments);

}  // namespace mivak
