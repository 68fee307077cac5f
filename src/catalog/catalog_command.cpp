/*
 * Dispatches catalogue subcommands. run_catalog_command first installs stop-signal handling for
 * advertise, browse and connect. It passes publish the db and actor options and refuses those
 * options for every other subcommand, which go through run_subcommand; a subcommand with no branch
 * gets not_available. serve handles the SSH forced-command case, choosing directory export or an
 * MCP session from the remote command the client asked for.
 */
#include "catalog/catalog_command.hpp"

#include <cstdlib>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "catalog/advertise.hpp"
#include "catalog/catalog_file.hpp"
#include "catalog/directory.hpp"
#include "catalog/discover_connect.hpp"
#include "catalog/endpoint/serve_endpoint.hpp"
#include "catalog/profile/publish.hpp"
#include "catalog/stop_flags.hpp"
#include "json_output.hpp"
#include "text.hpp"

namespace mivak {

namespace {

// The subcommands this build does not carry yet.
CodedError not_available() { return CodedError::code("not_available_in_this_build"); }

// Builds the directory from the catalogue at `config` and prints it as one JSON line.
Status export_directory(const std::string& config) {
    MIVAK_TRY(Directory directory, build_directory(config));
    return print_json_line(directory_json(directory));
}

// The catalogue-bound MCP session of the "mcp" remote command.
Status serve_catalog_mcp(const std::string& config) {
    // The served database and peer name come from the catalogue at `config`.
    MIVAK_TRY(Catalog catalog, load_catalog(config));
    // A non-empty result from serve_catalog_endpoint means failure; its text is dropped in favour
    // of one code.
    if (serve_catalog_endpoint(catalog.database, catalog.sender.name, config))
        return CodedError::code("catalog_mcp_failed");
    return {};
}

// The fixed remote endpoint: the SSH server's forced command, whose client chose the remote
// command. Only "catalog" and "mcp" exactly, byte for byte, are served.
Status serve(const cli::Serve& arguments) {
    // An unset variable or invalid UTF-8 is refused before any comparison, and so is any variation
    // such as "catalog " or "mcp --x".
    const char* remote = std::getenv("SSH_ORIGINAL_COMMAND");
    if (!remote || !is_valid_utf8(remote)) return CodedError::code("catalog_remote_command_refused");
    std::string_view command = remote;
    if (command == "catalog") return export_directory(arguments.config);
    if (command == "mcp") return serve_catalog_mcp(arguments.config);
    return CodedError::code("catalog_remote_command_refused");
}

// These are the subcommands that get the stop-signal guard.
bool is_long_running(const cli::CatalogCommand& command) {
    return std::holds_alternative<cli::Advertise>(command) || std::holds_alternative<cli::Browse>(command) ||
           std::holds_alternative<cli::Connect>(command);
}

// Only connect receives the guard itself; the others see stop requests only through whatever they
// check themselves.
Status run_subcommand(const cli::CatalogCommand& command, std::optional<StopSignalGuard>& stop_signals) {
    if (const auto* arguments = std::get_if<cli::Unpublish>(&command)) return unpublish(*arguments);
    if (const auto* arguments = std::get_if<cli::Export>(&command)) return export_directory(arguments->config);
    if (const auto* arguments = std::get_if<cli::Serve>(&command)) return serve(*arguments);
    if (const auto* arguments = std::get_if<cli::Advertise>(&command)) return advertise(*arguments);
    if (const auto* arguments = std::get_if<cli::Browse>(&command)) return discover(*arguments);
    if (const auto* arguments = std::get_if<cli::Connect>(&command)) return connect(*arguments, stop_signals);
    return not_available();
}

}  // namespace

// True for serve even when its remote command turns out to be "catalog".
bool catalog_speaks_mcp(const cli::CatalogCommand& command) {
    return std::holds_alternative<cli::Serve>(command) || std::holds_alternative<cli::Connect>(command);
}

Status run_catalog_command(const cli::CatalogCommand& command, const std::optional<std::string>& db,
                           const std::optional<std::string>& actor) {
    // The guard lives until this function returns, so the handlers stay installed for the whole
    // subcommand.
    std::optional<StopSignalGuard> stop_signals;
    if (is_long_running(command)) {
        MIVAK_TRY(StopSignalGuard guard, install_stop_signals());
        stop_signals.emplace(std::move(guard));
    }
    // publish is matched before the db/actor refusal, since it is the one subcommand that takes
    // those options.
    if (const auto* arguments = std::get_if<cli::Publish>(&command)) return publish(*arguments, db, actor);
    if (db || actor) return CodedError::code("catalog_binding_fixed_omit_db_and_as");
    return run_subcommand(command, stop_signals);
}

}  // namespace mivak
