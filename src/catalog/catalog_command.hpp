// The `catalog` command: its opening steps and the dispatch of its seven subcommands.
#pragma once

#include <optional>
#include <string>

#include "cli/catalog_args.hpp"
#include "error.hpp"

namespace mivak {

// Runs one subcommand, which writes everything it writes itself. Every subcommand but
// `publish` refuses the global --db and --as ("catalog_binding_fixed_omit_db_and_as").
Status run_catalog_command(const cli::CatalogCommand& command, const std::optional<std::string>& db,
                           const std::optional<std::string>& actor);

// True for the subcommands whose standard output may carry MCP (`serve`, `connect`): their
// failures go to standard error.
bool catalog_speaks_mcp(const cli::CatalogCommand& command);

}  // namespace mivak
